// The CAL result payload's text, the road of every Python `cal` call: writes
// the grains payload of 1,000 recalled facts and events, and in the same run
// dumps the same members, already held as one JSON value, through the JSON
// library's own writer, the baseline. Prints MB/s of JSON text for both and
// their time ratio (best of several rounds).
//   bench_cal_payload [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrindb-cal/src/result_payload.h"

namespace {

using orrindb_cal::CalGrainResult;
using orrindb_cal::CalResultPayload;
using Json = nlohmann::json;

constexpr int kGrains = 1'000;
constexpr int64_t kCreatedAt = 1'700'000'000'000;

CalGrainResult fact(int i) {
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  CalGrainResult g;
  g.hash = std::string(64, "0123456789abcdef"[i % 16]);
  g.grain_type = "fact";
  g.score = 1.0 / (60 + i);
  g.fields = {{"subject", "user:" + std::to_string(i % 97)},
              {"relation", kRelations[i % 5]},
              {"object", "object number " + std::to_string(i) + " with caf\xC3\xA9 and a \"quote\""},
              {"namespace", "shared"},
              {"confidence", (i % 10) / 10.0 + 0.05},
              {"created_at", kCreatedAt + i},
              {"tags", Json::array({"tag" + std::to_string(i % 7), "bench"})}};
  g.score_breakdown = Json{{"bm25", 1.0 + i % 13 * 0.37}, {"vector", 0.5 / (1 + i % 11)}, {"rrf", 1.0 / (60 + i)}};
  return g;
}

CalGrainResult event(int i) {
  CalGrainResult g;
  g.hash = std::string(64, "fedcba9876543210"[i % 16]);
  g.grain_type = "event";
  g.score = 1.0 / (61 + i);
  std::string content = "message " + std::to_string(i) + ":\n";
  while (content.size() < 240) content += "the quick brown fox jumps over the lazy dog ";
  g.fields = {{"content", content}, {"subject", "session"}, {"namespace", "shared"}, {"created_at", kCreatedAt + i}};
  g.is_deterministic = true;
  return g;
}

double seconds_of(auto&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr int kRepeat = 20;  // payloads written per timed round
  orrindb_cal::payload::Grains grains;
  for (int i = 0; i < kGrains; ++i) grains.grains.push_back(i % 4 == 3 ? event(i) : fact(i));
  grains.total_available = kGrains;
  const CalResultPayload payload{std::move(grains)};
  const Json value = orrindb_cal::to_json_value(payload);

  size_t ours_bytes = 0, base_bytes = 0;
  double ours = 1e9, base = 1e9;
  for (int r = 0; r < rounds; ++r) {
    ours = std::min(ours, seconds_of([&] {
                      for (int k = 0; k < kRepeat; ++k) {
                        std::string text = orrindb_cal::to_json_text(payload);
                        ours_bytes = text.size();
                      }
                    }));
    base = std::min(base, seconds_of([&] {
                      for (int k = 0; k < kRepeat; ++k) {
                        std::string text = value.dump();
                        base_bytes = text.size();
                      }
                    }));
  }
  const double mb = 1024.0 * 1024.0;
  std::printf("payload of %d grains: %zu bytes (library dump: %zu bytes)\n", kGrains, ours_bytes, base_bytes);
  std::printf("payload writer   : %8.1f MB/s\n", ours_bytes * kRepeat / ours / mb);
  std::printf("library dump     : %8.1f MB/s\n", base_bytes * kRepeat / base / mb);
  std::printf("time ratio (ours / library): %.2f\n", ours / base);
  return 0;
}

// The per-grain CAL formats beside the payload text: renders 1,000 recalled
// grains of every type as markdown, sml and toon and, in the same run, writes
// their grains payload as compact JSON, the baseline every query pays (the
// Python cal call returns it). Prints MB/s of output text for each and each
// format's time relative to the payload (best of several rounds).
//   bench_cal_render [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrindb-cal/src/grain_layouts.h"
#include "orrindb-cal/src/grain_renderers.h"
#include "orrindb-cal/src/result_payload.h"
#include "orrindb-cal/src/toon.h"

namespace {

using orrindb_cal::CalGrainResult;
using Json = nlohmann::json;

constexpr int kGrains = 1'000;
constexpr int64_t kCreatedAt = 1'700'000'000'000;

// A recalled grain whose fields look like the store's: facts most often,
// then events and the other types in turn, with a quote, a comma, a < and a
// non-ASCII letter among the texts so that escaping and quoting run.
CalGrainResult grain(int i) {
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  CalGrainResult g;
  g.hash = std::string(64, "0123456789abcdef"[i % 16]);
  g.score = 1.0 / (60 + i);
  const std::string n = std::to_string(i);
  Json f = {{"namespace", "shared"}, {"created_at", kCreatedAt + i * 1000}, {"confidence", (i % 10) / 10.0 + 0.05}};
  switch (i % 8) {
    case 0:
    case 1:
    case 2:
      g.grain_type = "fact";
      f["subject"] = "user:" + std::to_string(i % 97);
      f["relation"] = kRelations[i % 5];
      f["object"] = "object " + n + " with caf\xC3\xA9, a <tag> and a \"quote\"";
      f["tags"] = Json::array({"tag" + std::to_string(i % 7), "bench"});
      break;
    case 3: {
      g.grain_type = "event";
      std::string content = "message " + n + ": ";
      while (content.size() < 200) content += "the quick brown fox jumps over the lazy dog ";
      f["content"] = content;
      f["role"] = "assistant";
      break;
    }
    case 4:
      g.grain_type = "tool";
      f["tool_name"] = "search";
      f["is_error"] = i % 3 == 0;
      f["tool_content"] = "found " + n + " hits";
      f["duration_ms"] = 120 + i;
      break;
    case 5:
      g.grain_type = "goal";
      f["subject"] = "user-" + n;
      f["description"] = "ship release " + n;
      f["goal_state"] = "active";
      f["progress"] = (i % 4) / 4.0;
      break;
    case 6:
      g.grain_type = "skill";
      f["name"] = "skill " + n;
      f["description"] = "does things, well";
      f["proficiency"] = (i % 100) / 100.0;
      f["practice_count"] = i % 17;
      break;
    default:
      g.grain_type = "observation";
      f["observer_id"] = "cam-" + std::to_string(i % 5);
      f["observer_type"] = "sensor";
      f["subject"] = "door " + n;
      f["object"] = "open";
      break;
  }
  g.fields = std::move(f);
  return g;
}

double seconds_of(auto&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Run {
  const char* name;
  std::string (*render)(const std::vector<CalGrainResult>&, const orrindb_cal::CalResultPayload&);
  size_t bytes = 0;
  double best = 1e9;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr int kRepeat = 20;  // renderings per timed round
  std::vector<CalGrainResult> grains;
  for (int i = 0; i < kGrains; ++i) grains.push_back(grain(i));
  const orrindb_cal::CalResultPayload payload{orrindb_cal::payload::Grains{grains, kGrains}};

  Run runs[] = {
      {"payload JSON", [](const auto&, const auto& p) { return orrindb_cal::to_json_text(p); }},
      {"markdown", [](const auto& g, const auto&) {
         return orrindb_cal::markdown_layout(g, std::nullopt, orrindb_cal::render_grain_markdown);
       }},
      {"sml", [](const auto& g, const auto&) {
         return orrindb_cal::sml_layout(g, std::nullopt, orrindb_cal::render_grain_sml, orrindb_cal::sml_escape);
       }},
      {"toon", [](const auto& g, const auto&) { return orrindb_cal::toon_document(g); }},
  };
  for (int r = 0; r < rounds; ++r) {
    for (Run& run : runs) {
      run.best = std::min(run.best, seconds_of([&] {
                            for (int k = 0; k < kRepeat; ++k) {
                              std::string text = run.render(grains, payload);
                              run.bytes = text.size();
                            }
                          }));
    }
  }
  const double mb = 1024.0 * 1024.0;
  std::printf("%d grains, best of %d rounds of %d renderings\n", kGrains, rounds, kRepeat);
  for (const Run& run : runs) {
    std::printf("%-13s: %8zu bytes %8.1f MB/s %8.1f grains/ms  time / payload %.2f\n", run.name, run.bytes,
                run.bytes * kRepeat / run.best / mb, kGrains * kRepeat / run.best / 1e3, run.best / runs[0].best);
  }
  return 0;
}

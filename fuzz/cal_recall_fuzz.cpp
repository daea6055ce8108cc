// Feeds arbitrary bytes to the CAL executor over a facade without a store
// whose recall answers a fixed, varied set of grains (odd field values,
// breakdowns with non-finite parts) and whose fork listing names some of
// them: every input ends in a result or one error value, never a crash or a
// sanitizer finding, and every result writes out as JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "orrindb-cal/src/executor.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace {

using namespace orrindb_cal;

const executor_test::RecordingFacade& facade() {
  static const executor_test::RecordingFacade f = [] {
    executor_test::RecordingFacade r;
    r.default_ns = "shared";
    const orrindb_core::Json values[] = {
        "alice", "Knowledge", 1, 1.0, -0.0, nullptr, true, false, orrindb_core::Json::array({1, "x"}),
        orrindb_core::Json{{"k", {{"deep", 1}}}}, 18446744073709551615u, "10", "", "did:bob", "user"};
    const char* names[] = {"subject", "relation", "object", "role", "confidence", "namespace", "created_at_sec",
                           "goal_state", "tool_name", "content"};
    for (int n = 0; n < 12; ++n) {
      SearchHit h;
      std::array<uint8_t, Hash::kSize> b{};
      b[31] = static_cast<uint8_t>(n % 9);  // some hashes repeat
      h.grain.hash = Hash(b);
      h.grain.grain_type = static_cast<orrindb_core::GrainType>(n % orrindb_core::kGrainTypeCount);
      for (int i = 0; i < 10; ++i)
        if ((n + i) % 3 != 0) h.grain.fields[names[i]] = values[(n * 7 + i) % std::size(values)];
      h.score = n == 5 ? std::numeric_limits<double>::quiet_NaN() : n / 3.0;
      if (n % 4 == 1) {
        ScoreBreakdown s;
        s.vector_score = std::numeric_limits<double>::infinity();
        s.bm25_rank = static_cast<uint64_t>(n);
        s.final_score = n;
        h.score_breakdown = s;
        h.explanation = "because";
      }
      r.hits.push_back(std::move(h));
    }
    r.forks = {{"shared", "alice", "Knowledge", {r.hits[1].grain.hash.to_string(), r.hits[2].grain.hash.to_string()}},
               {"", "", "", {r.hits[3].grain.hash.to_string()}}};
    return r;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  facade().calls.clear();  // the record of calls would otherwise grow run after run
  CalExecutor ex;
  ex.max_limit = 7;
  ex.default_limit = 5;
  auto r = ex.execute(text, facade());
  if (!r) {
    (void)r.error().to_string();
    return 0;
  }
  (void)to_json_text(r->payload);
  (void)to_json_value(r->payload);
  return 0;
}

/*
 * Writes a pass's result as one line of JSON by appending to a single string. Punctuation and keys
 * are literal pieces, while text values go through write_json_string. Lists are written even when
 * empty, as [], so a reader finds those keys in each result.
 */
#include "orrindb-tessor/src/run_result.h"

#include <array>

#include "tessor/src/json_write.h"

namespace orrindb_tessor {

std::string_view as_str(RunOutcome o) { return o == RunOutcome::Ran ? "ran" : "skipped"; }

// The enum value is the index, so the names must stand in the order SkipReason declares them:
// LockHeld is 2 and gives "lock_held". A reason added without a name would index past the array.
std::string_view as_str(SkipReason r) {
  static constexpr std::array<std::string_view, 3> kNames = {"min_new_not_met", "not_stale", "lock_held"};
  return kNames[static_cast<size_t>(r)];
}

std::string RunResult::to_json() const {
  std::string out = "{\"outcome\":";
  tessor::write_json_string(out, as_str(outcome));
  if (skip_reason) {
    out += ",\"skip_reason\":";
    tessor::write_json_string(out, as_str(*skip_reason));
  }
  // These keys are appended unescaped, so they must stay plain names; the table's order is the
  // output's order.
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"new_grains", new_grains}, {"new_error_events", new_error_events}, {"proposed", proposed},
      {"deduped", deduped},       {"stored", stored},                     {"auto_applied", auto_applied},
  };
  for (const auto& [key, n] : counts) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(n);
  }
  out += ",\"analyzers_run\":[";
  for (size_t i = 0; i < analyzers_run.size(); ++i) {
    if (i) out += ',';
    tessor::write_json_string(out, analyzers_run[i]);
  }
  out += "],\"analyzers_skipped\":[";
  for (size_t i = 0; i < analyzers_skipped.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":";
    tessor::write_json_string(out, analyzers_skipped[i].id);
    out += ",\"reason\":";
    tessor::write_json_string(out, analyzers_skipped[i].reason);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace orrindb_tessor

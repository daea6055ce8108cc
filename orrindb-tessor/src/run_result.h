#pragma once
// What one analysis pass is asked to do and what it reports back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrindb_tessor {

// The gates and scope of one pass.
struct RunOptions {
  std::optional<uint64_t> min_new;         // run only once this many new grains arrived
  std::optional<uint64_t> min_new_errors;  // ... or this many new failed tool calls
  std::optional<int64_t> if_stale_ms;      // ... or when the last pass is at least this old
  std::vector<std::string> namespaces;     // for analyzers configured with none; empty: all
  bool full_sweep = false;                 // analyzers ignore the watermark
};

enum class RunOutcome : uint8_t { Ran, Skipped };
// A pass reports only the first two.
enum class SkipReason : uint8_t { MinNewNotMet, NotStale, LockHeld };
std::string_view as_str(RunOutcome o);
std::string_view as_str(SkipReason r);

struct AnalyzerSkip {
  std::string id;
  std::string reason;
  bool operator==(const AnalyzerSkip&) const = default;
};

struct RunResult {
  RunOutcome outcome = RunOutcome::Ran;
  std::optional<SkipReason> skip_reason;  // only when skipped
  uint64_t new_grains = 0;
  uint64_t new_error_events = 0;
  uint64_t proposed = 0;
  uint64_t deduped = 0;
  uint64_t stored = 0;
  uint64_t auto_applied = 0;
  std::vector<std::string> analyzers_run;
  std::vector<AnalyzerSkip> analyzers_skipped;

  // Compact JSON, the keys in the order of the members ("skip_reason" only
  // when set), skip entries as {"id":...,"reason":...}.
  std::string to_json() const;
  bool operator==(const RunResult&) const = default;
};

}  // namespace orrindb_tessor

#pragma once
// The telemetry database: usage statistics of a memory in a second database
// file beside it ("<memory path>.telemetry.db"), never grains or their text.
//
// Recall never writes the file: it appends a RecallEvent to event_buffer
// (at most kEventCap, the oldest dropped). flush drains the buffer into the
// file in one transaction: per-grain access counts (grain_access), per-query
// counts (query_stat), each row written once however many of the events
// name it, and, in Full mode, one recall_log row per recall,
// with a retention pass over recall_log on the first flush with events and
// every 32nd after it. Budget notes and scrubs write at once, each statement
// committing alone.
//
// A Telemetry exists only in Aggregate or Full mode. It belongs to its store
// and runs every statement on the store's runtime; callers hold the store
// exclusively, so it has no lock of its own.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/hash.h"
#include "orrindb-store/src/recall_event.h"
#include "orrindb-store/src/runtime.h"
#include "orrindb-store/src/store_error.h"
#include "orrindb-store/src/store_options.h"
#include "orrindb-store/src/telemetry_mode.h"
#include "quarn/src/connection.h"
#include "quarn/src/database.h"
#include "quarn/src/statement.h"

namespace quarn_core::io {
class IO;
}

namespace orrindb_store::telemetry {

// One row of query_stat.
struct QueryStat {
  std::string qkey;
  std::string ns;
  std::string sample;
  int64_t run_count = 0;
  int64_t last_ms = 0;
  int64_t empty_count = 0;
  int64_t sum_results = 0;
  friend bool operator==(const QueryStat&, const QueryStat&) = default;
};

// One row of grain_access (its first_ms stays in the file).
struct AccessStat {
  std::string hash;  // 64 lowercase hexadecimal digits
  std::string ns;
  int64_t recall_count = 0;
  int64_t last_ms = 0;
  friend bool operator==(const AccessStat&, const AccessStat&) = default;
};

// The single budget_stat row; (0, 0) before the first note.
struct BudgetCounts {
  int64_t sample_count = 0;
  int64_t overflow_count = 0;
  friend bool operator==(const BudgetCounts&, const BudgetCounts&) = default;
};

// The telemetry file of the memory at `memory_path`.
std::string telemetry_path(std::string_view memory_path);

// The query_stat key of an event: ns, subject, relation and the query
// trimmed and fully lower-cased, separated by U+0001.
std::string query_key(const RecallEvent& e);

// The hashes as recall_log keeps them: a JSON array of 64-digit lowercase
// hexadecimal strings, no blanks ("[]" for none).
std::string top_hashes_json(const std::vector<orrindb_core::Hash>& hashes);

// The events of one flush folded per row of grain_access and of
// query_stat: one upsert per row writes what one upsert per event would.
// The pointers point into the events folded.
struct AccessFold {
  orrindb_core::Hash hash;
  const std::string* ns = nullptr;  // the last event's
  int64_t events = 0;
  int64_t first_ms = 0, last_ms = 0;
};
struct QueryFold {
  std::string key;                   // query_key
  const RecallEvent* last = nullptr;  // its ns, verbatim query and ts_ms
  int64_t runs = 0, empties = 0, results = 0;
};
struct FoldedEvents {
  // Each in the order of its rows' last events.
  std::vector<AccessFold> access;
  std::vector<QueryFold> queries;
};
FoldedEvents fold_events(const std::deque<RecallEvent>& events);

class Telemetry {
 public:
  static constexpr size_t kEventCap = 8192;
  // recall_log keeps 90 days and at most this many rows, pruned every
  // kPruneEvery flushes with events.
  static constexpr int64_t kRetentionMs = 7'776'000'000;
  static constexpr int64_t kRetentionRows = 200'000;
  static constexpr uint32_t kPruneEvery = 32;

  // Opens or creates the telemetry database of the memory at `memory_path`
  // and makes sure its tables exist. `io` is the memory database's back
  // end, so that the store's runtime drives both files. With a key the file
  // is encrypted like the memory file. `mode` is Aggregate or Full.
  static Result<std::unique_ptr<Telemetry>> open(const Runtime& rt, std::string_view memory_path,
                                                 const std::optional<EncryptionKey>& key, TelemetryMode mode,
                                                 std::shared_ptr<quarn_core::io::IO> io);

  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;
  ~Telemetry();

  // Appends to the buffer, dropping the oldest event beyond kEventCap.
  void record(RecallEvent event);

  // Drains the buffer into the file in one transaction. With an empty
  // buffer nothing runs. The drained events are gone whatever the outcome;
  // a failure leaves the file as it was. `now_ms` dates the retention pass.
  Result<void> flush(const Runtime& rt, int64_t now_ms);

  // The statistics as flushed; `ns` keeps the rows of that namespace only.
  // Rows come in the engine's order. A text column holding another kind
  // reads as "", an integer column as 0.
  Result<std::vector<QueryStat>> query_stats(const Runtime& rt, std::optional<std::string_view> ns) const;
  Result<std::vector<AccessStat>> access_stats(const Runtime& rt, std::optional<std::string_view> ns) const;
  Result<BudgetCounts> budget_stats(const Runtime& rt) const;

  // Counts one context-assembly budget note, written at once.
  Result<void> note_budget(const Runtime& rt, bool overflowed) const;

  // Removes every trace of `hash`: the buffered events that returned it
  // (whole, before any SQL), its grain_access row, then every recall_log row
  // listing it. Each delete commits alone; the second is not tried when the
  // first fails.
  Result<void> scrub(const Runtime& rt, const orrindb_core::Hash& hash);

  const std::deque<RecallEvent>& event_buffer() const { return event_buffer_; }
  uint32_t flushes_until_prune() const { return flushes_until_prune_; }
  TelemetryMode mode() const { return mode_; }
  const quarn::Connection& conn() const { return conn_; }

 private:
  Telemetry(quarn::Database db, quarn::Connection conn, TelemetryMode mode);

  Result<void> flush_body(const Runtime& rt, const std::deque<RecallEvent>& events, bool prune, int64_t now_ms);

  std::deque<RecallEvent> event_buffer_;
  quarn::Database db_;
  quarn::Connection conn_;
  // The flush's statements, prepared at the first flush that needs them,
  // and the scrub's, at the first forget; released before the connection.
  std::optional<quarn::Statement> upsert_access_, upsert_query_, insert_log_, scrub_access_, scrub_log_;
  uint32_t flushes_until_prune_ = 0;  // 0: the first flush with events prunes
  TelemetryMode mode_;
};

}  // namespace orrindb_store::telemetry

/*
 * Collects recall events in memory and writes them in batches to a database of its own, named
 * after the memory's file. record only queues an event; flush takes the whole queue, folds it to
 * one upsert per grain and per query, and writes the result in one transaction. The statistics
 * readers query the tables, so they do not see events still queued. Budget counts bypass the
 * queue, and scrub has to clear a hash from both the queue and the tables.
 */
#include "orrindb-store/src/telemetry.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/engine_builder.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry_sql.h"
#include "quarn/src/rows.h"
#include "quarn/src/statement.h"

namespace orrindb_store::telemetry {
namespace {

template <quarn::IntoParams P = std::tuple<>>
Result<void> execute(const Runtime& rt, const quarn::Connection& conn, std::string_view sql, P params = {}) {
  STORE_TRY(from_engine(rt.block_on(conn.execute(sql, std::move(params)))));
  return {};
}

// For statements kept prepared between calls; execute above takes its SQL as text each time.
template <quarn::IntoParams P>
Result<void> run(const Runtime& rt, quarn::Statement& st, P params) {
  STORE_TRY(from_engine(rt.block_on(st.execute(std::move(params)))));
  return {};
}

template <quarn::IntoParams P = std::tuple<>>
Result<std::vector<quarn::rows::Row>> all_rows(const Runtime& rt, const quarn::Connection& conn,
                                               std::string_view sql, P params = {}) {
  auto rows = STORE_TRY(from_engine(rt.block_on(conn.query(sql, std::move(params)))));
  std::vector<quarn::rows::Row> out;
  for (;;) {
    auto r = STORE_TRY(from_engine(rt.block_on(rows.next())));
    if (!r) return out;
    out.push_back(std::move(*r));
  }
}

// The reading rule of the statistics: another kind than the column's own
// (NULL included) reads as "" or 0.
Result<std::string> text_at(const quarn::rows::Row& row, size_t i) {
  auto v = STORE_TRY(from_engine(row.get_value(i)));
  if (auto* t = v.as_text()) return std::move(*t);
  return std::string();
}
Result<int64_t> int_at(const quarn::rows::Row& row, size_t i) {
  return STORE_TRY(from_engine(row.get_value(i))).as_integer().value_or(0);
}

// Clamps instead of wrapping: a count above INT64_MAX is stored as INT64_MAX, not as a negative
// number.
int64_t as_i64(uint64_t n) { return static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)); }

// A query of white space alone counts as none. Folding relies on this test: flush_body
// dereferences the query of each folded event without checking it again.
bool has_query(const RecallEvent& e) { return e.query && !orrindb_core::trim_white_space(*e.query).empty(); }

// A text bound as a view: the parameter is made from the bytes where they
// lie, not from a copy moved through every layer on the way.
std::string_view view_or_empty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

}  // namespace

// The suffix is appended, not swapped for the extension: "notes.db" gives "notes.db.telemetry.db".
std::string telemetry_path(std::string_view memory_path) { return std::string(memory_path) + ".telemetry.db"; }

// Hex digits need no JSON escaping, so the quotes are added by hand. An empty list gives "[]". Two
// 32-byte hashes take 135 characters, within the 136 reserved.
std::string top_hashes_json(const std::vector<orrindb_core::Hash>& hashes) {
  std::string out;
  // Two quotes, a comma and the hex digits of each hash, and the brackets:
  // grown once instead of doubling through every event's ten hashes.
  out.reserve(2 + hashes.size() * (3 + 2 * orrindb_core::Hash::kSize));
  out += '[';
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i) out += ',';
    out += '"';
    orrindb_core::append_hex(out, hashes[i].as_span());
    out += '"';
  }
  out += ']';
  return out;
}

// Events with equal keys share one row of query statistics. The separator keeps subject "ab" with
// relation "c" apart from "a" with "bc". Only the query is normalized, so " Foo " and "foo" meet
// in one key, while an absent subject or relation reads the same as an empty one.
std::string query_key(const RecallEvent& e) {
  std::string k = e.ns;
  k += '\x01';
  k += e.subject.value_or("");
  k += '\x01';
  k += e.relation.value_or("");
  k += '\x01';
  k += orrindb_core::to_lower_full(orrindb_core::trim_white_space(e.query.value_or("")));
  return k;
}

Telemetry::Telemetry(quarn::Database db, quarn::Connection conn, TelemetryMode mode)
    : db_(std::move(db)), conn_(std::move(conn)), mode_(mode) {}

// Nothing is flushed here: events still queued are lost with the object.
Telemetry::~Telemetry() = default;

Result<std::unique_ptr<Telemetry>> Telemetry::open(const Runtime& rt, std::string_view memory_path,
                                                   const std::optional<EncryptionKey>& key, TelemetryMode mode,
                                                   std::shared_ptr<quarn_core::io::IO> io) {
  quarn::Builder builder = engine_builder(telemetry_path(memory_path), key, std::move(io));
  auto db = STORE_TRY(from_engine(rt.block_on(builder.build())));
  auto conn = STORE_TRY(from_engine(db.connect()));
  // The schema runs at every open, also on a file that has it already, so a statement added to
  // kSchema must tolerate being repeated.
  for (std::string_view sql : kSchema) STORE_TRY_VOID(execute(rt, conn, sql));
  return std::unique_ptr<Telemetry>(new Telemetry(std::move(db), std::move(conn), mode));
}

// Does no I/O. Past kEventCap the oldest events are dropped, which bounds memory when no flush
// comes.
void Telemetry::record(RecallEvent event) {
  event_buffer_.push_back(std::move(event));
  while (event_buffer_.size() > kEventCap) event_buffer_.pop_front();
}

Result<void> Telemetry::flush(const Runtime& rt, int64_t now_ms) {
  if (event_buffer_.empty()) return {};
  // The queue is emptied before anything is written, so the events of a failed flush are not tried
  // again. This local copy must also outlive the folds, which point into it.
  const std::deque<RecallEvent> events = std::exchange(event_buffer_, {});
  bool prune = false;
  // Prunes on one flush in kPruneEvery. With a period of 10, the counter is set to 10, nine
  // flushes bring it down to 1, and the tenth prunes and resets it. Flushes of an empty queue
  // return earlier and do not count.
  if (flushes_until_prune_ < 2) {
    flushes_until_prune_ = kPruneEvery;
    prune = true;
  } else {
    --flushes_until_prune_;
  }
  STORE_TRY_VOID(execute(rt, conn_, "BEGIN"));
  // The rollback's own result is ignored, so the caller gets the error that caused it.
  if (auto r = flush_body(rt, events, prune, now_ms); !r) {
    (void)execute(rt, conn_, "ROLLBACK");
    return r;
  }
  if (auto c = execute(rt, conn_, "COMMIT"); !c) {
    // A failed COMMIT can leave the transaction open; without the rollback
    // every later flush's BEGIN would fail and the store would never record
    // again.
    (void)execute(rt, conn_, "ROLLBACK");
    return c;
  }
  return {};
}

// Keeps one fold per hash and per query key, in the order of last use. If the first event lists
// hashes A and B and the second lists A, the positions are A=0, B=1, A=2; A ends with two events
// and position 2, B with position 1, so B is written before A. The folds hold pointers to the
// events' strings, so the deque must stay alive and unchanged while they are used.
FoldedEvents fold_events(const std::deque<RecallEvent>& events) {
  FoldedEvents out;
  // Where each row's last event stands among all the upserts of the events.
  std::vector<size_t> access_last, query_last;
  std::unordered_map<orrindb_core::Hash, size_t> access_at;
  std::unordered_map<std::string, size_t> query_at;
  size_t at = 0;
  for (const RecallEvent& e : events) {
    for (const auto& h : e.top_hashes) {
      // The map stores an index, not a pointer, because the vector may move its elements as it
      // grows.
      auto [it, fresh] = access_at.try_emplace(h, out.access.size());
      if (fresh) {
        out.access.push_back({.hash = h, .first_ms = e.ts_ms});
        access_last.push_back(0);
      }
      AccessFold& f = out.access[it->second];
      // The namespace and last time follow the latest event, while first_ms keeps the time of the
      // event that created the fold.
      f.ns = &e.ns;
      ++f.events;
      f.last_ms = e.ts_ms;
      access_last[it->second] = at++;
    }
    if (!has_query(e)) continue;
    std::string key = query_key(e);
    // try_emplace copies the key here, which leaves the local string whole to be moved into the
    // new fold.
    auto [it, fresh] = query_at.try_emplace(key, out.queries.size());
    if (fresh) {
      out.queries.push_back({.key = std::move(key)});
      query_last.push_back(0);
    }
    QueryFold& f = out.queries[it->second];
    f.last = &e;
    ++f.runs;
    f.empties += e.n_results == 0 ? 1 : 0;
    f.results = add_saturating(f.results, as_i64(e.n_results));
    query_last[it->second] = at++;
  }
  // Each row is written where its last event would have written it, so the
  // rows end in the order the per-event upserts leave them in.
  auto by_last = [](auto& folds, const std::vector<size_t>& last) {
    std::vector<size_t> order(folds.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Positions are distinct, since the shared counter advances with every upsert, so an unstable
    // sort still gives one fixed order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return last[a] < last[b]; });
    std::remove_reference_t<decltype(folds)> sorted;
    sorted.reserve(folds.size());
    for (size_t i : order) sorted.push_back(std::move(folds[i]));
    folds = std::move(sorted);
  };
  by_last(out.access, access_last);
  by_last(out.queries, query_last);
  return out;
}

Result<void> Telemetry::flush_body(const Runtime& rt, const std::deque<RecallEvent>& events, bool prune,
                                   int64_t now_ms) {
  // A statement is prepared only when there is something for it to write:
  // a table it would not touch need not exist.
  const FoldedEvents folded = fold_events(events);
  if (!folded.access.empty()) {
    auto* st = STORE_TRY(ensure_stmt(rt, upsert_access_, conn_, kUpsertAccessFolded));
    for (const AccessFold& f : folded.access)
      STORE_TRY_VOID(
          run(rt, *st, std::tuple(f.hash.to_string(), std::string_view(*f.ns), f.events, f.first_ms, f.last_ms)));
  }
  if (!folded.queries.empty()) {
    auto* st = STORE_TRY(ensure_stmt(rt, upsert_query_, conn_, kUpsertQueryFolded));
    for (const QueryFold& f : folded.queries)
      STORE_TRY_VOID(run(rt, *st,
                         std::tuple(std::string_view(f.key), std::string_view(f.last->ns),
                                    std::string_view(*f.last->query), f.last->ts_ms, f.empties, f.results, f.runs)));
  }
  // Only Full mode keeps a row per event; the other modes stop at the folded statistics and so
  // never reach the pruning either.
  if (mode_ != TelemetryMode::Full) return {};
  auto* st = STORE_TRY(ensure_stmt(rt, insert_log_, conn_, kInsertLog));
  for (const RecallEvent& e : events)
    STORE_TRY_VOID(run(rt, *st,
                       std::tuple(e.ts_ms, std::string_view(e.ns), view_or_empty(e.subject), view_or_empty(e.query),
                                  as_i64(e.n_results), as_i64(e.latency_us), top_hashes_json(e.top_hashes))));
  // Pruning follows the inserts, so the rows of this batch are subject to the limits too.
  if (prune) {
    STORE_TRY_VOID(execute(rt, conn_, kPruneOld, std::tuple(now_ms - kRetentionMs)));
    static_assert(kRetentionRows >= 1, "the extra-rows prune keeps at least one row");
    STORE_TRY_VOID(execute(rt, conn_, kPruneExtra, std::tuple(kRetentionRows)));
  }
  return {};
}

// There is no ORDER BY, so a caller that needs an order must sort.
Result<std::vector<QueryStat>> Telemetry::query_stats(const Runtime& rt, std::optional<std::string_view> ns) const {
  constexpr std::string_view kSql =
      "SELECT qkey, ns, sample, run_count, last_ms, empty_count, sum_results FROM query_stat";
  auto rows = ns ? STORE_TRY(all_rows(rt, conn_, std::string(kSql) + " WHERE ns=?1", std::tuple(*ns)))
                 : STORE_TRY(all_rows(rt, conn_, kSql));
  std::vector<QueryStat> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Fields are filled by position, so the SELECT list must keep the order of QueryStat's
    // members. Swapping two of the integer columns would still compile.
    out.push_back({STORE_TRY(text_at(r, 0)), STORE_TRY(text_at(r, 1)), STORE_TRY(text_at(r, 2)),
                   STORE_TRY(int_at(r, 3)), STORE_TRY(int_at(r, 4)), STORE_TRY(int_at(r, 5)),
                   STORE_TRY(int_at(r, 6))});
  }
  return out;
}

Result<std::vector<AccessStat>> Telemetry::access_stats(const Runtime& rt,
                                                        std::optional<std::string_view> ns) const {
  auto rows = ns ? STORE_TRY(all_rows(rt, conn_,
                                      "SELECT hash, ns, recall_count, last_ms FROM grain_access WHERE ns=?1",
                                      std::tuple(*ns)))
                 : STORE_TRY(all_rows(rt, conn_, "SELECT hash, ns, recall_count, last_ms FROM grain_access"));
  std::vector<AccessStat> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({STORE_TRY(text_at(r, 0)), STORE_TRY(text_at(r, 1)), STORE_TRY(int_at(r, 2)),
                   STORE_TRY(int_at(r, 3))});
  return out;
}

Result<BudgetCounts> Telemetry::budget_stats(const Runtime& rt) const {
  auto rows = STORE_TRY(all_rows(rt, conn_, "SELECT sample_count, overflow_count FROM budget_stat WHERE id=1"));
  // Without a row yet, the counts read as their defaults, not as an error.
  if (rows.empty()) return BudgetCounts{};
  return BudgetCounts{STORE_TRY(int_at(rows[0], 0)), STORE_TRY(int_at(rows[0], 1))};
}

// Written at once, with 1 passed for an overflow and 0 otherwise.
Result<void> Telemetry::note_budget(const Runtime& rt, bool overflowed) const {
  return execute(rt, conn_, kNoteBudget, std::tuple(int64_t{overflowed ? 1 : 0}));
}

// The queue is handled first, because a later flush would otherwise write the hash back into the
// tables.
Result<void> Telemetry::scrub(const Runtime& rt, const orrindb_core::Hash& hash) {
  drop_events_with(event_buffer_, hash);
  const std::string hex = hash.to_string();
  // Every forget of a store with telemetry comes here: prepared once, as
  // the forget's own statements are.
  auto* access = STORE_TRY(ensure_stmt(rt, scrub_access_, conn_, "DELETE FROM grain_access WHERE hash=?1"));
  STORE_TRY_VOID(run(rt, *access, std::tuple(hex)));
  // The log holds its hashes as one JSON text, so the hex is searched for anywhere in it. The
  // whole row goes, along with its query text and the other hashes it lists.
  auto* log = STORE_TRY(ensure_stmt(rt, scrub_log_, conn_, "DELETE FROM recall_log WHERE top_hashes LIKE ?1"));
  return run(rt, *log, std::tuple("%" + hex + "%"));
}

}  // namespace orrindb_store::telemetry

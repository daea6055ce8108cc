#pragma once
// The SQL of the telemetry database, shared by its recorder and by the
// benchmark that runs the same statements through the SQLite library.
#include <array>
#include <string_view>

namespace orrindb_store::telemetry {

// Each commits alone, so a failure part-way leaves the tables made so far
// and the next open makes the rest.
inline constexpr std::array<std::string_view, 7> kSchema = {
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS recall_log(id INTEGER PRIMARY KEY, ts_ms INTEGER, ns TEXT, subject TEXT, "
    "query TEXT, n_results INTEGER, latency_us INTEGER, top_hashes TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_recall_ts ON recall_log(ts_ms)",
    "CREATE TABLE IF NOT EXISTS grain_access(hash TEXT PRIMARY KEY, ns TEXT, recall_count INTEGER, "
    "first_ms INTEGER, last_ms INTEGER)",
    "CREATE TABLE IF NOT EXISTS query_stat(qkey TEXT PRIMARY KEY, ns TEXT, sample TEXT, run_count INTEGER, "
    "last_ms INTEGER, empty_count INTEGER, sum_results INTEGER)",
    "CREATE TABLE IF NOT EXISTS budget_stat(id INTEGER PRIMARY KEY, sample_count INTEGER, "
    "overflow_count INTEGER)",
    "INSERT OR REPLACE INTO meta(k, v) VALUES ('schema_version', '1')",
};

inline constexpr std::string_view kUpsertAccess =
    "INSERT OR REPLACE INTO grain_access(hash, ns, recall_count, first_ms, last_ms)\n"
    "VALUES (?1, ?2,\n"
    "COALESCE((SELECT recall_count FROM grain_access WHERE hash=?1),0)+1,\n"
    "COALESCE((SELECT first_ms FROM grain_access WHERE hash=?1),?3),\n"
    "?3)";

inline constexpr std::string_view kUpsertQuery =
    "INSERT OR REPLACE INTO query_stat(qkey, ns, sample, run_count, last_ms, empty_count, sum_results)\n"
    "VALUES (?1, ?2, ?3,\n"
    "COALESCE((SELECT run_count FROM query_stat WHERE qkey=?1),0)+1,\n"
    "?4,\n"
    "COALESCE((SELECT empty_count FROM query_stat WHERE qkey=?1),0)+?5,\n"
    "COALESCE((SELECT sum_results FROM query_stat WHERE qkey=?1),0)+?6)";

// The upserts above for several events at once: a flush folds the events
// that name the same hash, or the same query key, into one statement, which
// leaves the rows the per-event upserts would. grain_access: ?3 events, the
// first at ?4 and the last at ?5 (of namespace ?2). query_stat: ?7 runs, the
// last with sample ?3 at ?4, ?5 of them empty, ?6 results in all.
inline constexpr std::string_view kUpsertAccessFolded =
    "INSERT OR REPLACE INTO grain_access(hash, ns, recall_count, first_ms, last_ms)\n"
    "VALUES (?1, ?2,\n"
    "COALESCE((SELECT recall_count FROM grain_access WHERE hash=?1),0)+?3,\n"
    "COALESCE((SELECT first_ms FROM grain_access WHERE hash=?1),?4),\n"
    "?5)";

inline constexpr std::string_view kUpsertQueryFolded =
    "INSERT OR REPLACE INTO query_stat(qkey, ns, sample, run_count, last_ms, empty_count, sum_results)\n"
    "VALUES (?1, ?2, ?3,\n"
    "COALESCE((SELECT run_count FROM query_stat WHERE qkey=?1),0)+?7,\n"
    "?4,\n"
    "COALESCE((SELECT empty_count FROM query_stat WHERE qkey=?1),0)+?5,\n"
    "COALESCE((SELECT sum_results FROM query_stat WHERE qkey=?1),0)+?6)";

inline constexpr std::string_view kInsertLog =
    "INSERT INTO recall_log(ts_ms, ns, subject, query, n_results, latency_us, top_hashes)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

inline constexpr std::string_view kPruneOld = "DELETE FROM recall_log WHERE ts_ms < ?1";
// Keeps the ?1 (at least 1) newest rows by id: the ?1-th id from the top
// bounds what goes, and with fewer rows there is none and nothing goes. A
// step back through the ids, where a set of the kept ids would be built and
// probed once per row.
inline constexpr std::string_view kPruneExtra =
    "DELETE FROM recall_log WHERE id <\n"
    "(SELECT id FROM recall_log ORDER BY id DESC LIMIT 1 OFFSET ?1 - 1)";

inline constexpr std::string_view kNoteBudget =
    "INSERT OR REPLACE INTO budget_stat(id, sample_count, overflow_count)\n"
    "VALUES (1,\n"
    "COALESCE((SELECT sample_count FROM budget_stat WHERE id=1),0)+1,\n"
    "COALESCE((SELECT overflow_count FROM budget_stat WHERE id=1),0)+?1)";

}  // namespace orrindb_store::telemetry

// The telemetry flush of the memory store: 8192 buffered recall events
// (ten returned grains and a query each) folded into a fresh telemetry
// database in Full mode, and the same events again into the filled file
// (every upsert then updates a row). Beside it the same statements through
// the SQLite library in one transaction on a file of the same schema, and
// for reference the flush with one upsert per event and hash.
//
//   bench_store_telemetry [dir]     (default: /dev/shm or the temporary directory)
//
// BENCH_ROUNDS=n sets the rounds (default 5); BENCH_SIDE=here or =sqlite runs
// that side alone (the recorder's statements only), so that a profiler
// attached to the run sees one engine.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-store/src/telemetry_sql.h"

namespace fs = std::filesystem;
using orrindb_store::OrrinDB;
using orrindb_store::telemetry::RecallEvent;
using orrindb_store::telemetry::Telemetry;
using orrindb_store::telemetry::TelemetryMode;

namespace {

int rounds() {
  const char* v = std::getenv("BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}
constexpr int64_t kNow = 1'700'000'000'000;

std::vector<RecallEvent> make_events() {
  std::mt19937 rng(7);
  std::vector<orrindb_core::Hash> pool(5000);
  for (auto& h : pool) {
    std::array<uint8_t, 32> b;
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    h = orrindb_core::Hash(b);
  }
  std::vector<RecallEvent> out(Telemetry::kEventCap);
  for (size_t i = 0; i < out.size(); ++i) {
    RecallEvent& e = out[i];
    e.ns = "ns" + std::to_string(i % 8);
    e.subject = "subject" + std::to_string(i % 100);
    e.relation = "knows";
    e.query = "Query " + std::to_string(rng() % 500);
    e.ts_ms = kNow + static_cast<int64_t>(i);
    e.latency_us = 100 + i % 50;
    for (int k = 0; k < 10; ++k) e.top_hashes.push_back(pool[rng() % pool.size()]);
    e.n_results = e.top_hashes.size();
  }
  return out;
}

void exec(sqlite3* db, std::string_view sql) {
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    bench::fail(sqlite3_errmsg(db));
}

sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    bench::fail(sqlite3_errmsg(db));
  return st;
}

void text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void done(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
  sqlite3_reset(st);
}

void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".telemetry.db", ".telemetry.db-wal", ".telemetry.db-shm"})
    fs::remove(path + suffix);
  fs::remove_all(path + ".blobs");
}

// A flush through the library: with `folded` the statements the recorder
// runs (one upsert per row), otherwise one upsert per event and hash.
void sqlite_flush(sqlite3* db, const std::vector<RecallEvent>& events, bool prune, bool folded) {
  namespace t = orrindb_store::telemetry;
  sqlite3_stmt* access = prepare(db, folded ? t::kUpsertAccessFolded : t::kUpsertAccess);
  sqlite3_stmt* query = prepare(db, folded ? t::kUpsertQueryFolded : t::kUpsertQuery);
  sqlite3_stmt* log = prepare(db, t::kInsertLog);
  exec(db, "BEGIN");
  if (folded) {
    // Folding is part of the recorder's work: it is timed here too.
    const std::deque<RecallEvent> queue(events.begin(), events.end());
    const t::FoldedEvents f = t::fold_events(queue);
    for (const auto& a : f.access) {
      text(access, 1, a.hash.to_string());
      text(access, 2, *a.ns);
      sqlite3_bind_int64(access, 3, a.events);
      sqlite3_bind_int64(access, 4, a.first_ms);
      sqlite3_bind_int64(access, 5, a.last_ms);
      done(db, access);
    }
    for (const auto& q : f.queries) {
      text(query, 1, q.key);
      text(query, 2, q.last->ns);
      text(query, 3, *q.last->query);
      sqlite3_bind_int64(query, 4, q.last->ts_ms);
      sqlite3_bind_int64(query, 5, q.empties);
      sqlite3_bind_int64(query, 6, q.results);
      sqlite3_bind_int64(query, 7, q.runs);
      done(db, query);
    }
  }
  for (const auto& e : events) {
    if (!folded) {
      for (const auto& h : e.top_hashes) {
        text(access, 1, h.to_string());
        text(access, 2, e.ns);
        sqlite3_bind_int64(access, 3, e.ts_ms);
        done(db, access);
      }
      text(query, 1, t::query_key(e));
      text(query, 2, e.ns);
      text(query, 3, *e.query);
      sqlite3_bind_int64(query, 4, e.ts_ms);
      sqlite3_bind_int64(query, 5, e.n_results == 0 ? 1 : 0);
      sqlite3_bind_int64(query, 6, static_cast<int64_t>(e.n_results));
      done(db, query);
    }
    sqlite3_bind_int64(log, 1, e.ts_ms);
    text(log, 2, e.ns);
    text(log, 3, *e.subject);
    text(log, 4, *e.query);
    sqlite3_bind_int64(log, 5, static_cast<int64_t>(e.n_results));
    sqlite3_bind_int64(log, 6, static_cast<int64_t>(e.latency_us));
    text(log, 7, t::top_hashes_json(e.top_hashes));
    done(db, log);
  }
  if (prune) {
    sqlite3_stmt* old = prepare(db, t::kPruneOld);
    sqlite3_bind_int64(old, 1, kNow - Telemetry::kRetentionMs);
    done(db, old);
    sqlite3_stmt* extra = prepare(db, t::kPruneExtra);
    sqlite3_bind_int64(extra, 1, Telemetry::kRetentionRows);
    done(db, extra);
    sqlite3_finalize(old);
    sqlite3_finalize(extra);
  }
  exec(db, "COMMIT");
  for (auto* st : {access, query, log}) sqlite3_finalize(st);
}

// One round through the library: a fresh file's first flush and the filled
// file's second, each timed.
std::pair<double, double> round_sqlite(const std::string& path, const std::vector<RecallEvent>& events, bool folded) {
  remove_files(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  exec(db, "PRAGMA journal_mode = wal");
  for (auto sql : orrindb_store::telemetry::kSchema) exec(db, sql);
  // Only the first flush of a store runs the retention pass.
  double t[2];
  for (int i = 0; i < 2; ++i) {
    const double t0 = bench::now_ms();
    sqlite_flush(db, events, i == 0, folded);
    t[i] = bench::now_ms() - t0;
  }
  sqlite3_close(db);
  return {t[0], t[1]};
}

// The same round through the store's recorder (its telemetry file is
// `path`.telemetry.db).
std::pair<double, double> round_ours(const std::string& path, const std::vector<RecallEvent>& events) {
  remove_files(path);
  auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, TelemetryMode::Full));
  Telemetry& tel = *store->telemetry();
  double t[2];
  for (double& ti : t) {
    for (const auto& e : events) tel.record(e);
    const double t0 = bench::now_ms();
    bench::must(tel.flush(store->runtime(), kNow));
    ti = bench::now_ms() - t0;
  }
  return {t[0], t[1]};
}

// The best of the rounds of each flush.
template <class F>
std::pair<double, double> best_of(const F& round) {
  double first = 1e300, second = 1e300;
  for (int r = 0, n = rounds(); r < n; ++r) {
    const auto [a, b] = round();
    first = std::min(first, a);
    second = std::min(second, b);
  }
  return {first, second};
}

// Every row of the three tables the flush writes, in key order, read through
// the library from the closed file.
std::string dump(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  std::string out;
  for (const char* sql : {"SELECT * FROM grain_access ORDER BY hash", "SELECT * FROM query_stat ORDER BY qkey",
                          "SELECT * FROM recall_log ORDER BY id"}) {
    sqlite3_stmt* st = prepare(db, sql);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* v = sqlite3_column_text(st, c);
        out += v ? reinterpret_cast<const char*>(v) : "\x01";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const std::string ours = (dir / "bench_telemetry_ours.db").string();
  const std::string theirs = (dir / "bench_telemetry_sqlite.db").string();
  const std::vector<RecallEvent> events = make_events();

  if (const char* side = std::getenv("BENCH_SIDE"); side && *side) {
    const bool here = std::string_view(side) == "here";
    const auto [first, second] =
        here ? best_of([&] { return round_ours(ours, events); }) : best_of([&] { return round_sqlite(theirs, events, true); });
    std::printf("%s: flush fresh %.1f ms, filled %.1f ms\n", side, first, second);
    remove_files(ours);
    remove_files(theirs);
    return 0;
  }
  const auto [first_ours, second_ours] = best_of([&] { return round_ours(ours, events); });
  // SQLite: the same schema, the recorder's statements and the per-event ones.
  const auto [first_sqlite, second_sqlite] = best_of([&] { return round_sqlite(theirs, events, true); });
  if (dump(ours + ".telemetry.db") != dump(theirs)) bench::fail("the telemetry rows differ");
  const long kib_ours = bench::peak_kib_of([&] { round_ours(ours, events); });
  const long kib_sqlite = bench::peak_kib_of([&] { round_sqlite(theirs, events, true); });
  const auto [first_each, second_each] = best_of([&] { return round_sqlite(theirs, events, false); });
  remove_files(ours);
  remove_files(theirs);
  bench::print_header();
  bench::print_line("flush 8192, fresh file", first_ours, first_sqlite, 0, 0);
  bench::print_line("flush 8192, filled file", second_ours, second_sqlite, 0, 0);
  bench::print_line("both flushes, peak memory", first_ours + second_ours, first_sqlite + second_sqlite, kib_ours,
                    kib_sqlite);
  bench::print_line("  sqlite3 upserting per event, fresh", first_ours, first_each, 0, 0);
  bench::print_line("  sqlite3 upserting per event, filled", second_ours, second_each, 0, 0);
  return 0;
}

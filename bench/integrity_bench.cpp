// PRAGMA integrity_check over a table of a million rows with two indexes
// (one of them UNIQUE), here and in the SQLite library on the same file in
// one run: the B-tree and free-list walk, then one scan of the table that
// looks every row up in both indexes and compares the entry counts. Both
// sides must answer "ok". Time is the best of several rounds; memory is the
// peak memory (the meter) of a child process running one round, beyond that of
// a child doing nothing, and the same for a round after an unmeasured one. Both page caches get the same budget, cache_size
// (sqlite3's default of 2000 KiB unless given).
//
//   bench_integrity [rows] [rounds] [cache_size] [pragma]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/statement/prepare.h"

using namespace quarn_core;

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int32_t cache_size = argc > 3 ? std::atoi(argv[3]) : -2000;
  const std::string path = "/tmp/quarn_bench_integrity_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);"
                                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                    std::to_string(rows) +
                                    ") INSERT INTO t SELECT i, i * 7 % 1000, 'row ' || i FROM c;"
                                    "CREATE INDEX t_v ON t(v); CREATE UNIQUE INDEX t_s ON t(s);");

  sqlite3* sdb = nullptr;
  if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  // The same page budget on both sides (negative: KiB).
  sqlite3_exec(sdb, ("PRAGMA cache_size=" + std::to_string(cache_size)).c_str(), nullptr, nullptr, nullptr);
  (void)bench::must(bench::must(statement::prepare(conn, "PRAGMA cache_size=" + std::to_string(cache_size)))->run_collect_rows());

  const char* sql = argc > 4 ? argv[4] : "PRAGMA integrity_check";
  std::string ours_text, sqlite_text;
  auto run_ours = [&] {
    auto stmt = bench::must(statement::prepare(conn, sql));
    ours_text.clear();
    for (const auto& row : bench::must(stmt->run_collect_rows())) ours_text += row[0].to_string() + "\n";
  };
  auto run_sqlite = [&] {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(sdb, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
    sqlite_text.clear();
    while (sqlite3_step(st) == SQLITE_ROW) sqlite_text += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "\n";
    sqlite3_finalize(st);
  };
  const double ours = bench::best_ms(rounds, run_ours);
  const double theirs = bench::best_ms(rounds, run_sqlite);
  if (ours_text != "ok\n" || sqlite_text != "ok\n") bench::fail("answers differ: " + ours_text + " vs " + sqlite_text);
  const long base = bench::peak_kib_of([] {});
  const long mem_ours = std::max(1L, bench::peak_kib_of(run_ours) - base);
  const long mem_theirs = std::max(1L, bench::peak_kib_of(run_sqlite) - base);
  // A child's first run writes the page cache slots it inherited, which
  // the meter then counts as ours (sqlite3's cache is heap it inherited,
  // never counted): after one unmeasured run each side counts only what a
  // run adds.
  const long warm_ours = std::max(1L, bench::warm_peak_kib_of(run_ours) - base);
  const long warm_theirs = std::max(1L, bench::warm_peak_kib_of(run_sqlite) - base);
  std::printf("%s, %lld rows, two indexes, cache_size %d: ours %.1f ms, sqlite3 %.1f ms, ratio %.2f; "
              "memory +%ld KiB vs +%ld KiB, after a first run +%ld KiB vs +%ld KiB\n",
              sql, static_cast<long long>(rows), cache_size, ours, theirs, ours / theirs, mem_ours, mem_theirs,
              warm_ours, warm_theirs);
  sqlite3_close(sdb);
  (void)conn->close();
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  return 0;
}

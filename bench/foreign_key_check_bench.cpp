// PRAGMA foreign_key_check over a child table of `rows` rows with two keys,
// one to a parent's rowid and one to a parent's UNIQUE text column (a
// tenth as many parent rows), here and in the SQLite library on the same
// file in one run. Every 1000th child row misses its rowid parent and every
// 997th its text parent; both sides must report the same rows. Time is the
// best of several rounds; memory is the peak memory (the meter) of a child
// process running one round, beyond that of a child doing nothing.
//
//   bench_foreign_key_check [rows] [rounds]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"

using namespace quarn_core;

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string n = std::to_string(rows), parents = std::to_string(std::max<int64_t>(1, rows / 10));
  const std::string path = "/tmp/quarn_bench_fkcheck_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(
      path, "PRAGMA journal_mode=WAL; CREATE TABLE p(id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
            "CREATE TABLE c(a REFERENCES p, b REFERENCES p(code), v);"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + parents +
            ") INSERT INTO p SELECT i, 'p' || i FROM s;"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
            ") INSERT INTO c SELECT CASE WHEN i % 1000 = 0 THEN -i ELSE i % " + parents + " + 1 END,"
            " CASE WHEN i % 997 = 0 THEN 'none' ELSE 'p' || (i % " + parents + " + 1) END, i FROM s;");

  sqlite3* sdb = nullptr;
  if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());

  const char* sql = "PRAGMA foreign_key_check";
  std::string ours_text, sqlite_text;
  auto run_ours = [&] {
    auto stmt = bench::must(statement::prepare(conn, sql));
    ours_text.clear();
    for (const auto& row : bench::must(stmt->run_collect_rows())) {
      ours_text += row[1].to_string() + "|" + row[3].to_string() + "\n";
    }
  };
  auto run_sqlite = [&] {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(sdb, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
    sqlite_text.clear();
    while (sqlite3_step(st) == SQLITE_ROW) {
      sqlite_text += std::to_string(sqlite3_column_int64(st, 1)) + "|" + std::to_string(sqlite3_column_int64(st, 3)) + "\n";
    }
    sqlite3_finalize(st);
  };
  const double ours = bench::best_ms(rounds, run_ours);
  const double theirs = bench::best_ms(rounds, run_sqlite);
  if (ours_text != sqlite_text || ours_text.empty()) bench::fail("answers differ");
  const long base = bench::peak_kib_of([] {});
  const long mem_ours = std::max(1L, bench::peak_kib_of(run_ours) - base);
  const long mem_theirs = std::max(1L, bench::peak_kib_of(run_sqlite) - base);
  std::printf("%s, %lld child rows, two keys, %zu violations: ours %.1f ms, sqlite3 %.1f ms, ratio %.2f; "
              "memory +%ld KiB vs +%ld KiB\n",
              sql, static_cast<long long>(rows), static_cast<size_t>(std::count(ours_text.begin(), ours_text.end(), '\n')),
              ours, theirs, ours / theirs, mem_ours, mem_theirs);
  sqlite3_close(sdb);
  (void)conn->close();
  std::remove(path.c_str());
  return 0;
}

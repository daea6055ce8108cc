// VACUUM INTO of one sqlite3-made file (a table of a million rows with two
// indexes, a third of the rows deleted), here and in the SQLite library on
// the same file in one run. Each round writes a fresh output; sqlite3 then
// reads both outputs and must find them sound and equal. Time is the best
// of several rounds; memory is the peak memory (the meter) of a child process
// running one round, beyond that of a child doing nothing.
//
//   bench_vacuum [rows] [rounds]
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
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string base = "/tmp/quarn_bench_vacuum_" + std::to_string(getpid());
  const std::string path = base + ".db", ours_out = base + "_ours.db", theirs_out = base + "_theirs.db";
  bench::make_sqlite_file(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);"
                                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                    std::to_string(rows) +
                                    ") INSERT INTO t SELECT i, i * 7 % 1000, 'row ' || i FROM c;"
                                    "CREATE INDEX t_v ON t(v); CREATE UNIQUE INDEX t_s ON t(s);"
                                    "DELETE FROM t WHERE id % 3 = 0;");

  sqlite3* sdb = nullptr;
  if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  auto clear = [](const std::string& p) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((p + suffix).c_str());
  };
  auto run_ours = [&] {
    clear(ours_out);
    bench::must(statement::execute(conn, "VACUUM INTO '" + ours_out + "'"));
  };
  auto run_sqlite = [&] {
    clear(theirs_out);
    if (sqlite3_exec(sdb, ("VACUUM INTO '" + theirs_out + "'").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      bench::fail(sqlite3_errmsg(sdb));
    }
  };
  const double ours = bench::best_ms(rounds, run_ours);
  const double theirs = bench::best_ms(rounds, run_sqlite);
  const char* check = "SELECT count(*) + sum(v) + sum(length(s)) FROM t";
  if (bench::sqlite_int_at(ours_out, check) != bench::sqlite_int_at(theirs_out, check)) bench::fail("outputs differ");
  {
    sqlite3* odb = bench::open_sqlite_read_only(ours_out, "");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(odb, "PRAGMA integrity_check", -1, &st, nullptr);
    const bool ok = st && sqlite3_step(st) == SQLITE_ROW &&
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    sqlite3_finalize(st);
    sqlite3_close(odb);
    if (!ok) bench::fail("sqlite3 finds our output unsound");
  }
  const long base_kib = bench::peak_kib_of([] {});
  const long mem_ours = std::max(1L, bench::peak_kib_of(run_ours) - base_kib);
  const long mem_theirs = std::max(1L, bench::peak_kib_of(run_sqlite) - base_kib);
  std::printf("VACUUM INTO, %lld rows (a third deleted), two indexes: ours %.1f ms, sqlite3 %.1f ms, ratio %.2f; "
              "memory +%ld KiB vs +%ld KiB; output %lld vs %lld pages\n",
              static_cast<long long>(rows), ours, theirs, ours / theirs, mem_ours, mem_theirs,
              static_cast<long long>(bench::sqlite_int_at(ours_out, "PRAGMA page_count")),
              static_cast<long long>(bench::sqlite_int_at(theirs_out, "PRAGMA page_count")));
  sqlite3_close(sdb);
  (void)conn->close();
  for (const auto& p : {path, ours_out, theirs_out}) clear(p);
  return 0;
}

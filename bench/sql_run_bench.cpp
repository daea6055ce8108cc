// One statement over one file, here and in the SQLite library, for
// profiling a single case: both times (best of the rounds), the rows each
// side returned, the peak memory a child running one round adds on each
// side, and with -e this engine's program (EXPLAIN) first. Run it under
// `perf record` with -s to time only this engine's side.
//
//   bench_sql_run [-e] [-s] <database> <sql> [rounds]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"

using namespace quarn_core;

namespace {

size_t run_ours(const std::shared_ptr<Connection>& conn, const std::string& sql, bool print) {
  auto stmt = bench::must(statement::prepare(conn, sql));
  size_t rows = 0;
  for (;;) {
    const auto r = bench::must(stmt->step());
    if (r == vdbe::StepResult::Done) break;
    if (r != vdbe::StepResult::Row) continue;
    ++rows;
    if (print) {
      std::string line;
      for (size_t i = 0; i < stmt->column_count(); ++i) line += (i ? "|" : "") + stmt->column_value(i).to_string();
      std::printf("%s\n", line.c_str());
    }
  }
  return rows;
}

size_t run_sqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  size_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  bool explain = false, ours_only = false;
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    if (!std::strcmp(argv[a], "-e")) explain = true;
    if (!std::strcmp(argv[a], "-s")) ours_only = true;
  }
  if (argc - a < 2) bench::fail("usage: bench_sql_run [-e] [-s] <database> <sql> [rounds]");
  const std::string path = argv[a], sql = argv[a + 1];
  const int rounds = argc - a > 2 ? std::atoi(argv[a + 2]) : 3;
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  if (explain) run_ours(conn, "EXPLAIN " + sql, true);
  size_t ours = 0;
  const double ms = bench::best_ms(rounds, [&] { ours = run_ours(conn, sql, false); });
  if (ours_only) {
    std::printf("here    %10.1f ms  %zu rows\n", ms, ours);
    return 0;
  }
  const long kib = bench::peak_kib_of([&] { run_ours(conn, sql, false); });
  std::printf("here    %10.1f ms  %zu rows  peak %8ld KiB\n", ms, ours, kib);
  sqlite3* lite = nullptr;
  if (sqlite3_open(path.c_str(), &lite) != SQLITE_OK) bench::fail("sqlite3_open");
  size_t theirs = 0;
  const double lms = bench::best_ms(rounds, [&] { theirs = run_sqlite(lite, sql); });
  const long lkib = bench::peak_kib_of([&] { run_sqlite(lite, sql); });
  sqlite3_close(lite);
  std::printf("sqlite  %10.1f ms  %zu rows  peak %8ld KiB  ratio %.2f  memory ratio %.2f\n", lms, theirs, lkib,
              ms / lms, static_cast<double>(kib) / static_cast<double>(std::max(lkib, 1L)));
  return 0;
}

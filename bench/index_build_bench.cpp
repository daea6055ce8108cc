// CREATE INDEX over a table of one million rows, on a random integer key
// and on a text column, here and in the SQLite library, in one run: each
// round copies one file made by the sqlite3 command twice and builds the
// same index on each copy, one copy per engine. Only the statement is timed (opening the file is not); the
// peak memory of a child doing one build is reported beside the time.
// sqlite3 checks the index built here (integrity_check, and the rows the
// index reaches) before any figure is printed.
//
//   bench_index_build [rows] [rounds] [only: a substring of the names to run]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"

using namespace quarn_core;

namespace {

struct Build {
  const char* name;
  const char* sql;
  const char* reach;  // what the index reaches, asked of sqlite3 on each side's file
};

const Build kBuilds[] = {
    {"integer key", "CREATE INDEX t_k ON t(k)",
     "SELECT count(*) + sum(k % 1000) FROM t INDEXED BY t_k WHERE k > -1000000000"},
    {"text column", "CREATE INDEX t_s ON t(s)",
     "SELECT count(*) + sum(length(s) * (id % 7)) FROM t INDEXED BY t_s WHERE s > ''"},
};

void copy_fresh(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix);
  std::filesystem::copy_file(from, to);
}

// Our side: opening is not timed, the statement with its commit is.
double build_ours(const std::string& path, const char* sql) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  const double ms = bench::best_ms(1, [&] { bench::must(statement::execute(conn, sql)); });
  (void)conn->close();
  return ms;
}

double build_sqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  const double ms = bench::best_ms(1, [&] {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  });
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::string dir = "/tmp/quarn_bench_index_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string base = dir + "/base.db", ours = dir + "/ours.db", theirs = dir + "/theirs.db";
  bench::make_sqlite_file(base, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, s TEXT);"
                                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                    std::to_string(rows) +
                                    ") INSERT INTO t SELECT i, random() % 1000000000, 'row ' || ((i * 7919) % 1000003) FROM c;");

  bench::print_header();
  for (const Build& b : kBuilds) {
    if (!only.empty() && std::string(b.name).find(only) == std::string::npos) continue;
    double best_ours = 1e300, best_theirs = 1e300;
    for (int r = 0; r < rounds; ++r) {
      copy_fresh(base, ours);
      copy_fresh(base, theirs);
      best_ours = std::min(best_ours, build_ours(ours, b.sql));
      best_theirs = std::min(best_theirs, build_sqlite(theirs, b.sql));
    }
    // The index made here is sound and complete, and reaches the same rows.
    sqlite3* check = nullptr;
    if (sqlite3_open_v2(ours.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(check, "PRAGMA integrity_check", -1, &st, nullptr);
    const bool ok = sqlite3_step(st) == SQLITE_ROW &&
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    sqlite3_finalize(st);
    if (!ok) bench::fail("the index built here fails sqlite3's integrity check");
    const int64_t got = bench::sqlite_int(check, b.reach);
    sqlite3_close(check);
    sqlite3* other = nullptr;
    if (sqlite3_open_v2(theirs.c_str(), &other, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
    const int64_t want = bench::sqlite_int(other, b.reach);
    sqlite3_close(other);
    if (got != want) bench::fail("the two indexes reach different rows");

    // Memory: the peak memory (the meter) of a child doing one build, beyond that
    // of a child doing nothing.
    const long idle = bench::peak_kib_of([] {});
    copy_fresh(base, ours);
    const long mem_ours = std::max(1L, bench::peak_kib_of([&] { (void)build_ours(ours, b.sql); }) - idle);
    copy_fresh(base, theirs);
    const long mem_theirs = std::max(1L, bench::peak_kib_of([&] { (void)build_sqlite(theirs, b.sql); }) - idle);

    bench::print_line(("CREATE INDEX, " + std::string(b.name)).c_str(), best_ours, best_theirs, mem_ours, mem_theirs);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

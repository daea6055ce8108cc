// What keeping a GROUP BY view and a two-table join view current costs a
// writer, against what they spare a reader: commits of 100 row changes each
// (a third UPDATEs of the grouped column, a third DELETEs, a third INSERTs,
// by key through prepared statements) to a table of a million rows that
// both views read, the join's other table another million rows, beside
//  - the same commits without the views, here and in the SQLite library,
//  - running each view's query directly, here and in SQLite: what a reader
//    without the view pays for the same rows.
// Every side starts from a fresh copy of one file; afterwards each view
// must hold exactly its query's rows, and the base tables must agree.
//
//   bench_view_group_join_commit [rows] [commits] [query runs]
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "bench/view_commit_workload.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;
using namespace bench::views;

namespace {

constexpr const char* kGroupQuery = "SELECT b, count(*) AS n, sum(a) AS sa, min(a) AS mn, max(a) AS mx FROM t GROUP BY b";
constexpr const char* kJoinQuery = "SELECT t.id, t.b, s.d FROM t JOIN s ON t.id = s.tid";

// Runs the query `runs` times; the rows of one run.
int64_t query_ours(const std::string& path, const char* sql, int runs) {
  auto db = open_ours(path);
  auto conn = bench::must(db->connect());
  int64_t n = 0;
  {
    OurStmt q(conn, sql);
    for (int i = 0; i < runs; ++i) n = q.run();
  }
  (void)conn->close();
  return n;
}

int64_t query_sqlite(const std::string& path, const char* sql, int runs) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  int64_t n = 0;
  {
    bench::SqliteStmt q(db, sql);
    for (int i = 0; i < runs; ++i) {
      n = 0;
      while (sqlite3_step(q.st) == SQLITE_ROW) ++n;
      sqlite3_reset(q.st);
    }
  }
  sqlite3_close(db);
  return n;
}

int64_t ours_int(const std::string& path, const std::string& sql) {
  auto db = open_ours(path);
  auto conn = bench::must(db->connect());
  auto stmt = bench::must(statement::prepare(conn, sql));
  int64_t v = -1;
  for (;;) {
    const auto r = bench::must(stmt->step());
    if (r == vdbe::StepResult::Done) break;
    if (r == vdbe::StepResult::Row) v = stmt->row().at(0).as_integer();
  }
  stmt.reset();
  (void)conn->close();
  return v;
}

// The view holds its query's rows (count and sums of every column).
void check_holds_query(const std::string& path) {
  const std::string g = "SELECT count(*) * 1000003 + sum(b) * 7 + sum(n) + sum(sa) * 3 + sum(mn) + sum(mx) FROM ";
  if (ours_int(path, g + "vg") != ours_int(path, g + "(" + kGroupQuery + ")")) bench::fail(path + ": vg differs from its query");
  const std::string j = "SELECT count(*) * 1000003 + sum(id) * 7 + sum(b) * 3 + sum(d) FROM ";
  if (ours_int(path, j + "vj") != ours_int(path, j + "(" + kJoinQuery + ")")) {
    bench::fail(path + ": vj differs from its query");
  }
}

double per_run(int runs, const std::function<void()>& f) { return bench::best_ms(1, f) / runs; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int commits = argc > 2 ? std::atoi(argv[2]) : 100;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string dir = "/tmp/quarn_bench_view_gj_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string plain = dir + "/plain.db", with_views = dir + "/views.db";
  const std::string n = std::to_string(rows);
  bench::make_sqlite_file(
      plain, "PRAGMA journal_mode=WAL;"
             "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT);"
             "CREATE TABLE s(id INTEGER PRIMARY KEY, tid INTEGER, d INTEGER);"
             "WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < " + n +
                 ") INSERT INTO t SELECT i, (i * 31) % 10007, (i * 104729) % 1000, 'row ' || i FROM q;"
                 "INSERT INTO s SELECT id, id, id % 977 FROM t;"
                 "PRAGMA wal_checkpoint(TRUNCATE);");
  std::filesystem::copy_file(plain, with_views);
  double create_ms = 0;
  {
    auto db = open_ours(with_views);
    auto conn = bench::must(db->connect());
    const double t0 = bench::now_ms();
    bench::must(statement::execute(conn, std::string("CREATE MATERIALIZED VIEW vg AS ") + kGroupQuery));
    bench::must(statement::execute(conn, std::string("CREATE MATERIALIZED VIEW vj AS ") + kJoinQuery));
    create_ms = bench::now_ms() - t0;
    bench::must(statement::execute(conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
    (void)conn->close();
  }
  check_holds_query(with_views);

  const std::string a = bench::fresh_copy(with_views, "ours-views"), b = bench::fresh_copy(plain, "ours-plain"),
                    c = bench::fresh_copy(plain, "sqlite-plain");
  const double with_ms = per_run(commits, [&] { commits_ours(a, rows, commits); });
  const double plain_ms = per_run(commits, [&] { commits_ours(b, rows, commits); });
  const double sqlite_ms = per_run(commits, [&] { commits_sqlite(c, rows, commits); });
  check_holds_query(a);
  if (ours_int(a, kCheckT) != bench::sqlite_int_at(c, kCheckT) ||
      bench::sqlite_int_at(b, kCheckT) != bench::sqlite_int_at(c, kCheckT)) {
    bench::fail("the base tables differ between sides");
  }
  int64_t gn = 0, jn = 0, sgn = 0, sjn = 0;
  const double group_ms = per_run(runs, [&] { gn = query_ours(b, kGroupQuery, runs); });
  const double sqlite_group_ms = per_run(runs, [&] { sgn = query_sqlite(c, kGroupQuery, runs); });
  const double join_ms = per_run(runs, [&] { jn = query_ours(b, kJoinQuery, runs); });
  const double sqlite_join_ms = per_run(runs, [&] { sjn = query_sqlite(c, kJoinQuery, runs); });
  if (gn != sgn || jn != sjn) bench::fail("the queries' row counts differ between sides");

  const long kib_with = bench::peak_kib_of([&] { commits_ours(bench::fresh_copy(with_views, "mem-views"), rows, commits); });
  const long kib_plain = bench::peak_kib_of([&] { commits_ours(bench::fresh_copy(plain, "mem-plain"), rows, commits); });
  const long kib_sqlite = bench::peak_kib_of([&] { commits_sqlite(bench::fresh_copy(plain, "mem-sqlite"), rows, commits); });

  std::printf("%lld rows in t and in s; commits of %d changes to t (ms)\n", static_cast<long long>(rows), kChanges);
  std::printf("%-44s %10.3f\n", "here, creating both views (once)", create_ms);
  std::printf("%-44s %10.3f  peak %7.1f MiB\n", "here, a commit, both views maintained", with_ms, kib_with / 1024.0);
  std::printf("%-44s %10.3f  peak %7.1f MiB\n", "here, a commit, no view", plain_ms, kib_plain / 1024.0);
  std::printf("%-44s %10.3f  peak %7.1f MiB\n", "sqlite3, a commit, no view", sqlite_ms, kib_sqlite / 1024.0);
  std::printf("%-44s %10.3f  (%lld rows)\n", "here, the GROUP BY query run directly", group_ms, static_cast<long long>(gn));
  std::printf("%-44s %10.3f\n", "sqlite3, the GROUP BY query run directly", sqlite_group_ms);
  std::printf("%-44s %10.3f  (%lld rows)\n", "here, the join query run directly", join_ms, static_cast<long long>(jn));
  std::printf("%-44s %10.3f\n", "sqlite3, the join query run directly", sqlite_join_ms);
  std::printf("views' cost a commit: %.3f ms (%.2fx the commit without them); a maintained commit / running both "
              "queries once: %.3fx here, %.3fx against sqlite3's queries\n",
              with_ms - plain_ms, with_ms / plain_ms, with_ms / (group_ms + join_ms),
              with_ms / (sqlite_group_ms + sqlite_join_ms));
  std::filesystem::remove_all(dir);
  return 0;
}

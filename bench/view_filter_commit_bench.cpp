// What keeping a materialized view current costs a writer: commits of 100
// row changes each (a third UPDATEs of the filtered column, a third DELETEs,
// a third INSERTs, by key through prepared statements) to a table of a
// million rows that feeds a filter view, beside
//  - the same commits on the same table without the view, here and in the
//    SQLite library, and
//  - the same commits with triggers keeping a plain table equal to the
//    view, here and in SQLite: the hand-made form of such a view, and
//  - the same commits followed by refreshing a plain table holding the
//    view's rows by running its query again (DELETE, then INSERT ... SELECT),
//    here and in SQLite: what a database without such views does.
// Every side starts from a fresh copy of one file; afterwards the view (or
// the refreshed table) must hold exactly its query's rows, and the base
// tables of all sides must agree.
//
//   bench_view_filter_commit [rows] [commits] [refresh commits]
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

constexpr const char* kQuery = "SELECT id, a, c FROM t WHERE b > 500";
constexpr const char* kRefresh = "DELETE FROM vt; INSERT INTO vt SELECT id, a, c FROM t WHERE b > 500;";

// One number read here (sqlite3 cannot open a file holding a materialized
// view: its schema row is not SQL it knows).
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

// The rows of `table` and of the view's query agree (count and sums).
void check_holds_query(const std::string& path, const std::string& table) {
  const std::string sums = "SELECT count(*) * 1000003 + sum(id) * 7 + sum(a) + sum(length(c)) FROM ";
  const int64_t got = ours_int(path, sums + table);
  const int64_t want = ours_int(path, sums + "(" + kQuery + ")");
  if (got != want) bench::fail(path + ": " + table + " does not hold its query's rows");
}

std::string copy_of(const std::string& base, const std::string& name) { return bench::fresh_copy(base, name); }

double per_commit(int commits, const std::function<void()>& f) { return bench::best_ms(1, f) / commits; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int commits = argc > 2 ? std::atoi(argv[2]) : 200;
  const int refresh_commits = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string dir = "/tmp/quarn_bench_view_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string plain = dir + "/plain.db", with_view = dir + "/view.db";
  const std::string n = std::to_string(rows);
  bench::make_sqlite_file(
      plain, "PRAGMA journal_mode=WAL;"
             "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT);"
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
                 ") INSERT INTO t SELECT i, (i * 31) % 10007, (i * 104729) % 1000, 'row ' || i FROM s;"
                 "CREATE TABLE vt(id INTEGER PRIMARY KEY, a INTEGER, c TEXT);"
                 "INSERT INTO vt " + kQuery + ";"
                 "PRAGMA wal_checkpoint(TRUNCATE);");
  // Triggers keep vt equal to the view's query.
  const std::string triggers = dir + "/triggers.db";
  std::filesystem::copy_file(plain, triggers);
  bench::sqlite_exec_at(
      triggers,
      "CREATE TRIGGER ti AFTER INSERT ON t WHEN NEW.b > 500 BEGIN INSERT INTO vt VALUES (NEW.id, NEW.a, NEW.c); END;"
      "CREATE TRIGGER td AFTER DELETE ON t WHEN OLD.b > 500 BEGIN DELETE FROM vt WHERE id = OLD.id; END;"
      "CREATE TRIGGER tu AFTER UPDATE ON t BEGIN DELETE FROM vt WHERE id = OLD.id;"
      " INSERT INTO vt SELECT NEW.id, NEW.a, NEW.c WHERE NEW.b > 500; END;"
      "PRAGMA wal_checkpoint(TRUNCATE);");
  // The view is made here (the sqlite3 command cannot), filled from the
  // table's rows, and checkpointed into the file every side copies.
  std::filesystem::copy_file(plain, with_view);
  {
    auto db = open_ours(with_view);
    auto conn = bench::must(db->connect());
    bench::must(statement::execute(conn, std::string("CREATE MATERIALIZED VIEW v AS ") + kQuery));
    bench::must(statement::execute(conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
    (void)conn->close();
  }
  check_holds_query(with_view, "v");

  const std::string a = copy_of(with_view, "ours-view"), b = copy_of(plain, "ours-plain"),
                    c = copy_of(plain, "sqlite-plain"), d = copy_of(plain, "ours-refresh"),
                    e = copy_of(plain, "sqlite-refresh"), f = copy_of(triggers, "ours-triggers"),
                    g = copy_of(triggers, "sqlite-triggers");
  const double with_ms = per_commit(commits, [&] { commits_ours(a, rows, commits); });
  const double plain_ms = per_commit(commits, [&] { commits_ours(b, rows, commits); });
  const double sqlite_ms = per_commit(commits, [&] { commits_sqlite(c, rows, commits); });
  const double trig_ms = per_commit(commits, [&] { commits_ours(f, rows, commits); });
  const double sqlite_trig_ms = per_commit(commits, [&] { commits_sqlite(g, rows, commits); });
  const double refresh_ms = per_commit(refresh_commits, [&] { commits_ours(d, rows, refresh_commits, kRefresh); });
  const double sqlite_refresh_ms =
      per_commit(refresh_commits, [&] { commits_sqlite(e, rows, refresh_commits, kRefresh); });
  check_holds_query(a, "v");
  check_holds_query(d, "vt");
  check_holds_query(f, "vt");
  check_holds_query(g, "vt");
  check_holds_query(e, "vt");
  if (ours_int(a, kCheckT) != bench::sqlite_int_at(c, kCheckT) ||
      bench::sqlite_int_at(b, kCheckT) != bench::sqlite_int_at(c, kCheckT)) {
    bench::fail("the base tables differ between sides");
  }

  // Peak memory of the maintained commits and of the same commits without
  // the view, each side alone in a child process.
  const long kib_with = bench::peak_kib_of([&] { commits_ours(copy_of(with_view, "mem-view"), rows, commits); });
  const long kib_plain = bench::peak_kib_of([&] { commits_ours(copy_of(plain, "mem-plain"), rows, commits); });
  const long kib_sqlite = bench::peak_kib_of([&] { commits_sqlite(copy_of(plain, "mem-sqlite"), rows, commits); });

  std::printf("%lld rows, commits of %d changes (ms a commit)\n", static_cast<long long>(rows), kChanges);
  std::printf("%-36s %10.3f  peak %7.1f MiB\n", "here, view maintained", with_ms, kib_with / 1024.0);
  std::printf("%-36s %10.3f  peak %7.1f MiB\n", "here, no view", plain_ms, kib_plain / 1024.0);
  std::printf("%-36s %10.3f  peak %7.1f MiB\n", "sqlite3, no view", sqlite_ms, kib_sqlite / 1024.0);
  std::printf("%-36s %10.3f\n", "here, kept by triggers", trig_ms);
  std::printf("%-36s %10.3f\n", "sqlite3, kept by triggers", sqlite_trig_ms);
  std::printf("%-36s %10.3f\n", "here, refreshed by its query", refresh_ms);
  std::printf("%-36s %10.3f\n", "sqlite3, refreshed by its query", sqlite_refresh_ms);
  std::printf("view overhead a commit: %.3f ms (%.2fx the commit without it); maintained / sqlite3's triggers: "
              "%.2fx; refresh / maintained: %.0fx here, %.0fx in sqlite3\n",
              with_ms - plain_ms, with_ms / plain_ms, with_ms / sqlite_trig_ms, refresh_ms / with_ms,
              sqlite_refresh_ms / with_ms);
  std::filesystem::remove_all(dir);
  return 0;
}

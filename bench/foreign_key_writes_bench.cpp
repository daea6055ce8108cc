// Writes that foreign keys check, with PRAGMA foreign_keys on, compiled here
// and prepared in the SQLite library, the same work on copies of one file:
//  - parent deletes, one row per statement by its rowid through one
//    prepared statement, in one transaction: each parent's text key (under
//    NOCASE) has two CASCADE children and a NO ACTION key with no child
//    left, both found through child indexes under the parent's collation;
//  - child deletes the same way: each row's key gives back no count.
// Both sides must leave the same rows. Time is the best of several rounds;
// memory is the peak memory (the meter) of a child running one round.
//
//   bench_foreign_key_writes [deletes] [parents] [rounds] [only: a label prefix]
//
// BENCH_SIDE=here or =sqlite runs one side alone.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;

namespace {

const char* kCheck =
    "SELECT (SELECT count(*) FROM p) * 1000000 + (SELECT count(*) FROM c_cascade) * 1000 + "
    "(SELECT count(*) FROM c_none)";

// Parent ids 1, 3, 5, ... then by a stride that visits them in scattered
// order: the deleted parents are the even ones, which no NO ACTION child
// names.
int64_t nth_id(int64_t i, int64_t parents) { return 2 + 2 * ((i * 7919) % (parents / 2)); }

[[gnu::noinline]] void deletes_ours(const std::string& path, const char* sql, int64_t n, int64_t parents) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  bench::must(statement::execute(conn, "PRAGMA foreign_keys = ON; BEGIN"));
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (int64_t i = 0; i < n; ++i) {
    stmt->bind_at(1, Value::integer(nth_id(i, parents)));
    while (bench::must(stmt->step()) != vdbe::StepResult::Done) {
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  bench::must(statement::execute(conn, "COMMIT"));
  (void)conn->close();
}

[[gnu::noinline]] void deletes_sqlite(const std::string& path, const char* sql, int64_t n, int64_t parents) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(db, "PRAGMA foreign_keys = ON; BEGIN");
  {
    bench::SqliteStmt st(db, sql);
    for (int64_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(st.st, 1, nth_id(i, parents));
      st.run();
    }
  }
  bench::sqlite_exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 2000;
  const int64_t parents = argc > 2 ? std::atoll(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  if (n > parents / 2) bench::fail("at most half the parents can be deleted");
  const std::string base = "/tmp/quarn_bench_fkwrites_" + std::to_string(getpid()) + ".db";
  const std::string np = std::to_string(parents);
  bench::make_sqlite_file(
      base, "PRAGMA journal_mode=WAL;"
            "CREATE TABLE p(id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE, v);"
            "CREATE TABLE c_cascade(x REFERENCES p(code) ON DELETE CASCADE, v);"
            "CREATE INDEX c_cascade_x ON c_cascade(x COLLATE NOCASE);"
            "CREATE TABLE c_none(y REFERENCES p(code), v);"
            "CREATE INDEX c_none_y ON c_none(y COLLATE NOCASE);"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + np +
            ") INSERT INTO p SELECT i, 'Key' || i, i FROM s;"
            "INSERT INTO c_cascade SELECT 'KEY' || id, id FROM p;"
            "INSERT INTO c_cascade SELECT 'key' || id, -id FROM p;"
            "INSERT INTO c_none SELECT 'kEy' || id, id FROM p WHERE id % 2 = 1;");
  bench::print_header();
  const auto label = [&](const char* what) { return std::string(what) + " x" + std::to_string(n); };
  for (const auto& [what, sql] : {std::pair{"parent delete", "DELETE FROM p WHERE id = ?1"},
                                  std::pair{"child delete", "DELETE FROM c_none WHERE rowid = ?1 / 2"}}) {
    if (!std::string_view(what).starts_with(only)) continue;
    bench::compare_on_copies(
        label(what).c_str(), rounds, base, kCheck,
        [&](const std::string& path) { deletes_ours(path, sql, n, parents); },
        [&](const std::string& path) { deletes_sqlite(path, sql, n, parents); });
  }
  bench::remove_copies(base);
  return 0;
}

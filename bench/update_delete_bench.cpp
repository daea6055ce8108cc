// UPDATE and DELETE compiled here and prepared in the SQLite library, the
// same work on copies of one file in one run:
//  - the memory store's supersede and forget: one row at a time by its
//    INTEGER PRIMARY KEY through one prepared statement with bound
//    parameters, all in one transaction, on a table with a UNIQUE text key
//    and a plain index (the supersede changes the indexed column);
//  - the store's forget of a grain's postings: every row of one key of a
//    plain index (about ten a key) by one prepared DELETE a key, on a
//    table with a second two-column index, all in one transaction;
//  - many rows by an index range: UPDATE of a column outside the index and
//    DELETE;
//  - an UPDATE of every row's indexed key over a 1M-row table (the rows are
//    found before the first write: two passes).
// Each round starts from a fresh copy of the file; both sides must leave the
// same rows (count and sums). Time is the best of several rounds; memory is
// the peak memory (the meter) of a child running one round.
//
//   bench_update_delete [keyed rows] [table rows] [rounds] [only: a label prefix]
//
// BENCH_SIDE=here or =sqlite runs one side alone; BENCH_KEEP=1 keeps the
// files each side wrote.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;

namespace {

const char* kSupersedeSql = "UPDATE m SET body = ?2, n = ?3 WHERE id = ?1";
const char* kForgetSql = "DELETE FROM m WHERE id = ?1";
const char* kCheckM = "SELECT count(*) + coalesce(sum(n), 0) + coalesce(sum(length(body)), 0) FROM m";
const char* kCheckBig = "SELECT count(*) + coalesce(sum(a), 0) + coalesce(sum(v), 0) FROM big";
const char* kPostingsForgetSql = "DELETE FROM post WHERE seq = ?1";
const char* kCheckPost = "SELECT count(*) + coalesce(sum(term), 0) + coalesce(sum(seq), 0) FROM post";

std::string body(int64_t i) { return "a superseding memory record body, version " + std::to_string(i); }

// One keyed statement per row: ?1 the key (spread over 1..keys), ?2 a
// text, ?3 an integer.
[[gnu::noinline]] void keyed_ours(const std::string& path, const char* sql, int64_t rows, int64_t keys) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  bench::must(statement::execute(conn, "BEGIN"));
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t id = 1 + (i * 7919) % keys;
    stmt->bind_at(1, Value::integer(id));
    if (stmt->parameter_count() >= 2) {
      stmt->bind_at(2, Value::text(body(i)));
      stmt->bind_at(3, Value::integer(i % 1000));
    }
    for (;;) {
      const auto r = bench::must(stmt->step());
      if (r == vdbe::StepResult::Done) break;
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  bench::must(statement::execute(conn, "COMMIT"));
  (void)conn->close();
}

[[gnu::noinline]] void keyed_sqlite(const std::string& path, const char* sql, int64_t rows, int64_t keys) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t id = 1 + (i * 7919) % keys;
    sqlite3_bind_int64(st, 1, id);
    if (sqlite3_bind_parameter_count(st) >= 2) {
      const std::string b = body(i);
      sqlite3_bind_text(st, 2, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, i % 1000);
    }
    if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

void sql_ours(const std::string& path, const char* sql) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  bench::must(statement::execute(conn, sql));
  (void)conn->close();
}

const char* g_only = nullptr;

// The cases whose label starts with the fourth argument, all without it.
void compare(const char* label, int rounds, const std::string& base, const char* check_sql,
             const std::function<void(const std::string&)>& ours,
             const std::function<void(const std::string&)>& theirs) {
  if (g_only && std::string(label).rfind(g_only, 0) != 0) return;
  bench::compare_on_copies(label, rounds, base, check_sql, ours, theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t keyed_rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t table_rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (argc > 4) g_only = argv[4];
  const std::string base = "/tmp/quarn_bench_update_delete_" + std::to_string(getpid()) + ".db";
  const std::string n = std::to_string(table_rows);
  bench::make_sqlite_file(
      base, "PRAGMA journal_mode=WAL;"
            "CREATE TABLE m(id INTEGER PRIMARY KEY, k TEXT UNIQUE, body TEXT, n INTEGER);"
            "CREATE INDEX m_n ON m(n);"
            "CREATE TABLE big(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, v INTEGER);"
            "CREATE INDEX big_a ON big(a);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + n +
                ") INSERT INTO m SELECT i, 'key-' || i, 'a memory record body ' || i, i % 1000 FROM c;"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + n +
                ") INSERT INTO big SELECT i, (i * 104729) % 1000003, 'row ' || i, i % 97 FROM c;"
                "CREATE TABLE post(term INTEGER, seq INTEGER, ns INTEGER, tf INTEGER);"
                "CREATE INDEX post_term ON post(term, ns);"
                "CREATE INDEX post_seq ON post(seq);"
                // Ten postings a key, in key order as an add writes them.
                "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " + n +
                " - 1) INSERT INTO post SELECT (i * 7907) % 5003, 1 + i / 10, 1, 1 + i % 3 FROM c;"
                "PRAGMA wal_checkpoint(TRUNCATE);");

  bench::print_header();
  compare("supersedes by key", rounds, base, kCheckM,
          [&](const std::string& p) { keyed_ours(p, kSupersedeSql, keyed_rows, table_rows); },
          [&](const std::string& p) { keyed_sqlite(p, kSupersedeSql, keyed_rows, table_rows); });
  compare("forgets by key", rounds, base, kCheckM,
          [&](const std::string& p) { keyed_ours(p, kForgetSql, keyed_rows, table_rows); },
          [&](const std::string& p) { keyed_sqlite(p, kForgetSql, keyed_rows, table_rows); });
  // A key's postings: the keys are rows/10, so as many statements as for
  // forgets by key delete ten times the rows.
  const int64_t post_keys = std::max<int64_t>(1, table_rows / 10);
  compare("forgets of postings", rounds, base, kCheckPost,
          [&](const std::string& p) { keyed_ours(p, kPostingsForgetSql, std::min(keyed_rows, post_keys), post_keys); },
          [&](const std::string& p) { keyed_sqlite(p, kPostingsForgetSql, std::min(keyed_rows, post_keys), post_keys); });
  const char* range_update = "UPDATE big SET v = v + 1 WHERE a BETWEEN 100000 AND 300000";
  compare("UPDATE by index range (20%)", rounds, base, kCheckBig,
          [&](const std::string& p) { sql_ours(p, range_update); },
          [&](const std::string& p) { bench::sqlite_exec_at(p, range_update); });
  const char* range_delete = "DELETE FROM big WHERE a BETWEEN 100000 AND 300000";
  compare("DELETE by index range (20%)", rounds, base, kCheckBig,
          [&](const std::string& p) { sql_ours(p, range_delete); },
          [&](const std::string& p) { bench::sqlite_exec_at(p, range_delete); });
  const char* key_update = "UPDATE big SET a = a + 1";
  compare("UPDATE of every row's indexed key", rounds, base, kCheckBig,
          [&](const std::string& p) { sql_ours(p, key_update); },
          [&](const std::string& p) { bench::sqlite_exec_at(p, key_update); });
  const char* key_update_walk = "UPDATE big SET a = a - 1 WHERE a > 500000";
  compare("UPDATE of the key its index walks", rounds, base, kCheckBig,
          [&](const std::string& p) { sql_ours(p, key_update_walk); },
          [&](const std::string& p) { bench::sqlite_exec_at(p, key_update_walk); });
  // BENCH_KEEP=1 keeps the written copies, to compare their page layouts
  // (sqlite3's dbstat) side by side.
  if (!std::getenv("BENCH_KEEP")) bench::remove_copies(base);
  return 0;
}

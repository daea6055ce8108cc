// INSERT compiled here and prepared in the SQLite library, the same work on
// copies of one file in one run:
//  - single rows through one prepared statement with bound parameters, all
//    in one transaction (the memory store's pattern), into a table with an
//    INTEGER PRIMARY KEY, a UNIQUE text key and a plain index;
//  - then as many rowid point lookups through one prepared SELECT with a
//    bound key, in one read transaction, on the table each side just wrote;
//  - the same rows 16 to a statement (a VALUES list of bound rows), in one
//    transaction and with every statement its own transaction;
//  - INSERT ... SELECT of a whole table into an empty one without indexes;
//  - INSERT OR REPLACE of single rows into a table keyed by a TEXT PRIMARY
//    KEY, a quarter of the keys distinct, so that most rows replace one;
//  - postings 32 to a statement, four integer parameters a row, into a
//    table with two indexes (the memory store's full-text postings), all in
//    one transaction.
// Each write round starts from a fresh copy of the file; both sides must
// leave the same row count and the same sum over the rows, and the lookups
// must read the same sum. BENCH_MULTI=1 stops after the 16-row statements;
// BENCH_REPLACE=1 runs the REPLACE rows alone; BENCH_POSTINGS=1 the postings alone (with BENCH_KEEP=1
// their files stay). Time is the best of several rounds; memory is the
// peak memory (the meter) of a child running one round.
//
//   bench_insert [single rows] [select rows] [rounds]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;

namespace {

const char* kSingleSql = "INSERT INTO m(k, body, n) VALUES(?1, ?2, ?3)";
const char* kPlainSql = "INSERT INTO p(k, body, n) VALUES(?1, ?2, ?3)";
const char* kCheckPlainSql = "SELECT count(*) + sum(n) FROM p";
const char* kReplaceSql = "INSERT OR REPLACE INTO r(k, body, n) VALUES(?1, ?2, ?3)";
const char* kCheckReplaceSql = "SELECT count(*) + sum(n) + sum(length(body)) FROM r";
const char* kSelectSql = "INSERT INTO dst SELECT * FROM src";
const char* kCheckSql = "SELECT count(*) + sum(n) FROM m";
const char* kCheckSelectSql = "SELECT count(*) + sum(v) FROM dst";
const char* kCheckPostSql = "SELECT count(*) + sum(term) + sum(seq * 3 + ns) + sum(tf) FROM f";
const char* kLookupSql = "SELECT n, body FROM m WHERE id = ?1";

// The rowid the k-th lookup asks for: every row once, in scattered order.
int64_t lookup_key(int64_t k, int64_t rows) { return (k * 7919) % rows + 1; }

std::string key(int64_t i) { return "key-" + std::to_string((i * 7919) % 1000003) + "-" + std::to_string(i); }
std::string body(int64_t i) { return "a memory record body of modest size, number " + std::to_string(i); }

void run_sql_ours(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  bench::must(statement::execute(conn, sql));
}

// `per` rows per statement (the VALUES list of `sql` has that many rows of
// three parameters), all in one transaction or each statement its own.
[[gnu::noinline]] void single_ours(const std::string& path, int64_t rows, const char* sql, int per = 1,
                                   bool one_tx = true, int64_t distinct = 0) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  if (one_tx) run_sql_ours(conn, "BEGIN");
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (int64_t i = 0; i < rows; i += per) {
    for (int j = 0; j < per; ++j) {
      stmt->bind_at(3 * j + 1, Value::text(key(distinct ? (i + j) % distinct : i + j)));
      stmt->bind_at(3 * j + 2, Value::text(body(i + j)));
      stmt->bind_at(3 * j + 3, Value::integer((i + j) % 1000));
    }
    for (;;) {
      const auto r = bench::must(stmt->step());
      if (r == vdbe::StepResult::Done) break;
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  if (one_tx) run_sql_ours(conn, "COMMIT");
  (void)conn->close();
}

[[gnu::noinline]] void single_sqlite(const std::string& path, int64_t rows, const char* sql, int per = 1,
                                     bool one_tx = true, int64_t distinct = 0) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  if (one_tx) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  for (int64_t i = 0; i < rows; i += per) {
    for (int j = 0; j < per; ++j) {
      const std::string k = key(distinct ? (i + j) % distinct : i + j), b = body(i + j);
      sqlite3_bind_text(st, 3 * j + 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3 * j + 2, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3 * j + 3, (i + j) % 1000);
    }
    if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (one_tx && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// "INSERT INTO m(k, body, n) VALUES(?1, ?2, ?3), (?4, ?5, ?6), ..." with `per` rows.
std::string multi_row_sql(int per) {
  std::string sql = "INSERT INTO m(k, body, n) VALUES";
  for (int j = 0; j < per; ++j)
    sql += (j ? ", (?" : "(?") + std::to_string(3 * j + 1) + ", ?" + std::to_string(3 * j + 2) + ", ?" +
           std::to_string(3 * j + 3) + ")";
  return sql;
}

// "INSERT INTO f(term, seq, ns, tf) VALUES (?1, ?2, ?3, ?4), ..." with `per` rows.
std::string posting_sql(int per) {
  std::string sql = "INSERT INTO f(term, seq, ns, tf) VALUES ";
  for (int j = 0; j < per; ++j) {
    const int p = 4 * j;
    sql += (j ? ", (?" : "(?") + std::to_string(p + 1) + ", ?" + std::to_string(p + 2) + ", ?" +
           std::to_string(p + 3) + ", ?" + std::to_string(p + 4) + ")";
  }
  return sql;
}

// The posting of row i: scattered terms, a document per 20 rows.
struct Posting {
  int64_t term, seq, ns, tf;
};
Posting posting(int64_t i) { return {(i * 7919) % 5003, i / 20, i % 3, i % 7 + 1}; }

[[gnu::noinline]] void postings_ours(const std::string& path, int64_t rows, const std::string& sql, int per) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  run_sql_ours(conn, "BEGIN");
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (int64_t i = 0; i < rows; i += per) {
    for (int j = 0; j < per; ++j) {
      const Posting p = posting(i + j);
      stmt->bind_at(4 * j + 1, Value::integer(p.term));
      stmt->bind_at(4 * j + 2, Value::integer(p.seq));
      stmt->bind_at(4 * j + 3, Value::integer(p.ns));
      stmt->bind_at(4 * j + 4, Value::integer(p.tf));
    }
    while (bench::must(stmt->step()) != vdbe::StepResult::Done) {
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  run_sql_ours(conn, "COMMIT");
  (void)conn->close();
}

[[gnu::noinline]] void postings_sqlite(const std::string& path, int64_t rows, const std::string& sql, int per) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  for (int64_t i = 0; i < rows; i += per) {
    for (int j = 0; j < per; ++j) {
      const Posting p = posting(i + j);
      sqlite3_bind_int64(st, 4 * j + 1, p.term);
      sqlite3_bind_int64(st, 4 * j + 2, p.seq);
      sqlite3_bind_int64(st, 4 * j + 3, p.ns);
      sqlite3_bind_int64(st, 4 * j + 4, p.tf);
    }
    if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

void compare_postings(const std::string& base, int64_t rows, int rounds) {
  const std::string sql = posting_sql(32);
  const int64_t whole = rows / 32 * 32;
  bench::compare_on_copies("postings, 32 rows a statement", rounds, base, kCheckPostSql,
                           [&](const std::string& p) { postings_ours(p, whole, sql, 32); },
                           [&](const std::string& p) { postings_sqlite(p, whole, sql, 32); });
}

// The lookups of `rows` keys; the sum of n plus the body lengths read.
[[gnu::noinline]] int64_t lookups_ours(const std::string& path, int64_t rows) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  run_sql_ours(conn, "BEGIN");
  auto stmt = bench::must(statement::prepare(conn, kLookupSql));
  int64_t sum = 0;
  for (int64_t k = 0; k < rows; ++k) {
    stmt->bind_at(1, Value::integer(lookup_key(k, rows)));
    while (bench::must(stmt->step()) == vdbe::StepResult::Row) {
      // The body's length read off the row as lent, as sqlite3_column_bytes
      // reads it there: no copy of the text on either side.
      const auto& st = stmt->state();
      const ValueRef body = bench::must(st.registers[st.result_row->first + 1].get_value());
      sum += stmt->column_value(0).as_integer() + static_cast<int64_t>(body.is_text() ? body.as_text().size() : 0);
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  run_sql_ours(conn, "COMMIT");
  (void)conn->close();
  return sum;
}

[[gnu::noinline]] int64_t lookups_sqlite(const std::string& path, int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kLookupSql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  int64_t sum = 0;
  for (int64_t k = 0; k < rows; ++k) {
    sqlite3_bind_int64(st, 1, lookup_key(k, rows));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0) + sqlite3_column_bytes(st, 1);
    if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return sum;
}

// The lookups on the files the single-row inserts left, one per side.
void compare_lookups(const std::string& base, int64_t rows, int rounds) {
  const std::string ours_path = base + ".ours", theirs_path = base + ".sqlite";
  // BENCH_SIDE made only that side's file above: its lookups run alone.
  if (const char* side = std::getenv("BENCH_SIDE"); side && *side) {
    const bool here = std::string_view(side) == "here";
    const double ms = bench::best_ms(rounds, [&] {
      (void)(here ? lookups_ours(ours_path, rows) : lookups_sqlite(theirs_path, rows));
    });
    std::printf("%-24s %s %.1f ms\n", "then rowid point lookups", side, ms);
    return;
  }
  int64_t sum_ours = 0, sum_theirs = 0;
  const double ours_ms = bench::best_ms(rounds, [&] { sum_ours = lookups_ours(ours_path, rows); });
  const double theirs_ms = bench::best_ms(rounds, [&] { sum_theirs = lookups_sqlite(theirs_path, rows); });
  if (sum_ours != sum_theirs) {
    bench::fail("rowid point lookups: sums differ: " + std::to_string(sum_ours) + " vs " + std::to_string(sum_theirs));
  }
  const long kib_ours = bench::peak_kib_of([&] { (void)lookups_ours(ours_path, rows); });
  const long kib_theirs = bench::peak_kib_of([&] { (void)lookups_sqlite(theirs_path, rows); });
  bench::print_line("then rowid point lookups", ours_ms, theirs_ms, kib_ours, kib_theirs);
}

void compare_replace(const std::string& base, int64_t rows, int rounds) {
  const int64_t distinct = rows / 4;
  bench::compare_on_copies("the same rows OR REPLACE, 1/4 keys distinct", rounds, base, kCheckReplaceSql,
                           [&](const std::string& p) { single_ours(p, rows, kReplaceSql, 1, true, distinct); },
                           [&](const std::string& p) { single_sqlite(p, rows, kReplaceSql, 1, true, distinct); });
}

void select_ours(const std::string& path) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  run_sql_ours(conn, kSelectSql);
  (void)conn->close();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t single_rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t select_rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string base = "/tmp/quarn_bench_insert_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(
      base, "PRAGMA journal_mode=WAL;"
            "CREATE TABLE m(id INTEGER PRIMARY KEY, k TEXT UNIQUE, body TEXT, n INTEGER);"
            "CREATE INDEX m_n ON m(n);"
            "CREATE TABLE p(id INTEGER PRIMARY KEY, k TEXT, body TEXT, n INTEGER);"
            "CREATE TABLE r(k TEXT PRIMARY KEY, body TEXT, n INTEGER);"
            "CREATE TABLE f(term INTEGER, seq INTEGER, ns INTEGER, tf INTEGER);"
            "CREATE INDEX f_tn ON f(term, ns);"
            "CREATE INDEX f_seq ON f(seq);"
            "CREATE TABLE src(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, v INTEGER);"
            "CREATE TABLE dst(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, v INTEGER);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                std::to_string(select_rows) +
                ") INSERT INTO src SELECT i, i % 97, 'row ' || i, (i * 104729) % 1000003 FROM c;"
                "PRAGMA wal_checkpoint(TRUNCATE);");

  bench::print_header();
  // BENCH_KEEP=1 keeps the files the REPLACE or postings rows wrote, to
  // compare them with another build's.
  const bool keep = std::getenv("BENCH_KEEP") != nullptr;
  if (std::getenv("BENCH_REPLACE")) {
    compare_replace(base, single_rows, rounds);
    if (!keep) bench::remove_copies(base);
    return 0;
  }
  if (std::getenv("BENCH_POSTINGS")) {
    compare_postings(base, single_rows, rounds);
    if (!keep) bench::remove_copies(base);
    return 0;
  }
  // BENCH_PLAIN=1 runs the inserts into the table without indexes alone.
  const bool plain_only = std::getenv("BENCH_PLAIN") != nullptr;
  if (!plain_only) {
    bench::compare_on_copies("100k bound single rows", rounds, base, kCheckSql,
                             [&](const std::string& p) { single_ours(p, single_rows, kSingleSql); },
                             [&](const std::string& p) { single_sqlite(p, single_rows, kSingleSql); });
    // BENCH_KEEP=1 stops here and keeps the written copies, to compare
    // their page layouts (sqlite3's dbstat) side by side.
    if (std::getenv("BENCH_KEEP")) return 0;
    compare_lookups(base, single_rows, rounds);
    // The rows rounded down to whole statements, so both sides write the same.
    const std::string multi = multi_row_sql(16);
    const int64_t multi_rows = single_rows / 16 * 16;
    bench::compare_on_copies("the same, 16 rows a statement", rounds, base, kCheckSql,
                             [&](const std::string& p) { single_ours(p, multi_rows, multi.c_str(), 16); },
                             [&](const std::string& p) { single_sqlite(p, multi_rows, multi.c_str(), 16); });
    // Every statement its own transaction: a tenth of the rows, since each
    // commit syncs the log.
    const int64_t auto_rows = single_rows / 10 / 16 * 16;
    bench::compare_on_copies("16 rows a statement, autocommit, 1/10 rows", rounds, base, kCheckSql,
                             [&](const std::string& p) { single_ours(p, auto_rows, multi.c_str(), 16, false); },
                             [&](const std::string& p) { single_sqlite(p, auto_rows, multi.c_str(), 16, false); });
    if (std::getenv("BENCH_MULTI")) {
      bench::remove_copies(base);
      return 0;
    }
  }
  bench::compare_on_copies("the same, no index", rounds, base, kCheckPlainSql,
                           [&](const std::string& p) { single_ours(p, single_rows, kPlainSql); },
                           [&](const std::string& p) { single_sqlite(p, single_rows, kPlainSql); });
  if (plain_only) {
    bench::remove_copies(base);
    return 0;
  }
  compare_replace(base, single_rows, rounds);
  compare_postings(base, single_rows, rounds);
  bench::compare_on_copies("1M-row INSERT ... SELECT", rounds, base, kCheckSelectSql,
                           [](const std::string& p) { select_ours(p); },
                           [](const std::string& p) { bench::sqlite_exec_at(p, kSelectSql); });
  bench::remove_copies(base);
  return 0;
}

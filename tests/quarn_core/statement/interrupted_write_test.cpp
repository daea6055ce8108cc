// A write cut short midway inside BEGIN (an interrupt, or a page that
// cannot be read) takes the whole transaction with it and leaves the
// connection in autocommit, as sqlite3 does, whether or not the statement
// kept an undo scope of its own: no half statement is left for the rest of
// the transaction to read or commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "../database_test_util.h"
#include "../storage/faulty_wal_io.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace {

using namespace quarn_core;
namespace fs = std::filesystem;

// Rows wide enough that the tables and their indexes span many pages, so
// that a statement midway still reads pages a fresh open has not cached.
constexpr const char* kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
    "CREATE INDEX tb ON t(b);"
    "CREATE TABLE u(a INTEGER PRIMARY KEY, b TEXT UNIQUE);"
    "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM s WHERE x<2000) "
    "INSERT INTO t SELECT x, printf('k%d-%0200d', x%5, x) FROM s;"
    "INSERT INTO u SELECT a, b FROM t WHERE a <= 300;";
constexpr const char* kState = "SELECT count(*), sum(a), (SELECT count(*) || '/' || sum(length(b)) FROM u) FROM t";

// Rows whose keys fall all over the index on b.
std::string many_row_insert() {
  std::string sql = "INSERT INTO t(b) VALUES ";
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i * 7919 % 10007);
    sql += (i ? ",('k" : "('k") + std::to_string(i % 5) + "-" + std::string(200 - n.size(), '0') + n + "')";
  }
  return sql;
}

enum class Stop { Progress, Flag, ReadFails };

// The error as sqlite3_errmsg words it.
std::string errmsg(const TolveError& e) {
  return e.is(TolveError::Kind::Interrupt) ? "interrupted" : std::string(e.text());
}

std::string sqlite_state(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, kState, -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  if (sqlite3_step(s) == SQLITE_ROW) {
    out = std::to_string(sqlite3_column_int64(s, 0)) + "|" + std::to_string(sqlite3_column_int64(s, 1)) + "|" +
          reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
  }
  sqlite3_finalize(s);
  return out;
}

// sqlite3's answer: the statement interrupted by its progress handler
// after `after` calls; what is left, and whether autocommit is back.
std::string sqlite_answer(const std::string& path, const std::string& stmt, int after) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
  sqlite3_exec(db, "BEGIN; INSERT INTO t VALUES (0, 'pre');", nullptr, nullptr, nullptr);
  int calls = 0;
  sqlite3_progress_handler(db, 1, [](void* c) { return ++*static_cast<int*>(c) > 0 ? 1 : 0; }, &calls);
  calls = -after;
  const int rc = sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  std::string out = std::string(rc == SQLITE_INTERRUPT ? "interrupted" : sqlite3_errstr(rc)) + " autocommit=" +
                    std::to_string(sqlite3_get_autocommit(db)) + " " + sqlite_state(db);
  sqlite3_close(db);
  return out;
}

std::string state(const std::shared_ptr<Connection>& conn) {
  auto s = statement::prepare(conn, kState);
  if (!s) return errmsg(s.error());
  auto rows = (*s)->run_collect_rows();
  if (!rows) return errmsg(rows.error());
  const auto& r = rows->at(0);
  return std::to_string(r[0].as_integer()) + "|" + std::to_string(r[1].as_integer()) + "|" +
         r[2].to_string();
}

// Whether our statement keeps an undo scope of its own inside BEGIN.
bool keeps_undo_scope(const std::string& path, const std::string& stmt) {
  auto db = db_test::open_path(path);
  if (!db) return false;
  auto conn = (*db)->connect();
  if (!conn) return false;
  auto s = statement::prepare(*conn, stmt);
  const bool keeps = s && (*s)->program().prepared->needs_stmt_subtransactions.load();
  s = Err(TolveError(TolveError::Kind::Interrupt));
  (void)(*conn)->close();
  return keeps;
}

std::string our_answer(const std::string& path, const std::string& stmt, int after, Stop stop) {
  auto io = std::make_shared<quarn_test::FaultyIO>();
  io->faulted_suffix = ".db";
  auto db = Database::open_file_with_flags(io, path, OpenFlags::Create(), {}, std::nullopt);
  if (!db) return db.error().to_string();
  auto opened = (*db)->connect();
  if (!opened) return opened.error().to_string();
  const std::shared_ptr<Connection> conn = *opened;
  if (auto r = statement::execute(conn, "BEGIN; INSERT INTO t VALUES (0, 'pre')"); !r) return r.error().to_string();
  int calls = -after;
  conn->set_progress_handler(1, [&] {
    if (++calls <= 0) return false;
    if (stop == Stop::Progress) return true;
    if (stop == Stop::Flag) conn->interrupt_requested.store(true);
    if (stop == Stop::ReadFails) io->faults->reads = true;
    return false;
  });
  auto r = statement::execute(conn, stmt);
  conn->set_progress_handler(0, nullptr);
  io->faults->reads = false;
  std::string how = r ? "no error" : r.error().is(TolveError::Kind::Interrupt) ? "interrupted" : "failed";
  std::string out = how + " autocommit=" + std::to_string(conn->auto_commit.load() ? 1 : 0) + " " + state(conn);
  (void)conn->close();
  return out;
}

TEST(InterruptedWrite, TakesTheWholeTransactionAsSqliteDoes) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string made = dir / "made.db";
  db_test::sqlite(made, kSetup);
  const std::string before = db_test::sqlite(made, std::string(kState) + ";");
  const std::string untouched = "autocommit=1 " + before;
  ASSERT_EQ(before, "2000|2001000|300/60900");

  struct Case {
    const char* name;
    std::string stmt;
    bool undo_scope;
  };
  const Case cases[] = {
      // No check can refuse a row: no undo scope of its own.
      {"many-row insert", many_row_insert(), false},
      // Walks the index it deletes from, and its WHERE calls no function.
      {"delete through an index", "DELETE FROM t WHERE b >= 'k2' AND b < 'k4'", false},
      // A unique key can refuse a row: the statement keeps an undo scope.
      {"update with an undo scope", "UPDATE u SET b = b || 'x' WHERE a > 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keeps_undo_scope(made, c.stmt), c.undo_scope);
    const std::string theirs = dir / "theirs.db";
    fs::copy_file(made, theirs, fs::copy_options::overwrite_existing);
    EXPECT_EQ(sqlite_answer(theirs, c.stmt, 1000), "interrupted " + untouched);
    EXPECT_EQ(db_test::sqlite(theirs, "PRAGMA integrity_check;"), "ok");
    for (const Stop stop : {Stop::Progress, Stop::Flag, Stop::ReadFails}) {
      SCOPED_TRACE(static_cast<int>(stop));
      const std::string ours = dir / "ours.db";
      fs::copy_file(made, ours, fs::copy_options::overwrite_existing);
      EXPECT_EQ(our_answer(ours, c.stmt, 1000, stop),
                (stop == Stop::ReadFails ? "failed " : "interrupted ") + untouched);
      EXPECT_EQ(db_test::sqlite(ours, "PRAGMA integrity_check;"), "ok");
      EXPECT_EQ(db_test::sqlite(ours, std::string(kState) + ";"), before);
    }
  }
}

// A write that ends in an error, in autocommit and inside BEGIN: what the
// connection reports afterwards (error text, autocommit, changes() and
// total_changes()), what is left, and what the next statement of the
// transaction sees, next to sqlite3's answer for the same steps.
enum class Cut { Progress, InterruptFirst, Full };

constexpr const char* kSmallSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 1), (2, 2);"
    "CREATE TABLE s(x INTEGER PRIMARY KEY);"
    "CREATE TABLE i(a INTEGER PRIMARY KEY, b); CREATE INDEX ib ON i(b); INSERT INTO i VALUES (1, 1);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<300) INSERT INTO s SELECT x FROM n;";
constexpr const char* kBigInsert = "INSERT INTO t SELECT x + 10, zeroblob(3000) FROM s";
// Statements no check can stop and that call no function, which keep no
// undo scope of their own: many rows given by value, and one row spilling
// over many pages.
const std::string kManyValues = [] {
  const std::string row = "(x'" + std::string(6000, '0') + "')";
  std::string sql = "INSERT INTO t(b) VALUES " + row;
  for (int i = 0; i < 8; ++i) sql += ", " + row;
  return sql;
}();
const std::string kOneBigRow = "INSERT INTO t(b) VALUES (x'" + std::string(60000, '0') + "')";
const std::string kIndexedRow = "INSERT INTO i(b) VALUES (x'" + std::string(60000, '0') + "')";
const std::string kSelectRows = "INSERT INTO t(b) SELECT x'" + std::string(6000, '0') + "' FROM s";
const std::string kReplaceRow = "INSERT OR REPLACE INTO t VALUES (1, x'" + std::string(60000, '0') + "')";
const std::string kGrowRows = "UPDATE t SET b = x'" + std::string(40000, '0') + "'";
constexpr const char* kAfter = "SELECT count(*), changes(), total_changes() FROM t";

std::string sqlite_one(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string out;
  int rc = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i)
      out += (i ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
  }
  if (rc != SQLITE_DONE) out = sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return out.empty() ? "ok" : out;
}

std::string sqlite_cut(const std::string& path, bool in_tx, Cut cut, const char* stmt) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
  if (in_tx) sqlite3_exec(db, "BEGIN; INSERT INTO t VALUES (3, 3);", nullptr, nullptr, nullptr);
  if (cut == Cut::Full) sqlite3_exec(db, "PRAGMA max_page_count = 8", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, stmt, -1, &s, nullptr);
  int calls = -200;
  if (cut == Cut::Progress)
    sqlite3_progress_handler(db, 1, [](void* c) { return ++*static_cast<int*>(c) > 0 ? 1 : 0; }, &calls);
  const int rc = sqlite3_step(s);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  std::string out = std::string(rc == SQLITE_DONE ? "done" : sqlite3_errmsg(db)) +
                    " autocommit=" + std::to_string(sqlite3_get_autocommit(db));
  sqlite3_finalize(s);
  out += " " + sqlite_one(db, kAfter);
  out += " next=" + sqlite_one(db, "INSERT INTO t VALUES (5, 5)");
  out += " " + sqlite_one(db, kAfter);
  out += " autocommit=" + std::to_string(sqlite3_get_autocommit(db));
  sqlite3_close(db);
  return out;
}

std::string ours_one(const std::shared_ptr<Connection>& conn, const char* sql) {
  auto s = statement::prepare(conn, sql);
  if (!s) return errmsg(s.error());
  auto rows = (*s)->run_collect_rows();
  if (!rows) return errmsg(rows.error());
  std::string out;
  for (const auto& row : *rows)
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].to_string();
  return out.empty() ? "ok" : out;
}

std::string ours_cut(const std::string& path, bool in_tx, Cut cut, const char* stmt) {
  auto db = db_test::open_path(path);
  if (!db) return db.error().to_string();
  auto opened = (*db)->connect();
  if (!opened) return opened.error().to_string();
  const std::shared_ptr<Connection> conn = *opened;
  if (in_tx) (void)statement::execute(conn, "BEGIN; INSERT INTO t VALUES (3, 3)");
  if (cut == Cut::Full) (void)statement::execute(conn, "PRAGMA max_page_count = 8");
  std::string out;
  {
    auto s = statement::prepare(conn, stmt);
    if (!s) return s.error().to_string();
    int calls = -200;
    if (cut == Cut::Progress) conn->set_progress_handler(1, [&] { return ++calls > 0; });
    if (cut == Cut::InterruptFirst) conn->interrupt_requested.store(true);
    auto r = (*s)->run_collect_rows();
    conn->set_progress_handler(0, nullptr);
    out = std::string(r ? "done" : errmsg(r.error())) +
          " autocommit=" + std::to_string(conn->auto_commit.load() ? 1 : 0);
  }
  out += " " + ours_one(conn, kAfter);
  out += " next=" + ours_one(conn, "INSERT INTO t VALUES (5, 5)");
  out += " " + ours_one(conn, kAfter);
  out += " autocommit=" + std::to_string(conn->auto_commit.load() ? 1 : 0);
  (void)conn->close();
  return out;
}

TEST(InterruptedWrite, ReportsWhatSqliteReportsAfterTheStatement) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string made = dir / "made.db";
  db_test::sqlite(made, kSmallSetup);
  struct Case {
    Cut cut;
    bool in_tx;
    // Empty: sqlite3's answer.
    const char* ours = "";
    std::string stmt = kBigInsert;
  };
  const Case cases[] = {
      {Cut::Progress, false},
      {Cut::Progress, true},
      {Cut::Full, false},
      // The statement's rows go, the transaction stays.
      {Cut::Full, true},
      // sqlite3 drops an interrupt asked for while none of the connection's
      // statements runs, so the statement runs whole. Here it stops the
      // statement before it begins to write: nothing is undone, the
      // transaction stays, and the statement reports no changes.
      {Cut::InterruptFirst, false, "interrupted autocommit=1 2|0|0 next=ok 3|1|1 autocommit=1"},
      {Cut::InterruptFirst, true, "interrupted autocommit=0 3|0|1 next=ok 4|1|2 autocommit=0"},
      // With no undo scope of its own a full database takes the transaction
      // with it, or the rows written before it stay.
      {Cut::Full, true, "", kManyValues},
      {Cut::Full, true, "", kOneBigRow},
      {Cut::Full, false, "", kManyValues},
      {Cut::Full, false, "", kOneBigRow},
      {Cut::Full, true, "", kIndexedRow},
      {Cut::Full, true, "", kGrowRows},
      {Cut::Full, true, "", kReplaceRow},
      // Rows from a SELECT keep an undo scope here where sqlite3 keeps
      // none (it keeps one when the SELECT calls a function): only the
      // statement goes.
      {Cut::Full, true, "database or disk is full autocommit=0 3|0|1 next=ok 4|1|2 autocommit=0", kSelectRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.cut)) + (c.in_tx ? " inside BEGIN: " : " in autocommit: ") + c.stmt.substr(0, 40));
    const std::string theirs = dir / "theirs.db";
    const std::string ours = dir / "ours.db";
    fs::copy_file(made, theirs, fs::copy_options::overwrite_existing);
    fs::copy_file(made, ours, fs::copy_options::overwrite_existing);
    const std::string expected = *c.ours ? std::string(c.ours) : sqlite_cut(theirs, c.in_tx, c.cut, c.stmt.c_str());
    EXPECT_EQ(ours_cut(ours, c.in_tx, c.cut, c.stmt.c_str()), expected);
    EXPECT_EQ(db_test::sqlite(ours, "PRAGMA integrity_check;"), "ok");
  }
}

}  // namespace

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
  if (!s) return s.error().to_string();
  auto rows = (*s)->run_collect_rows();
  if (!rows) return rows.error().to_string();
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

}  // namespace

// Change capture end to end: PRAGMA capture_data_changes_conn switches it
// on and off and reads back; the capture table and quarn_cdc_version are
// made as the setting asks; INSERT, UPDATE, DELETE (with REPLACE, DO
// UPDATE, triggers and rowid changes) write change rows with the images
// each mode records, and transactions their commit rows. The files are
// handed to sqlite3 afterwards: it finds them sound and reads the same
// capture rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/immutable_record.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

using quarn_core::Value;

// One value as SQL would quote it.
std::string quoted(const quarn_core::ValueRef& v) {
  if (v.is_null()) return "NULL";
  if (v.is_text()) return "'" + std::string(v.as_text()) + "'";
  if (v.is_integer() || v.is_float()) return v.to_string();
  std::string hex = "X'";
  for (uint8_t b : v.as_blob()) hex += fmt::format("{:02X}", b);
  return hex + "'";
}

// A captured image: its record's values, "(1,'x',2.5)".
std::string image(const Value& v) {
  if (v.is_null()) return "-";
  if (!v.is_blob()) return "not a record: " + v.to_string();
  auto values = quarn_core::record::values(v.as_blob());
  if (!values) return "bad record";
  std::string out = "(";
  for (size_t i = 0; i < values->size(); ++i) out += (i ? "," : "") + quoted((*values)[i]);
  return out + ")";
}

// The change rows after `after_id`, one line each: change type, table,
// id, before, after, updates ("-" for none).
std::vector<std::string> captured(const std::shared_ptr<quarn_core::Connection>& conn, int64_t after_id = 0,
                                  const std::string& table = "quarn_cdc") {
  auto s = quarn_core::statement::prepare(
      conn, fmt::format("SELECT change_type, table_name, id, before, after, updates FROM \"{}\" WHERE change_id > {} "
                        "ORDER BY change_id",
                        table, after_id));
  if (!s) return {"error: " + s.error().to_string()};
  auto rows = (*s)->run_collect_rows();
  if (!rows) return {"error: " + rows.error().to_string()};
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    const std::string type = r[0].to_string();
    if (type == "2") {
      out.push_back("commit");
      continue;
    }
    out.push_back(fmt::format("{} {} {} {} {} {}", type, r[1].is_null() ? "-" : r[1].to_string(), r[2].to_string(),
                              image(r[3]), image(r[4]), image(r[5])));
  }
  return out;
}

int64_t last_change_id(const std::shared_ptr<quarn_core::Connection>& conn) {
  const std::string s = rows_of(conn, "SELECT coalesce(max(change_id), 0) FROM quarn_cdc");
  return std::stoll(s);
}

// Every column of the capture table, as both engines print them.
constexpr const char* kDump =
    "SELECT change_id, typeof(change_time), change_txn_id, change_type, table_name, id, hex(before), hex(after), "
    "hex(updates) FROM quarn_cdc ORDER BY change_id";

// The file goes to sqlite3 afterwards: it finds it sound and reads the
// capture table as it was written here.
void expect_sqlite_reads_the_capture(SchemaDb& db) {
  const std::string ours = rows_of(db.conn, kDump);
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.sqlite(kDump), ours);
}

// Capture switched on inside a transaction that rolls back goes back to
// off with its table; one that commits stays on.
TEST(ChangeCapture, SettingFollowsItsTransaction) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
  auto& c = db.conn;
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    EXPECT_EQ(run(c, "BEGIN"), "");
    EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn = 'id,cap'"), "");
    EXPECT_EQ(run(c, "INSERT INTO t(b) VALUES ('in the transaction')"), "");
    EXPECT_EQ(run(c, end), "");
    EXPECT_EQ(run(c, "INSERT INTO t(b) VALUES ('after it')"), "");
  }
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn"), "id|cap|v2");
  // Only the committed transaction's rows: its insert, its commit, the
  // insert after it and that statement's commit.
  EXPECT_EQ(rows_of(c, "SELECT change_type, id FROM cap ORDER BY change_id", {.null_text = "NULL"}),
            "1|2\n2|NULL\n1|3\n2|NULL");
}

TEST(ChangeCapture, PragmaSwitchesCaptureAndReadsBack) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
  auto& c = db.conn;
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn", {.null_text = "NULL"}), "off|NULL|NULL");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn = 'full'"), "");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn"), "full|quarn_cdc|v2");
  EXPECT_EQ(rows_of(c, "SELECT * FROM quarn_cdc_version"), "quarn_cdc|v2");
  // Another mode on the same table keeps its layout and runs nothing.
  EXPECT_EQ(rows_of(c, "PRAGMA unstable_capture_data_changes_conn = 'before'"), "");
  EXPECT_EQ(rows_of(c, "PRAGMA unstable_capture_data_changes_conn"), "before|quarn_cdc|v2");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn('off')"), "");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn", {.null_text = "NULL"}), "off|NULL|NULL");
  EXPECT_EQ(run(c, "INSERT INTO t VALUES (1, 'not captured')"), "");
  EXPECT_EQ(rows_of(c, "SELECT count(*) FROM quarn_cdc"), "0");

  const std::string refusal =
      "error: Invalid argument supplied: unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' "
      "parameter where mode is one of off|id|before|after|full";
  for (const char* bad : {"'OFF'", "' id'", "'sometimes'"}) {
    EXPECT_EQ(rows_of(c, std::string("PRAGMA capture_data_changes_conn = ") + bad), refusal) << bad;
  }
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn = full").substr(0, 60),
            "error: Invalid argument supplied: string parameter expected,");
  db.close();
  EXPECT_EQ(db.sqlite("SELECT sql FROM sqlite_schema WHERE name IN ('quarn_cdc', 'quarn_cdc_version') ORDER BY name"),
            "CREATE TABLE \"quarn_cdc\" (change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, "
            "change_txn_id INTEGER, change_type INTEGER, table_name TEXT, id, \"before\" BLOB, \"after\" BLOB, "
            "updates BLOB)\n"
            "CREATE TABLE quarn_cdc_version (table_name TEXT PRIMARY KEY, version TEXT NOT NULL)");
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check"), "ok");
}

struct ModeCase {
  const char* mode;
  std::vector<std::string> rows;
};

// Each mode records the images it names, for a table whose rowid is a
// column (the images hold it there) and a STRICT one whose ANY column
// keeps the type it was given.
TEST(ChangeCapture, ModesRecordTheirImages) {
  const std::vector<ModeCase> cases = {
      {"id",
       {"1 t 1 - - -", "commit", "0 t 1 - - -", "commit", "-1 t 1 - - -", "commit", "1 s 1 - - -", "commit"}},
      {"before",
       {"1 t 1 - - -", "commit", "0 t 1 (1,'x',2.5) - -", "commit", "-1 t 1 (1,'y',2.5) - -", "commit",
        "1 s 1 - - -", "commit"}},
      {"after",
       {"1 t 1 - (1,'x',2.5) -", "commit", "0 t 1 - (1,'y',2.5) -", "commit", "-1 t 1 - - -", "commit",
        "1 s 1 - (1,'5') -", "commit"}},
      {"full",
       {"1 t 1 - (1,'x',2.5) -", "commit", "0 t 1 (1,'x',2.5) (1,'y',2.5) (0,1,0,NULL,'y',NULL)", "commit",
        "-1 t 1 (1,'y',2.5) - -", "commit", "1 s 1 - (1,'5') -", "commit"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL); CREATE TABLE s(k INTEGER PRIMARY KEY, v ANY) STRICT;");
    auto& c = db.conn;
    ASSERT_EQ(run(c, fmt::format("PRAGMA capture_data_changes_conn = '{}'", k.mode)), "");
    // The REAL column gets its affinity in the image as in the row.
    EXPECT_EQ(run(c, "INSERT INTO t VALUES (1, 'x', '2.5'); UPDATE t SET b = 'y' WHERE a = 1; DELETE FROM t; "
                     "INSERT INTO s VALUES (1, '5')"),
              "");
    EXPECT_EQ(captured(c), k.rows);
    // Capture rows leave the connection's own counters alone.
    EXPECT_EQ(rows_of(c, "SELECT last_insert_rowid(), changes()"), "1|1");
    expect_sqlite_reads_the_capture(db);
  }
}

TEST(ChangeCapture, TransactionsShareAnIdAndEndWithOneCommitRow) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'id'"), "");
  EXPECT_EQ(run(c, "BEGIN; INSERT INTO t VALUES (1, 1); INSERT INTO t VALUES (2, 2); UPDATE t SET b = 3; COMMIT"), "");
  // Every row of the transaction carries its first change id.
  EXPECT_EQ(rows_of(c, "SELECT change_id, change_txn_id, change_type FROM quarn_cdc ORDER BY change_id"),
            "1|1|1\n2|1|1\n3|1|0\n4|1|0\n5|1|2");
  // Inside a transaction no statement writes a commit row; a transaction
  // that captured nothing ends without one.
  EXPECT_EQ(run(c, "BEGIN; SELECT * FROM t; COMMIT; BEGIN; DELETE FROM t WHERE a = 9; COMMIT"), "");
  EXPECT_EQ(last_change_id(c), 5);
  // An autocommit statement that captured nothing still ends with a commit
  // row, whose transaction id says so; the next transaction has its own id.
  EXPECT_EQ(run(c, "DELETE FROM t WHERE a = 9; DELETE FROM t WHERE a = 1"), "");
  EXPECT_EQ(rows_of(c, "SELECT change_id, change_txn_id, change_type FROM quarn_cdc WHERE change_id > 5"),
            "6|-1|2\n7|7|-1\n8|7|2");
  // A rolled back transaction leaves no capture rows and no id behind.
  EXPECT_EQ(run(c, "BEGIN; INSERT INTO t VALUES (5, 5); ROLLBACK; INSERT INTO t VALUES (6, 6)"), "");
  EXPECT_EQ(rows_of(c, "SELECT change_id, change_txn_id, change_type, id FROM quarn_cdc WHERE change_id > 8"),
            "9|9|1|6\n10|9|2|");
  expect_sqlite_reads_the_capture(db);
}

// Rows that move or replace others are captured as what happened to them.
TEST(ChangeCapture, RowidChangesReplacesAndUpserts) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, n);"
              "INSERT INTO t VALUES (1, 'p', 0), (2, 'q', 0);");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'full'"), "");
  EXPECT_EQ(run(c, "UPDATE t SET a = 5 WHERE a = 1"), "");
  EXPECT_EQ(captured(c), (std::vector<std::string>{"-1 t 1 (1,'p',0) - -", "1 t 5 - (5,'p',0) -", "commit"}));
  int64_t seen = last_change_id(c);
  // Assigning the rowid it has already is an update.
  EXPECT_EQ(run(c, "UPDATE t SET a = 5, n = 1 WHERE a = 5"), "");
  EXPECT_EQ(captured(c, seen),
            (std::vector<std::string>{"0 t 5 (5,'p',0) (5,'p',1) (1,0,1,5,NULL,1)", "commit"}));
  seen = last_change_id(c);
  EXPECT_EQ(run(c, "INSERT OR REPLACE INTO t VALUES (7, 'q', 2)"), "");
  EXPECT_EQ(captured(c, seen), (std::vector<std::string>{"-1 t 2 (2,'q',0) - -", "1 t 7 - (7,'q',2) -", "commit"}));
  seen = last_change_id(c);
  EXPECT_EQ(run(c, "INSERT INTO t VALUES (9, 'q', 3) ON CONFLICT (b) DO UPDATE SET n = excluded.n"), "");
  EXPECT_EQ(captured(c, seen), (std::vector<std::string>{"0 t 7 (7,'q',2) (7,'q',3) -", "commit"}));
  expect_sqlite_reads_the_capture(db);
}

// What triggers and cascades write is captured within their statement,
// which still ends with one commit row.
TEST(ChangeCapture, TriggerAndCascadeWritesBelongToTheirStatement) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE log(x);"
              "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.b); END;");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'after'"), "");
  EXPECT_EQ(run(c, "INSERT INTO t VALUES (1, 'x'), (2, 'y')"), "");
  EXPECT_EQ(captured(c), (std::vector<std::string>{"1 log 1 - ('x') -", "1 t 1 - (1,'x') -", "1 log 2 - ('y') -",
                                                   "1 t 2 - (2,'y') -", "commit"}));
  const int64_t seen = last_change_id(c);
  EXPECT_EQ(run(c, "PRAGMA foreign_keys = on; CREATE TABLE kid(p REFERENCES t(a) ON DELETE CASCADE);"
                   "PRAGMA capture_data_changes_conn = 'before'; INSERT INTO kid VALUES (1); DELETE FROM t WHERE a = 1"),
            "");
  EXPECT_EQ(captured(c, seen + 2),
            (std::vector<std::string>{"1 kid 1 - - -", "commit", "-1 t 1 (1,'x') - -", "-1 kid 1 (1) - -", "commit"}));
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check"), "ok");
}

TEST(ChangeCapture, CaptureTablesAreNotCapturedAndMustExist) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'id'"), "");
  EXPECT_EQ(run(c, "INSERT INTO quarn_cdc(change_type) VALUES (42); "
                   "INSERT INTO quarn_cdc_version VALUES ('other', 'v1'); DELETE FROM QUARN_CDC WHERE change_type = 42"),
            "");
  EXPECT_EQ(rows_of(c, "SELECT count(*) FROM quarn_cdc"), "0");
  // Without its table capture cannot go on: writes and COMMIT refuse.
  EXPECT_EQ(run(c, "DROP TABLE quarn_cdc"), "");
  EXPECT_EQ(run(c, "INSERT INTO t VALUES (1, 1)"), "Parse error: no such table: quarn_cdc");
  EXPECT_EQ(run(c, "BEGIN"), "");
  EXPECT_EQ(run(c, "COMMIT"), "Parse error: no such table: quarn_cdc");
  EXPECT_EQ(run(c, "ROLLBACK"), "");
}

// A capture table that predates the version table has the v1 layout: its
// rows have no transaction id and no commit rows are written. A recorded
// version is kept whatever the layout asked for.
TEST(ChangeCapture, VersionTableDecidesTheLayout) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
              "CREATE TABLE old_cdc (change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, "
              "change_type INTEGER, table_name TEXT, id, before BLOB, after BLOB, updates BLOB);");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'after,old_cdc'"), "");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn"), "after|old_cdc|v1");
  EXPECT_EQ(rows_of(c, "SELECT * FROM quarn_cdc_version"), "old_cdc|v1");
  EXPECT_EQ(run(c, "INSERT INTO t VALUES (1, 'x'); BEGIN; DELETE FROM t; COMMIT"), "");
  EXPECT_EQ(captured(c, 0, "old_cdc"), (std::vector<std::string>{"1 t 1 - (1,'x') -", "-1 t 1 - - -"}));

  // A table named with quotes of both kinds, switched to from another one:
  // it is made by statements of the engine's own, which capture nothing.
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'id,it''s \"cdc\"'"), "");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn"), "id|it's \"cdc\"|v2");
  EXPECT_EQ(rows_of(c, "SELECT count(*) FROM old_cdc"), "2");
  EXPECT_EQ(run(c, "INSERT INTO t VALUES (2, 'y')"), "");
  EXPECT_EQ(rows_of(c, "SELECT change_type, id FROM \"it's \"\"cdc\"\"\" ORDER BY change_id"), "1|2\n2|");
  EXPECT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'off'"), "");
  EXPECT_EQ(run(c, "UPDATE quarn_cdc_version SET version = 'v3' WHERE table_name = 'old_cdc'"), "");
  EXPECT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'id,old_cdc'"), "Internal error: unexpected CDC version: v3");
  EXPECT_EQ(rows_of(c, "PRAGMA capture_data_changes_conn", {.null_text = "NULL"}), "off|NULL|NULL");
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check"), "ok");
}

// Schema changes of the main database are captured as changes of
// sqlite_schema: the new row as the after image, the dropped table's own
// row as the before image.
TEST(ChangeCapture, SchemaChangesAreCaptured) {
  SchemaDb db("CREATE TABLE t(a INTEGER PRIMARY KEY, b);");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'full'"), "");
  EXPECT_EQ(run(c, "CREATE TABLE u(x); CREATE INDEX ub ON u(x)"), "");
  // A schema row as its record image shows it.
  auto image_of = [&](const char* name) {
    return rows_of(c, fmt::format("SELECT printf('(''%s'',''%s'',''%s'',%d,''%s'')', type, name, tbl_name, "
                                  "rootpage, sql) FROM sqlite_schema WHERE name = '{}'",
                                  name));
  };
  const std::string u = image_of("u"), ub = image_of("ub");
  EXPECT_EQ(run(c, "DROP INDEX ub; DROP TABLE u"), "");
  const auto rows = captured(c);
  ASSERT_EQ(rows.size(), 8u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "1 sqlite_schema 7 - " + u + " -");
  EXPECT_EQ(rows[2].substr(rows[2].find(" - ")), " - " + ub + " -");
  EXPECT_EQ(rows[4].substr(rows[4].find(" (")), " " + ub + " - -");
  EXPECT_EQ(rows[6].substr(rows[6].find(" (")), " " + u + " - -");
  for (size_t i : {2u}) EXPECT_TRUE(rows[i].starts_with("1 sqlite_schema ")) << rows[i];
  for (size_t i : {4u, 6u}) EXPECT_TRUE(rows[i].starts_with("-1 sqlite_schema ")) << rows[i];
  for (size_t i : {1u, 3u, 5u, 7u}) EXPECT_EQ(rows[i], "commit");
  // ALTER TABLE's rewrite of the schema row carries the statement.
  const int64_t seen = last_change_id(c);
  EXPECT_EQ(run(c, "ALTER TABLE t ADD COLUMN c"), "");
  const auto altered = captured(c, seen);
  ASSERT_EQ(altered.size(), 2u) << ::testing::PrintToString(altered);
  EXPECT_TRUE(altered[0].starts_with("0 sqlite_schema ")) << altered[0];
  EXPECT_TRUE(altered[0].ends_with(" (0,0,0,0,1,NULL,NULL,NULL,NULL,'ALTER TABLE t ADD COLUMN c')")) << altered[0];
  // Dropping a table forgets its recorded capture version.
  EXPECT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'id,other'; PRAGMA capture_data_changes_conn = 'off'"), "");
  EXPECT_EQ(rows_of(c, "SELECT table_name FROM quarn_cdc_version ORDER BY 1"), "other\nquarn_cdc");
  EXPECT_EQ(run(c, "DROP TABLE other"), "");
  EXPECT_EQ(rows_of(c, "SELECT table_name FROM quarn_cdc_version"), "quarn_cdc");
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check"), "ok");
}

// CREATE TABLE ... AS SELECT records the new schema row and then each row
// it copies, as an INSERT would, before its one commit row.
TEST(ChangeCapture, CreateTableAsSelectCapturesItsRows) {
  SchemaDb db("CREATE TABLE s(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO s VALUES (1, 'x'), (2, 'y');");
  auto& c = db.conn;
  ASSERT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'full'; CREATE TABLE c AS SELECT b, a * 2 AS d FROM s"), "");
  const std::string row = rows_of(
      c, "SELECT printf('(''%s'',''%s'',''%s'',%d,''%s'')', type, name, tbl_name, rootpage, sql) FROM sqlite_schema "
         "WHERE name = 'c'");
  const std::string rowid = rows_of(c, "SELECT rowid FROM sqlite_schema WHERE name = 'c'");
  EXPECT_EQ(captured(c), (std::vector<std::string>{"1 sqlite_schema " + rowid + " - " + row + " -",
                                                   "1 c 1 - ('x',2) -", "1 c 2 - ('y',4) -", "commit"}));
  // Inside a transaction the rows carry its id and only COMMIT writes the
  // commit row.
  const int64_t seen = last_change_id(c);
  EXPECT_EQ(run(c, "PRAGMA capture_data_changes_conn = 'id'; BEGIN; CREATE TABLE e AS SELECT a FROM s WHERE a > 1; "
                   "COMMIT"),
            "");
  EXPECT_EQ(captured(c, seen).size(), 3u);
  EXPECT_EQ(rows_of(c, fmt::format("SELECT change_type, table_name, id, change_txn_id = {} FROM quarn_cdc WHERE "
                                   "change_id > {} ORDER BY change_id",
                                   seen + 1, seen)),
            "1|sqlite_schema|" + rows_of(c, "SELECT rowid FROM sqlite_schema WHERE name = 'e'") + "|1\n1|e|1|1\n2||" +
                "|1");
  expect_sqlite_reads_the_capture(db);
}

}  // namespace
}  // namespace quarn_test

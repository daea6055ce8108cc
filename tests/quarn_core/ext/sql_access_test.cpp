// SQL access for extension modules: the Conn and Stmt entry points with
// their result codes and log lines, a module written in C whose cursor reads
// another table while it produces rows, a failing close, and a stored
// virtual table usable right after the load that brings its module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../statement/sql_rows.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/database.h"
#include "quarn_core/ext/extension_api.h"
#include "quarn_core/extension_conn.h"
#include "quarn_core/log.h"
#include "quarn_ext/extension.h"
#include "tests/test_paths.h"

extern "C" int test_ext_lookup_closed;

namespace quarn_test {
namespace {

namespace ffi = quarn_ext::types;

std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true, ";"});
}

// Error and warning lines of the engine's log while it lives.
struct LogLines {
  std::vector<std::string> lines;
  LogLines() {
    quarn_core::log::set_subscriber([this](quarn_core::log::Level, std::string_view m) { lines.emplace_back(m); });
  }
  ~LogLines() { quarn_core::log::set_subscriber({}); }
  bool has_prefix(std::string_view p) const {
    for (const auto& l : lines)
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
};

std::string text_of(const ffi::Value& v) {
  auto t = v.to_text_coerced();
  return t ? *t : "NULL";
}

TEST(ExtensionSqlAccess, ConnAndStmtEntryPoints) {
  SchemaDb db("CREATE TABLE src(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO src VALUES (1, 'one'), (2, 'two');");
  ASSERT_TRUE(db.conn);
  ASSERT_EQ(rows(db.conn, "SELECT count(*) FROM src"), "2;");  // the statement layer is ready
  LogLines log;
  ffi::Conn* c = quarn_core::new_extension_conn(db.conn);
  ASSERT_NE(c, nullptr);

  ffi::Stmt* s = c->prepare_stmt(c, "SELECT a, b FROM src WHERE a >= ? ORDER BY a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->current_row, nullptr);
  EXPECT_EQ(s->current_row_len, -1);
  EXPECT_EQ(s->bind_args_fn(s, 0, ffi::Value::from_integer(1)), ffi::ResultCode::Error);
  EXPECT_TRUE(log.has_prefix("stmt_bind_args_fn: invalid index"));
  EXPECT_EQ(s->bind_args_fn(s, 1, ffi::Value::from_text("1")), ffi::ResultCode::OK);
  int32_t n = -5;
  char** names = s->get_column_names(s, &n);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "b");
  for (int32_t i = 0; i < n; ++i) std::free(names[i]);
  std::free(names);
  std::vector<std::string> seen;
  ffi::ResultCode rc;
  while ((rc = s->step(s)) == ffi::ResultCode::Row) {
    s->get_row(s);
    ASSERT_EQ(s->current_row_len, 2);
    seen.push_back(text_of(s->current_row[0]) + "|" + text_of(s->current_row[1]));
  }
  EXPECT_EQ(rc, ffi::ResultCode::EOF_);
  EXPECT_EQ(seen, (std::vector<std::string>{"1|one", "2|two"}));
  s->get_row(s);
  EXPECT_EQ(s->current_row_len, 0);
  s->close(s);

  // Closed with a row still held: the row goes with it.
  s = c->prepare_stmt(c, "SELECT b FROM src");
  ASSERT_EQ(s->step(s), ffi::ResultCode::Row);
  s->get_row(s);
  ASSERT_EQ(s->current_row_len, 1);
  s->close(s);

  s = c->prepare_stmt(c, "EXPLAIN SELECT 1");
  ASSERT_NE(s, nullptr);
  names = s->get_column_names(s, &n);
  EXPECT_EQ(n, 8);
  for (int32_t i = 0; i < n; ++i) std::free(names[i]);
  std::free(names);
  s->close(s);

  EXPECT_EQ(c->prepare_stmt(c, "SELEC 1"), nullptr);
  EXPECT_TRUE(log.has_prefix("prepare_stmt: failed to prepare statement: "));
  EXPECT_EQ(c->prepare_stmt(c, "SELECT '\xff'"), nullptr);
  EXPECT_TRUE(log.has_prefix("prepare_stmt: failed to convert sql to string"));

  // execute: a statement without rows, its arguments taken out of the array.
  int64_t rowid = -1;
  ffi::Value args[] = {ffi::Value::from_integer(7), ffi::Value::from_text("seven")};
  EXPECT_EQ(c->execute(c, "INSERT INTO src(a, b) VALUES(?, ?)", args, 2, &rowid), ffi::ResultCode::OK);
  EXPECT_EQ(rowid, 7);
  EXPECT_EQ(args[1].value_type, ffi::ValueType::Null);
  EXPECT_EQ(rows(db.conn, "SELECT b FROM src WHERE a = 7"), "seven;");
  log.lines.clear();
  EXPECT_EQ(c->execute(c, "SELECT 1", nullptr, 0, &rowid), ffi::ResultCode::Error);
  EXPECT_TRUE(log.has_prefix("execute: failed to execute query: ")) << (log.lines.empty() ? "" : log.lines[0]);
  EXPECT_EQ(c->execute(c, "INSERT INTO nowhere VALUES(1)", nullptr, 0, &rowid), ffi::ResultCode::Error);
  EXPECT_TRUE(log.has_prefix("query: failed to execute query: "));

  // Null records.
  EXPECT_EQ(c->prepare_stmt(nullptr, "SELECT 1"), nullptr);
  EXPECT_TRUE(log.has_prefix("prepare_stmt: null connection"));
  EXPECT_EQ(c->execute(nullptr, "SELECT 1", nullptr, 0, nullptr), ffi::ResultCode::Error);
  EXPECT_TRUE(log.has_prefix("query: null connection"));

  // A record kept past its connection answers with failures.
  db.close();
  EXPECT_EQ(c->prepare_stmt(c, "SELECT 1"), nullptr);
  EXPECT_TRUE(log.has_prefix("failed to upgrade stored connection on vtable module"));
  EXPECT_EQ(c->execute(c, "SELECT 1", nullptr, 0, nullptr), ffi::ResultCode::Error);
  quarn_core::free_extension_conn(c);
}

// The C test extension's modules, registered on the connection as a load
// would.
void register_test_extension(const std::shared_ptr<Connection>& conn) {
  ffi::ExtensionCtx ctx{&conn->syms.write(), nullptr, &conn->schema_change_counter};
  const ffi::ExtensionApi api = quarn_core::ext::make_extension_api(&ctx);
  ASSERT_EQ(register_extension(reinterpret_cast<const quarn_ext_api*>(&api)), QUARN_EXT_OK);
}

TEST(ExtensionSqlAccess, ModuleCursorReadsAnotherTableWhileProducingRows) {
  SchemaDb db("CREATE TABLE src(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO src VALUES (1, 'one'), (2, 'two'), (3, 'three');"
              "CREATE TABLE t(n INTEGER); INSERT INTO t VALUES (2), (3);");
  ASSERT_TRUE(db.conn);
  register_test_extension(db.conn);
  ASSERT_EQ(run(db.conn, "CREATE VIRTUAL TABLE l USING lookup"), "");
  ASSERT_EQ(run(db.conn, "CREATE VIRTUAL TABLE bad USING lookup_bad_close"), "");
  const int closed = test_ext_lookup_closed;
  EXPECT_EQ(rows(db.conn, "SELECT k, v, rowid FROM l"), "1|one|1;2|two|2;3|three|3;");
  EXPECT_EQ(rows(db.conn, "SELECT t.n, l.v FROM t JOIN l ON l.k = t.n ORDER BY t.n"), "2|two;3|three;");
  // Stopped after the first row: the module's statement still holds a row
  // when the cursor closes.
  EXPECT_EQ(rows(db.conn, "SELECT v FROM l LIMIT 1"), "one;");
  EXPECT_GE(test_ext_lookup_closed - closed, 3);
  // A failing close is logged and the statement still succeeds.
  LogLines log;
  EXPECT_EQ(rows(db.conn, "SELECT count(*) FROM bad"), "3;");
  EXPECT_TRUE(log.has_prefix("Failed to close virtual table cursor"));
}

TEST(ExtensionSqlAccess, StoredTableUsableRightAfterTheLoad) {
  // Two stored virtual tables: one whose module the extension brings, one
  // whose module nothing brings.
  SchemaDb db("CREATE TABLE src(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO src VALUES (1, 'one');"
              "PRAGMA writable_schema=ON;"
              "INSERT INTO sqlite_schema(type, name, tbl_name, rootpage, sql) VALUES"
              " ('table', 'l', 'l', 0, 'CREATE VIRTUAL TABLE l USING lookup'),"
              " ('table', 'w', 'w', 0, 'CREATE VIRTUAL TABLE w USING missing_mod');");
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(rows(db.conn, "SELECT * FROM l"), "error: no such module: lookup");
  db.conn->load_extension_enabled = true;
  LogLines log;
  EXPECT_EQ(rows(db.conn, "SELECT load_extension('" + std::string(QUARN_TEST_LOADABLE_EXTENSION) + "')"), "NULL;");
  EXPECT_EQ(rows(db.conn, "SELECT k, v FROM l"), "1|one;");
  EXPECT_TRUE(log.has_prefix("Virtual table module not found: missing_mod"));
  EXPECT_EQ(rows(db.conn, "SELECT * FROM w"), "error: no such module: missing_mod");

  // A fresh file without a first page: nothing to read again.
  db_test::TempDir dir;
  auto fresh = db_test::open_path(dir / "fresh.db");
  ASSERT_TRUE(fresh);
  auto conn = *(*fresh)->connect();
  conn->load_extension_enabled = true;
  EXPECT_EQ(rows(conn, "SELECT load_extension('" + std::string(QUARN_TEST_LOADABLE_EXTENSION) + "')"), "NULL;");
  EXPECT_EQ(rows(conn, "SELECT ext_twice(4)"), "8;");
  (void)conn->close();
}

}  // namespace
}  // namespace quarn_test

#pragma once
// A database file made by sqlite3 and opened here with custom types on, for
// the tests of type statements and typed values.
#include <gtest/gtest.h>

#include "../database_test_util.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "sql_rows.h"

namespace quarn_test {

using quarn_core::Connection;
using quarn_core::Database;
using quarn_core::DatabaseOptions;
using quarn_core::OpenFlags;

struct TypedDb {
  db_test::TempDir dir;
  std::string path = dir / "typed.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit TypedDb(bool custom_types = true) {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE seed(a);");
    open(custom_types);
  }
  ~TypedDb() { close(); }
  void open(bool custom_types = true) {
    DatabaseOptions opts;
    opts.enable_custom_types = custom_types ? 1 : 0;
    opts.enable_vacuum = 1;
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
  std::string rows(const std::string& sql) { return rows_of(conn, sql, {.null_text = "NULL", .row_end = ";"}); }
};

}  // namespace quarn_test

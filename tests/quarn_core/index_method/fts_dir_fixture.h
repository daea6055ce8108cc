#pragma once
// A database file opened with index methods on, the connection a full-text
// index's storage runs on, and what an index method's cursor reaches of it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/io/io.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/index_method/test_method_connection.h"
#include "tests/quarn_core/statement/sql_rows.h"

namespace quarn_test {

struct FtsDirDb {
  db_test::TempDir dir;
  std::string path = dir / "fts_dir.db";
  std::shared_ptr<quarn_core::Database> db;
  std::shared_ptr<quarn_core::Connection> conn;

  FtsDirDb() { open(); }
  ~FtsDirDb() { close(); }
  void open() {
    quarn_core::DatabaseOptions opts;
    opts.enable_index_method = 1;
    opts.enable_attach = 1;
    auto d = db_test::open_path(path, quarn_core::OpenFlags::Create(), opts);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    conn = *db->connect();
    exec("CREATE TABLE IF NOT EXISTS anchor(x)");
  }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
  void reopen() {
    close();
    open();
  }
  std::string rows(const std::string& sql) const { return rows_of(conn, sql); }
  void exec(const std::string& sql) const { ASSERT_EQ(run(conn, sql), "") << sql; }
  // BEGIN, with the read transaction taken, so that cursors opened directly
  // on the pager see the file.
  void begin() const {
    exec("BEGIN");
    (void)rows("SELECT count(*) FROM sqlite_schema");
  }
  // BEGIN, with the write transaction taken, as a statement that writes
  // through an index method holds it: nested statements join it.
  void begin_write() const {
    exec("BEGIN");
    exec("INSERT INTO anchor VALUES (1)");
  }
  std::shared_ptr<quarn_core::storage::Pager> pager(size_t db_index = 0) const {
    auto p = conn->get_pager_from_database_index(db_index);
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }
  // Creates the storage of index `index` (inside a transaction of its own
  // unless one is open) and returns its key index's root page.
  int64_t create_storage(const std::string& index = "fx") {
    TestMethodConnection mc(conn);
    const std::string table = quarn_core::index_method::fts_dir_table_name(index);
    auto r = quarn_core::index_method::initialize_btree_storage_table(mc, 0, table);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return key_root(index);
  }
  int64_t key_root(const std::string& index = "fx") const {
    const std::string table = quarn_core::index_method::fts_dir_table_name(index);
    const std::string r = rows(fmt::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'",
                                           quarn_core::index_method::fts_dir_key_index_name(table)));
    return r.empty() || r.starts_with("error") ? 0 : std::stoll(r);
  }
};

}  // namespace quarn_test

/*
 * Opens a database in a temporary directory and folds each query's result, error included, into
 * one string, so a test can compare it with a literal. SparseDb opens in its constructor and
 * closes in its destructor; reopen() drops connection and database but keeps the path and the IO
 * object. rows() is the common path for SQL, and exec() puts an assertion on top of it. dump()
 * goes below SQL: it walks a backing B-tree with a cursor on the same connection, inside the
 * caller's transaction if one is open.
 */
#pragma once
// A database with index methods on for the sparse-vector index, sparse
// vector blobs, and the contents of the index's two backing B-trees read
// directly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/index_method/vector_sparse_ivf.h"
#include "quarn_core/index_method/vector_sparse_ivf_cursor.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/index_method/open_index_cursor.h"
#include "quarn_core/key_info.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/vector/vector_types.h"
#include "tests/quarn_core/database_test_util.h"
#include "tests/quarn_core/index_method/test_method_connection.h"

namespace quarn_test {

using Components = std::vector<std::pair<uint32_t, float>>;

// A sparse 32-bit vector blob of `dims` dimensions holding `c` as given
// (explicit zeros kept).
inline quarn_core::Value sparse(const Components& c, uint64_t dims = 1000) {
  std::vector<float> values;
  std::vector<uint32_t> idx;
  for (const auto& [i, v] : c) {
    idx.push_back(i);
    values.push_back(v);
  }
  return *quarn_core::vector::vector_serialize(quarn_core::vector::Vector::from_f32_sparse(dims, values, idx));
}

struct SparseDb {
  db_test::TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path = dir / "sparse.db";
  std::shared_ptr<quarn_core::io::IO> io;
  std::shared_ptr<quarn_core::Database> db;
  std::shared_ptr<quarn_core::Connection> conn;

  // The ASSERT lives in open() because gtest's fatal assertions need a function returning void,
  // which a constructor is not. If opening fails, `conn` stays null.
  explicit SparseDb(std::shared_ptr<quarn_core::io::IO> custom_io = nullptr) : io(std::move(custom_io)) { open(); }
  ~SparseDb() { close(); }
  void open() {
    quarn_core::DatabaseOptions opts;
    opts.enable_index_method = 1;
    opts.enable_attach = 1;
    auto d = quarn_core::Database::open_file_with_flags(io ? io : quarn_core::Database::io_for_path(path), path,
                                                        quarn_core::OpenFlags::Create(), opts, std::nullopt);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  void close() {
    // `conn` is null after a failed open or an earlier close, so closing twice does no harm.
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
  void reopen() {
    close();
    open();
  }

  // "a|b" per row, rows joined by newlines, NULL as "NULL"; "error: ..."
  // on failure. `params` bind ?1, ?2, ...
  std::string rows(const std::string& sql, const std::vector<quarn_core::Value>& params = {}) const {
    auto s = quarn_core::statement::prepare(conn, sql);
    if (!s) return "error: " + s.error().to_string();
    // Parameters count from 1: params[0] binds ?1.
    for (size_t i = 0; i < params.size(); ++i) (*s)->bind_at(i + 1, params[i]);
    auto r = (*s)->run_collect_rows();
    if (!r) return "error: " + r.error().to_string();
    std::string out;
    for (const auto& row : *r) {
      if (!out.empty()) out += '\n';
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + (row[i].is_null() ? "NULL" : row[i].to_string());
    }
    return out;
  }
  void exec(const std::string& sql, const std::vector<quarn_core::Value>& params = {}) const {
    // A failure here returns from exec() only; the calling test runs on.
    const std::string r = rows(sql, params);
    ASSERT_FALSE(r.starts_with("error")) << sql << ": " << r;
  }

  // Every entry of backing index `index` of `table`, as "a|b|c" lines.
  std::vector<std::string> dump(const std::string& table, const std::string& index, size_t db_index = 0) const {
    using namespace quarn_core;
    TestMethodConnection mc(conn);
    // Autocommit on means no transaction is open, so dump() begins its own. A plain BEGIN is
    // deferred in SQLite, hence the SELECT, which makes the read start before the cursor does.
    const bool own_tx = conn->auto_commit.load();
    if (own_tx) {
      EXPECT_EQ(rows("BEGIN"), "");
      (void)rows("SELECT count(*) FROM sqlite_schema");
    }
    std::vector<std::string> out;
    static const std::array<KeyInfo, 1> kKey{};
    auto c = index_method::open_index_cursor(mc, db_index, table, index, kKey);
    // EXPECT records the failure and goes on, so the `if` below still has to guard the
    // dereference.
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    if (c) {
      auto& cur = **c;
      auto& io = *cur.get_pager()->io();
      // block_on drives each cursor call to its end through the pager's own IO.
      EXPECT_TRUE(io::block_on(io, [&] { return cur.rewind(); }).has_value());
      while (cur.has_record()) {
        auto rec = io::block_on(io, [&] { return cur.record(); });
        EXPECT_TRUE(rec.has_value());
        if (!rec || !*rec) break;
        std::string line;
        const auto values = (*rec)->get_values();
        EXPECT_TRUE(values.has_value());
        if (!values) break;
        for (const auto& v : *values) {
          if (!line.empty()) line += '|';
          line += v.is_null() ? "NULL" : v.to_owned().to_string();
        }
        out.push_back(line);
        EXPECT_TRUE(io::block_on(io, [&] { return cur.next(); }).has_value());
      }
    }
    // A transaction the caller opened is left open.
    if (own_tx) {
      EXPECT_EQ(rows("COMMIT"), "");
    }
    return out;
  }
};

}  // namespace quarn_test

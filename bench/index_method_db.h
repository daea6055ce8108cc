/*
 * The constructor opens the file and connects, and every later statement runs on that one
 * connection until the destructor closes it; integer reads through rows, and bytes through
 * integer.
 */
#pragma once
// A database opened with index methods enabled, for the benchmarks of the
// index methods' storage: statements run through the engine, and any
// failure ends the benchmark.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace bench {

struct IndexMethodDb {
  std::shared_ptr<quarn_core::Database> db;
  // Declared after db, so it is released before it.
  std::shared_ptr<quarn_core::Connection> conn;

  explicit IndexMethodDb(const std::string& path) {
    quarn_core::DatabaseOptions opts;
    opts.enable_index_method = 1;
    db = must(quarn_core::Database::open_file_with_flags(quarn_core::Database::io_for_path(path), path,
                                                         quarn_core::OpenFlags::Create(), opts, std::nullopt));
    conn = must(db->connect());
  }
  // The result of close is dropped, so a failed close goes unreported.
  ~IndexMethodDb() { (void)conn->close(); }
  // A copy would share the connection, and the first destructor to run would close it for both.
  IndexMethodDb(const IndexMethodDb&) = delete;
  IndexMethodDb& operator=(const IndexMethodDb&) = delete;

  void exec(const std::string& sql) const { must(quarn_core::statement::execute(conn, sql)); }
  std::vector<std::vector<quarn_core::Value>> rows(const std::string& sql) const {
    auto s = must(quarn_core::statement::prepare(conn, sql));
    return must(s->run_collect_rows());
  }
  // Takes the first column of the first row and ignores the rest; no row, or a NULL, text or real
  // value there, fails.
  int64_t integer(const std::string& sql) const {
    auto r = rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0].is_integer()) fail("no number from " + sql);
    return r[0][0].as_integer();
  }
  // 10 pages of 4096 bytes give 40960.
  int64_t bytes() const { return integer("PRAGMA page_count") * integer("PRAGMA page_size"); }
};

}  // namespace bench

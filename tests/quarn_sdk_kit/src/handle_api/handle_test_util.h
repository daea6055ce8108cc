/*
 * The helpers build on each other: connect opens its database through open_db, exec compiles its
 * SQL through prepare, and rows drains a statement the caller has prepared. Failures are recorded
 * as gtest expectations within the helpers, with the engine's debug text beside them.
 */
#pragma once
// Opens handle-layer databases on files of a temporary directory and runs
// statements on them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarn_sdk_kit/src/handle_api/connection.h"
#include "quarn_sdk_kit/src/handle_api/database.h"
#include "quarn_sdk_kit/src/handle_api/statement.h"
#include "tests/quarn_core/database_test_util.h"

namespace handle_test {

using namespace quarn_sdk_kit::handle_api;
using db_test::TempDir;

inline std::shared_ptr<QuarnDatabase> open_db(QuarnDatabaseConfig config) {
  auto db = QuarnDatabase::create(std::move(config));
  auto r = db->open();
  EXPECT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r && r->is_done());
  return db;
}

inline std::shared_ptr<QuarnConnection> connect(const std::string& path) {
  QuarnDatabaseConfig c;
  c.path = path;
  auto db = open_db(std::move(c));
  auto conn = db->connect();
  EXPECT_TRUE(conn) << conn.error().debug();
  return *conn;
}

// Gives null after recording the failure, so a caller that goes on must check the pointer, as exec
// does.
inline std::unique_ptr<QuarnStatement> prepare(QuarnConnection& conn, const std::string& sql) {
  auto s = conn.prepare_single(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().debug();
  return s ? std::move(*s) : nullptr;
}

inline void exec(QuarnConnection& conn, const std::string& sql) {
  auto s = prepare(conn, sql);
  ASSERT_TRUE(s);
  auto r = s->execute();
  ASSERT_TRUE(r) << sql << ": " << r.error().debug();
}

// Every row as "v1|v2|...", values in sqlite3's list form.
inline std::vector<std::string> rows(QuarnStatement& s) {
  std::vector<std::string> out;
  for (;;) {
    auto r = s.step();
    EXPECT_TRUE(r) << r.error().debug();
    if (!r || *r == QuarnStepStatus::Done) return out;
    // An Io status carries no row: the pending work is run and the same statement stepped again.
    if (*r == QuarnStepStatus::Io) {
      EXPECT_TRUE(s.run_io());
      continue;
    }
    std::string line;
    for (size_t i = 0; i < s.row_width(); ++i) {
      if (i) line += "|";
      auto v = s.row_value(i);
      // NULL adds nothing to the line, so the row (4, NULL) reads "4|", just as (4, '') would.
      if (v && !v->is_null()) line += v->to_string();
    }
    out.push_back(line);
  }
}

}  // namespace handle_test

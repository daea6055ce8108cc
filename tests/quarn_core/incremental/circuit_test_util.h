#pragma once
// An in-memory database for the circuit tests: SQL run through the
// engine, and the logical plan of a SELECT over its tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../parse_helpers.h"
#include "../statement/sql_rows.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/incremental/logical_plan_builder.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

namespace quarn_test {

namespace inc = quarn_core::incremental;

struct MemDb {
  std::shared_ptr<quarn_core::Database> db;
  std::shared_ptr<quarn_core::Connection> conn;

  MemDb() {
    auto d = quarn_core::Database::open_file_with_flags(std::make_shared<quarn_core::io::MemoryIO>(), ":memory:",
                                                        quarn_core::io::OpenFlags::Create(), {}, std::nullopt);
    EXPECT_TRUE(d.has_value());
    if (!d) return;
    db = *d;
    auto c = db->connect();
    EXPECT_TRUE(c.has_value());
    if (c) conn = *c;
  }

  void exec(const std::string& sql) const { ASSERT_EQ(run(conn, sql), "") << sql; }

  // Every row of the query, or a failed test.
  std::vector<std::vector<quarn_core::Value>> rows(const std::string& sql) const {
    auto s = quarn_core::statement::prepare(conn, sql);
    EXPECT_TRUE(s.has_value()) << sql << ": " << (s ? "" : s.error().to_string());
    if (!s) return {};
    auto r = (*s)->run_collect_rows();
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : std::vector<std::vector<quarn_core::Value>>{};
  }

  quarn_core::Result<inc::PlanRef> plan(const std::string& select) const {
    qast::Stmt st = parse_stmt(select);
    auto* sel = st.as<qast::Select>();
    if (!sel) return quarn_core::Err(quarn_core::TolveError::parse("not a SELECT"));
    conn->maybe_update_schema();
    inc::LogicalPlanBuilder builder(*conn->schema());
    return builder.build_select(*sel);
  }
};

// A value with its type, so that 1 and 1.0 read apart.
inline std::string typed(const quarn_core::Value& v) { return v.debug(); }

}  // namespace quarn_test

#pragma once
// A catalog of three small tables and the logical plan of a SELECT over
// it, for the view plan tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <initializer_list>

#include "../catalog_test_util.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/incremental/logical_plan_builder.h"
#include "quarn_core/schema.h"

namespace quarn_test {

namespace inc = quarn_core::incremental;

// t(a INTEGER, b INTEGER), u(a INTEGER, c TEXT), v(d REAL): u shares the
// column a with t, v shares nothing.
inline const quarn_core::schema::Schema& plan_catalog() {
  static const quarn_core::schema::Schema* catalog = [] {
    auto s = quarn_core::schema::Schema::with_options(false);
    EXPECT_TRUE(s.has_value());
    auto* out = new quarn_core::schema::Schema(std::move(*s));
    int64_t root = 2;
    for (const char* sql : {"CREATE TABLE t(a INTEGER, b INTEGER)", "CREATE TABLE u(a INTEGER, c TEXT)",
                            "CREATE TABLE v(d REAL)"}) {
      auto t = table_from(sql, root++);
      EXPECT_TRUE(t.has_value()) << sql;
      EXPECT_TRUE(out->add_btree_table(std::make_shared<quarn_core::schema::BTreeTable>(std::move(*t))));
    }
    return out;
  }();
  return *catalog;
}

// The parsed SELECT of `sql`.
inline qast::Select parse_select(std::string_view sql) {
  qast::Stmt st = parse_stmt(sql);
  auto* sel = st.as<qast::Select>();
  if (!sel) {
    ADD_FAILURE() << "not a SELECT: " << sql;
    return {};
  }
  return std::move(*sel);
}

inline quarn_core::Result<inc::PlanRef> build_plan(std::string_view sql) {
  inc::LogicalPlanBuilder builder(plan_catalog());
  return builder.build_select(parse_select(sql));
}

inline std::string error_text(const quarn_core::TolveError& e) {
  if (!e.is(quarn_core::TolveError::Kind::ParseError)) return "not a parse error: " + e.to_string();
  return "error: " + std::string(e.text());
}

// The plan's display form, or "error: " and the parse error's message.
inline std::string plan_text(std::string_view sql) {
  auto plan = build_plan(sql);
  if (!plan) return error_text(plan.error());
  return (*plan)->display();
}

// A table of statements and the display forms (or errors) they give.
struct PlanCase {
  const char* sql;
  const char* expected;
};

inline void check_plans(std::initializer_list<PlanCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(plan_text(c.sql), c.expected) << c.sql;
}

}  // namespace quarn_test

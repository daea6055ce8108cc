// Parameter numbering (the parser) and naming (Parameters), with the
// numbers and names the sqlite3 library gives for the same texts.
#include "quarn_core/parameters.h"

#include <gtest/gtest.h>

#include "parse_helpers.h"

namespace {

using quarn_core::Parameter;
using quarn_core::Parameters;
using quarn_test::parse_stmt;
namespace qast = quarn_parser::ast;

// Records the parameters of a SELECT's result columns as the compiler does.
Parameters record(const std::string& sql) {
  Parameters ps;
  qast::Stmt st = parse_stmt(sql);
  auto& core = std::get<qast::OneSelect::Select>(st.as<qast::Select>()->body.select.v);
  for (auto& col : core.columns) {
    auto& e = *std::get<qast::ResultColumn::Expr>(col.v).expr;
    auto* v = std::get_if<qast::Variable>(&e.v);
    if (!v) {
      ADD_FAILURE() << "not a parameter in " << sql;
      continue;
    }
    if (v->name) {
      ps.push_named(v->index, *v->name);
    } else {
      ps.push_index(v->index);
    }
  }
  return ps;
}

TEST(Parameters, NumberingAndNamesMatchSqlite) {
  struct Case {
    const char* sql;
    size_t count;
    // Name of each number from 1; "" for none.
    std::vector<std::string> names;
  };
  // sqlite3 gives no name to an anonymous ? where "?n" is given here.
  const Case cases[] = {
      {"SELECT ?, ?5, ?, :a, @b, $c, :a", 9, {"?1", "", "", "", "?5", "?6", ":a", "@b", "$c"}},
      {"SELECT :a, ?1", 1, {":a"}},
      {"SELECT ?2, :x, ?", 4, {"", "?2", ":x", "?4"}},
      {"SELECT ?1, ?1, :a, :a, @a", 3, {"?1", ":a", "@a"}},
      {"SELECT ?3", 3, {"", "", "?3"}},
      {"SELECT :a, ?, :a, $b", 3, {":a", "?2", "$b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Parameters ps = record(c.sql);
    EXPECT_EQ(ps.count(), c.count);
    for (size_t n = 1; n <= c.names.size(); ++n) {
      EXPECT_EQ(ps.name(n).value_or(""), c.names[n - 1]) << n;
    }
    EXPECT_EQ(ps.name(c.count + 1), std::nullopt);
  }
}

TEST(Parameters, NamedAfterPositionalAndAliases) {
  Parameters ps;
  EXPECT_EQ(ps.push_index(3), 3u);
  EXPECT_EQ(ps.next_index, 4u);
  EXPECT_EQ(ps.name(3), "?3");
  EXPECT_EQ(ps.name(1), std::nullopt);
  EXPECT_TRUE(ps.is_indexed(3));
  EXPECT_FALSE(ps.is_indexed(1));
  // A positional number is its bit alone: no entry held for it.
  EXPECT_TRUE(ps.list.empty());

  // Number 3 named afterwards: it is named from then on.
  ps.push_named(3, ":c");
  EXPECT_FALSE(ps.is_indexed(3));
  EXPECT_EQ(ps.list, (std::vector<Parameter>{{":c", 3}}));

  // A second name for number 3 is an alias that changes nothing; a name
  // keeps its first number.
  ps.push_named(3, ":d");
  ps.push_named(5, ":c");
  EXPECT_EQ(ps.name(3), ":c");
  EXPECT_EQ(ps.name(5), ":c");
  EXPECT_EQ(ps.index_of(":c"), 3u);
  EXPECT_EQ(ps.index_of(":d"), std::nullopt);
  EXPECT_EQ(ps.index_of(":C"), std::nullopt);
  EXPECT_EQ(ps.debug(),
            "Parameters { next_index: 6, list: [Named(\":c\", 3), Named(\":c\", 5)], present: {3, 5}, "
            "name_to_index: {\":c\": 3}, index_to_name: {3: \":c\", 5: \":c\"} }");

  // Numbers from 64 on are remembered as the first ones are.
  Parameters high;
  high.push_index(200);
  high.push_named(70, ":h");
  high.push_index(64);
  high.push_index(200);
  for (size_t n : {64u, 200u}) EXPECT_TRUE(high.is_indexed(n)) << n;
  for (size_t n : {63u, 65u, 70u, 128u, 199u, 201u, 1000u}) EXPECT_FALSE(high.is_indexed(n)) << n;
  EXPECT_EQ(high.name(70), ":h");
  EXPECT_EQ(high.name(199), std::nullopt);
  EXPECT_EQ(high.list, (std::vector<Parameter>{{":h", 70}}));
  EXPECT_NE(high.debug().find("present: {64, 70, 200}"), std::string::npos) << high.debug();
}

TEST(Parameters, NumbersOutOfRangeAreParseErrors) {
  for (const char* sql : {"SELECT ?0", "SELECT ?250001", "SELECT ?99999999999999999999"}) {
    quarn_parser::parser::Parser p(sql);
    EXPECT_FALSE(p.next_cmd().has_value()) << sql;
  }
}

}  // namespace

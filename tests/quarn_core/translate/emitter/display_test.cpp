// The plan text the optimizer writes to its debug log: one line per table in
// join order with the tree's connectors and indentation, the access of each,
// LEFT-JOIN on searches of a LEFT JOIN's table, and the DISTINCT hash table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_core/log.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

// The plan texts logged under the optimizer's target while `sql` compiles.
std::vector<std::string> logged_plans(const SqlDb& db, const std::string& sql) {
  std::vector<std::string> plans;
  const auto was = log::level();
  log::set_level(log::Level::Debug);
  auto previous = log::set_event_subscriber([&](const log::Event& e) {
    if (e.level == log::Level::Debug && e.target() == "quarn_core::translate::emitter::display") plans.emplace_back(e.message);
  });
  auto program = db.prepare(sql);
  EXPECT_TRUE(program) << sql << ": " << program.error().to_string();
  log::set_event_subscriber(std::move(previous));
  log::set_level(was);
  return plans;
}

TEST(PlanText, TablesInJoinOrder) {
  SqlDb db("CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b);"
           "CREATE TABLE u(id INTEGER PRIMARY KEY, v); CREATE TABLE w(id INTEGER PRIMARY KEY, x);");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a, b FROM t ORDER BY a, b", "QUERY PLAN\n`--SCAN t USING COVERING INDEX t_ab\n"},
      {"SELECT * FROM t AS x", "QUERY PLAN\n`--SCAN t AS x\n"},
      {"SELECT * FROM t LEFT JOIN u ON u.id = t.b",
       "QUERY PLAN\n|--SCAN t\n   `--SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN\n"},
      {"SELECT * FROM u, w, t WHERE w.id = u.v AND t.a = w.x",
       "QUERY PLAN\n|--SCAN u\n   |--SEARCH w USING INTEGER PRIMARY KEY (rowid=?)\n"
       "   |  `--SEARCH t USING INDEX t_ab (a=?)\n"},
      {"SELECT DISTINCT 1", "QUERY PLAN\nUSE HASH TABLE FOR DISTINCT\n"},
  };
  for (const auto& [sql, text] : cases) {
    const auto plans = logged_plans(db, sql);
    ASSERT_FALSE(plans.empty()) << sql;
    EXPECT_EQ(plans.back(), text) << sql;
  }
}

}  // namespace
}  // namespace quarn_test

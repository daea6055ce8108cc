// The collation of a comparison or a sort key that is a lone column, rowid
// or value is read off that node; wrapped in parentheses the same operand
// is walked. Both must give the same plan, program and rows: the column's
// declared collation decides whether its index can seek or deliver the
// order, on either side of the comparison.
#include <gtest/gtest.h>

#include "../sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE nc(k TEXT COLLATE NOCASE, v TEXT);\n"
    "CREATE INDEX nc_k ON nc(k);\n"
    "CREATE TABLE bin(k TEXT, v TEXT);\n"
    "CREATE INDEX bin_k_nocase ON bin(k COLLATE NOCASE);\n"
    "INSERT INTO nc VALUES ('Abc', '1'), ('abd', '2'), ('B', '3');\n"
    "INSERT INTO bin VALUES ('Abc', '1'), ('abc', '2'), ('B', '3');\n";

TEST(ComparisonCollation, LoneOperandsPlanAsWalkedOnes) {
  SqlDb db(kSetup);
  struct Case {
    std::string lone;
    std::string wrapped;
    std::string plan;
  };
  const std::vector<Case> cases = {
      // The column's NOCASE lets its index seek, whichever side it is on.
      {"SELECT v FROM nc WHERE k = 'ABC'", "SELECT v FROM nc WHERE (k) = ('ABC')", "SEARCH nc USING INDEX nc_k (k=?)"},
      {"SELECT v FROM nc WHERE 'abc' = k", "SELECT v FROM nc WHERE ('abc') = (k)", "SEARCH nc USING INDEX nc_k (k=?)"},
      {"SELECT v FROM nc WHERE k > 'ab'", "SELECT v FROM nc WHERE (k) > ('ab')", "SEARCH nc USING INDEX nc_k (k>?)"},
      {"SELECT v FROM nc WHERE k = ?1", "SELECT v FROM nc WHERE (k) = (?1)", "SEARCH nc USING INDEX nc_k (k=?)"},
      // A BINARY column compares under BINARY: its NOCASE index cannot seek.
      {"SELECT v FROM bin WHERE k = 'abc'", "SELECT v FROM bin WHERE (k) = ('abc')", "SCAN bin"},
      {"SELECT v FROM nc WHERE rowid = 2", "SELECT v FROM nc WHERE (rowid) = (2)",
       "SEARCH nc USING INTEGER PRIMARY KEY (rowid=?)"},
      // The sort key's collation is the column's: a NOCASE index delivers
      // a NOCASE column's order, and a BINARY column's rows read through
      // it are sorted again.
      {"SELECT k FROM nc ORDER BY k", "SELECT k FROM nc ORDER BY (k)", "SCAN nc USING COVERING INDEX nc_k"},
      {"SELECT k FROM bin ORDER BY k", "SELECT k FROM bin ORDER BY (k)",
       "SCAN bin USING COVERING INDEX bin_k_nocase; USE SORTER FOR ORDER BY"},
  };
  const auto plan = [&](const std::string& sql) {
    std::string out;
    for (const auto& row : plan_texts(db, sql)) out += (out.empty() ? "" : "; ") + row;
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.lone), c.plan) << c.lone;
    EXPECT_EQ(plan(c.wrapped), c.plan) << c.wrapped;
    EXPECT_EQ(db.text("EXPLAIN " + c.lone), db.text("EXPLAIN " + c.wrapped)) << c.lone;
    if (c.lone.find('?') == std::string::npos) {
      EXPECT_EQ(db.text(c.lone), db.text(c.wrapped)) << c.lone;
      if (have_sqlite3()) {
        EXPECT_EQ(db.text(c.lone), db.sqlite_text(c.lone)) << c.lone;
      }
    }
  }
}

}  // namespace
}  // namespace quarn_test

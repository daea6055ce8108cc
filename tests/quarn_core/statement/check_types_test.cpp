// The CHECK constraints of STRICT tables are type-checked when the table is
// created: every case either creates its table or fails with its message.
#include <gtest/gtest.h>

#include <mutex>

#include "quarn_core/functions/external_func.h"
#include "typed_db.h"

namespace quarn_test {
namespace {

TEST(CheckTypes, StrictTablesCompareValuesOfOneType) {
  TypedDb t;
  ASSERT_TRUE(t.conn);
  {
    // An extension function: its result type is unknown.
    auto f = std::make_shared<quarn_core::functions::ExternalFunc>();
    f->name = "myext";
    f->narg = 1;
    std::unique_lock g(t.conn->syms_lock);
    t.conn->syms.write().functions["myext"] = f;
  }
  ASSERT_EQ(t.rows("CREATE DOMAIN posint AS integer CHECK (value > 0)"), "");
  const std::string cols = "a INTEGER, b REAL, c TEXT, d BLOB, e ANY, g posint, h bigint, ";
  struct Case {
    const char* check;
    const char* error;  // empty: the table is created
  };
  const Case cases[] = {
      {"a < b", ""},
      {"c = 'x' AND a IN (1, 2.5, NULL) AND e = 'anything'", ""},
      {"a < c", "type mismatch in CHECK constraint: cannot compare INTEGER with TEXT"},
      {"a BETWEEN 1 AND 'z'", "type mismatch in CHECK BETWEEN: cannot compare INTEGER with TEXT"},
      {"a IN (1, 'x')", "type mismatch in CHECK IN list: cannot compare INTEGER with TEXT"},
      {"a + c > 0", "arithmetic requires numeric types, got INTEGER and TEXT"},
      {"a + NULL > 0", ""},
      {"-c > 0", "unary minus/plus requires a numeric type, got TEXT"},
      {"length(c) > 0 AND abs(b) > 1 AND coalesce(NULL, c) = 'x' AND iif(a, d, x'00') = x'01'", ""},
      {"upper(c) > 0", "type mismatch in CHECK constraint: cannot compare TEXT with INTEGER"},
      {"round(a) = a AND floor(b) = 1 AND json_valid(c) = 1", ""},
      {"json(c) = 1", "type mismatch in CHECK constraint: cannot compare TEXT with INTEGER"},
      {"myext(a) > 0",
       "cannot determine return type of function myext() in CHECK constraint; wrap with CAST to specify the type, "
       "e.g. CAST(myext(...) AS INTEGER)"},
      {"CAST(myext(a) AS INTEGER) > 0", ""},
      // A domain is its base type; bigint is a custom type of its own.
      {"g > 0", ""},
      {"h > 0", "type mismatch in CHECK constraint: cannot compare bigint with INTEGER"},
      {"h = CAST(1 AS bigint) AND h IS NOT NULL", ""},
      {"CAST(a AS nosuch) = 1", "unknown type 'nosuch' in CHECK constraint"},
      // Conditions are walked, not typed: a bare column, AND of columns.
      {"a AND c", ""},
      {"CASE WHEN a > 0 THEN 1 END = 1", "cannot determine type of expression in CHECK constraint; use CAST"},
      {"c LIKE 'a%' OR c || 'x' = 'yx'", ""},
      {"rowid > 0 AND _rowid_ < 10", ""},
      {"(a, b) = (1, 2)", "cannot determine type of expression in CHECK constraint; use CAST"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "t" + std::to_string(n++);
    const std::string sql = "CREATE TABLE " + name + "(" + cols + "CHECK (" + c.check + ")) STRICT";
    const std::string got = t.rows(sql);
    EXPECT_EQ(got, c.error[0] ? "error: Parse error: " + std::string(c.error) : "") << c.check;
  }
  // A column CHECK is checked the same way; tables without STRICT are not.
  EXPECT_EQ(t.rows("CREATE TABLE s1(a INTEGER CHECK (a <> 'x')) STRICT"),
            "error: Parse error: type mismatch in CHECK constraint: cannot compare INTEGER with TEXT");
  EXPECT_EQ(t.rows("CREATE TABLE s2(a INTEGER CHECK (a <> 'x'))"), "");
}

}  // namespace
}  // namespace quarn_test

// The length limit on built values, statement by statement against
// sqlite3: values that would pass it are refused with "string or blob too
// big" before they are built (the inputs here are small, the outputs would
// be gigabytes), and printf answers NULL instead, as sqlite3 3.40 does.
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

TEST(LengthLimit, BuiltValuesStopAtTheLimitAsInSqlite3) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup = "CREATE TABLE t(a TEXT); INSERT INTO t VALUES (printf('%.*c', 100000, 'a'));";
  SchemaDb db(setup);
  ASSERT_TRUE(db.conn);
  const std::string kTooBig = "error: Runtime error: string or blob too big";
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      // 10^10 bytes from 200 kB of input.
      {"SELECT length(replace(a, 'a', printf('%.*c', 100000, 'b'))) FROM t", kTooBig},
      {"SELECT length(replace(replace(a, 'a', printf('%.*c', 30000, 'b')), 'b', 'cc')) FROM t", kTooBig},
      {"SELECT length(replace(a, 'a', 'bcd')) FROM t", "300000"},
      {"SELECT length(replace(a, 'a', '')) FROM t", "0"},
      // printf: NULL from the limit on, the padding never built.
      {"SELECT printf('%1000000000d', 1) IS NULL", "1"},
      {"SELECT printf('%2147483647s', 'x') IS NULL", "1"},
      {"SELECT printf('%.*c', 2000000000, 'x') IS NULL", "1"},
      {"SELECT printf('%.1000000000d', 5) IS NULL", "1"},
      {"SELECT printf('%1000000000c', '') IS NULL", "1"},
      {"SELECT length(printf('%1000000000n'))", "0"},
      {"SELECT length(printf('%*d', 4294967299, 7))", "3"},
      {"SELECT length(printf('%2000000d', 1))", "2000000"},
      {"SELECT length(printf('%s%s', a, a)) FROM t", "200000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(rows_of(db.conn, c.sql, RowsStyle{.null_text = "NULL", .bare_errors = true}), c.want);
    std::string theirs = db_test::sqlite(":memory:", setup + c.sql + ";");
    if (theirs.find("string or blob too big") != std::string::npos) theirs = kTooBig;
    EXPECT_EQ(theirs, c.want);
  }
}

}  // namespace
}  // namespace quarn_test

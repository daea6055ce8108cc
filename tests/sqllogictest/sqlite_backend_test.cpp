/*
 * Runs the real SQLite backend through run_script and compare_script on database files in the
 * temporary directory. It checks value conversions, that a run leaves no file behind for the next,
 * and that two instances agree on the same SQL.
 */
#include "tests/sqllogictest/runner/sqlite_backend.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/sqllogictest/runner/runner.h"

namespace {

// The process id keeps test processes running at the same time from sharing a file.
std::string temp_db(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()) + ".db"))
      .string();
}

// The library's own conversions decide how a column reads as I, R or T.
TEST(SqliteBackend, ReadsValuesThroughTheLibrarysConversions) {
  auto db = slt::make_sqlite_backend();
  // The last query overflows the integer sum, an error raised while the query runs; it passes
  // because no rows came before it and none are expected.
  const std::string text =
      "statement ok\nCREATE TABLE t(a, b);\n\n"
      "statement ok\nINSERT INTO t VALUES('12abc', x'00ff41'); INSERT INTO t VALUES(1.9, '');\n\n"
      "statement error\nINSERT INTO nowhere VALUES(1)\n\n"
      "query IRTT rowsort\nSELECT a, a, a, b FROM t\n----\n1\n1.900\n1.9\n(empty)\n12\n12.000\n12abc\n@@A\n\n"
      "query I nosort\nSELECT sum(x) FROM (SELECT -9223372036854775808 AS x UNION ALL SELECT -1)\n----\n\n";
  const std::string path = temp_db("slt-sqlite-test");
  auto r = slt::run_script(slt::parse_script(text), "t.test", *db, path, nullptr);
  EXPECT_EQ(r.passed, 5u);
  for (const auto& f : r.failures) ADD_FAILURE() << slt::describe("t.test", f);
  EXPECT_FALSE(std::filesystem::exists(path));  // removed after the run
}

TEST(SqliteBackend, EachScriptStartsOnAFreshFile) {
  auto db = slt::make_sqlite_backend();
  const std::string path = temp_db("slt-sqlite-fresh");
  const auto script = slt::parse_script("statement ok\nCREATE TABLE t(a)\n");
  EXPECT_TRUE(slt::run_script(script, "t.test", *db, path, nullptr).ok());
  // The same CREATE TABLE would fail here if the table from the first run were still present.
  EXPECT_TRUE(slt::run_script(script, "t.test", *db, path, nullptr).ok());
}

TEST(SqliteBackend, ComparesWithItselfOnPlainSql) {
  auto a = slt::make_sqlite_backend();
  auto b = slt::make_sqlite_backend();
  const auto script = slt::script_from_sql(
      "CREATE TABLE t(a);\nINSERT INTO t VALUES(1),(2.5),('x'),(x'01'),(NULL);\nSELECT a, typeof(a) FROM t;\n"
      "SELECT * FROM nowhere;\n");
  auto r = slt::compare_script(script, "t.sql", *a, temp_db("slt-cmp-a"), *b, temp_db("slt-cmp-b"), false);
  // The SELECT from a table that does not exist fails on both sides, and that counts as agreement.
  EXPECT_EQ(r.passed, 4u);
  EXPECT_TRUE(r.ok());
}

}  // namespace

/*
 * Checks how script text becomes a list of records, without running any of them. One long script
 * covers the record kinds and their fields, then short ones cover records that cannot be read and
 * result lines that merely resemble a hash. A malformed record stays in the list as Invalid with a
 * reason, and parsing resumes with the next record, so errors keep their place and line.
 */
#include "tests/sqllogictest/runner/script.h"

#include <gtest/gtest.h>

namespace {

using slt::RecordKind;
using slt::SortMode;

TEST(Script, ReadsEveryRecordKind) {
  const std::string text =
      "# a comment\r\n"
      "hash-threshold 8\r\n"
      "\r\n"
      "statement ok\r\n"
      "CREATE TABLE t1(a INTEGER,\r\n"
      "  b TEXT)\r\n"
      "\r\n"
      "skipif mysql # not compatible\n"
      "onlyif sqlite\n"
      "statement error\n"
      "SELECT * FROM nowhere\n"
      "\n\n"
      "query ITR rowsort label-7\n"
      "SELECT 1, 'x', 2.5\n"
      "----\n"
      "1\n"
      "x\n"
      "2.500\n"
      "\n"
      "query I valuesort\n"
      "SELECT a FROM t1\n"
      "----\n"
      "30 values hashing to 0123456789ABCDEF0123456789abcdef\n"
      "\n"
      "query T\n"
      "SELECT b FROM t1\n"
      "\n"
      "onlyif mssql\n"
      "halt\n";
  auto s = slt::parse_script(text);
  // Comment lines and blank lines, even two in a row, yield no records; the threshold and the halt
  // do.
  ASSERT_EQ(s.records.size(), 7u);
  const auto& r = s.records;
  EXPECT_EQ(r[0].kind, RecordKind::HashThreshold);
  EXPECT_EQ(r[0].threshold, 8u);

  EXPECT_EQ(r[1].kind, RecordKind::Statement);
  EXPECT_EQ(r[1].line, 4);
  EXPECT_FALSE(r[1].expect_error);
  EXPECT_EQ(r[1].sql, "CREATE TABLE t1(a INTEGER,\n  b TEXT)");  // no carriage returns

  EXPECT_EQ(r[2].kind, RecordKind::Statement);
  EXPECT_EQ(r[2].line, 10);
  EXPECT_TRUE(r[2].expect_error);
  ASSERT_EQ(r[2].conditions.size(), 2u);
  EXPECT_FALSE(r[2].conditions[0].only);
  EXPECT_EQ(r[2].conditions[0].db, "mysql");
  // Both conditions must allow the database: sqlite is not the one skipped and is the one
  // required.
  EXPECT_TRUE(r[2].applies_to("sqlite"));
  EXPECT_FALSE(r[2].applies_to("mysql"));

  EXPECT_EQ(r[3].kind, RecordKind::Query);
  EXPECT_EQ(r[3].types, "ITR");
  EXPECT_EQ(r[3].sort, SortMode::RowSort);
  EXPECT_EQ(r[3].label, "label-7");
  EXPECT_TRUE(r[3].has_results);
  EXPECT_EQ(r[3].expected, (std::vector<std::string>{"1", "x", "2.500"}));
  EXPECT_FALSE(r[3].expected_hash);

  EXPECT_EQ(r[4].sort, SortMode::ValueSort);
  ASSERT_TRUE(r[4].expected_hash);
  EXPECT_EQ(r[4].expected_hash->count, 30u);
  // The script writes half of the digest in capitals; it is stored in lower case, the form
  // md5_of_values produces.
  EXPECT_EQ(r[4].expected_hash->md5, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(r[4].expected.empty());

  EXPECT_EQ(r[5].sort, SortMode::NoSort);
  // Without a separator line there are no recorded results, which differs from a separator
  // followed by nothing.
  EXPECT_FALSE(r[5].has_results);
  EXPECT_EQ(r[5].sql, "SELECT b FROM t1");

  EXPECT_EQ(r[6].kind, RecordKind::Halt);
  EXPECT_FALSE(r[6].applies_to("sqlite"));
}

TEST(Script, UnreadableRecordsAreKeptWithTheirReason) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"statement maybe\nSELECT 1\n", "neither ok nor error"},
      {"statement ok\n\n", "statement without SQL"},
      {"onlyif sqlite\n\nstatement ok\nSELECT 1\n", "conditions without a record"},
      {"query IX nosort\nSELECT 1, 2\n", "unknown column type 'X'"},
      {"query I upsidedown\nSELECT 1\n", "unknown sort mode"},
      {"query\nSELECT 1\n", "without column types"},
      {"hash-threshold many\n", "without a number"},
      {"skipif\nstatement ok\nSELECT 1\n", "without a database name"},
      {"frobnicate\nSELECT 1\n", "unknown record 'frobnicate'"},
  };
  // Only the first record is examined, since a text may yield more: the blank line after a lone
  // condition ends that record, and a valid statement follows.
  for (const auto& c : cases) {
    auto s = slt::parse_script(c.text);
    ASSERT_GE(s.records.size(), 1u) << c.text;
    EXPECT_EQ(s.records[0].kind, RecordKind::Invalid) << c.text;
    EXPECT_NE(s.records[0].error.find(c.why), std::string::npos) << c.text << " -> " << s.records[0].error;
  }
  // An unreadable record does not swallow the next one.
  auto s = slt::parse_script("frobnicate\nx\n\nstatement ok\nSELECT 1\n");
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[1].kind, RecordKind::Statement);
  EXPECT_EQ(s.records[1].line, 4);
}

TEST(Script, ResultLinesThatOnlyLookLikeAHashStayValues) {
  // The three lines have a digest that is too short, a count that is not a number, and a digest of
  // full length ending in a letter that is not hexadecimal.
  for (const char* line : {"3 values hashing to abc", "x values hashing to 0123456789abcdef0123456789abcdef",
                           "3 values hashing to 0123456789abcdef0123456789abcdeg"}) {
    auto s = slt::parse_script(std::string("query T nosort\nSELECT 1\n----\n") + line + "\n");
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_FALSE(s.records[0].expected_hash) << line;
    EXPECT_EQ(s.records[0].expected, std::vector<std::string>{line});
  }
}

}  // namespace

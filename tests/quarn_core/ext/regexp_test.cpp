// regexp and the REGEXP operator: the function's cases, the pattern cache,
// linear time on a pattern that backtracking engines take exponential time
// over, and the same answers as the sqlite3 command on simple patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sqlite_oracle.h"
#include "../statement/sql_rows.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/ext/regexp.h"

namespace quarn_test {
namespace {

// Without a row terminator, rows are parted by newlines and the last has none, which is the shape
// of the sqlite3 output once its trailing newline is cut.
std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true});
}

TEST(Regexp, CasesAndMessages) {
  SchemaDb db;
  ASSERT_TRUE(db.conn);
  // The operator turns its operands round: s REGEXP p is regexp(p, s). Numbers are matched as
  // their text, so '1' is found in 12. The blob x'61' is the letter a, while x'ff61' is not UTF-8
  // and gives NULL. ESCAPE adds a third argument, hence the count error.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT regexp('b+', 'abbbc'), regexp('^b', 'abc'), regexp('^a.*c$', 'abc')", "1|0|1"},
      {"SELECT 'abc' REGEXP 'b', 'abc' REGEXP '^b', 'abc' NOT REGEXP '^b'", "1|0|1"},
      {"SELECT regexp('(', 'abc'), regexp(NULL, 'abc'), regexp('a', NULL), 'abc' REGEXP NULL", "NULL|NULL|NULL|NULL"},
      // RE2 has no back-references: such a pattern is refused, not run.
      {"SELECT regexp('(a)\\1', 'aa')", "NULL"},
      {"SELECT regexp('1', 12), regexp('^1\\.5$', 1.5), regexp('a', x'61'), regexp('a', x'ff61')", "1|1|1|NULL"},
      {"SELECT regexp('^\\p{Greek}+$', 'αβγ'), regexp('^.$', 'é'), regexp('(?i)ABC', 'xabcx')", "1|1|1"},
      {"SELECT regexp('a')", "error: wrong number of arguments to function regexp()"},
      {"SELECT regexp('a', 'b', 'c')", "error: wrong number of arguments to function regexp()"},
      {"SELECT 'a' REGEXP 'b' ESCAPE 'c'", "error: wrong number of arguments to function regexp()"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(db.conn, sql), want) << sql;
}

TEST(Regexp, OnePatternCompiledOncePerQueryAndLinearTime) {
  SchemaDb db("CREATE TABLE t(s TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
              " INSERT INTO t SELECT 'row ' || i FROM n;");
  ASSERT_TRUE(db.conn);
  // The counter is not reset between tests, so the checks use the difference from this reading.
  const uint64_t before = quarn_core::ext::regexp_patterns_compiled();
  // One number in ten from 1 to 2000 ends in 7, which makes 200. The 2000 rows share one compiled
  // pattern.
  EXPECT_EQ(rows(db.conn, "SELECT count(*) FROM t WHERE s REGEXP '7$'"), "200");
  EXPECT_EQ(quarn_core::ext::regexp_patterns_compiled() - before, 1u);
  // A refused pattern is remembered too.
  EXPECT_EQ(rows(db.conn, "SELECT count(regexp('[z-a', s)) FROM t"), "0");
  // The range z-a runs backwards, so the pattern does not compile and the function gives NULL,
  // which count skips. One more attempt for 2000 rows shows that the failure is cached.
  EXPECT_EQ(quarn_core::ext::regexp_patterns_compiled() - before, 2u);
  // Nested quantifiers over a long subject that does not match: exponential
  // for a backtracking matcher, one pass here.
  EXPECT_EQ(rows(db.conn, "SELECT regexp('^(a+)+$', replace(hex(zeroblob(20000)), '00', 'a') || 'b')"), "0");
  // 5000 zero bytes are 10000 hex digits, so the subject is 10000 times x with no y to finish the
  // match.
  EXPECT_EQ(rows(db.conn, "SELECT regexp('(x+x+)+y', replace(hex(zeroblob(5000)), '0', 'x'))"), "0");
}

TEST(Regexp, SameAsSqlite3OnSimplePatterns) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const std::vector<std::string> patterns = {
      "a",     "^a",     "c$",     "^abc$",  "b+",      "a*",     "x?y",   "a.c",    "[0-9]+", "^[a-z]+$",
      "[^a]",  "ab|cd",  "(ab)+c", "a{2}",   "a{2,3}b", "\\d",    "\\w+$", "\\s",    "^$",     "\\.",
      "[A-Z]", "o.*o",   "^.{3}$", "(a|b)c", "1[0-9]",  "^-?\\d"};
  const std::vector<std::string> subjects = {"abc",   "",      "aaab",    "cd",   "ABC",  "a c", "x.y",
                                             "12abc", "foo o", "abababc", "-7",   "y",    "aa",  "hello world",
                                             "19",    "b"};
  std::string setup = "CREATE TABLE p(id INTEGER PRIMARY KEY, pat TEXT); CREATE TABLE s(id INTEGER PRIMARY KEY, sub TEXT);";
  // Doubles a single quote, as SQL needs inside a literal. Backslashes pass through unchanged
  // because SQL strings give them no meaning.
  auto quote = [](const std::string& v) {
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  // Ids follow the insertion order, so the first number in a differing row leads back to the place
  // in the pattern list, and the second to the subject.
  for (const auto& p : patterns) setup += "INSERT INTO p(pat) VALUES(" + quote(p) + ");";
  for (const auto& s : subjects) setup += "INSERT INTO s(sub) VALUES(" + quote(s) + ");";
  SchemaDb db(setup);
  ASSERT_TRUE(db.conn);
  const std::string query = "SELECT p.id, s.id, s.sub REGEXP p.pat FROM p, s ORDER BY p.id, s.id";
  const std::string ours = rows(db.conn, query);
  // Closes our side first, since the command reads the same database file.
  db.close();
  std::string theirs = sqlite3_output(query + ";", db.path);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(ours, theirs);
  // 26 patterns times 16 subjects make 416 rows, and the last has no newline, hence the + 1. This
  // stops one error message shared by both sides from passing as agreement.
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n') + 1, static_cast<long>(patterns.size() * subjects.size()));
}

}  // namespace
}  // namespace quarn_test

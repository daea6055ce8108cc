/*
 * Feeds script text through the parser into run_script or compare_script over a FakeBackend, whose
 * `answers` map gives rows, column count and error for an SQL text, then checks the counts, lines
 * and exact messages of the report. `query` writes the text of one query record and `run` executes
 * a script under the fixed name t.test, so entries of a known-failures list must name that file to
 * apply. Reported lines count from the start of the built text, so a line added to a script shifts
 * each expected number after it. Value printing, sorting and hashing are also checked here, partly
 * by direct calls.
 */
#include "tests/sqllogictest/runner/runner.h"

#include <gtest/gtest.h>

#include "tests/sqllogictest/fake_backend.h"
#include "tests/sqllogictest/runner/values.h"

namespace {

using slt_test::Answer;
using slt_test::Blob;
using slt_test::FakeBackend;

slt::FileReport run(const std::string& text, FakeBackend& db, const slt::KnownFailures* known = nullptr) {
  return slt::run_script(slt::parse_script(text), "t.test", db, "/nonexistent/t.db", known);
}

// Writes four lines plus one per result: header, SQL, separator and a closing blank line. With
// empty `results` the separator is still written, so the record expects no values rather than
// leaving its results unstated.
std::string query(const std::string& types, const std::string& sql, const std::vector<std::string>& results,
                  const std::string& sort = "nosort") {
  std::string s = "query " + types + " " + sort + "\n" + sql + "\n----\n";
  for (const auto& r : results) s += r + "\n";
  return s + "\n";
}

TEST(Values, PrintedAsTheReferenceRunnerPrintsThem) {
  FakeBackend db;
  using C = slt_test::Cell;
  // Each row sends its cells through I, R and T in turn. As I, 2.5 is cut to 2 and '12abc' gives
  // its leading 12; as R, the text 0.0005 rounds to 0.001 and -0.0001 keeps its sign. The accented
  // letter is two bytes in UTF-8 and so becomes "@@". The blob needs its explicit length of 3,
  // since its first byte is zero and would end a plain C string.
  db.answers["q"] = {{{C{}, C{}, C{}},
                      {C{int64_t{-7}}, C{int64_t{-7}}, C{int64_t{-7}}},
                      {C{2.5}, C{2.5}, C{std::string("2.5")}},
                      {C{std::string("12abc")}, C{std::string("0.0005")}, C{std::string("")}},
                      {C{-0.0001}, C{-0.0001}, C{std::string("tab\there caf\xc3\xa9~")}},
                      {C{int64_t{0}}, C{-9223372036854775808.0}, C{Blob{std::string("\0A\xff", 3)}}}},
                     3};
  auto r = run(query("IRT", "q",
                     {"NULL", "NULL", "NULL",                              //
                      "-7", "-7.000", "-7",                                //
                      "2", "2.500", "2.5",                                 //
                      "12", "0.001", "(empty)",                            //
                      "0", "-0.000", "tab@here caf@@~",                    //
                      "0", "-9223372036854776000.000", "@A@"}),
               db);
  EXPECT_EQ(r.passed, 1u);
  // The message is streamed only when the assertion fails, which is when there is a first failure
  // to index.
  ASSERT_EQ(r.failures.size(), 0u) << r.failures[0].message;
}

TEST(Values, SortModesAndTheHashOfTheValues) {
  // Each value brings its own newline, so the first digest covers the four bytes 1, newline, 2,
  // newline, and the second covers no bytes at all.
  EXPECT_EQ(slt::md5_of_values({"1", "2"}), "6ddb4095eb719e2a9f0a3f95677d24e0");
  EXPECT_EQ(slt::md5_of_values({}), "d41d8cd98f00b204e9800998ecf8427e");

  std::vector<std::string> v = {"b", "2", "a", "10", "a", "1"};
  auto rows = v;
  // Two columns make the rows (b,2), (a,10) and (a,1). The tie on "a" falls to the second value,
  // where "1" precedes "10" as its prefix.
  slt::sort_values(rows, 2, slt::SortMode::RowSort);
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "1", "a", "10", "b", "2"}));
  auto values = v;
  // Here values leave their rows. "10" comes before "2" because bytes are compared, not numbers,
  // and both copies of "a" stay.
  slt::sort_values(values, 2, slt::SortMode::ValueSort);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "10", "2", "a", "a", "b"}));
  auto kept = v;
  slt::sort_values(kept, 2, slt::SortMode::NoSort);
  EXPECT_EQ(kept, v);
}

TEST(Runner, HashesResultsAboveTheThreshold) {
  FakeBackend db;
  using C = slt_test::Cell;
  // The rows arrive as 2, 1, so the digest of "1", "2" can match only if sorting happens before
  // hashing.
  db.answers["q"] = {{{C{int64_t{2}}}, {C{int64_t{1}}}}, 1};
  // Two values against a threshold of 1: hashed, after the sort.
  auto ok = run("hash-threshold 1\n\n" + query("I", "q", {"2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0"}, "rowsort"), db);
  EXPECT_EQ(ok.passed, 1u);
  EXPECT_TRUE(ok.ok());
  // No threshold is set in this script. The expected line is itself a hash, and the failure gives
  // the actual values in the same form.
  auto bad = run(query("I", "q", {"2 values hashing to 00000000000000000000000000000000"}, "rowsort"), db);
  ASSERT_EQ(bad.failures.size(), 1u);
  EXPECT_EQ(bad.failures[0].message,
            "expected 2 values hashing to 00000000000000000000000000000000, got 2 values hashing to "
            "6ddb4095eb719e2a9f0a3f95677d24e0");
  // Unsorted, the values come in the order given and are listed one by one.
  auto listed = run(query("I", "q", {"1", "2"}), db);
  ASSERT_EQ(listed.failures.size(), 1u);
  EXPECT_EQ(listed.failures[0].line, 1);
  EXPECT_EQ(listed.failures[0].sql, "q");
  // Equal counts do not settle the comparison: the message still goes on to the first value that
  // differs and turns its index into a row and column.
  EXPECT_EQ(listed.failures[0].message,
            "expected 2 values, got 2; first difference at value 1 (row 1, column 1): expected \"1\", got \"2\"");
}

TEST(Runner, StatementsQueriesAndTheirFailures) {
  FakeBackend db;
  using C = slt_test::Cell;
  db.answers["bad"] = {{}, 0, "no such table: t"};
  db.answers["two"] = {{{C{int64_t{1}}, C{int64_t{2}}}}, 2};
  // This error comes with a row already delivered and the fourth field set. The query is then
  // judged by that row: expecting 5 passes, and expecting nothing fails on the values, not on the
  // error.
  db.answers["overflow"] = {{{C{int64_t{5}}}}, 1, "integer overflow", true};
  // The numbers alongside are the lines on which the records start. The query at 17 has two
  // results and so takes six lines, which puts the next one at 23. SQL without an entry in
  // `answers`, such as "fine", succeeds.
  const std::string text = "statement ok\nfine\n\n"            // 1 passes
                           "statement error\nbad\n\n"          // 4 passes
                           "statement ok\nbad\n\n"             // 7 fails
                           "statement error\nfine\n\n"         // 10 fails
                           + query("I", "bad", {}) +           // 13 fails: not prepared
                           query("I", "two", {"1", "2"}) +     // 17 fails: two columns
                           query("II", "two", {"1"}) +         // 23 fails: one value short
                           query("I", "overflow", {"5"}) +     // 28 passes: the rows before the failure
                           query("I", "overflow", {});         // 33 fails
  auto r = run(text, db);
  EXPECT_EQ(r.passed, 3u);
  ASSERT_EQ(r.failed, 6u);
  // Reducing each failure to its line and message lets one comparison check the whole list, its
  // order included.
  std::vector<std::pair<int, std::string>> got;
  for (const auto& f : r.failures) got.emplace_back(f.line, f.message);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {7, "statement failed: no such table: t"},
                     {10, "statement succeeded, but an error was expected"},
                     {13, "query failed: no such table: t"},
                     {17, "expected 1 columns, got 2"},
                     {23, "expected 1 values, got 2; first difference at value 2 (row 1, column 2): expected "
                          "nothing, got \"2\""},
                     {33, "expected 0 values, got 1; first difference at value 1 (row 1, column 1): expected "
                          "nothing, got \"5\""},
                 }));
  EXPECT_FALSE(r.ok());
  // Nine records ran over a single open, so a failing record neither ends the script nor reopens
  // the database.
  EXPECT_EQ(db.opens, 1);
}

TEST(Runner, QueriesWithOneLabelMustAgree) {
  FakeBackend db;
  using C = slt_test::Cell;
  db.answers["one"] = {{{C{int64_t{1}}}}, 1};
  db.answers["also one"] = {{{C{std::string("1")}}}, 1};
  db.answers["two"] = {{{C{int64_t{2}}}}, 1};
  // The last query carries no results of its own: only the label checks it.
  const std::string text = "query I nosort label-1\none\n----\n1\n\n"
                           "query I nosort label-1\nalso one\n----\n1\n\n"
                           "query I nosort label-1\ntwo\n";
  auto r = run(text, db);
  EXPECT_EQ(r.passed, 2u);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].line, 11);
  EXPECT_EQ(r.failures[0].message, "result differs from the query with the same label label-1 at line 1");
}

TEST(Runner, ConditionsAndHalt) {
  FakeBackend db;
  // Conditions are judged under the name sqlite: A and C are passed over, the halt for mssql has
  // no effect, and the halt for sqlite ends the run before E.
  const std::string text = "skipif sqlite\nstatement ok\nA\n\n"
                           "onlyif sqlite\nstatement ok\nB\n\n"
                           "onlyif mysql\nstatement ok\nC\n\n"
                           "onlyif mssql\nhalt\n\n"
                           "statement ok\nD\n\n"
                           "onlyif sqlite\nhalt\n\n"
                           "statement ok\nE\n";
  auto r = run(text, db);
  EXPECT_EQ(db.ran, (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(r.passed, 2u);
  // A and C are the two counted. Neither the halt that did not apply nor E, which was never
  // reached, adds to the number.
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.failed, 0u);
}

TEST(Runner, TheKnownFailuresListMustBeExact) {
  FakeBackend db;
  db.answers["bad"] = {{}, 0, "not yet"};
  const std::string text = "statement ok\nbad\n\nstatement ok\nfine\n\nstatement ok\nbad\n";
  // Unwraps the list at once, so it suits only texts that parse; the refused texts further down
  // test the returned optional itself.
  auto parse = [](const char* t) { return *slt::KnownFailures::parse(t); };

  // The entry for other.test raises no error, because a run checks the entries of its own file
  // only.
  auto exact = parse("# comment\nt.test:1 not yet\nt.test:7 not yet\nother.test:3 elsewhere\n");
  auto r = run(text, db, &exact);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.known(), 2u);

  auto missing = parse("t.test:1 not yet\n");
  r = run(text, db, &missing);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.known(), 1u);
  EXPECT_TRUE(r.list_errors.empty());

  auto passing = parse("t.test:1 x\nt.test:4 x\nt.test:7 x\n");
  r = run(text, db, &passing);
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(r.list_errors.size(), 1u);
  EXPECT_EQ(r.list_errors[0], "t.test:4 passes but is on the known-failures list (x)");

  auto stale = parse("t.test:1 x\nt.test:2 x\nt.test:7 x\n");
  r = run(text, db, &stale);
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(r.list_errors.size(), 1u);
  EXPECT_EQ(r.list_errors[0], "t.test:2 is on the known-failures list but is no record run here");

  // Refused are an entry without the colon, a line number of zero and a second entry for the same
  // record.
  EXPECT_FALSE(slt::KnownFailures::parse("t.test 1 reason\n"));
  EXPECT_FALSE(slt::KnownFailures::parse("t.test:0 reason\n"));
  EXPECT_FALSE(slt::KnownFailures::parse("t.test:1 a\nt.test:1 b\n"));
  // A reason written by hand for a deliberate difference survives a rewrite
  // of the list only while the record fails as it says.
  auto hand = parse("t.test:1 dialect difference: no IN t; query failed: InTable\nt.test:7 not yet\n");
  EXPECT_EQ(hand.reason_for("t.test", 1, "query failed: InTable"),
            "dialect difference: no IN t; query failed: InTable");
  EXPECT_EQ(hand.reason_for("t.test", 1, "query failed: wrong values"), "query failed: wrong values");
  EXPECT_EQ(hand.reason_for("t.test", 7, "something else"), "something else");
  EXPECT_EQ(hand.reason_for("t.test", 9, "new"), "new");

  // Entries come out by file and then by line as a number, 9 before 10. The carriage return is
  // dropped, spacing and colons inside a reason stay, and an entry without a reason gets no
  // trailing space.
  auto round = parse("b.test:10 later\r\na/x.test:2 the reason:  with colons\nb.test:9\n");
  EXPECT_EQ(round.to_text(), "a/x.test:2 the reason:  with colons\nb.test:9\nb.test:10 later\n");
}

// A query the list gives as interrupted runs under the short bound, so a
// corpus of joins too slow without an optimizer stays cheap to run.
TEST(Runner, ListedSlowQueriesRunUnderTheirOwnBound) {
  using std::chrono::milliseconds;
  FakeBackend db;
  db.answers["fast"] = {{}, 1};
  db.answers["slow"] = {{}, 1, "interrupted: over the query time limit"};
  auto known = *slt::KnownFailures::parse("t.test:5 query failed: interrupted: over the query time limit\n");
  auto r = slt::run_script(slt::parse_script(query("I", "fast", {}) + query("I", "slow", {})), "t.test", db,
                           "/nonexistent/t.db", &known, {milliseconds(30000), milliseconds(200)});
  EXPECT_EQ(db.limits, (std::vector<milliseconds>{milliseconds(30000), milliseconds(200)}));
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(r.failures[0].known);
  EXPECT_TRUE(r.ok());

  // One that finishes in time on a quieter machine does not fail the run.
  db.answers["slow"] = {{}, 1};
  // An entry such as t.test:4 above is an error once its record passes. One listed as interrupted
  // is exempt, since its outcome depends on the speed of the machine.
  EXPECT_TRUE(slt::run_script(slt::parse_script(query("I", "fast", {}) + query("I", "slow", {})), "t.test", db,
                              "/nonexistent/t.db", &known, {milliseconds(30000), milliseconds(200)})
                  .ok());
}

TEST(Runner, CompareReportsTheFirstDifference) {
  FakeBackend a, b;
  using C = slt_test::Cell;
  a.answers["q1"] = b.answers["q1"] = {{{C{int64_t{1}}, C{std::string("x")}}}, 2};
  a.answers["q2"] = {{{C{int64_t{5}}}}, 1};
  b.answers["q2"] = {{{C{5.0}}}, 1};  // prints the same as an I column, but is a real
  a.answers["s"] = {{}, 0, "refused"};
  // The recorded results are not what is compared: both agree on q1.
  const auto script = slt::parse_script(query("IT", "q1", {"wrong"}) + query("I", "q2", {"5"}) +
                                        "statement ok\ns\n\n" + query("I", "q3", {}));
  // The last argument says whether to go on after a difference. With false the run ends at q2, so
  // the statement and q3 never reach either backend.
  auto r = slt::compare_script(script, "t.test", a, "/x/a.db", b, "/x/b.db", false);
  EXPECT_EQ(r.passed, 1u);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].line, 6);
  EXPECT_EQ(r.failures[0].message,
            "fake 1 values, fake 1; first difference at value 1 (row 1, column 1): fake \"5\", fake \"5.0\"");
  EXPECT_EQ(a.ran.size(), 2u);  // stopped there

  a.ran.clear();
  r = slt::compare_script(script, "t.test", a, "/x/a.db", b, "/x/b.db", true);
  EXPECT_EQ(r.passed, 2u);
  ASSERT_EQ(r.failures.size(), 2u);
  // Refusal on one side and success on the other count as a difference. b has no answer for "s",
  // so it succeeds with no values.
  EXPECT_EQ(r.failures[1].message, "fake: error: refused; fake: 0 values");
}

TEST(Runner, PlainSqlFilesBecomeQueries) {
  const std::string text =
      "CREATE TABLE t(a);\n"
      "-- a comment\n"
      "CREATE TRIGGER r AFTER INSERT ON t BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;\n"
      "\n  select a from t order by a;\n"
      "SELECT 'a;b' FROM t";
  auto s = slt::script_from_sql(text);
  // Six semicolons inside or after statements give only four records: those within the trigger
  // body and the quoted text do not split, and the last statement needs none.
  ASSERT_EQ(s.records.size(), 4u);
  EXPECT_EQ(s.records[0].line, 1);
  EXPECT_EQ(s.records[0].sql, "CREATE TABLE t(a);");
  EXPECT_EQ(s.records[1].line, 2);
  EXPECT_EQ(s.records[1].sql.substr(0, 12), "-- a comment");
  EXPECT_EQ(s.records[1].sort, slt::SortMode::RowSort);
  EXPECT_EQ(s.records[2].line, 8);
  // An ORDER BY, here in lower case, makes row order part of the result, so rows are compared as
  // they come; the trigger record, without one, gets RowSort.
  EXPECT_EQ(s.records[2].sort, slt::SortMode::NoSort);
  EXPECT_EQ(s.records[3].sql, "SELECT 'a;b' FROM t");
  for (const auto& r : s.records) EXPECT_FALSE(r.has_results);
}

}  // namespace

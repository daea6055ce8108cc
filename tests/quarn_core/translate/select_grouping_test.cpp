// ORDER BY, aggregates, GROUP BY with HAVING, and DISTINCT, compiled by
// translate and run end to end, each result compared with sqlite3 over the
// same data: fixed cases for the edges, and generated queries for breadth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "quarn_core/schema.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/select.h"
#include "sql_harness.h"

namespace quarn_test {
namespace {

// Rows of t are chosen to collide: b repeats 'x' and 'y' and also holds 'X', which joins the 'x'
// group only under NOCASE; d has pairs of 3, 2 and NULL; e has several spellings of one letter
// pair. In u, 3 appears twice and 9 matches no row of t, so joins both multiply and drop rows.
// Changing a value shifts the literal results expected further down.
const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d INT, e TEXT COLLATE NOCASE);\n"
    "INSERT INTO t VALUES (1, 'x', 1.5, 3, 'Ab'), (2, 'y', NULL, 1, 'ab'), (3, 'x', 2.5, 3, 'B'),\n"
    "  (4, NULL, 1.5, NULL, 'b'), (5, 'y', -1, 2, NULL), (6, 'X', 7, 2, 'aB'), (7, 'z', 0, NULL, 'c');\n"
    "CREATE TABLE u(a, d);\n"
    "INSERT INTO u VALUES (1, 'one'), (3, 'three'), (3, 'drei'), (9, 'nine');\n"
    "CREATE TABLE empty(a, b);\n";

// The result has at least one element: an empty string gives one empty field, and "a||b" gives
// three with the middle one empty. Empty fields therefore count when widths are compared.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Equal texts, or equal reals within a small relative tolerance (sqlite3
// writes reals with more digits than the shortest round trip).
bool same_value(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // With no decimal point on either side the texts must match exactly, so integers get no
  // tolerance: 10000000000 and 10000000001 differ by only 1e-10 relative, yet they are reported as
  // different.
  if (a.find('.') == std::string::npos && b.find('.') == std::string::npos) return false;
  char* ea = nullptr;
  char* eb = nullptr;
  const double x = std::strtod(a.c_str(), &ea);
  const double y = std::strtod(b.c_str(), &eb);
  // A text counts as a number only if strtod consumed it to its end, which rules out quoted text
  // that happens to contain a point. The empty checks are needed because strtod leaves its end
  // pointer on the terminator of an empty string, which would otherwise look fully parsed as 0.
  if (*ea || *eb || a.empty() || b.empty()) return false;
  // The 1.0 in the maximum keeps the allowance from shrinking to nothing near zero: 0.0 may differ
  // by up to 1e-9, while around 2000000.0 the allowance grows to 0.002.
  return std::abs(x - y) <= 1e-9 * std::max({1.0, std::abs(x), std::abs(y)});
}

// Rows are compared by position and not as a set, so a query whose row order is left open passes
// only if both engines happen to emit the same order.
bool same_rows(const std::string& ours, const std::string& theirs) {
  // Searching backwards from position 0 tests for a prefix only. If either side failed, both must
  // have failed, but the wording of the two messages is not compared; exact messages have tests of
  // their own.
  if (ours.rfind("error:", 0) == 0 || theirs.rfind("error:", 0) == 0) {
    return ours.rfind("error:", 0) == 0 && theirs.rfind("error:", 0) == 0;
  }
  const auto a = split(ours, '\n');
  const auto b = split(theirs, '\n');
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = split(a[i], '|');
    const auto y = split(b[i], '|');
    // The width check also keeps the loop below from indexing past the end of y.
    if (x.size() != y.size()) return false;
    for (size_t k = 0; k < x.size(); ++k) {
      if (!same_value(x[k], y[k])) return false;
    }
  }
  return true;
}

// Takes queries that need no expected output written by hand. The skip returns from this helper
// and not from the calling test, so the literal checks a caller makes afterwards still run on a
// machine without sqlite3.
void expect_same_as_sqlite(const SqlDb& db, const std::vector<std::string>& queries) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // EXPECT rather than ASSERT lets the remaining queries run after a mismatch, and the message
  // carries the query with both outputs so that a generated query can be rerun by hand.
  for (const auto& q : queries) {
    const std::string ours = db.text(q);
    const std::string theirs = db.sqlite_text(q);
    EXPECT_TRUE(same_rows(ours, theirs)) << q << "\nours:\n" << ours << "\nsqlite3:\n" << theirs;
  }
}

TEST(SelectOrderBy, MatchesSqlite) {
  SqlDb db(kSetup);
  // Several of these leave ties open, so they check tie order as well as key order. ORDER BY b
  // LIMIT 3 gives rows 4, 6, 1: NULL first, then 'X' before 'x' in binary order, and of the tied
  // rows 1 and 3 the one that arrived first.
  expect_same_as_sqlite(
      db, {"SELECT a, b FROM t ORDER BY b", "SELECT a, b FROM t ORDER BY b DESC", "SELECT a, c FROM t ORDER BY c, a DESC",
           "SELECT b FROM t ORDER BY a DESC", "SELECT a, d FROM t ORDER BY d NULLS LAST, a",
           "SELECT a, d FROM t ORDER BY d DESC NULLS FIRST, a", "SELECT a, e FROM t ORDER BY e, a",
           "SELECT a, b FROM t ORDER BY b COLLATE NOCASE, a", "SELECT a, e FROM t ORDER BY e COLLATE BINARY, a",
           "SELECT a, b FROM t ORDER BY 2, 1 DESC", "SELECT a AS k, b FROM t ORDER BY k DESC",
           "SELECT a, b FROM t ORDER BY 2 COLLATE NOCASE DESC, +1", "SELECT a, b FROM t ORDER BY b LIMIT 3",
           "SELECT a, b FROM t ORDER BY b LIMIT 3 OFFSET 2", "SELECT a, b FROM t ORDER BY b LIMIT 0",
           "SELECT a, b FROM t ORDER BY b LIMIT -1 OFFSET 5", "SELECT a FROM t WHERE a > 3 ORDER BY c",
           "SELECT a * 2, b || 'q' FROM t ORDER BY a * 2 DESC", "SELECT t.a, u.d FROM t, u WHERE t.a = u.a ORDER BY u.d",
           "SELECT b FROM t ORDER BY 1.0, a", "SELECT a FROM empty ORDER BY b", "SELECT a FROM t WHERE 0 ORDER BY b",
           "SELECT DISTINCT b FROM t ORDER BY b", "SELECT DISTINCT b, d FROM t ORDER BY d, b",
           "SELECT DISTINCT d FROM t ORDER BY d DESC LIMIT 2 OFFSET 1", "SELECT a, b FROM t ORDER BY (b), a",
           "SELECT c, a FROM t ORDER BY c, c, a"});
  // Equal keys keep their arrival order.
  EXPECT_EQ(db.text("SELECT a FROM t ORDER BY d IS NULL"), "1\n2\n3\n5\n6\n4\n7");
}

// ORDER BY with a small constant LIMIT keeps only the best rows in a
// bounded sorter; anything else sorts every row and applies the LIMIT on
// reading.
TEST(SelectOrderBy, TopNForSmallConstantLimits) {
  SqlDb db(kSetup);
  // Compiles the statement without running it and reports whether some instruction satisfies the
  // probe. The EXPECT on p matters for the negative checks: a statement that failed to compile
  // would also return false and look like a pass.
  auto uses = [&](const char* sql, auto probe) {
    auto p = db.prepare(sql);
    EXPECT_TRUE(p) << sql;
    bool found = false;
    if (p) {
      for (const auto& i : p->prepared->insns) found = found || probe(i);
    }
    return found;
  };
  // The inner lambda must capture n by value, because it is called after bound has returned and
  // its parameter is gone.
  auto bound = [](uint64_t n) {
    return [n](const Insn& i) {
      const auto* open = get_if<insn::SorterOpen>(&i);
      return open && open->top_n == n;
    };
  };
  auto check = [](const Insn& i) { return get_if<insn::SorterTopCheck>(&i) != nullptr; };
  EXPECT_TRUE(uses("SELECT a FROM t ORDER BY d LIMIT 3", bound(3)));
  EXPECT_TRUE(uses("SELECT a FROM t ORDER BY d LIMIT 3", check));
  // Skipped rows have to be sorted too, so the bound is limit plus offset: 2 + 2 = 4.
  EXPECT_TRUE(uses("SELECT a FROM t ORDER BY d LIMIT 2 OFFSET 2", bound(4)));
  EXPECT_TRUE(uses("SELECT a FROM t ORDER BY d NULLS LAST LIMIT 3", bound(3)));
  // A negative limit means no limit, so there is nothing to bound. The next two cases also fall
  // back to the full sort: 1 + 1 is an expression rather than a plain number, and 10001 is too
  // large.
  EXPECT_FALSE(uses("SELECT a FROM t ORDER BY d LIMIT -1", check));
  EXPECT_FALSE(uses("SELECT a FROM t ORDER BY d LIMIT 1 + 1", check));
  EXPECT_FALSE(uses("SELECT a FROM t ORDER BY d LIMIT 10001", check));
  // LIMIT 1 OFFSET 10 covers an offset beyond the table: the bound of 11 is never filled by seven
  // rows, and the result is empty.
  expect_same_as_sqlite(db, {"SELECT a, d FROM t ORDER BY d LIMIT 3", "SELECT a, d FROM t ORDER BY d DESC LIMIT 2 OFFSET 2",
                             "SELECT a, d FROM t ORDER BY d LIMIT 1 OFFSET 10", "SELECT b FROM t ORDER BY e LIMIT 4"});
  // Once the sorter is full a row must sort before its last kept row:
  // collations, descending keys, ties, NULLs and mixed types decide as the
  // full sort would.
  expect_same_as_sqlite(db, {"SELECT a, e FROM t ORDER BY e LIMIT 2", "SELECT a, e FROM t ORDER BY e DESC, c LIMIT 3 OFFSET 1",
                             "SELECT a, c FROM t ORDER BY c DESC LIMIT 2", "SELECT a, c FROM t ORDER BY c, b DESC LIMIT 4",
                             "SELECT a, d FROM u ORDER BY d LIMIT 2", "SELECT a FROM u ORDER BY a DESC LIMIT 1",
                             "SELECT a, b FROM t ORDER BY b COLLATE NOCASE LIMIT 3",
                             "SELECT t.a, (SELECT u.d FROM u WHERE u.a >= t.a ORDER BY u.d DESC LIMIT 1) FROM t"});
  // Rows with equal keys keep their arrival order; later ones are dropped.
  EXPECT_EQ(db.text("SELECT a FROM t ORDER BY d IS NULL LIMIT 3"), "1\n2\n3");
  // The bound is 5. Row 4, with key 1, is first taken in while there is room, then pushed out when
  // row 6 arrives with key 0, leaving 1, 2, 3, 5, 6. Skipping three gives 5 and 6.
  EXPECT_EQ(db.text("SELECT a FROM t ORDER BY d IS NULL LIMIT 2 OFFSET 3"), "5\n6");
}

// A sort that spills still sorts, and a grouped query still takes its bare
// values and group_concat order from each group's rows in arrival order.
TEST(SelectOrderBy, SpillingSorts) {
  // Values 1 to 3000 are dealt round three keys, 1000 rows each, so the rows of a group lie
  // interleaved in the table. The 40-character pad brings the sorted data to well over 120000
  // bytes.
  SqlDb db(
      "CREATE TABLE s(k INTEGER, v INTEGER, pad TEXT);\n"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000)\n"
      "INSERT INTO s SELECT i % 3, i, printf('%.40c', 'x') FROM c;\n");
  // Set after the table is filled, so only the queries below run under the small budget. Without
  // it the sorts could stay in memory and the test would no longer exercise spilling.
  db.connection()->cache_size.store(-8);  // an 8 KiB sort budget
  auto r = db.query("SELECT k, v, pad FROM s ORDER BY k");
  ASSERT_TRUE(r) << r.error().to_string();
  // The count is checked apart from the order because rows lost while spilling would still leave a
  // correctly sorted remainder.
  ASSERT_EQ(r->rows.size(), 3000u);
  for (size_t i = 1; i < r->rows.size(); ++i) {
    const int64_t k0 = r->rows[i - 1][0].as_integer(), k1 = r->rows[i][0].as_integer();
    ASSERT_LE(k0, k1);
  }
  // The bare v is the first row of each group in arrival order: 3 is the first multiple of three,
  // and 1 and 2 start the other groups. A spill that mixed up rows with equal keys would show
  // another value here.
  EXPECT_EQ(db.text("SELECT k, v, count(*) FROM s GROUP BY k"), "0|3|1000\n1|1|1000\n2|2|1000");
  // Eleven characters are exactly the first five values of group 2 with their commas. The quotes
  // in the expected text come from the harness, which renders text values quoted.
  EXPECT_EQ(db.text("SELECT k, substr(group_concat(v), 1, 11) FROM s GROUP BY k ORDER BY k DESC LIMIT 1"),
            "2|'2,5,8,11,14'");
  // Each sum is 1000 times the mean of the first and last value: key 1 runs from 1 to 2998 and
  // gives 1499500, key 2 gives 1500500 and key 0 gives 1501500. Ordering by the sum therefore puts
  // key 0 last, unlike the key order above.
  EXPECT_EQ(db.text("SELECT sum(v) FROM s GROUP BY k ORDER BY 1"), "1499500\n1500500\n1501500");
}

TEST(SelectOrderBy, ColumnNumbers) {
  SqlDb db(kSetup);
  EXPECT_EQ(db.error("SELECT a, b FROM t ORDER BY 3"),
            "Parse error: 1st ORDER BY term out of range - should be between 1 and 2");
  // The message names the first term whatever the position.
  EXPECT_EQ(db.error("SELECT a, b FROM t ORDER BY b, 9"),
            "Parse error: 1st ORDER BY term out of range - should be between 1 and 2");
  // Zero and negative integers are still taken as column numbers and rejected, not treated as
  // constants that sort nothing.
  EXPECT_EQ(db.error("SELECT a FROM t ORDER BY 0"),
            "Parse error: 1st ORDER BY term out of range - should be between 1 and 1");
  EXPECT_EQ(db.error("SELECT a FROM t ORDER BY -1"),
            "Parse error: 1st ORDER BY term out of range - should be between 1 and 1");
  // The upper limit is the number of result columns, for GROUP BY as for ORDER BY, and not the
  // number of columns in the table.
  EXPECT_EQ(db.error("SELECT a, b FROM t GROUP BY 3"),
            "Parse error: 1st GROUP BY term out of range - should be between 1 and 2");
  EXPECT_EQ(db.error("SELECT (a, b) FROM t"), "Parse error: result column must return 1 value, got 2");
}

TEST(SelectAggregate, WithoutGroupByMatchesSqlite) {
  SqlDb db(kSetup);
  // Without GROUP BY there is one result row even over no input, with count 0 and sum NULL; only
  // HAVING, LIMIT or OFFSET can remove it. DISTINCT inside an aggregate follows the column's
  // collation: count(DISTINCT e) is 3, for ab, b and c, while count(DISTINCT b) is 4 because 'x'
  // and 'X' stay apart.
  expect_same_as_sqlite(
      db, {"SELECT count(*) FROM t", "SELECT count(*), count(d), sum(d), total(d), avg(c), min(b), max(b) FROM t",
           "SELECT a, count(*) FROM empty", "SELECT count(*), sum(a), total(a), avg(a), min(a), max(a) FROM empty",
           "SELECT group_concat(b), group_concat(b, '-'), group_concat(a, b) FROM t",
           "SELECT count(DISTINCT b), sum(DISTINCT d), count(DISTINCT e) FROM t", "SELECT sum(d), sum(d) + 1 FROM t",
           "SELECT count(*) FILTER (WHERE d > 1), sum(a) FILTER (WHERE b = 'x') FROM t",
           "SELECT min(e), max(e), min(e COLLATE BINARY), max(b COLLATE NOCASE) FROM t",
           "SELECT count(*) FROM t HAVING count(*) > 3", "SELECT count(*) FROM t HAVING count(*) > 30",
           "SELECT count(*) FROM empty HAVING count(*) > 0", "SELECT count(*) FROM t LIMIT 1 OFFSET 1",
           "SELECT count(*) FROM t LIMIT 0", "SELECT count(*) FROM t WHERE 0", "SELECT max(a) + min(a) * 2 FROM t",
           "SELECT count(*) FROM t, u", "SELECT sum(t.a * u.a) FROM t JOIN u USING (a)", "SELECT DISTINCT count(*) FROM t",
           "SELECT count(*) ORDER BY 1", "SELECT count(*), 5 FROM t", "SELECT avg(b), sum(b), total(b) FROM t",
           "SELECT a, count(*) FROM t WHERE a = 3", "SELECT coalesce(max(b), -1) FROM empty"});
}

// Columns outside the aggregates of an ungrouped query: with a min() or
// max() they come from the row that gave its value (the first such row on
// ties, also under FILTER and DISTINCT; the last such aggregate's row when
// there are several); otherwise, and when every value is NULL, from the
// first row; with no row at all they are
// NULL, also where the loops never opened an inner table's automatic index.
TEST(SelectAggregate, BareColumnsMatchSqlite) {
  SqlDb db(kSetup);
  // The order of the aggregates matters: max(d), min(d), a takes a from the row of min(d), which
  // is 2, while min(d), max(d), a gives 1, the first of the two rows where d is 3. With the filter
  // a <> 6, max(c) is 2.5 and a is 3.
  expect_same_as_sqlite(
      db, {"SELECT max(c), b, a FROM t", "SELECT min(c), a FROM t", "SELECT max(d), count(*), a FROM t",
           "SELECT max(d), min(d), a FROM t", "SELECT min(d), max(d), a FROM t", "SELECT min(d), max(a), a FROM t",
           "SELECT sum(d), a FROM t", "SELECT max(c) FILTER (WHERE a <> 6), a FROM t",
           "SELECT max(DISTINCT d), a FROM t", "SELECT max(d), a FROM t WHERE d IS NULL", "SELECT max(c) + 1, upper(b) FROM t",
           "SELECT max(e), a FROM t", "SELECT max(u.d), t.b FROM t JOIN u ON u.a = t.a",
           "SELECT max(t.c), u.d FROM u JOIN t ON t.d = u.a", "SELECT max(t.c), t.b, count(*) FROM t JOIN u ON u.a = t.d",
           "SELECT t.b, u.d, count(*) FROM t JOIN u ON u.a = t.d WHERE u.d = 'none'",
           "SELECT u.d, t.a, count(*) FROM u JOIN t ON t.d = u.a WHERE t.c > 100",
           "SELECT (SELECT max(c) || b FROM t WHERE d = u.a) FROM u"});
}

TEST(SelectAggregate, GroupByMatchesSqlite) {
  SqlDb db(kSetup);
  // Queries without ORDER BY rely on groups leaving in key order, as the LIMIT and OFFSET cases
  // make visible. Grouping by d gives NULL, 1, 2, 3 with counts 2, 1, 2, 2. NULLs form one group,
  // and grouping on b COLLATE NOCASE merges 'X' into 'x' for a count of 3. HAVING may name a
  // result alias such as n.
  expect_same_as_sqlite(
      db, {"SELECT b, count(*) FROM t GROUP BY b", "SELECT d, sum(a), avg(c), min(b), max(b) FROM t GROUP BY d",
           "SELECT b, count(*) FROM t GROUP BY b HAVING count(*) > 1", "SELECT b FROM t GROUP BY b HAVING sum(a) > 3",
           "SELECT b, count(*) AS n FROM t GROUP BY b HAVING n > 1", "SELECT b, count(*) FROM t GROUP BY 1 ORDER BY 2 DESC, 1",
           "SELECT d, count(*) FROM t GROUP BY d ORDER BY d DESC", "SELECT d, count(*) FROM t GROUP BY d ORDER BY count(*), d",
           "SELECT e, count(*) FROM t GROUP BY e", "SELECT b COLLATE NOCASE, count(*) FROM t GROUP BY 1",
           "SELECT d + 1, count(*) FROM t GROUP BY d + 1", "SELECT (d + 1) * 2 FROM t GROUP BY d + 1",
           "SELECT b, d, count(*) FROM t GROUP BY b, d ORDER BY d, b", "SELECT b, group_concat(a, ';') FROM t GROUP BY b",
           "SELECT d, count(DISTINCT b) FROM t GROUP BY d", "SELECT d, count(*) FROM t GROUP BY d LIMIT 2",
           "SELECT d, count(*) FROM t GROUP BY d LIMIT 2 OFFSET 1", "SELECT d, count(*) FROM t GROUP BY d LIMIT 0",
           "SELECT d FROM t GROUP BY d", "SELECT count(*) FROM t GROUP BY d", "SELECT DISTINCT count(*) FROM t GROUP BY d",
           "SELECT DISTINCT count(*) FROM t GROUP BY d ORDER BY 1 DESC", "SELECT b, count(*) FROM empty GROUP BY b",
           "SELECT u.a, count(*) FROM t JOIN u ON t.a = u.a GROUP BY u.a", "SELECT d, sum(a) FILTER (WHERE a > 2) FROM t GROUP BY d",
           "SELECT d, max(e), min(e) FROM t GROUP BY d", "SELECT b, count(*) FROM t WHERE a > 1 GROUP BY b HAVING b > 'x'",
           "SELECT d, count(*) FROM t GROUP BY d HAVING d IS NOT NULL ORDER BY 2 DESC, 1 LIMIT 2"});
}

// The GROUP BY sorter takes its key directions from the ORDER BY terms
// that name the keys, so that one order can serve both.
TEST(SelectAggregate, GroupKeyDirectionsFollowOrderBy) {
  SqlDb db(kSetup);
  // Stops at the plan and never runs the statement, since both directions of a key can give the
  // same rows and only the plan tells them apart. Returns one letter per GROUP BY key, A for
  // ascending and D for descending.
  auto directions = [&](const std::string& sql) {
    translate::Resolver resolver(db.connection()->schema(), nullptr, nullptr, {});
    auto b = new_builder();
    quarn_parser::parser::Parser parser(sql);
    auto cmd = parser.next_cmd();
    EXPECT_TRUE(cmd && *cmd);
    // The parsed statement is moved into the planner, so cmd must not be read for it afterwards.
    auto plan = translate::prepare_select_plan(std::move(std::get<quarn_parser::ast::Select>((**cmd).stmt.v)), resolver,
                                               b, {}, translate::QueryDestination{translate::QueryDestination::ResultRows{}},
                                               db.connection());
    EXPECT_TRUE(plan) << sql;
    std::string out;
    if (!plan) return out;
    for (auto o : std::get<translate::SelectPlan>(plan->v).group_by->sort_order) out += o == SortOrder::Asc ? "A" : "D";
    return out;
  };
  // Letters follow the GROUP BY order and not the ORDER BY order: b is ascending and d descending,
  // hence AD although d DESC is written first.
  EXPECT_EQ(directions("SELECT b, d FROM t GROUP BY b, d ORDER BY d DESC, b"), "AD");
  // A single ORDER BY term that names no key still passes its direction on to both keys. In the
  // next case, adding d after the aggregate leaves both ascending.
  EXPECT_EQ(directions("SELECT b, d, count(*) FROM t GROUP BY b, d ORDER BY count(*) DESC"), "DD");
  EXPECT_EQ(directions("SELECT b, d, count(*) FROM t GROUP BY b, d ORDER BY count(*) DESC, d"), "AA");
  EXPECT_EQ(directions("SELECT b, d FROM t GROUP BY b, d"), "AA");
}

// A bare count(*) over one table reads the B-tree's row count; anything
// more (a WHERE, a second column, count(*) + 1) scans.
TEST(SelectAggregate, BareCountReadsTheRowCount) {
  SqlDb db(kSetup);
  // Looks for the Count instruction in the compiled program, because the result alone cannot show
  // whether the rows were scanned.
  auto counts = [&](const char* sql) {
    auto p = db.prepare(sql);
    EXPECT_TRUE(p) << sql;
    bool found = false;
    if (p) {
      for (const auto& i : p->prepared->insns) found = found || get_if<insn::Count>(&i);
    }
    return found;
  };
  EXPECT_TRUE(counts("SELECT count(*) FROM t"));
  EXPECT_FALSE(counts("SELECT count(*) FROM t WHERE a > 1"));
  EXPECT_FALSE(counts("SELECT count(*) + 1 FROM t"));
  EXPECT_FALSE(counts("SELECT count(*), 1 FROM t"));
  // Column a is the integer primary key and cannot be NULL, so count(a) equals count(*) here; it
  // scans all the same.
  EXPECT_FALSE(counts("SELECT count(a) FROM t"));
  expect_same_as_sqlite(db, {"SELECT count(*) FROM t", "SELECT count(*) FROM empty", "SELECT count(*) AS n FROM u"});
}

// Aggregates that take the same column or rowid as their one argument read
// it once a row; one behind a FILTER reads its own (the filter may skip
// it), and so does every aggregate after it that has no earlier shared read.
TEST(SelectAggregate, SharedArgumentIsReadOnce) {
  SqlDb db(kSetup);
  // Counts Column instructions in the program, not reads at run time, so the result does not
  // depend on the number of rows. Column positions start at 0, making c 2 and d 3. The cursor is
  // not looked at, so the helper suits statements over a single table.
  auto reads = [&](const char* sql, size_t column) {
    auto p = db.prepare(sql);
    EXPECT_TRUE(p) << sql;
    size_t n = 0;
    if (p) {
      for (const auto& i : p->prepared->insns) {
        const auto* c = get_if<insn::Column>(&i);
        n += c && c->column == column;
      }
    }
    return n;
  };
  EXPECT_EQ(reads("SELECT count(c), sum(c), avg(c), max(c) FROM t", 2), 1u);
  // One read belongs to the filtered sum, and the second is shared by the plain sum and avg. The
  // filter itself reads d, a different column, and does not count. In the next case the shared
  // read comes first and avg still finds it across the filtered sum.
  EXPECT_EQ(reads("SELECT sum(c) FILTER (WHERE d > 1), sum(c), avg(c) FROM t", 2), 2u);
  EXPECT_EQ(reads("SELECT sum(c), sum(c) FILTER (WHERE d > 1), avg(c) FROM t", 2), 2u);
  // sum(d) and total(d) share one read. The argument d + 0 is an expression and not a bare column,
  // so it makes the second.
  EXPECT_EQ(reads("SELECT sum(d), sum(d + 0), total(d) FROM t", 3), 2u);
  // The same sharing checked by value: a shared register must serve DISTINCT, the collation of e,
  // the rowid and the NULLs that a left join supplies for unmatched rows.
  expect_same_as_sqlite(
      db, {"SELECT count(c), sum(c), avg(c), total(c), min(c), max(c) FROM t",
           "SELECT count(*), sum(d), avg(d), count(DISTINCT d), sum(DISTINCT d), group_concat(d) FROM t",
           "SELECT sum(c) FILTER (WHERE d > 1), sum(c), avg(c) FILTER (WHERE a < 5), count(c) FROM t",
           "SELECT sum(a), max(a), count(a), avg(a) FROM t WHERE b IS NOT NULL",
           "SELECT max(b), min(b), count(b), group_concat(b) FROM t", "SELECT max(e), min(e), count(e) FROM t",
           "SELECT sum(t.a), sum(u.a), count(u.a), max(t.a) FROM t LEFT JOIN u ON u.a = t.d",
           "SELECT d, count(c), sum(c), avg(c) FROM t GROUP BY d"});
}

TEST(SelectAggregate, Messages) {
  SqlDb db(kSetup);
  EXPECT_EQ(db.error("SELECT count(DISTINCT a, b) FROM t"),
            "Parse error: DISTINCT aggregate functions must have exactly one argument");
  EXPECT_EQ(db.error("SELECT group_concat(b ORDER BY a) FROM t"),
            "Parse error: ORDER BY clause is not supported yet in aggregate functions");
  EXPECT_EQ(db.error("SELECT row_number() FROM t"), "Parse error: misuse of window function: row_number()");
  EXPECT_EQ(db.error("SELECT abs(a) OVER () FROM t"), "Parse error: abs may not be used as a window function");
  // Here s already stands for sum(a), so sum(s) would nest one aggregate in another.
  EXPECT_EQ(db.error("SELECT sum(a) AS s FROM t GROUP BY b HAVING sum(s) > 1"),
            "Parse error: misuse of aliased aggregate s");
  EXPECT_EQ(db.error("SELECT a AS x FROM t GROUP BY x HAVING sum(x) > 1"), "");
  EXPECT_EQ(db.error("SELECT mode(a) FROM t"),
            "Parse error: mode() requires a WITHIN GROUP (ORDER BY ...) clause");
  EXPECT_EQ(db.error("SELECT upper(b) WITHIN GROUP (ORDER BY a) FROM t"),
            "Parse error: WITHIN GROUP is not supported for function upper()");
  EXPECT_EQ(db.error("SELECT percentile_disc(0.25) WITHIN GROUP (ORDER BY a DESC) FROM t"),
            "Parse error: DESC and NULLS ordering inside WITHIN GROUP are not supported yet");
  // The range of the percentile is checked while the query runs, so this case goes through text,
  // which executes the statement and shows the failure as an error line.
  EXPECT_EQ(db.text("SELECT percentile_disc(1.5) WITHIN GROUP (ORDER BY a) FROM t"),
            "error: Internal error: percentile value is not between 0 and 1");
  // Over the values 1 to 7 both medians are 4, but the continuous form computes a real and the
  // discrete form returns one of the input values, hence 4.0 against 4.
  EXPECT_EQ(db.text("SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a), percentile_disc(0.5) WITHIN GROUP (ORDER BY a) FROM t"),
            "4.0|4");
  // WHERE is applied to single rows before there are groups, so an aggregate has no value there;
  // the same condition is allowed in HAVING.
  EXPECT_EQ(db.error("SELECT count(*) FROM t WHERE count(*) > 1"),
            "Parse error: misuse of aggregate function count(*)");
}

// ---- generated queries

// Rows with repeats, NULLs, mixed case and mixed types, so that groups,
// ties, collations and NULL placement all matter.
std::string generated_setup(std::mt19937& rng) {
  std::string sql =
      "CREATE TABLE g(a INTEGER, b TEXT, c REAL, d, e TEXT COLLATE NOCASE);\n"
      "CREATE TABLE h(a INTEGER, f TEXT);\n";
  // NULL stands last on purpose: pick(7) can choose it, while pick(6) draws from the real texts
  // only.
  const char* texts[] = {"'a'", "'A'", "'b'", "'B'", "'ab'", "'c'", "NULL"};
  // Gives 0 to n - 1, and n must be positive. Taking the remainder directly avoids the standard
  // distributions, whose output for a given seed may differ between library implementations.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 40; ++i) {
    // -1 is only a marker for NULL and is never stored, since other draws lie between 0 and 7.
    // With 40 rows over so few values, groups and ties are certain.
    const int a = pick(6) == 0 ? -1 : pick(8);
    const std::string av = a < 0 ? "NULL" : std::to_string(a);
    // Gives -5 to 14 with a fraction of 0, 25, 50 or 75 hundredths. Quarters are exact in binary
    // floating point, so sums of c do not depend on the order in which an engine adds the rows.
    const std::string c = pick(5) == 0 ? "NULL" : std::to_string(pick(20) - 5) + "." + std::to_string(pick(4) * 25);
    std::string d;
    // Column d has no declared type, so NULLs, integers, texts and reals meet in one column and
    // comparisons between types decide its order. Texts use pick(6) because NULL has its own case.
    switch (pick(4)) {
      case 0: d = "NULL"; break;
      case 1: d = std::to_string(pick(5)); break;
      case 2: d = texts[pick(6)]; break;
      default: d = std::to_string(pick(3)) + ".5"; break;
    }
    sql += "INSERT INTO g VALUES (" + av + ", " + texts[pick(7)] + ", " + c + ", " + d + ", " + texts[pick(7)] + ");\n";
  }
  for (int i = 0; i < 8; ++i) {
    sql += "INSERT INTO h VALUES (" + std::to_string(pick(8)) + ", " + texts[pick(7)] + ");\n";
  }
  return sql;
}

// Builds random statements over g and h. It holds the generator by reference and shares it with
// the code that made the data, so one added or removed draw changes every statement after it.
struct QueryGen {
  std::mt19937& rng;
  // Only aggregates whose value does not follow the order of their
  // inputs: the engines may read the rows through different indexes.
  bool order_free = false;
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  template <size_t N>
  const char* one(const char* const (&a)[N]) {
    return a[pick(static_cast<int>(N))];
  }

  std::string scalar() {
    static const char* const k[] = {"a", "b", "c", "d", "e", "a + 1", "c * 2", "b || e", "a % 3", "abs(c)",
                                    "coalesce(d, 0)", "length(b)", "upper(e)"};
    return one(k);
  }
  std::string aggregate() {
    static const char* const f[] = {"count", "sum", "total", "avg", "min", "max", "group_concat"};
    std::string fn = one(f);
    while (order_free && fn == "group_concat") fn = one(f);
    const std::string arg = scalar();
    // Form 0 is count(*), 1 adds DISTINCT, 2 adds a FILTER and the rest are plain. group_concat
    // never gets DISTINCT, since it may carry a separator and a DISTINCT aggregate must have
    // exactly one argument.
    const int form = pick(6);
    if (form == 0) return "count(*)";
    std::string call = fn + "(" + (form == 1 && fn != "group_concat" ? "DISTINCT " : "") + arg +
                       (fn == "group_concat" && pick(2) ? ", '-'" : "") + ")";
    if (form == 2) call += " FILTER (WHERE " + scalar() + " > 1)";
    return call;
  }
  std::string where() {
    static const char* const w[] = {"a > 2", "b IS NOT NULL", "c < 5", "d = 1", "e = 'a'", "a BETWEEN 1 AND 5",
                                    "b < e", "c IS NULL OR a = 0"};
    return one(w);
  }
  std::string order_term(const std::string& e) {
    // The suffixes must be appended in this sequence, because the grammar wants COLLATE, then the
    // direction, then the placement of NULLs.
    std::string t = e;
    const int c = pick(6);
    if (c == 0) t += " COLLATE NOCASE";
    if (c == 1) t += " COLLATE BINARY";
    if (pick(2)) t += " DESC";
    const int n = pick(5);
    if (n == 0) t += " NULLS FIRST";
    if (n == 1) t += " NULLS LAST";
    return t;
  }

  // An aggregate over a default-frame window. Functions whose value
  // follows the order of peers (row_number, group_concat) are left out:
  // the engines may order peers differently.
  std::string window_call() {
    static const char* const f[] = {"count", "sum", "total", "avg", "min", "max"};
    std::string call = pick(6) == 0 ? "count(*)" : std::string(one(f)) + "(" + scalar() + ")";
    // FILTER has to stand between the call and OVER.
    if (pick(5) == 0) call += " FILTER (WHERE " + where() + ")";
    std::string w;
    if (pick(2)) w += "PARTITION BY " + scalar();
    // Partition and order are drawn independently, so an empty OVER () also occurs, in which every
    // row sees the total over the whole result.
    if (pick(3)) w += std::string(w.empty() ? "" : " ") + "ORDER BY " + order_term(scalar());
    return call + " OVER (" + w + ")";
  }

  std::string query() {
    // Two thirds of the statements are grouped; the rest split evenly between aggregates without
    // GROUP BY and plain row queries.
    const bool grouped = pick(3) != 0;
    const bool aggregated = grouped || pick(2);
    std::vector<std::string> keys;
    std::vector<std::string> cols;
    if (grouped) {
      // A NOCASE key would show whichever spelling the group kept, which
      // the engines choose differently.
      const int nk = 1 + pick(2);
      for (int i = 0; i < nk; ++i) {
        std::string k = scalar();
        while (k == "e") k = scalar();
        keys.push_back(k);
      }
      // The keys are selected ahead of the aggregates, so a mismatch shows which group it belongs
      // to.
      for (const auto& k : keys) cols.push_back(k);
    }
    if (aggregated) {
      const int na = 1 + pick(3);
      for (int i = 0; i < na; ++i) cols.push_back(aggregate());
    } else {
      const int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) cols.push_back(scalar());
      // Window calls are added only to plain row queries, not to aggregated ones.
      if (pick(3) == 0) cols.push_back(window_call());
    }
    bool distinct = pick(5) == 0;
    // DISTINCT is dropped when e is selected as it stands: under NOCASE 'a' and 'A' are
    // duplicates, and the engines may keep different spellings.
    for (const auto& c : cols) distinct = distinct && c != "e";
    std::string sql = std::string("SELECT ") + (distinct ? "DISTINCT " : "");
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
    // USING merges the two a columns, so a bare a stays unambiguous; the other column of h, f,
    // clashes with nothing in g.
    sql += pick(6) == 0 ? " FROM g JOIN h USING (a)" : " FROM g";
    if (pick(2)) sql += " WHERE " + where();
    if (grouped) {
      sql += " GROUP BY ";
      for (size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + keys[i];
      // The threshold is 0, 1 or 2. At 0 the clause keeps every group, so HAVING is also tried
      // without effect.
      if (pick(3) == 0) sql += " HAVING count(*) > " + std::to_string(pick(3));
    }
    // Some written terms, then every column by number in binary order, so
    // that equal keys cannot leave the order open.
    std::vector<std::string> terms;
    // An aggregate without GROUP BY yields at most one row, so extra sort terms would test nothing
    // there.
    if (!aggregated || grouped) {
      const int nt = pick(3);
      for (int i = 0; i < nt; ++i) terms.push_back(order_term(pick(2) ? std::to_string(1 + pick(static_cast<int>(cols.size())))
                                                                          : cols[pick(static_cast<int>(cols.size()))]));
    }
    // For two columns and one drawn term the clause may read ORDER BY 2 DESC, 1, 2. Repeating a
    // column is harmless, and the LIMIT below depends on this tail: with ties left open, the
    // engines could cut off different rows.
    for (size_t i = 0; i < cols.size(); ++i) terms.push_back(std::to_string(i + 1));
    sql += " ORDER BY ";
    for (size_t i = 0; i < terms.size(); ++i) sql += (i ? ", " : "") + terms[i];
    if (pick(3) == 0) {
      // The limit runs from 0 to 5, so empty results occur. OFFSET is added only inside this
      // branch because the grammar accepts it only after a LIMIT.
      sql += " LIMIT " + std::to_string(pick(6));
      if (pick(2)) sql += " OFFSET " + std::to_string(pick(4));
    }
    return sql;
  }
};

TEST(SelectGenerated, MatchesSqlite) {
  // Skipping here as well as in the helper saves building the data and the statements for nothing.
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  std::mt19937 rng(20261215);
  // The data is drawn before the statements from the same generator, so with its fixed seed a
  // failing statement comes back on the next run against the same rows.
  SqlDb db(generated_setup(rng));
  QueryGen gen{rng};
  std::vector<std::string> queries;
  for (int i = 0; i < 600; ++i) queries.push_back(gen.query());
  expect_same_as_sqlite(db, queries);
}

// The same kind of queries over indexed tables: groupings and sorts that
// an index's order serves (ascending, descending, under the column's
// collation) give the rows sqlite3 gives.
TEST(SelectGenerated, OverIndexesMatchesSqlite) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  std::mt19937 rng(20261216);
  // The indexes mix a plain key, descending keys, the NOCASE order of e and the untyped d as both
  // leading and second key, so an index may serve a whole sort, only its first term, or none of
  // it.
  SqlDb db(generated_setup(rng) +
           "CREATE INDEX g_a ON g(a);\n"
           "CREATE INDEX g_bd ON g(b DESC, d);\n"
           "CREATE INDEX g_e ON g(e);\n"
           "CREATE INDEX g_dc ON g(d, c DESC);\n"
           "CREATE INDEX h_a ON h(a);\n");
  // The second member turns on order_free: rows may now arrive in index order, and group_concat
  // would show that order in its value.
  QueryGen gen{rng, true};
  std::vector<std::string> queries;
  for (int i = 0; i < 400; ++i) queries.push_back(gen.query());
  expect_same_as_sqlite(db, queries);
}

// Window functions over the default frame: a partition's rows share an
// aggregate's value without ORDER BY, peers share the running value with it;
// row_number counts within the partition.
TEST(SelectWindow, MatchesSqlite) {
  SqlDb db(kSetup);
  // For sum(a) OVER (ORDER BY d), rows 4 and 7 are peers on NULL and both get 11, row 2 gets 13,
  // rows 5 and 6 get 24, and rows 1 and 3 get 28. Windows are computed after grouping, so
  // sum(count(*)) turns the group counts 2, 1, 2, 2 into 2, 3, 5, 7.
  expect_same_as_sqlite(
      db, {"SELECT a, sum(d) OVER (PARTITION BY b) FROM t ORDER BY a",
           "SELECT a, count(*) OVER () FROM t ORDER BY a",
           "SELECT a, d, sum(a) OVER (ORDER BY d) FROM t ORDER BY a",
           "SELECT a, row_number() OVER (PARTITION BY b ORDER BY a DESC) AS rn FROM t ORDER BY b, rn",
           "SELECT b, d, avg(c) OVER (PARTITION BY b ORDER BY d NULLS LAST), max(a) OVER (PARTITION BY b) FROM t "
           "ORDER BY b, d, a",
           "SELECT a, sum(a) OVER w, count(d) OVER w FROM t WINDOW w AS (PARTITION BY d) ORDER BY a",
           "SELECT a, sum(a) OVER (w ORDER BY a) FROM t WINDOW w AS (PARTITION BY b) ORDER BY a",
           "SELECT a, group_concat(a) OVER (ORDER BY e, a) FROM t ORDER BY a",
           "SELECT a, sum(a) FILTER (WHERE d > 1) OVER (PARTITION BY b) FROM t ORDER BY a",
           "SELECT a + sum(a) OVER () FROM t ORDER BY 1",
           "SELECT a, sum(c) OVER (PARTITION BY e) FROM t ORDER BY a",
           "SELECT d, count(*), sum(count(*)) OVER (ORDER BY d) FROM t GROUP BY d ORDER BY d",
           "SELECT a, row_number() OVER () FROM t WHERE a > 4 ORDER BY a",
           "SELECT b, sum(a) OVER (PARTITION BY b) AS s FROM t ORDER BY s DESC, b LIMIT 3",
           "SELECT a, rank FROM (SELECT a, row_number() OVER (ORDER BY c DESC, a) AS rank FROM t) WHERE rank <= 3",
           "SELECT a, sum(a) OVER (PARTITION BY b), row_number() OVER (ORDER BY a DESC) FROM t ORDER BY a",
           "SELECT a, (SELECT count(*) FROM u WHERE u.a = t.a), count(*) OVER () FROM t ORDER BY a",
           "SELECT a, sum(a) OVER () FROM empty",
           "SELECT DISTINCT b, count(*) OVER (PARTITION BY b) FROM t ORDER BY b"});
  // Without an ORDER BY the rows come in partition order.
  EXPECT_EQ(db.text("SELECT d, row_number() OVER (PARTITION BY d) FROM t"),
            "NULL|1\nNULL|2\n1|1\n2|1\n2|2\n3|1\n3|2");
  // An alias names its column; without one the name is the expression as written, so the window
  // appears as w and not as its definition.
  SqlResult r = *db.query("SELECT sum(a) OVER (PARTITION BY b) AS s, row_number() OVER w FROM t WINDOW w AS ()");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"s", "row_number() OVER w"}));
}

TEST(SelectWindow, Messages) {
  SqlDb db(kSetup);
  // Each pair holds a statement and a part of the message it must give. A window built on a named
  // one may add an ORDER BY only if the named one has none, and may not bring its own PARTITION
  // BY. The last case puts the window in the second arm of a UNION, so such arms are checked too.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT row_number() FROM t", "misuse of window function: row_number()"},
      {"SELECT abs(a) OVER () FROM t", "abs may not be used as a window function"},
      {"SELECT sum(a) OVER w FROM t", "no such window: w"},
      {"SELECT sum(a) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
       "Custom frame specifications are not supported yet"},
      {"SELECT row_number() FILTER (WHERE a > 1) OVER () FROM t",
       "FILTER clause may only be used with aggregate window functions"},
      {"SELECT count(DISTINCT a) OVER () FROM t", "DISTINCT is not supported for window functions"},
      {"SELECT a FROM t GROUP BY a HAVING sum(a) OVER () > 1", "misuse of window function: sum()"},
      {"SELECT sum(a) OVER (PARTITION BY row_number() OVER ()) FROM t", "misuse of window function: row_number()"},
      {"SELECT sum(a) OVER (w PARTITION BY d) FROM t WINDOW w AS (PARTITION BY b)",
       "cannot override PARTITION clause of window: w"},
      {"VALUES (1) UNION SELECT sum(a) OVER (w ORDER BY a) FROM t WINDOW w AS (ORDER BY d)",
       "cannot override ORDER BY clause of window: w"},
  };
  for (const auto& [sql, text] : cases) {
    SCOPED_TRACE(sql);
    // Searching for a part of the message leaves out its common prefix. A statement that gives no
    // error also fails here, since the text is then not found.
    EXPECT_NE(db.error(sql).find(text), std::string::npos) << db.error(sql);
  }
  // The frame written out in full is the default one.
  EXPECT_EQ(db.text("SELECT sum(a) OVER (ORDER BY a RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t "
                    "WHERE a < 4"),
            "1\n3\n6");
}

}  // namespace
}  // namespace quarn_test

// Loop nests over stored tables, compiled and run end to end: the access
// each table gets (rowid lookups and ranges, index seeks and ranges, IN
// lists), the seek keys' affinities and NULL guards, joins of every kind
// with their ON and WHERE terms, and a generator of joins over tables with
// NULLs, duplicates and indexes. Every result equals sqlite3's as a
// multiset of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarn_core/connection.h"
#include "quarn_core/translate/optimizer/seek_def.h"
#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

using namespace quarn_core::translate;

// The rows cover the key cases. Three rows of t have a = 10 and two have a = 20. Column d has no
// declared type, so the integer 5 in row 3 and the text '5' in row 5 stay different values. In u,
// two rows point at t 3, one at 99, which t lacks, and one holds NULL. v has no index, which
// leaves room for an automatic one, and its x holds both 10 and '10'.
const char* const kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d);\n"
    "CREATE INDEX t_a ON t(a);\n"
    "CREATE INDEX t_bc ON t(b, c DESC);\n"
    "CREATE INDEX t_d ON t(d COLLATE NOCASE);\n"
    "INSERT INTO t VALUES (1, 10, 'x', 1.5, 'A'), (2, NULL, 'y', NULL, 'a'), (3, 10, 'x', 2.5, 5),\n"
    "  (4, 30, NULL, 1.5, NULL), (5, 20, 'y', -1, '5'), (6, 20, 'x', NULL, x'01'), (7, -5, 'z', 0, 2.5),\n"
    "  (8, 10, 'x', 2.5, 'b'), (9, NULL, NULL, NULL, NULL), (10, 40, '10', 10, 10);\n"
    "CREATE TABLE u(k INTEGER PRIMARY KEY, t_id INTEGER, s TEXT);\n"
    "CREATE INDEX u_t ON u(t_id);\n"
    "INSERT INTO u VALUES (1, 1, 'one'), (2, 3, 'three'), (3, 3, 'drei'), (4, 99, 'none'), (5, NULL, 'null');\n"
    "CREATE TABLE v(x, y TEXT);\n"
    "INSERT INTO v VALUES (1, 'p'), (10, 'q'), ('10', 'r'), (NULL, 's'), (20, NULL);\n";

// Rows are compared as sorted lines, so their order is free, but a row returned twice must be
// there twice on both sides. EXPECT lets the loop go on after a mismatch, and the message names
// the statement that differed.
void expect_same_rows(const SqlDb& db, const std::vector<std::string>& queries) {
  // GTEST_SKIP returns from this helper alone; the calling test goes on with whatever follows the
  // call.
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  for (const auto& q : queries) EXPECT_EQ(sorted_lines(db.text(q)), sorted_lines(db.sqlite_text(q))) << q;
}

// The names of the instructions of a statement's program.
std::vector<std::string> opcodes(const SqlDb& db, const std::string& sql) {
  std::vector<std::string> out;
  auto p = db.prepare(sql);
  // The ASSERT macros need a function returning void, so a failed prepare is recorded with EXPECT
  // and the list comes back empty. Checks for absent names then hold, but the test has already
  // been marked as failed.
  EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().to_string());
  if (!p) return out;
  for (const auto& i : p->prepared->insns) out.push_back(quarn_core::vdbe::insn_name(i));
  return out;
}

// Names must match whole: a search for "Gt" does not find "SeekGT". The elements are std::string,
// so the comparison is by content and not by pointer.
bool has(const std::vector<std::string>& ops, const char* name) {
  return std::find(ops.begin(), ops.end(), name) != ops.end();
}

// Looks at instruction names because a full scan with a filter would return the same rows as a
// seek, and a comparison of results alone could not tell them apart.
TEST(LoopAccess, SeeksInsteadOfScans) {
  SqlDb db(kSetup);
  struct Case {
    const char* sql;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  // The stop instruction follows the upper bound: `a = 10` seeks to the first 10 and leaves at the
  // first entry past it (IdxGT), while `a < 30` leaves at 30 itself (IdxGE). INDEXED BY t_a with a
  // term on b still walks the whole index, and DeferredSeek leads to the table row that holds b.
  // For the automatic index, Once keeps the build from being repeated for each outer row.
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE id = 3", {"SeekRowid"}, {"Rewind", "Next"}},
      {"SELECT a FROM t WHERE 3 = rowid", {"SeekRowid"}, {"Rewind"}},
      {"SELECT a FROM t WHERE id > 3 AND id <= 7", {"SeekGT", "Gt"}, {"Rewind"}},
      {"SELECT id FROM t WHERE a = 10", {"SeekGE", "IdxGT"}, {"Rewind"}},
      {"SELECT id FROM t WHERE a >= 10 AND a < 30", {"SeekGE", "IdxGE"}, {"Rewind"}},
      {"SELECT id FROM t WHERE b = 'x' AND c > 1", {"SeekGE", "IdxGE"}, {"Rewind"}},
      {"SELECT id FROM t WHERE a IN (10, 20)", {"OpenEphemeral", "IdxGT"}, {}},
      {"SELECT id FROM t WHERE id IN (1, 2)", {"OpenEphemeral", "SeekRowid"}, {}},
      {"SELECT * FROM t NOT INDEXED WHERE a = 10", {"Rewind"}, {"SeekGE"}},
      {"SELECT * FROM t INDEXED BY t_a WHERE b = 'x'", {"Rewind", "DeferredSeek"}, {}},
      {"SELECT * FROM u, t WHERE t.id = u.t_id", {"SeekRowid"}, {}},
      // An inner table without a usable index gets an automatic one.
      {"SELECT * FROM t LEFT JOIN v ON v.y = t.b", {"Once", "OpenAutoindex", "IdxInsert", "SeekGE", "IdxGT"}, {}},
      {"SELECT * FROM v, t WHERE v.x = t.a", {"SeekGE"}, {"OpenAutoindex"}},
  };
  for (const auto& c : cases) {
    const auto ops = opcodes(db, c.sql);
    for (const char* p : c.present) EXPECT_TRUE(has(ops, p)) << c.sql << " lacks " << p;
    for (const char* a : c.absent) EXPECT_FALSE(has(ops, a)) << c.sql << " has " << a;
  }
  // A comparison under another collation than the index's stays a filter.
  EXPECT_FALSE(has(opcodes(db, "SELECT id FROM t WHERE d = 'a'"), "SeekGE"));
  // The COLLATE on the right operand makes the comparison NOCASE, the collation t_d is built with,
  // so the index order fits it. Column d declares no collation of its own, which is why the check
  // above compares as BINARY.
  EXPECT_TRUE(has(opcodes(db, "SELECT id FROM t WHERE d = 'a' COLLATE NOCASE"), "SeekGE"));
}

// Keys must be converted as the column's affinity asks before the seek. `a > 5.5 AND a < '25'`
// turns the text into 25, keeps 5.5 as a real, and finds rows 1, 3, 5, 6 and 8. `b = 10` becomes
// the text '10' and finds row 10. 'abc' cannot become a number, and numbers sort before text, so
// `id < 'abc'` returns the whole table and `id > 'abc'` nothing.
TEST(LoopAccess, ResultsMatchSqlite) {
  SqlDb db(kSetup);
  // t_bc holds c in descending order, so under b = 'x' its entries run 2.5, 2.5, 1.5, NULL. `c <
  // 2` has to start at 1.5 and stop before the NULL, giving row 1 alone. An IN list must not
  // repeat rows for repeated values: `a IN (10, 10, 20)` gives five rows, not eight.
  expect_same_rows(
      db,
      {// rowid lookups: affinities, NULL, missing rows
       "SELECT * FROM t WHERE id = 3", "SELECT * FROM t WHERE id = '3'", "SELECT * FROM t WHERE id = 3.0",
       "SELECT * FROM t WHERE id = 3.5", "SELECT * FROM t WHERE id = NULL", "SELECT * FROM t WHERE id = 42",
       "SELECT * FROM t WHERE rowid = 'abc'", "SELECT * FROM t WHERE _rowid_ = -1",
       // rowid ranges
       "SELECT id FROM t WHERE id > 3", "SELECT id FROM t WHERE id >= 3 AND id < 6", "SELECT id FROM t WHERE id < 4",
       "SELECT id FROM t WHERE id <= '4'", "SELECT id FROM t WHERE id > 2.5 AND id <= 7.5",
       "SELECT id FROM t WHERE id > NULL", "SELECT id FROM t WHERE id < 'abc'", "SELECT id FROM t WHERE id > 'abc'",
       "SELECT id FROM t WHERE 5 > id AND id > 1 AND id <> 3", "SELECT id FROM t WHERE id > 4 AND id < 2",
       // index equalities and ranges, NULL entries never in a range
       "SELECT id FROM t WHERE a = 10", "SELECT id FROM t WHERE a = '10'", "SELECT id FROM t WHERE a = NULL",
       "SELECT id FROM t WHERE a IS NULL", "SELECT id FROM t WHERE a < 20", "SELECT id FROM t WHERE a <= 20",
       "SELECT id FROM t WHERE a > 10", "SELECT id FROM t WHERE a >= 10 AND a < 30",
       "SELECT id FROM t WHERE a > 5.5 AND a < '25'", "SELECT id FROM t WHERE a < NULL",
       "SELECT id FROM t WHERE b = 'x'", "SELECT id FROM t WHERE b = 'x' AND c = 2.5",
       "SELECT id FROM t WHERE b = 'x' AND c > 1", "SELECT id FROM t WHERE b = 'x' AND c < 2",
       "SELECT id FROM t WHERE b = 'x' AND c >= 1.5 AND c <= 2.5", "SELECT id FROM t WHERE b = 'y' AND c IS NULL",
       "SELECT id FROM t WHERE b = 10", "SELECT id FROM t WHERE b > 'x'", "SELECT id FROM t WHERE b < 'y'",
       "SELECT id FROM t WHERE d = 'a'", "SELECT id FROM t WHERE d = 'a' COLLATE NOCASE",
       "SELECT id FROM t WHERE d COLLATE NOCASE > 'a'",
       "SELECT id FROM t WHERE d = 5", "SELECT id FROM t WHERE d = '5'", "SELECT id FROM t WHERE d > 'a'",
       // IN lists: each row once, NULLs ignored
       "SELECT id FROM t WHERE a IN (10, 10, 20)", "SELECT id FROM t WHERE a IN (NULL, 30)",
       "SELECT id FROM t WHERE a IN ('20', 40.0)", "SELECT id FROM t WHERE id IN (1, 1, 3, '4', NULL, 99)",
       "SELECT id FROM t WHERE d IN ('A', 'a', 'B')", "SELECT id FROM t WHERE b IN ('x') AND c > 2",
       // INDEXED BY and NOT INDEXED
       "SELECT id FROM t INDEXED BY t_a WHERE a > 0", "SELECT id FROM t NOT INDEXED WHERE a = 10",
       "SELECT id FROM t INDEXED BY t_bc", "SELECT b FROM t INDEXED BY t_bc WHERE b > 'x'",
       // seeks driven by an outer table's values
       "SELECT u.s, t.a FROM u, t WHERE t.id = u.t_id", "SELECT u.s, t.id FROM u JOIN t ON t.a = u.t_id * 10",
       "SELECT v.y, t.id FROM v, t WHERE t.a = v.x", "SELECT v.y, t.id FROM v, t WHERE t.b = v.x",
       "SELECT v.y, t.id FROM v, t WHERE t.a > v.x AND t.a < 30", "SELECT v.y, t.id FROM v, t WHERE t.id = v.x",
       "SELECT v.y, t.id FROM v, t WHERE t.d = v.y", "SELECT v.y, t.id FROM v, t WHERE t.a IN (v.x, 20)",
       // automatic indexes: affinities and collations of the probe
       "SELECT t.id, v.y FROM t, v WHERE v.x = t.a", "SELECT t.id, v.y FROM t, v WHERE v.x = t.b",
       "SELECT t.id, v.x FROM t, v WHERE v.y = t.b", "SELECT t.id, v.x FROM t, v WHERE v.x = t.d AND v.y = 'q'",
       "SELECT t.id, v.y FROM t LEFT JOIN v ON v.x = t.id", "SELECT t.id, v.y FROM t, v WHERE v.x = 10",
       "SELECT u.s, v.y FROM u, v WHERE v.x = u.t_id * 10 OR v.x IS NULL"});
}

TEST(LoopAccess, QueryPlanTexts) {
  SqlDb db(kSetup);
  using V = std::vector<std::string>;
  // A scan names the table and its alias, while a search, as the next check shows, names the alias
  // alone.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t AS x"), V{"SCAN t AS x"});
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t AS x WHERE x.id = 1"), V{"SEARCH x USING INTEGER PRIMARY KEY (rowid=?)"});
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t WHERE id > 1"), V{"SEARCH t USING INTEGER PRIMARY KEY (rowid>?)"});
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t WHERE b = 'x' AND c = 1"), V{"SEARCH t USING INDEX t_bc (b=? AND c=?)"});
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t WHERE a > 1 AND a < 5"), V{"SEARCH t USING INDEX t_a (a>? AND a<?)"});
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t WHERE a < 5"), V{"SEARCH t USING INDEX t_a (a<?)"});
  // An IN list is shown like an equality, since each list value is looked up with its own equality
  // seek.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM t WHERE a IN (1, 2)"), V{"SEARCH t USING INDEX t_a (a=?)"});
  // The index holds column a, so the table need not be read and the text says COVERING. The next
  // query wants b, which t_a lacks, and the word disappears.
  EXPECT_EQ(plan_texts(db, "SELECT a FROM t INDEXED BY t_a"), V{"SCAN t USING COVERING INDEX t_a"});
  EXPECT_EQ(plan_texts(db, "SELECT b FROM t INDEXED BY t_a"), V{"SCAN t USING INDEX t_a"});
  EXPECT_EQ(plan_texts(db, "SELECT * FROM u LEFT JOIN t ON t.id = u.t_id"),
            (V{"SCAN u", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN"}));
  EXPECT_EQ(plan_texts(db, "SELECT 1"), V{"SCAN CONSTANT ROW"});
  EXPECT_TRUE(plan_texts(db, "SELECT * FROM t").size() == 1);
  // A plain SELECT must carry no Explain instructions in its program; the plan texts belong to
  // explained statements.
  auto normal = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(normal);
  for (const auto& i : normal->prepared->insns) EXPECT_FALSE(get_if<insn::Explain>(&i));
}

// A table's or an index's description is shared by the statements that read
// it only while the object stands: after the catalog replaces or drops it,
// statements compile against what the catalog holds now. A stale table
// would lack the added column.
TEST(LoopAccess, StatementsAfterASchemaChangeReadTheNewObjects) {
  // The index is NOCASE while the column compares as BINARY, so the answer shows which rule a
  // statement used: for 'a', rows 2 and 3 under NOCASE, row 3 alone under BINARY.
  SqlDb db(
      "CREATE TABLE s(id INTEGER PRIMARY KEY, w TEXT);\n"
      "CREATE INDEX s_i ON s(w COLLATE NOCASE);\n"
      "INSERT INTO s VALUES (1, 'b'), (2, 'A'), (3, 'a'), (4, 'B');\n");
  // The second round repeats the same statements with nothing changed in between, so it covers
  // reuse of descriptions the first round has already needed.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(db.text("SELECT id FROM s INDEXED BY s_i WHERE w = 'a' COLLATE NOCASE ORDER BY id"), "2\n3");
    EXPECT_EQ(db.text("SELECT id FROM s WHERE id > 2"), "3\n4");
  }
  // An empty error text means the statement ran. ASSERT is used here because the checks below make
  // no sense if the index still stands.
  ASSERT_EQ(db.error("DROP INDEX s_i"), "");
  EXPECT_EQ(db.error("SELECT id FROM s INDEXED BY s_i"), "Parse error: no such index: s_i");
  EXPECT_EQ(db.text("SELECT id FROM s WHERE w = 'a'"), "3");
  ASSERT_EQ(db.error("ALTER TABLE s ADD COLUMN z DEFAULT 7"), "");
  // Rows 3 and 4 were inserted before z existed, so its 7 has to come from the column's default in
  // the table's new description.
  EXPECT_EQ(db.text("SELECT id, z FROM s WHERE id > 2"), "3|7\n4|7");
}

// An INDEXED BY that names an unknown index must fail the statement rather than fall back to a
// scan.
TEST(LoopAccess, IndexedByMessages) {
  SqlDb db(kSetup);
  auto r = db.query("SELECT * FROM t INDEXED BY nosuch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: no such index: nosuch");
}

// Checks the start and end keys directly, without compiling a statement. A key is the equality
// prefix plus a last component, which is absent (None), a NULL, or the bound's expression; its
// operator says where the cursor lands or where the loop stops.
TEST(LoopAccess, SeekDefinitions) {
  using Op = quarn_parser::ast::Operator;
  // The terms keep a pointer to this expression, so it has to outlive the constraints and the
  // definitions built from them.
  const quarn_parser::ast::Expr five = quarn_parser::ast::Expr::numeric("5");
  auto term = [&](Op op) { return SeekConstraintTerm{op, Affinity::Numeric, &five}; };
  SeekRangeConstraint eq;
  eq.eq = term(Op::Equals);
  SeekRangeConstraint lt;
  lt.upper_bound = term(Op::Less);
  SeekRangeConstraint ge_le;
  ge_le.lower_bound = term(Op::GreaterEquals);
  ge_le.upper_bound = term(Op::LessEquals);
  auto none = [](const quarn_core::translate::SeekKey& k) { return std::holds_alternative<SeekKeyComponent::None>(k.last_component.v); };
  auto null = [](const quarn_core::translate::SeekKey& k) { return std::holds_alternative<SeekKeyComponent::Null>(k.last_component.v); };
  const auto fwd = IterationDirection::Forwards, bwd = IterationDirection::Backwards;

  // With equalities alone, start and end share the two-column prefix and neither has a last
  // component: the loop starts at the first entry not below the prefix and ends at the first one
  // beyond it. This is the SeekGE and IdxGT pair that `a = 10` compiles to.
  auto d = build_seek_def({eq, eq}, fwd, true);
  EXPECT_EQ(d.prefix.size(), 2u);
  EXPECT_TRUE(none(d.start) && d.start.op == SeekOp::ge(true) && none(d.end) && d.end.op == SeekOp::gt());
  // a = 1 AND b < 5: the rowid has no NULLs, an index skips them.
  d = build_seek_def({eq, lt}, fwd, false);
  EXPECT_TRUE(none(d.start) && d.start.op == SeekOp::ge(false) && d.end.op == SeekOp::ge(false) && !none(d.end));
  // In an ascending index NULLs come first under the prefix, and `b < 5` must not return them. The
  // start key is therefore the prefix followed by NULL with gt, which lands on the first entry
  // whose b is not NULL.
  d = build_seek_def({eq, lt}, fwd, true);
  EXPECT_TRUE(null(d.start) && d.start.op == SeekOp::gt());
  // Changes lt in place, so the ascending checks have to come before this line. In descending
  // order, entries with b of 7, 5, 3 and NULL stand in that sequence: the start is the first entry
  // after 5 in index order, here 3, and the end is the NULL, where the loop stops.
  lt.sort_order = quarn_parser::ast::SortOrder::Desc;
  d = build_seek_def({eq, lt}, fwd, true);
  EXPECT_TRUE(!none(d.start) && d.start.op == SeekOp::gt() && null(d.end) && d.end.op == SeekOp::ge(false));
  // Walking backwards swaps the bounds: the start comes from the upper one (last entry at or below
  // it) and the end from the lower one (first entry below it). A range without equalities leaves
  // the prefix empty.
  d = build_seek_def({ge_le}, bwd, false);
  EXPECT_TRUE(d.start.op == SeekOp::le(false) && d.end.op == SeekOp::lt() && d.prefix.empty());
}


// j1 holds the row (1, 'x', 1) twice, and the '2' stored in its INTEGER column becomes 2, so three
// of its rows have a = 2. j2_a is a descending index, j3.b compares as NOCASE, j3.x keeps 1 and
// '1' apart because it has no type, and j4 stays empty so that a join can meet a table without
// rows.
const char* const kJoinSetup =
    "CREATE TABLE j1(a INTEGER, b TEXT, c);\n"
    "CREATE INDEX j1_a ON j1(a);\n"
    "CREATE INDEX j1_bc ON j1(b, c);\n"
    "INSERT INTO j1 VALUES (1, 'x', 1), (2, 'y', NULL), (2, 'x', 2.5), (NULL, 'z', 'q'), (3, NULL, 3), (1, 'x', 1),\n"
    "  (5, 'Y', 0), ('2', 'x', -1);\n"
    "CREATE TABLE j2(id INTEGER PRIMARY KEY, a INTEGER, d REAL);\n"
    "CREATE INDEX j2_a ON j2(a DESC);\n"
    "INSERT INTO j2 VALUES (1, 1, 0.5), (2, 2, NULL), (3, NULL, 1), (4, 4, 2), (5, 2, 2), (7, 3, -3);\n"
    "CREATE TABLE j3(x, b TEXT COLLATE NOCASE);\n"
    "CREATE INDEX j3_b ON j3(b);\n"
    "INSERT INTO j3 VALUES (1, 'X'), (2, 'y'), (NULL, NULL), (3, 'x'), ('1', 'w'), (4, NULL);\n"
    "CREATE TABLE j4(k INTEGER PRIMARY KEY, a, b);\n"
    "CREATE TABLE j5(p INTEGER, b TEXT);\n"
    "INSERT INTO j5 VALUES (1, 'x'), (2, 'X'), (2, 'y'), (NULL, 'x'), (3, NULL), ('4', '1');\n";

// An ON term of a LEFT JOIN decides whether a pair matches, not whether the outer row survives,
// even when it reads the outer table alone. With `j1.a = j2.a AND j1.b = 'x'` the eight j1 rows
// give ten: two rows with a = 2 and b = 'x' match twice each, two with a = 1 match once, and the
// other four come out once with NULLs for j2.
TEST(LoopJoins, ResultsMatchSqlite) {
  SqlDb db(kJoinSetup);
  // A WHERE term on the inner table has to be tested after the NULL row is made. In the last query
  // `j2.a IS NULL` keeps the j1 rows with a of NULL and 5, which have no partner; used as a seek
  // key on j2 it would change which rows count as matched.
  expect_same_rows(
      db, {"SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a", "SELECT * FROM j1 LEFT JOIN j2 ON j2.id = j1.a",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a WHERE j2.d IS NULL",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a WHERE j2.d > 0",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a AND j1.b = 'x'",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.b = 'x' WHERE j1.c IS NOT NULL",
           "SELECT * FROM j1 LEFT JOIN j2 ON 0", "SELECT * FROM j1 LEFT JOIN j4 ON 1",
           "SELECT * FROM j1 LEFT JOIN j2 USING (a)", "SELECT * FROM j1 NATURAL LEFT JOIN j2",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a LEFT JOIN j3 ON j3.x = j2.id",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a JOIN j3 ON j3.x = j2.id",
           "SELECT * FROM j1 LEFT JOIN j3 ON j3.b = j1.b", "SELECT j1.a, j3.x FROM j1 LEFT JOIN j3 USING (b)",
           "SELECT * FROM j1 RIGHT JOIN j2 ON j1.a = j2.a", "SELECT * FROM j1 RIGHT JOIN j2 USING (a)",
           "SELECT * FROM j1 NATURAL RIGHT JOIN j2", "SELECT a FROM j1 RIGHT JOIN j2 USING (a)",
           "SELECT * FROM j1 RIGHT JOIN j2 ON j1.a = j2.a JOIN j3 ON j3.x = j2.id",
           "SELECT * FROM j1 RIGHT JOIN j2 USING (a) JOIN j3 USING (b)",
           "SELECT * FROM j2 LEFT JOIN j1 ON j1.a > j2.a AND j1.a < j2.a + 2",
           "SELECT * FROM j1 CROSS JOIN j2 WHERE j1.a = j2.id", "SELECT * FROM j1, j2, j3 WHERE j1.a = j2.a AND j3.x = j2.id",
           "SELECT * FROM j1 JOIN j3 USING (b)", "SELECT * FROM j1 NATURAL JOIN j3", "SELECT * FROM j1 NATURAL JOIN j4",
           "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a WHERE 0", "SELECT * FROM j1 LEFT JOIN j2 ON j1.a = j2.a WHERE 1",
           "SELECT * FROM j1 JOIN j2 ON j2.a IN (j1.a, 4)", "SELECT * FROM j1 LEFT JOIN j2 ON j2.a IN (j1.a, 4)",
           "SELECT * FROM j1 LEFT JOIN j2 ON j2.id IN (j1.a, 7) WHERE j1.b <> 'z'",
           "SELECT j1.b, j3.b, j3.rowid FROM j1 LEFT JOIN j3 ON j3.b = j1.b",
           "SELECT j1.a, j2.a FROM j1 LEFT JOIN j2 ON j2.a = j1.a WHERE j2.a IS NULL"});
}

// A FULL OUTER JOIN whose inner table an index or its rowid serves is
// read through seeks; the inner rows no outer row matched come from a
// scan after the outer loop. NULL and duplicate keys, ON terms that reject
// a pair, WHERE terms on either side, the body's own skips (DISTINCT,
// LIMIT, OFFSET, grouping) and empty sides.
TEST(LoopJoins, FullOuterThroughASeek) {
  // Table e stays empty but has an index on its key, so it can stand as the empty outer or inner
  // side of a join that seeks.
  SqlDb db(std::string(kSetup) +
           "CREATE TABLE e(id INTEGER PRIMARY KEY, k INTEGER);\n"
           "CREATE INDEX e_k ON e(k);\n");
  // The plans are checked first: a hash join would give the same rows, so the comparison below
  // could pass without running the seek path. These checks also do not need sqlite3, whereas the
  // comparison is skipped without it.
  for (const char* q : {"SELECT t.id, u.k, u.s FROM t FULL JOIN u ON u.t_id = t.id",
                        "SELECT u.k, t.id, t.b FROM u FULL JOIN t ON t.id = u.t_id",
                        "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id WHERE u.s IS NULL OR t.a > 2",
                        "SELECT e.id, u.s FROM e FULL JOIN u ON u.t_id = e.k",
                        "SELECT count(*), count(u.k), sum(u.t_id) FROM t FULL JOIN u ON u.t_id = t.id"}) {
    std::string text;
    for (const auto& row : plan_texts(db, q)) text += row + "\n";
    EXPECT_EQ(text.find("HASH JOIN"), std::string::npos) << q << "\n" << text;
    EXPECT_NE(text.find("LEFT-JOIN"), std::string::npos) << q << "\n" << text;
  }
  // Joining t with u on t_id gives 13 rows: t 1 matches once, t 3 twice, the other eight t rows
  // have no partner, and u 4 and 5 come from the scan afterwards. So count(*) is 13, count(u.k) 5
  // and sum(u.t_id) 1 + 3 + 3 + 99 = 106. With `u.s <> 'drei'` in the ON clause, u 3 counts as
  // unmatched and must also come from that scan, once.
  expect_same_rows(
      db, {"SELECT t.id, u.k, u.s FROM t FULL JOIN u ON u.t_id = t.id",
           "SELECT u.k, t.id, t.b, t.c FROM u FULL JOIN t ON t.id = u.t_id",
           "SELECT v.x, v.y, u.k FROM v FULL JOIN u ON u.t_id = v.x",
           "SELECT v.y, t.id, t.d FROM v FULL JOIN t ON t.d = v.y",
           "SELECT t.id, t2.id FROM t FULL JOIN t AS t2 ON t2.a = t.id",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id AND u.s <> 'drei'",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id AND t.a > 10",
           // A WHERE term on the outer table alone, and one on both.
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id WHERE t.a IS NULL",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id WHERE u.s IS NULL OR t.a > 2",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id WHERE u.s IS NULL OR u.k > 2",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id WHERE t.id IS NULL",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id WHERE t.id BETWEEN 2 AND 5 OR u.k = 4",
           "SELECT count(*), count(t.id), count(u.k), sum(u.t_id), max(t.c) FROM t FULL JOIN u ON u.t_id = t.id",
           // Through a covering index, whose entry holds the row.
           "SELECT count(*), count(u.k), sum(u.t_id) FROM t FULL JOIN u ON u.t_id = t.id",
           "SELECT t.id, u.k, u.t_id FROM t FULL JOIN u ON u.t_id = t.id WHERE u.t_id IS NULL OR u.k < 3",
           "SELECT u.s, count(*), count(t.id) FROM t FULL JOIN u ON u.t_id = t.id GROUP BY u.s",
           "SELECT u.s, min(u.k) FROM t FULL JOIN u ON u.t_id = t.id",
           "SELECT DISTINCT u.t_id FROM t FULL JOIN u ON u.t_id = t.id",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id ORDER BY 1, 2 LIMIT 4 OFFSET 3",
           "SELECT * FROM e FULL JOIN u ON u.t_id = e.k", "SELECT * FROM u FULL JOIN e ON e.k = u.k",
           "SELECT count(*), count(e.id) FROM u FULL JOIN e ON e.k = u.k WHERE u.k > 100",
           "SELECT * FROM e FULL JOIN e AS f ON f.k = e.k",
           // Inside a FROM-clause subquery, a compound and a window.
           "SELECT s.i, s.j FROM (SELECT t.id AS i, u.k AS j FROM t FULL JOIN u ON u.t_id = t.id) AS s WHERE s.j > 1",
           "SELECT t.id, u.k FROM t FULL JOIN u ON u.t_id = t.id UNION ALL SELECT u.k, t.id FROM u FULL JOIN t ON "
           "t.id = u.t_id",
           "SELECT u.k, t.id, count(*) OVER (PARTITION BY u.s) FROM t FULL JOIN u ON u.t_id = t.id"});
}

// A term's tables decide the loop it is tested in: a column of the inner
// table nested below many operators (past the depth the mask walk recurses
// to) must still hold the term back until that table is positioned. The
// rare nodes the compiler rewrites (BETWEEN, subqueries) are found at any
// depth too.
TEST(LoopJoins, DeeplyNestedTermsWaitForTheirTables) {
  SqlDb db(kJoinSetup);
  // `c + 0 + 0 ...` nests to the left: the column is the deepest leaf.
  auto nested = [](const std::string& column, int depth) {
    // Adding 0 leaves a number's value and a NULL as they are, so the nesting changes the shape of
    // the term and not its result. Depth 3 gives `j2.id + 0 + 0 + 0`.
    std::string e = column;
    for (int i = 0; i < depth; ++i) e += " + 0";
    return e;
  };
  std::vector<std::string> queries;
  // One shallow depth, three neighbouring ones and one far deeper, so that a change of behaviour
  // between two adjacent depths shows.
  for (int depth : {3, 47, 48, 49, 90}) {
    queries.push_back("SELECT j1.a, j2.id FROM j1, j2 WHERE " + nested("j2.id", depth) + " = j1.a");
    queries.push_back("SELECT j1.a, j2.id FROM j1 LEFT JOIN j2 ON " + nested("j2.a", depth) + " = j1.a");
    queries.push_back("SELECT j1.a, j2.id FROM j2, j1 WHERE j1.b = 'x' AND " + nested("j2.d", depth) +
                      " IS NOT NULL AND j2.a = j1.a");
    // BETWEEN yields 1, 0 or NULL, hence the comparison with 1. Four j1 rows pass, three with a =
    // 2 and one with a = 3; the row with a NULL gives NULL and is dropped.
    queries.push_back("SELECT j1.a FROM j1 WHERE " + nested("(j1.a BETWEEN 2 AND 3)", depth) + " = 1");
    queries.push_back("SELECT j1.a FROM j1 WHERE " + nested("(j1.a IN (SELECT a FROM j2 WHERE d > 0))", depth) +
                      " = 1");
    // The subquery reads j1.a and so has to be evaluated for each j1 row. It yields 1 for a = 1, 5
    // for a = 2, 7 for a = 3 and NULL where j2 has no such row, so the rows with 2 and 3 pass.
    queries.push_back("SELECT j1.a, j1.b FROM j1 WHERE " +
                      nested("(SELECT max(id) FROM j2 WHERE j2.a = j1.a)", depth) + " > 2");
  }
  expect_same_rows(db, queries);
}

TEST(LoopJoins, Messages) {
  SqlDb db(kJoinSetup);
  EXPECT_EQ(db.error("SELECT * FROM j1 JOIN j2 RIGHT JOIN j3"),
            "Parse error: RIGHT JOIN following another join is not yet supported. Try rewriting as LEFT JOIN or using "
            "a subquery.");
  // A comma counts as a join too, so a RIGHT JOIN after it is refused with the same message.
  EXPECT_EQ(db.error("SELECT * FROM j1, j2 RIGHT JOIN j3 ON 1"),
            "Parse error: RIGHT JOIN following another join is not yet supported. Try rewriting as LEFT JOIN or using "
            "a subquery.");
  EXPECT_EQ(db.error("SELECT * FROM j1 NATURAL JOIN j2 ON 1"),
            "Parse error: a NATURAL join may not have an ON or USING clause");
  EXPECT_EQ(db.error("SELECT * FROM j1 NATURAL JOIN j2 USING (a)"),
            "Parse error: a NATURAL join may not have an ON or USING clause");
  EXPECT_EQ(db.error("SELECT * FROM j1 JOIN j2 USING (d)"),
            "Parse error: cannot join using column d - column not present in both tables");
  EXPECT_EQ(db.error("SELECT * FROM (j1 JOIN j2)"), "Parse error: Parenthesized FROM clause subqueries are not supported");
  EXPECT_EQ(db.error("SELECT * FROM nosuch LEFT JOIN j1"), "Parse error: no such table: nosuch");
  EXPECT_EQ(db.error("SELECT * FROM j1 FULL JOIN j2 ON 1"),
            "Planning error: FULL OUTER JOIN requires an equality condition in the ON clause");
  // The shared column a appears once, and the names follow the order in which the tables are
  // written: those of j1 first, then what is left of j2.
  auto names = db.query("SELECT * FROM j1 RIGHT JOIN j2 USING (a)");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->columns, (std::vector<std::string>{"a", "b", "c", "id", "d"}));
}

// Random joins of every supported kind over the tables above, with ON and
// WHERE terms; each result equals sqlite3's as a multiset.
class JoinGen {
 public:
  // The seed fixes the random engine's sequence, so repeated runs of one build generate the same
  // queries.
  explicit JoinGen(uint64_t seed) : rng_(seed) {}

  // Builds one SELECT over two or three different tables. Each added table draws a join kind and a
  // condition, then up to two WHERE terms follow. The indexes in `order` must be those of kTables.
  std::string query() {
    std::vector<size_t> order = {0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng_);
    const size_t n = 2 + pick(2);
    std::vector<size_t> used = {order[0]};
    std::string sql = "FROM " + std::string(kTables[order[0]].name);
    for (size_t i = 1; i < n; ++i) {
      const auto& t = kTables[order[i]];
      // The first column of the new table whose name an earlier table also has, or empty if there
      // is none. For j2 after j1 that is "a"; j2 and j3 share no name, so a USING or NATURAL join
      // between them is not generated.
      std::string shared;
      for (const char* c : t.cols) {
        for (size_t u : used) {
          for (const char* d : kTables[u].cols) {
            if (shared.empty() && std::string(c) == d) shared = c;
          }
        }
      }
      // Kinds 0 to 2 are LEFT, 3 is CROSS without a condition, 4 uses USING or NATURAL if a column
      // is shared, and the rest take an ON clause. A RIGHT JOIN replaces the keyword but keeps the
      // kind's form of condition, so with kind 3 it has none.
      const int kind = static_cast<int>(pick(7));
      // sqlite3 refuses some USING columns after a RIGHT JOIN as ambiguous:
      // a RIGHT JOIN is the only join of its query.
      const bool right = n == 2 && pick(4) == 0;
      // A FULL OUTER JOIN needs an equality in its ON clause and is the
      // only outer join of its query.
      const bool full = n == 2 && !right && pick(3) == 0;
      const std::string join = right ? " RIGHT JOIN " : kind < 3 ? " LEFT JOIN " : kind == 3 ? " CROSS JOIN " : " JOIN ";
      if (full) {
        sql += std::string(" FULL JOIN ") + t.name + " ON " + equality(used, order[i]);
        if (pick(3) == 0) sql += " AND " + term(used, order[i]);
      } else if (kind == 4 && !shared.empty()) {
        const bool natural = pick(2) == 0;
        sql += (natural ? " NATURAL" : "") + join + t.name;
        if (!natural) sql += " USING (" + shared + ")";
      } else if (kind == 3) {
        sql += join + t.name;
      } else {
        sql += join + t.name + " ON " + (pick(2) == 0 ? equality(used, order[i]) : term(used, order[i]));
        if (pick(3) == 0) sql += " AND " + term(used, order[i]);
      }
      // Added only after the condition is written. Until then `used` holds earlier tables alone,
      // so an equality links the new table to one of them and not to itself, which the FULL JOIN
      // above relies on.
      used.push_back(order[i]);
    }
    std::string where;
    const size_t terms = pick(3);
    // Here the table may be drawn against itself, so a term can compare two columns of one table,
    // or a column with itself.
    for (size_t k = 0; k < terms; ++k) where += (k ? " AND " : " WHERE ") + term(used, used[pick(used.size())]);
    return "SELECT * " + sql + where;
  }

 private:
  struct Table {
    const char* name;
    std::vector<const char*> cols;
  };
  // Names and columns must agree with kJoinSetup, since they go into the SQL as they stand. A
  // table added here also needs its index in the list `order` starts from, or it is not drawn.
  static inline const Table kTables[] = {{"j1", {"a", "b", "c"}}, {"j2", {"id", "a", "d"}}, {"j3", {"x", "b"}}, {"j5", {"p", "b"}}};

  // Both ends of the distribution are inclusive, hence n - 1. n must be at least 1, because 0
  // would wrap around to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string column(size_t t) {
    const auto& tb = kTables[t];
    return std::string(tb.name) + "." + tb.cols[pick(tb.cols.size())];
  }

  std::string value() {
    // The number 2 and the text '2' are both here, so that comparisons depend on the column's
    // affinity; NULL makes some terms neither true nor false.
    static const char* const kValues[] = {"1", "2", "'x'", "'2'", "NULL", "2.5", "0", "'y'"};
    return kValues[pick(std::size(kValues))];
  }

  // An equality between columns of table `t` and of one of `others`.
  std::string equality(const std::vector<size_t>& others, size_t t) {
    return column(t) + " = " + column(others[pick(others.size())]);
  }

  // A condition on table `t`, maybe against one of `others`.
  std::string term(const std::vector<size_t>& others, size_t t) {
    // "=" stands twice and is drawn two times in eight, since equalities are what index seeks and
    // hash joins work from.
    static const char* const kOps[] = {"=", "=", "<", "<=", ">", ">=", "<>", "IS"};
    const std::string lhs = column(t);
    // Draws 4 and 5 both reach the default, so a comparison of two columns comes up twice as often
    // as each other form. The IN form ends its list with a column, which makes the list depend on
    // the current row.
    switch (pick(6)) {
      case 0: return lhs + " IS NULL";
      case 1: return lhs + " IN (" + value() + ", " + value() + ", " + column(others[pick(others.size())]) + ")";
      case 2: return lhs + " BETWEEN " + value() + " AND " + value();
      case 3: return lhs + " " + kOps[pick(std::size(kOps))] + " " + value();
      default: return lhs + " " + kOps[pick(std::size(kOps))] + " " + column(others[pick(others.size())]);
    }
  }

  std::mt19937_64 rng_;
};

// With hash joins, without them, and with hash tables that spill at once.
TEST(LoopJoins, GeneratedJoinsMatchSqlite) {
  // The skip inside expect_same_rows would leave only that helper, so the test checks for sqlite3
  // itself before doing any work.
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kJoinSetup);
  JoinGen gen(20261215);
  std::vector<std::string> queries;
  // The queries are generated once and kept, so the three passes below run the same 300 statements
  // and differ only in the connection's settings.
  for (int i = 0; i < 300; ++i) queries.push_back(gen.query());
  expect_same_rows(db, queries);
  db.connection()->hash_joins_enabled = false;
  expect_same_rows(db, queries);
  // Hash joins have to be switched on again before the small budget can have its effect. The
  // settings are not restored afterwards, because the connection belongs to this test's own
  // database.
  db.connection()->hash_joins_enabled = true;
  db.connection()->hash_join_mem_budget = 64;
  expect_same_rows(db, queries);
}

}  // namespace
}  // namespace quarn_test

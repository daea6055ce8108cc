// Correlated EXISTS and NOT EXISTS subqueries of one table joined to their
// query block as semi and anti joins: which ones qualify (seen in the query
// plan), that results equal sqlite3's with the rewrite and without it on
// generated queries, and that parameters keep their numbers.
#include <gtest/gtest.h>

#include <random>

#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);\n"
    "CREATE TABLE u(k INTEGER PRIMARY KEY, a INTEGER, c TEXT COLLATE NOCASE, d);\n"
    "CREATE INDEX u_a ON u(a);\n"
    "CREATE TABLE s(a INTEGER, e);\n"
    "INSERT INTO t VALUES (1, 1, 'x'), (2, 2, 'y'), (3, NULL, 'x'), (4, 4, 'X'), (5, 2, NULL), (6, 7, 'z');\n"
    "INSERT INTO u VALUES (1, 1, 'x', 1), (2, 1, 'Y', 2), (3, 2, 'z', NULL), (4, NULL, 'x', 4), (5, 9, NULL, 5),\n"
    "  (6, 4, 'X', 1);\n"
    "INSERT INTO s VALUES (1, 'p'), (2, 'q'), (2, 'q'), (NULL, 'r'), (8, 's');\n";

// Whether the statement runs no subquery of its own any more.
bool unnested(const SqlDb& db, const std::string& sql) {
  for (const auto& t : plan_texts(db, sql)) {
    if (t.find("SUBQUERY") != std::string::npos) return false;
  }
  return true;
}

TEST(Unnest, WhichSubqueriesBecomeJoins) {
  SqlDb db(kSetup);
  struct Case {
    std::string where;
    bool joined;
  };
  const std::vector<Case> cases = {
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a)", true},
      {"NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a)", true},
      {"EXISTS (SELECT 1 FROM u WHERE t.a = u.a AND u.c = 'x')", true},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a + 1 AND u.d > 1)", true},
      {"t.b = 'x' AND NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a) AND EXISTS (SELECT * FROM s WHERE s.a = t.id)",
       true},
      {"EXISTS (SELECT 1 FROM u WHERE u.a > t.a)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a + u.d)", false},
      {"EXISTS (SELECT 1 FROM u, s WHERE u.a = t.a)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a LIMIT 1)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a GROUP BY u.c)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a ORDER BY u.c)", false},
      {"EXISTS (SELECT DISTINCT u.c FROM u WHERE u.a = t.a)", false},
      {"EXISTS (SELECT count(*) FROM u WHERE u.a = t.a)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND random() IS NOT NULL)", false},
      {"t.a = 1 OR EXISTS (SELECT 1 FROM u WHERE u.a = t.a)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND t.b = 'x')", false},
      {"NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND 1 = 1)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND 1 = 1)", true},
      {"EXISTS (SELECT 1 FROM (SELECT a FROM u) AS v WHERE v.a = t.a)", false},
      {"EXISTS (SELECT 1 FROM u WHERE u.a = (SELECT max(a) FROM s WHERE s.e = t.b))", false},
  };
  for (const auto& c : cases) {
    const std::string sql = "SELECT t.id FROM t WHERE " + c.where;
    EXPECT_EQ(unnested(db, sql), c.joined) << sql;
    if (have_sqlite3()) {
      EXPECT_EQ(db.text(sql + " ORDER BY 1"), db.sqlite_text(sql + " ORDER BY 1")) << sql;
    }
  }
  // A nullable table of the block keeps the subquery that reads it.
  EXPECT_FALSE(unnested(db, "SELECT t.id FROM t LEFT JOIN s ON s.a = t.a WHERE EXISTS (SELECT 1 FROM u WHERE u.a = s.a)"));
  EXPECT_TRUE(unnested(db, "SELECT t.id FROM t LEFT JOIN s ON s.a = t.a WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)"));
  // The inner table is read through its key once the outer row is known.
  EXPECT_EQ(plan_texts(db, "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)"),
            (std::vector<std::string>{"SCAN t", "SEARCH u USING COVERING INDEX u_a (a=?)"}));
}

TEST(Unnest, ParametersKeepTheirNumbers) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup);
  // ?1 only appears in the dropped result column; ?2 still is the second.
  const std::string sql = "SELECT t.id, ?2 FROM t WHERE EXISTS (SELECT ?1 FROM u WHERE u.a = t.a)";
  EXPECT_TRUE(unnested(db, sql));
  auto p = db.prepare(sql);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prepared->parameters.count(), 2u);
}

// Correlated EXISTS and NOT EXISTS over joins of t, u and s, each run as
// written and with the subquery kept (an OR with a false constant).
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  std::pair<std::string, std::string> query() {
    static const char* const kOuter[] = {"t", "u", "s"};
    static const char* const kCols[][4] = {{"id", "a", "b", "a"}, {"k", "a", "c", "d"}, {"a", "e", "a", "e"}};
    const size_t n = 1 + pick(2);
    std::string from;
    std::string cols;
    std::vector<size_t> tables;
    for (size_t i = 0; i < n; ++i) {
      tables.push_back(pick(3));
      const bool left = i && pick(4) == 0;
      from += (i ? (left ? " LEFT JOIN " : ", ") : "") + std::string(kOuter[tables[i]]) + " AS o" + std::to_string(i);
      if (left) from += " ON o" + std::to_string(i) + "." + kCols[tables[i]][1] + " = o0." + kCols[tables[0]][1];
      cols += (i ? ", " : "") + std::string("o") + std::to_string(i) + "." + kCols[tables[i]][pick(4)];
    }
    std::vector<std::string> subs;
    std::vector<std::string> kept;
    const size_t m = 1 + pick(2);
    for (size_t j = 0; j < m; ++j) {
      const size_t inner = pick(3);
      const size_t o = pick(n);
      std::string where = "i.";
      where += kCols[inner][pick(4)];
      where += " = o" + std::to_string(o) + "." + kCols[tables[o]][pick(4)];
      if (pick(3) == 0) where += " AND i." + std::string(kCols[inner][pick(4)]) + (pick(2) ? " > 1" : " IS NOT NULL");
      if (pick(4) == 0) where += " AND i." + std::string(kCols[inner][1]) + " = o0." + kCols[tables[0]][1];
      const std::string not_ = pick(2) ? "NOT " : "";
      const std::string e = "EXISTS (SELECT 1 FROM " + std::string(kOuter[inner]) + " AS i WHERE " + where + ")";
      subs.push_back(not_ + e);
      kept.push_back("(" + not_ + e + " OR 0)");
    }
    std::string a = "SELECT " + cols + " FROM " + from + " WHERE ";
    std::string b = a;
    for (size_t j = 0; j < m; ++j) {
      a += (j ? " AND " : "") + subs[j];
      b += (j ? " AND " : "") + kept[j];
    }
    return {a, b};
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
};

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Unnest, ResultsEqualSqliteWithAndWithoutTheRewrite) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup);
  Gen gen(20261215);
  size_t joined = 0;
  for (int i = 0; i < 150; ++i) {
    const auto [sql, kept] = gen.query();
    const std::string want = sorted_lines(db.sqlite_text(sql));
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << sql << ": " << want;
    EXPECT_EQ(sorted_lines(db.text(sql)), want) << sql;
    EXPECT_EQ(sorted_lines(db.text(kept)), want) << kept;
    EXPECT_FALSE(unnested(db, kept)) << kept;
    if (unnested(db, sql)) ++joined;
  }
  EXPECT_GT(joined, 50u);
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// The rest of the query around a semi or anti join: grouping, DISTINCT,
// ORDER BY with LIMIT, nested EXISTS, a scalar subquery reading the outer
// row, and a union scan inside the joined table's terms.
TEST(Unnest, JoinsInsideWholeQueries) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup);
  for (const std::string q : {
           "SELECT count(*), sum(t.id) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)",
           "SELECT t.b, count(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a) GROUP BY t.b ORDER BY 1",
           "SELECT DISTINCT t.b FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.c = t.b) ORDER BY 1",
           "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a) ORDER BY t.id DESC LIMIT 2",
           "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND EXISTS (SELECT 1 FROM s WHERE s.a = u.k)) "
           "ORDER BY 1",
           "SELECT t.id, (SELECT count(*) FROM s WHERE s.a = t.a) FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.id) "
           "ORDER BY 1",
           "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND (u.k = 1 OR u.a = 4)) ORDER BY 1",
           "SELECT t.id FROM t WHERE t.a IN (SELECT a FROM s) AND NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.id) ORDER BY 1",
           "SELECT x.id, y.id FROM t AS x, t AS y WHERE x.a = y.a AND EXISTS (SELECT 1 FROM u WHERE u.a = x.id) ORDER BY 1, 2",
       }) {
    EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
  }
}

}  // namespace
}  // namespace quarn_test

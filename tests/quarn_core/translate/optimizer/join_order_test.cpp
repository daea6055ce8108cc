// Join ordering and the cost model: the worked prices of the cost table,
// the search over synthetic step prices (every order up to 12 tables, a
// greedy one beyond, tables that must keep their place), and end to end
// the orders chosen for real queries. Results never depend on the plan:
// generated joins run with the optimizer's choice, with NOT INDEXED on each
// table and with INDEXED BY each index, and every run equals sqlite3's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "quarn_core/translate/optimizer/cost_model.h"
#include "quarn_core/translate/optimizer/join_order.h"
#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

using namespace quarn_core::translate;

TEST(CostModel, WorkedPrices) {
  struct Case {
    const char* what;
    std::optional<IndexCostInfo> index;
    SeekShape seek;
    bool order;
    double loops;
    double rows;
    double want;
  };
  const IndexCostInfo rowid{1, 50, true, true};
  const IndexCostInfo plain_index{1, 100, false, false};
  const std::vector<Case> cases = {
      {"full scan of a million rows", std::nullopt, {}, false, 1, 1e6, 23000},
      {"unique rowid seek repeated 10 times", rowid, {1, true, 1}, false, 10, 1e6, 39.63},
      {"scan of a tiny table is one page", std::nullopt, {}, false, 1, 10, 1 + 10 * 0.003},
      // One row per seek from a one-row table: a walk of the whole range.
      {"a seek reading the whole table", rowid, {1, true, 1}, false, 1, 1, 1 + 1 + 0.01 + 0.003 - 0.5},
      // 1,000 rows per seek: 4 levels, 10 leaf pages, 20 table pages.
      {"index equality", plain_index, {1, true, 1000}, false, 1, 1e6, 4 + 10 + 20 + 0.01 + 3 - 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(estimate_cost_for_scan_or_seek(c.index, c.seek, c.order, c.loops, c.rows), c.want, 1e-9) << c.what;
  }
  // A whole walk of an index that neither covers nor orders pays double.
  const double ordered = estimate_cost_for_scan_or_seek(plain_index, {0, false, 1e6}, true, 1, 1e6);
  EXPECT_NEAR(estimate_cost_for_scan_or_seek(plain_index, {0, false, 1e6}, false, 1, 1e6), 2 * ordered, 1e-6);
  EXPECT_EQ(btree_depth(1), 1);
  EXPECT_EQ(btree_depth(0.5), 1);
  EXPECT_EQ(btree_depth(1e6), 4);
  EXPECT_EQ(DEFAULT_PARAMS.eq_selectivity_index_no_stats, 0.0001);
  EXPECT_EQ(DEFAULT_PARAMS.closed_range_factor, 0.2);
}

// Step prices from a table of per-table scan costs and links: a table
// linked to a placed table costs 1 and yields one row per prefix row; any
// other table costs its scan price times the prefix rows.
struct Synthetic {
  std::vector<double> scan;
  std::vector<std::pair<size_t, size_t>> links;
  size_t priced = 0;

  auto fn() {
    return [this](size_t t, TableMask placed, double loops) -> Result<std::optional<JoinStep>> {
      ++priced;
      for (auto [a, b] : links) {
        if ((a == t && (placed >> b & 1)) || (b == t && (placed >> a & 1))) {
          return std::optional<JoinStep>{JoinStep{loops, loops}};
        }
      }
      return std::optional<JoinStep>{JoinStep{loops * scan[t], loops * scan[t]}};
    };
  }
};

TEST(JoinOrder, ChoosesTheCheapestOrder) {
  // A chain 3-2-1-0 whose cheapest start is table 3.
  Synthetic s{{100, 100, 100, 2}, {{0, 1}, {1, 2}, {2, 3}}};
  auto r = compute_best_join_order(4, std::vector<TableMask>(4, 0), s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->order, (std::vector<size_t>{3, 2, 1, 0}));
  EXPECT_DOUBLE_EQ(r->cost, 2 + 2 + 2 + 2);
}

TEST(JoinOrder, EqualCostsKeepTheFromOrder) {
  Synthetic s{{5, 5, 5}, {}};
  auto r = compute_best_join_order(3, std::vector<TableMask>(3, 0), s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->order, (std::vector<size_t>{0, 1, 2}));
}

TEST(JoinOrder, TablesThatMustFollowKeepTheirPlace) {
  // Table 2 is cheapest but must come after tables 0 and 1 (a LEFT JOIN).
  Synthetic s{{50, 40, 1}, {{1, 2}}};
  std::vector<TableMask> must(3, 0);
  must[2] = 0b011;
  for (size_t n : {size_t{3}}) {
    auto r = compute_best_join_order(n, must, s.fn());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->order.back(), 2u);
  }
}

// Against every permutation: on random prices that grow with the prefix's
// rows (what the search's pruning relies on), with random
// tables that must follow others and steps that cannot follow some
// prefixes, the search returns a valid order of the least cost, and the
// cost and rows it reports are the ones that order prices to.
TEST(JoinOrder, ExhaustiveFindsTheCheapestPermutation) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 2 + rng() % 6;
    std::vector<TableMask> must(n, 0);
    for (size_t j = 1; j < n; ++j) {
      if (rng() % 4 == 0) must[j] = rng() & ((TableMask{1} << j) - 1);
    }
    const uint64_t seed = rng();
    const auto mix = [seed](size_t t, TableMask placed) {
      uint64_t h = seed ^ (placed * 0x9E3779B97F4A7C15ull) ^ (t * 0xC2B2AE3D27D4EB4Full);
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ull;
      return h ^ (h >> 32);
    };
    const auto price = [&](size_t t, TableMask placed, double loops) -> Result<std::optional<JoinStep>> {
      const uint64_t h = mix(t, placed);
      if (placed != 0 && h % 13 == 0) return std::optional<JoinStep>{};
      // Small integer factors make equal costs common. A prefix's rows
      // depend on its tables only, as the search keeps one plan per set
      // of tables and last table, the cheapest.
      return std::optional<JoinStep>{JoinStep{loops * double(1 + h % 5), loops * double(1 + mix(t, 0) % 3) / 2}};
    };
    const auto price_of = [&](const std::vector<size_t>& order) -> std::optional<std::pair<double, double>> {
      double cost = 0, rows = 1;
      TableMask placed = 0;
      for (size_t t : order) {
        if (must[t] & ~placed) return std::nullopt;
        const auto step = price(t, placed, rows).value();
        if (!step) return std::nullopt;
        cost += step->cost;
        rows = step->rows;
        placed |= TableMask{1} << t;
      }
      return std::pair{cost, rows};
    };
    std::optional<double> cheapest;
    std::vector<size_t> perm(n);
    for (size_t i = 0; i < n; ++i) perm[i] = i;
    do {
      if (const auto p = price_of(perm); p && (!cheapest || p->first < *cheapest)) cheapest = p->first;
    } while (std::next_permutation(perm.begin(), perm.end()));
    const auto r = compute_best_join_order(n, must, price);
    ASSERT_EQ(r.has_value(), cheapest.has_value()) << round;
    if (!r) continue;
    const auto got = price_of(r->order);
    ASSERT_TRUE(got) << round;
    EXPECT_EQ(r->cost, *cheapest) << round;
    EXPECT_EQ(got->first, r->cost) << round;
    EXPECT_EQ(got->second, r->rows) << round;
  }
}

TEST(JoinOrder, ExhaustiveUpToTwelveGreedyBeyond) {
  for (size_t n : {size_t{12}, size_t{13}, size_t{63}}) {
    // A chain n-1, ..., 0 with table n-1 cheapest to start; FROM order is
    // the worst.
    Synthetic s;
    for (size_t i = 0; i < n; ++i) s.scan.push_back(i + 1 == n ? 1 : 1000);
    for (size_t i = 0; i + 1 < n; ++i) s.links.emplace_back(i, i + 1);
    auto r = compute_best_join_order(n, std::vector<TableMask>(n, 0), s.fn());
    ASSERT_TRUE(r) << n;
    std::vector<size_t> want;
    for (size_t i = n; i-- > 0;) want.push_back(i);
    EXPECT_EQ(r->order, want) << n;
    // The greedy path prices at most n tables per place.
    if (n > kExhaustiveJoinLimit) {
      EXPECT_LE(s.priced, n * (n + 1) / 2) << n;
    }
  }
}

// Beyond twelve tables the start is the table with the smallest start value
// among those that may come first (not the cheapest alone); the rest grows
// cheapest step first.
TEST(JoinOrder, GreedyStartsFromTheSmallestStartValue) {
  const size_t n = 13;
  Synthetic s;
  for (size_t i = 0; i < n; ++i) s.scan.push_back(i == 0 ? 1 : 1000);
  for (size_t i = 0; i + 1 < n; ++i) s.links.emplace_back(i, i + 1);
  std::vector<double> values(n, 100);
  values[6] = 5;
  values[12] = 1;  // smaller, but a LEFT JOIN's table cannot start
  std::vector<TableMask> must(n, 0);
  must[12] = (TableMask{1} << 12) - 1;
  auto r = compute_best_join_order(n, must, s.fn(), 1.0, &values);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->order.size(), n);
  EXPECT_EQ(r->order[0], 6u);
  EXPECT_EQ(r->order.back(), 12u);
  // Without start values the cheapest table alone starts.
  auto plain = compute_best_join_order(n, must, s.fn());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->order[0], 0u);
}

const char* const kSetup =
    "CREATE TABLE p(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c);\n"
    "CREATE INDEX p_a ON p(a);\n"
    "CREATE INDEX p_bc ON p(b, c DESC);\n"
    "CREATE TABLE q(id INTEGER PRIMARY KEY, pid INTEGER, x REAL, y TEXT COLLATE NOCASE);\n"
    "CREATE INDEX q_pid ON q(pid);\n"
    "CREATE INDEX q_y ON q(y);\n"
    "CREATE TABLE r(k INTEGER PRIMARY KEY, qid, a INTEGER, z);\n"
    "CREATE UNIQUE INDEX r_qa ON r(qid, a);\n"
    "CREATE TABLE s(v, w TEXT);\n"
    "CREATE INDEX q_x_part ON q(x) WHERE y IS NOT NULL;\n"
    "CREATE INDEX p_c_part ON p(c) WHERE a > 1;\n"
    "INSERT INTO p VALUES (1, 1, 'x', 1), (2, 2, 'y', NULL), (3, NULL, 'x', 2.5), (4, 2, 'X', 'a'),\n"
    "  (5, 3, NULL, 3), (6, 1, 'z', 1), (7, 5, 'y', x'01'), (8, 2, '2', 2);\n"
    "INSERT INTO q VALUES (1, 1, 1.0, 'a'), (2, 1, 2.5, 'A'), (3, 2, NULL, 'b'), (4, NULL, 3, 'B'),\n"
    "  (5, 4, 1, NULL), (6, 9, 2, 'x'), (7, 2, 2.5, 'y'), (8, 6, 0, 'c');\n"
    "INSERT INTO r VALUES (1, 1, 1, 'p'), (2, 1, 2, 'q'), (3, 2, 1, NULL), (4, 3, NULL, 'p'), (5, 7, 2, 'r'),\n"
    "  (6, NULL, 1, 's'), (7, 8, 5, 'p');\n"
    "INSERT INTO s VALUES (1, 'x'), (2, 'y'), ('2', 'Y'), (NULL, 'z'), (5, NULL), (1, 'a');\n";

struct Table {
  const char* name;
  std::vector<const char*> cols;
  std::vector<const char*> indexes;
};
const Table kTables[] = {{"p", {"id", "a", "b", "c"}, {"p_a", "p_bc"}},
                         {"q", {"id", "pid", "x", "y"}, {"q_pid", "q_y"}},
                         {"r", {"k", "qid", "a", "z"}, {"r_qa"}},
                         {"s", {"v", "w"}, {}}};

// Joins of two to five tables (aliases t0...; a table may appear twice)
// with linking equalities, constants, ranges, IN lists and ORs. A table hint
// (NOT INDEXED, INDEXED BY) can be put after any table's alias.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  struct Query {
    std::vector<size_t> tables;           // kTables positions, by alias number
    std::vector<std::string> joins;       // before each table but the first
    std::vector<std::string> on;          // a LEFT JOIN's ON clause, or ""
    std::string cols;
    std::string rest;
    bool ordered = false;
    std::string sql(size_t hint_at = SIZE_MAX, const std::string& hint = "") const {
      std::string s = "SELECT " + cols + " FROM ";
      for (size_t i = 0; i < tables.size(); ++i) {
        s += (i ? joins[i - 1] : "") + kTables[tables[i]].name + " AS t" + std::to_string(i);
        if (i == hint_at) s += " " + hint;
        s += on[i];
      }
      return s + rest;
    }
  };

  Query query() {
    Query q;
    const size_t n = 2 + pick(4);
    for (size_t i = 0; i < n; ++i) {
      q.tables.push_back(pick(std::size(kTables)));
      q.on.emplace_back();
      if (i) q.joins.push_back(pick(6) == 0 ? " LEFT JOIN " : pick(5) == 0 ? " CROSS JOIN " : " JOIN ");
    }
    tables_ = q.tables;
    std::string where;
    for (size_t i = 1; i < n; ++i) {
      const std::string link = column(i) + " = " + column(pick(i));
      if (q.joins[i - 1] == " LEFT JOIN ") {
        q.on[i] = " ON " + link;
      } else {
        where += (where.empty() ? " WHERE " : " AND ") + link;
      }
    }
    const size_t extra = pick(4);
    for (size_t k = 0; k < extra; ++k) where += (where.empty() ? " WHERE " : " AND ") + filter(pick(n));
    for (size_t i = 0; i < n; ++i) q.cols += (i ? ", " : "") + column(i) + ", " + column(i);
    q.rest = where;
    q.ordered = pick(2) == 0;
    if (q.ordered) {
      q.rest += " ORDER BY ";
      for (size_t i = 0; i < 2 * n; ++i) q.rest += (i ? ", " : "") + std::to_string(i + 1) + (pick(3) ? "" : " DESC");
    }
    return q;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string column(size_t alias) {
    const auto& t = kTables[tables_[alias]];
    return "t" + std::to_string(alias) + "." + t.cols[pick(t.cols.size())];
  }

  std::string filter(size_t alias) {
    static const char* const kValues[] = {"1", "2", "'x'", "'2'", "2.5", "0", "'a'"};
    const std::string c = column(alias);
    const std::string v = kValues[pick(std::size(kValues))];
    switch (pick(6)) {
      case 5: return "(" + c + " = " + v + " OR " + column(alias) + " = " + kValues[pick(std::size(kValues))] + ")";
      case 0: return c + " IN (" + v + ", " + kValues[pick(std::size(kValues))] + ")";
      case 1: return c + " > " + v;
      case 2: return c + " BETWEEN " + v + " AND 5";
      case 3: return c + " IS NOT NULL";
      default: return c + " = " + v;
    }
  }

  std::mt19937_64 rng_;
  std::vector<size_t> tables_;
};

TEST(JoinOrder, ResultsNeverDependOnThePlan) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup);
  const char* seed_env = std::getenv("QUARN_JOIN_GEN_SEED");
  Gen gen(seed_env ? std::strtoull(seed_env, nullptr, 10) : 20261215);
  const int count = seed_env ? 1000 : 120;
  for (int i = 0; i < count; ++i) {
    const auto q = gen.query();
    const std::string want = db.sqlite_text(q.sql());
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << q.sql() << ": " << want;
    auto same = [&](const std::string& sql) {
      const std::string got = db.text(sql);
      // Rows that tie under NOCASE (q.y) may come in any order.
      if (q.ordered && q.cols.find(".y") == std::string::npos) {
        EXPECT_EQ(got, want) << sql;
      } else {
        EXPECT_EQ(sorted_lines(got), sorted_lines(want)) << sql;
      }
    };
    same(q.sql());
    for (size_t t = 0; t < q.tables.size(); ++t) {
      same(q.sql(t, "NOT INDEXED"));
      for (const char* ix : kTables[q.tables[t]].indexes) same(q.sql(t, std::string("INDEXED BY ") + ix));
    }
  }
}

TEST(JoinOrder, ChosenOrders) {
  SqlDb db(kSetup);
  using V = std::vector<std::string>;
  // The table with the constant key is read first, the others through
  // their keys, whatever the FROM order.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM r, q, p WHERE p.id = q.pid AND q.id = r.qid AND r.k = 3"),
            (V{"SEARCH r USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH q USING INTEGER PRIMARY KEY (rowid=?)",
               "SEARCH p USING INTEGER PRIMARY KEY (rowid=?)"}));
  EXPECT_EQ(plan_texts(db, "SELECT * FROM q, p WHERE p.id = q.pid AND p.id = 2"),
            (V{"SEARCH p USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH q USING INDEX q_pid (pid=?)"}));
  // A LEFT JOIN's table stays after the tables before it.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM q LEFT JOIN p ON p.id = q.pid WHERE q.pid = 1"),
            (V{"SEARCH q USING INDEX q_pid (pid=?)", "SEARCH p USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN"}));
  // ... unless the WHERE rejects its NULL row: then it is an inner join.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM s LEFT JOIN p ON p.id = s.v WHERE p.id = 1")[0],
            "SEARCH p USING INTEGER PRIMARY KEY (rowid=?)");
  for (const char* keeps : {"SELECT * FROM s LEFT JOIN p ON p.id = s.v WHERE coalesce(p.a, 1) = 1",
                            "SELECT * FROM s LEFT JOIN p ON p.id = s.v WHERE p.a IS NULL",
                            "SELECT * FROM s LEFT JOIN p ON p.id = s.v WHERE typeof(p.a) = 'null'"}) {
    EXPECT_EQ(plan_texts(db, keeps), (V{"SCAN s", "SEARCH p USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN"})) << keeps;
  }
  // CROSS JOIN keeps the FROM order.
  EXPECT_EQ(plan_texts(db, "SELECT * FROM s CROSS JOIN p WHERE p.id = 1 AND s.v = p.a")[0], "SCAN s");
}

// LEFT JOINs turned into inner joins by a WHERE term that rejects the NULL
// row, and terms that hold on it keeping the LEFT JOIN: the rows equal
// sqlite3's either way.
TEST(JoinOrder, OuterJoinSimplificationKeepsTheRows) {
  if (!have_sqlite3()) GTEST_SKIP();
  SqlDb db(std::string(kSetup) + "CREATE TABLE empty(x);");
  const std::string from = "SELECT s.v, p.id, p.a, q.id FROM s LEFT JOIN p ON p.id = s.v LEFT JOIN q ON q.pid = p.id ";
  for (const char* where : {"WHERE p.a = 2", "WHERE p.a != 2", "WHERE (p.a) < 3", "WHERE p.b COLLATE NOCASE = 'x'",
                            "WHERE p.b LIKE 'x%'", "WHERE p.b GLOB 'y'", "WHERE p.a IN (1, 2)", "WHERE p.a NOT IN (1)",
                            "WHERE p.a IN (SELECT a FROM r)", "WHERE p.a NOT IN (SELECT x FROM empty)",
                            "WHERE p.a IS NULL", "WHERE p.a IS NOT 2", "WHERE coalesce(p.a, 0) = 0",
                            "WHERE ifnull(p.a, 9) > 2", "WHERE CASE WHEN p.a IS NULL THEN 1 END = 1",
                            "WHERE typeof(p.a) = 'null'", "WHERE q.x > 1", "WHERE q.id = 3 AND p.a = 1",
                            "WHERE q.y IS NULL OR p.a = 2", "WHERE p.rowid = 2"}) {
    const std::string sql = from + where;
    EXPECT_EQ(sorted_lines(db.text(sql)), sorted_lines(db.sqlite_text(sql))) << sql;
  }
}

// The detail texts of sqlite3's EXPLAIN QUERY PLAN for a statement.
std::vector<std::string> sqlite_plan_texts(const SqlDb& db, const std::string& sql) {
  const std::string out = db.sqlite_text("EXPLAIN QUERY PLAN " + sql);
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    start = nl + 1;
    const size_t dash = line.find("--");
    if (dash != std::string::npos) texts.push_back(line.substr(dash + 2));
  }
  return texts;
}

// Without statistics a table is assumed large and an indexed equality
// narrow: a join through a key is read as a seek per outer row, never as a
// scan of the inner table per outer row. Most plans are sqlite3's own; a
// bound written on one side of a join equality bounds the other side too,
// so the range may be walked on either table.
TEST(JoinOrder, WithoutStatisticsJoinsSeekThroughKeys) {
  SqlDb db(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);\n"
      "CREATE INDEX t_v ON t(v);\n"
      "CREATE TABLE u(k INTEGER PRIMARY KEY, tid INTEGER, w INTEGER);\n"
      "CREATE INDEX u_tid ON u(tid);\n"
      "CREATE TABLE x(a, b, c);\n"
      "CREATE INDEX x_ab ON x(a, b);\n"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)\n"
      "  INSERT INTO t SELECT i, i * 7 % 100, 'row ' || i FROM c;\n"
      "INSERT INTO u SELECT id, (id * 79) % 300 + 1, id % 97 FROM t;\n"
      "INSERT INTO x SELECT id % 10, v, s FROM t;\n");
  using V = std::vector<std::string>;
  struct Case {
    std::string sql;
    V plan;
    bool as_sqlite = true;
  };
  const std::vector<Case> cases = {
      {"SELECT u.w FROM t JOIN u ON u.tid = t.id WHERE t.id > 5 AND t.id <= 5 + 50",
       {"SEARCH u USING INDEX u_tid (tid>? AND tid<?)", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT t.v FROM u JOIN t ON t.id = u.tid WHERE u.k > 5 AND u.k <= 5 + 50",
       {"SEARCH u USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT u.w FROM t JOIN u ON u.tid = t.v WHERE t.id > 5 AND t.id <= 5 + 50",
       {"SEARCH t USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)", "SEARCH u USING INDEX u_tid (tid=?)"}},
      {"SELECT u.w FROM t JOIN u ON u.tid = t.id WHERE t.v = 3",
       {"SEARCH t USING COVERING INDEX t_v (v=?)", "SEARCH u USING INDEX u_tid (tid=?)"}},
      {"SELECT u.w FROM t JOIN u ON u.tid = t.id WHERE t.v > 5 AND t.v < 10",
       {"SEARCH t USING COVERING INDEX t_v (v>? AND v<?)", "SEARCH u USING INDEX u_tid (tid=?)"}},
      {"SELECT u.w FROM t JOIN u ON u.tid = t.id",
       {"SCAN u", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT u.w FROM t JOIN u ON u.tid = t.id WHERE u.w = 3",
       {"SCAN u", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT t.s FROM u, t WHERE t.v = u.w AND u.k = 7",
       {"SEARCH u USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH t USING INDEX t_v (v=?)"}},
      {"SELECT x.c FROM t, x WHERE x.a = t.v AND x.b = t.id AND t.id < 20",
       {"SCAN x", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"},
       false},
      {"SELECT u.w FROM x, u, t WHERE u.tid = t.id AND x.b = t.v AND x.a = 4",
       {"SEARCH x USING COVERING INDEX x_ab (a=?)", "SEARCH t USING COVERING INDEX t_v (v=?)",
        "SEARCH u USING INDEX u_tid (tid=?)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_texts(db, c.sql), c.plan) << c.sql;
    if (!have_sqlite3()) continue;
    if (c.as_sqlite) {
      EXPECT_EQ(sqlite_plan_texts(db, c.sql), c.plan) << c.sql;
    }
    EXPECT_EQ(sorted_lines(db.text(c.sql)), sorted_lines(db.sqlite_text(c.sql))) << c.sql;
  }
}

// A range on one side of a join equality bounds the other side too, when
// both comparisons agree on every value: both columns of one affinity,
// compared under BINARY, the bound a fixed value, both tables inner-joined.
// The range is then walked on whichever table is cheaper to drive from;
// the rows are sqlite3's either way, whatever types the key columns hold.
TEST(JoinOrder, BoundsCarryOverJoinEqualities) {
  SqlDb db(
      "CREATE TABLE a(id INTEGER PRIMARY KEY, x INTEGER, n TEXT COLLATE NOCASE);\n"
      "CREATE TABLE c(k INTEGER PRIMARY KEY, aid INTEGER, n TEXT COLLATE NOCASE, any);\n"
      "CREATE INDEX a_x ON a(x);\n"
      "CREATE INDEX c_aid ON c(aid);\n"
      "CREATE INDEX c_n ON c(n);\n"
      "CREATE INDEX c_any ON c(any);\n"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300)\n"
      "  INSERT INTO a SELECT i, i % 50, CASE i % 3 WHEN 0 THEN 'Abc' WHEN 1 THEN 'abd' ELSE 'ABE' END FROM s;\n"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 600)\n"
      "  INSERT INTO c SELECT i, CASE WHEN i % 17 = 0 THEN NULL WHEN i % 19 = 0 THEN 'txt' || i\n"
      "    WHEN i % 23 = 0 THEN (i % 300) + 0.5 ELSE (i * 7) % 310 END,\n"
      "    CASE i % 4 WHEN 0 THEN 'abc' WHEN 1 THEN 'ABD' WHEN 2 THEN 'x' ELSE 'abe' END,\n"
      "    CASE i % 5 WHEN 0 THEN 'str' WHEN 1 THEN i % 100 WHEN 2 THEN (i % 100) || '' WHEN 4 THEN (i % 100) * 1.0 END\n"
      "  FROM s;\n"
      "INSERT INTO c VALUES (1000, '15', 'abc', '17'), (1001, x'0f', 'ABC', x'11');\n");
  const std::string carried = "SEARCH c USING COVERING INDEX c_aid (aid>? AND aid<?)";
  struct Case {
    std::string sql;
    std::string first;  // the table the plan reads first
  };
  const std::vector<Case> cases = {
      {"SELECT a.id, c.k FROM a JOIN c ON c.aid = a.id WHERE a.id > 10 AND a.id <= 60", carried},
      {"SELECT a.id, c.k FROM a, c WHERE a.id = c.aid AND 10 < a.id AND 60 >= a.id", carried},
      {"SELECT a.id, c.k FROM a JOIN c ON a.id = c.aid WHERE a.id > '10' AND a.id <= '60'", carried},
      {"SELECT a.id, c.k FROM a JOIN c ON a.id = c.aid WHERE a.id > -5 + 10.5 AND a.id < 3 * 20", carried},
      {"SELECT a.id, c.k FROM a JOIN c ON c.aid = a.id WHERE a.id > ?1 AND a.id <= ?1 + 50", carried},
      // Columns of other affinities or collations, a value computed per
      // row, an outer join: the bound stays where it was written.
      {"SELECT a.x, c.k FROM a JOIN c ON c.any = a.x WHERE a.x > 10 AND a.x < 30", "SCAN c USING COVERING INDEX c_any"},
      {"SELECT a.n, c.k FROM a JOIN c ON c.n = a.n WHERE a.n > 'abc' AND a.n < 'abz'", "SCAN a"},
      {"SELECT a.id, c.k FROM a JOIN c ON c.aid = a.id WHERE a.id > abs(-10) AND a.id <= 30",
       "SEARCH a USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"},
      {"SELECT a.id, c.k FROM a LEFT JOIN c ON c.aid = a.id WHERE a.id > 10 AND a.id <= 30",
       "SEARCH a USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"},
      {"SELECT a.id FROM a WHERE NOT EXISTS (SELECT 1 FROM c WHERE c.aid = a.id AND c.aid > 100) AND a.id < 120",
       "SEARCH a USING INTEGER PRIMARY KEY (rowid<?)"},
      // The table the ORDER BY wants walks its own range: no sort.
      {"SELECT a.id, c.k FROM a JOIN c ON c.aid = a.id WHERE a.id > 10 AND a.id <= 30 ORDER BY a.id DESC",
       "SEARCH a USING INTEGER PRIMARY KEY (rowid<? AND rowid>?)"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_texts(db, c.sql);
    ASSERT_FALSE(plan.empty()) << c.sql;
    EXPECT_EQ(plan[0], c.first) << c.sql;
    if (!have_sqlite3() || c.sql.find('?') != std::string::npos) continue;
    // sqlite3 gives the rows in the same order where it chooses the same plan.
    if (c.first == carried) {
      EXPECT_EQ(db.text(c.sql), db.sqlite_text(c.sql)) << c.sql;
    } else {
      EXPECT_EQ(sorted_lines(db.text(c.sql)), sorted_lines(db.sqlite_text(c.sql))) << c.sql;
    }
  }
}

// Chains of n tables t1 ... tn where only t1 has a constant key, written
// from the far end, as the sqllogictest corpus writes its big joins.
std::string chain(size_t n) {
  std::string setup;
  for (size_t i = 1; i <= n; ++i) {
    setup += "CREATE TABLE c" + std::to_string(i) + "(a INTEGER PRIMARY KEY, b INTEGER);\n";
    for (int r = 1; r <= 4; ++r) {
      setup += "INSERT INTO c" + std::to_string(i) + " VALUES (" + std::to_string(r) + ", " +
               std::to_string((r + i) % 4 + 1) + ");\n";
    }
  }
  return setup;
}

std::string chain_query(size_t n) {
  std::string from;
  std::string where = " WHERE c1.a = 2";
  for (size_t i = n; i >= 1; --i) from += (i == n ? "" : ", ") + std::string("c") + std::to_string(i);
  for (size_t i = 2; i <= n; ++i) {
    where += " AND c" + std::to_string(i) + ".a = c" + std::to_string(i - 1) + ".b";
  }
  return "SELECT count(*), sum(c" + std::to_string(n) + ".b) FROM " + from + where;
}

TEST(JoinOrder, BigJoinsCompileFastAndRunThroughKeys) {
  for (size_t n : {size_t{12}, size_t{13}, size_t{63}}) {
    SqlDb db(chain(n));
    const auto start = std::chrono::steady_clock::now();
    const auto plan = plan_texts(db, chain_query(n));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(plan.size(), n);
    EXPECT_EQ(plan[0], "SEARCH c1 USING INTEGER PRIMARY KEY (rowid=?)") << n;
    for (size_t i = 1; i < n; ++i) EXPECT_EQ(plan[i].rfind("SEARCH", 0), 0u) << n << ": " << plan[i];
    EXPECT_LT(secs, 5.0) << n;  // generous: sanitizer builds on a shared machine
    if (have_sqlite3()) {
      EXPECT_EQ(db.text(chain_query(n)), db.sqlite_text(chain_query(n))) << n;
    }
  }
}

TEST(JoinOrder, AtMostSixtyThreeTables) {
  SqlDb db(chain(64));
  EXPECT_EQ(db.error(chain_query(64)), "Parse error: Only up to 63 tables can be joined");
}

const char* const kOrderSetup =
    "CREATE TABLE o(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT COLLATE NOCASE, d);\n"
    "CREATE INDEX o_a ON o(a);\n"
    "CREATE INDEX o_ab ON o(a DESC, b);\n"
    "CREATE INDEX o_c ON o(c);\n"
    "CREATE INDEX o_b_nocase ON o(b COLLATE NOCASE);\n"
    "CREATE INDEX o_expr ON o(a + id, d);\n"
    "CREATE TABLE m(k INTEGER PRIMARY KEY, oid INTEGER, e);\n"
    "INSERT INTO o VALUES (1, 3, 'x', 'a', 1), (2, NULL, 'Y', 'B', 2), (3, 1, 'y', 'b', NULL), (4, 3, NULL, 'A', 4),\n"
    "  (5, 2, 'X', NULL, 5), (6, NULL, 'x', 'c', 6), (7, 1, 'Z', 'C', 7), (8, 2, 'z', 'a', 8);\n"
    "INSERT INTO m VALUES (1, 1, 'p'), (2, 1, 'q'), (3, 3, 'r'), (4, 9, 's'), (5, NULL, 't');\n";

bool sorts(const SqlDb& db, const std::string& sql) {
  for (const auto& t : plan_texts(db, sql)) {
    if (t.find("FOR ORDER BY") != std::string::npos || t.find("FOR GROUP BY") != std::string::npos) return true;
  }
  return false;
}

// Each query's columns are exactly its ORDER BY terms, so rows that tie
// are equal and the order can be compared line by line with sqlite3's.
TEST(OrderBy, SortsUnlessTheAccessDeliversTheOrder) {
  SqlDb db(kOrderSetup);
  struct Case {
    std::string sql;
    bool sorted;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM o ORDER BY id", false},
      {"SELECT id FROM o ORDER BY id DESC", false},
      {"SELECT id FROM o WHERE id > 2 ORDER BY id DESC", false},
      {"SELECT id FROM o ORDER BY rowid", false},
      {"SELECT a FROM o ORDER BY a", false},
      {"SELECT a FROM o ORDER BY a DESC", false},
      {"SELECT a FROM o WHERE a > 1 ORDER BY a", false},
      {"SELECT a FROM o WHERE a > 1 AND a <= 3 ORDER BY a DESC", false},
      {"SELECT a FROM o WHERE a < 3 ORDER BY a DESC LIMIT 2 OFFSET 1", false},
      {"SELECT a, id FROM o ORDER BY a, id", false},
      {"SELECT a, b FROM o ORDER BY a DESC, b", false},
      {"SELECT a, b FROM o ORDER BY a, b DESC", false},
      {"SELECT b FROM o WHERE a = 3 ORDER BY b", false},
      {"SELECT a, b FROM o WHERE a = 3 ORDER BY a, b", false},
      {"SELECT a, b FROM o ORDER BY a, b", true},
      {"SELECT c FROM o ORDER BY c", false},
      {"SELECT c FROM o ORDER BY c COLLATE BINARY", true},
      {"SELECT b FROM o ORDER BY b COLLATE NOCASE, b", true},
      {"SELECT b FROM o ORDER BY b", true},
      {"SELECT a FROM o ORDER BY a NULLS LAST", true},
      {"SELECT a FROM o ORDER BY a DESC NULLS FIRST", true},
      {"SELECT a FROM o ORDER BY a ASC NULLS FIRST", false},
      {"SELECT a, id FROM o ORDER BY a, id DESC", true},
      {"SELECT a FROM o WHERE a IN (1, 3) ORDER BY a", true},
      {"SELECT a, b FROM o WHERE a = 3 AND b > 'a' ORDER BY b DESC", false},
      {"SELECT d FROM o ORDER BY d", true},
      // Keys after an indexed expression are ordered only within it.
      {"SELECT id FROM o WHERE a + id > 3 ORDER BY id", true},
      {"SELECT d FROM o WHERE a + id > 3 ORDER BY d", true},
      {"SELECT d FROM o WHERE a + id = 4 ORDER BY d", false},
      {"SELECT o.id, m.k FROM o, m WHERE m.oid = o.id ORDER BY o.id, m.k", true},
      // m is read first (o then has a rowid key): its order is not o's.
      {"SELECT o.id FROM o JOIN m ON m.oid = o.id ORDER BY o.id", true},
      {"SELECT o.id FROM o JOIN m ON m.k = o.id ORDER BY o.id", false},
      {"SELECT o.a FROM o LEFT JOIN m ON m.oid = o.id ORDER BY o.a DESC", false},
      // The right table of a LEFT JOIN is never the outer loop.
      {"SELECT m.e FROM o LEFT JOIN m ON m.oid = o.id ORDER BY m.e", true},
      {"SELECT m.k FROM o LEFT JOIN m ON m.oid = o.id ORDER BY m.k", true},
      // The groups come in index order, and so does the output.
      {"SELECT a FROM o GROUP BY a ORDER BY a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorts(db, c.sql), c.sorted) << c.sql;
    if (have_sqlite3()) {
      EXPECT_EQ(db.text(c.sql), db.sqlite_text(c.sql)) << c.sql;
    }
    for (const char* hint : {"NOT INDEXED", "INDEXED BY o_a", "INDEXED BY o_ab", "INDEXED BY o_c"}) {
      std::string sql = c.sql;
      sql.replace(sql.find("FROM o") + 6, 0, std::string(" ") + hint);
      if (have_sqlite3()) {
        EXPECT_EQ(db.text(sql), db.sqlite_text(sql)) << sql;
      }
    }
  }
}

// A GROUP BY whose keys the chosen access delivers in order groups the
// rows as the loop reads them: no group sorter. An index under another
// collation than the key's, or one covering only part of the key, does not
// serve. The folded ORDER BY (every term a key) needs no sort either when
// the access reads in its directions.
TEST(GroupBy, GroupsInAccessOrderWithoutSorter) {
  SqlDb db(kOrderSetup);
  auto has = [&](const std::string& sql, const char* what) {
    for (const auto& t : plan_texts(db, sql)) {
      if (t.find(what) != std::string::npos) return true;
    }
    return false;
  };
  struct Case {
    std::string sql;
    bool group_sorter;
    bool order_sorter;
  };
  const std::vector<Case> cases = {
      {"SELECT a, count(*) FROM o GROUP BY a", false, false},
      {"SELECT a, count(*), sum(id), min(d), avg(id) FROM o GROUP BY a HAVING count(*) > 1", false, false},
      {"SELECT a, count(*) FROM o WHERE a > 1 GROUP BY a", false, false},
      {"SELECT a, count(*) FROM o WHERE a > 100 GROUP BY a", false, false},
      {"SELECT a, count(*) FROM o WHERE a = 3 GROUP BY a", false, false},
      {"SELECT id, count(*) FROM o GROUP BY id", false, false},
      {"SELECT a, id, count(*) FROM o GROUP BY a, id", false, false},
      {"SELECT a, count(DISTINCT c), group_concat(id, ';'), max(b), min(c) FROM o GROUP BY a", false, false},
      {"SELECT a, sum(id) FILTER (WHERE b IS NOT NULL), count(d) FROM o GROUP BY a", false, false},
      {"SELECT a + 1, count(*) * 2 FROM o GROUP BY a HAVING a IS NOT NULL AND sum(id) > 3", false, false},
      {"SELECT DISTINCT count(*) FROM o GROUP BY a", false, false},
      {"SELECT a, count(*) FROM o GROUP BY a ORDER BY a", false, false},
      {"SELECT a, count(*) FROM o GROUP BY a ORDER BY a DESC", false, false},
      {"SELECT a, count(*) FROM o GROUP BY a ORDER BY a DESC LIMIT 2 OFFSET 1", false, false},
      {"SELECT a, count(*) FROM o GROUP BY a ORDER BY count(*) DESC, a", false, true},
      {"SELECT a, b, count(*) FROM o GROUP BY a, b ORDER BY a DESC, b", false, false},
      {"SELECT a, b, count(*) FROM o GROUP BY b, a ORDER BY a DESC", false, false},
      {"SELECT a, count(*) FROM o INDEXED BY o_ab GROUP BY a", false, false},
      {"SELECT lower(c), count(*) FROM o GROUP BY c", false, false},
      {"SELECT upper(b), count(*) FROM o GROUP BY b COLLATE NOCASE", false, false},
      {"SELECT o.a, count(m.k) FROM o LEFT JOIN m ON m.oid = o.id GROUP BY o.a", false, false},
      {"SELECT a, (SELECT count(*) FROM m WHERE m.oid = o.a) FROM o GROUP BY a", false, false},
      {"SELECT a, count(*) FROM o GROUP BY a HAVING EXISTS (SELECT 1 FROM m WHERE m.oid = o.a)", false, false},
      // A subquery in a result column runs per group; one inside an
      // aggregate runs per row.
      {"SELECT a, (SELECT count(*) FROM m WHERE m.oid = o.a) + count(*) FROM o GROUP BY a", false, false},
      {"SELECT a, sum((SELECT count(*) FROM m WHERE m.oid = o.id)) FROM o GROUP BY a", false, false},
      {"SELECT a, count(*) FILTER (WHERE id IN (SELECT oid FROM m)) FROM o GROUP BY a", false, false},
      // Sorted: NULLS placement the index does not have, a key under
      // another collation than the index's, part of the key, no index.
      {"SELECT a, count(*) FROM o GROUP BY a ORDER BY a NULLS LAST", true, false},
      {"SELECT b, count(*) FROM o GROUP BY b", true, false},
      {"SELECT c COLLATE BINARY, count(*) FROM o GROUP BY c COLLATE BINARY", true, false},
      {"SELECT a, d, count(*) FROM o GROUP BY a, d", true, false},
      {"SELECT d, count(*) FROM o GROUP BY d", true, false},
      {"SELECT a, b, count(*) FROM o GROUP BY a, b ORDER BY a, b", true, false},
      {"SELECT a, count(*) FROM o NOT INDEXED GROUP BY a", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(has(c.sql, "FOR GROUP BY"), c.group_sorter);
    EXPECT_EQ(has(c.sql, "FOR ORDER BY"), c.order_sorter);
    // Groups without an ORDER BY may come in another order.
    const bool ordered = c.sql.find("ORDER BY") != std::string::npos;
    if (!have_sqlite3()) continue;
    auto same = [&](const std::string& sql) {
      EXPECT_EQ(ordered ? db.text(sql) : sorted_lines(db.text(sql)),
                ordered ? db.sqlite_text(sql) : sorted_lines(db.sqlite_text(sql)))
          << sql;
    };
    same(c.sql);
    // The same through the group sorter.
    if (c.sql.find("INDEXED") == std::string::npos) {
      std::string sql = c.sql;
      sql.replace(sql.find("FROM o") + 6, 0, " NOT INDEXED");
      same(sql);
    }
  }
  // A correlated subquery reads its enclosing table's columns and rowid
  // from the covering index the table is read through.
  for (const char* sql : {"SELECT a, (SELECT count(*) FROM m WHERE m.oid = o.a) FROM o WHERE a > 1",
                          "SELECT a, (SELECT count(*) FROM m WHERE m.oid = o.id) FROM o WHERE a > 1",
                          "SELECT a, (SELECT count(*) FROM m WHERE m.oid = o.rowid) FROM o WHERE a > 1"}) {
    if (have_sqlite3()) {
      EXPECT_EQ(sorted_lines(db.text(sql)), sorted_lines(db.sqlite_text(sql))) << sql;
    }
  }
  // The groups come out in key order, NULL first, also from a DESC index.
  EXPECT_EQ(db.text("SELECT a, count(*) FROM o INDEXED BY o_ab GROUP BY a"), "NULL|2\n1|2\n2|2\n3|2");
}

TEST(MinMax, ReadsOneEndOfTheKey) {
  SqlDb db(kOrderSetup +
           std::string("CREATE TABLE e(x INTEGER PRIMARY KEY, y);\n"
                       "CREATE INDEX e_y ON e(y);\n"
                       "CREATE TABLE n(x INTEGER PRIMARY KEY, y);\n"
                       "CREATE INDEX n_y ON n(y DESC);\n"
                       "INSERT INTO n VALUES (1, NULL), (2, NULL);\n"
                       "CREATE TABLE mixed(x INTEGER PRIMARY KEY, y);\n"
                       "CREATE INDEX mixed_y ON mixed(y DESC);\n"
                       "INSERT INTO mixed VALUES (1, 'b'), (2, 3), (3, NULL), (4, x'00'), (5, 2.5), (6, 'B');\n"));
  using V = std::vector<std::string>;
  // The index's first non-NULL entry; the loop stops after one row.
  const auto min_plan = plan_texts(db, "SELECT min(a) FROM o");
  ASSERT_EQ(min_plan.size(), 1u);
  EXPECT_EQ(min_plan[0].rfind("SEARCH o USING", 0), 0u) << min_plan[0];
  EXPECT_EQ(plan_texts(db, "SELECT max(id) FROM o"), V{"SCAN o"});
  const std::vector<std::string> queries = {
      "SELECT min(a) FROM o", "SELECT max(a) FROM o", "SELECT min(id) FROM o", "SELECT max(rowid) FROM o",
      "SELECT min(c) FROM o", "SELECT max(c) FROM o", "SELECT min(b) FROM o", "SELECT max(b) FROM o",
      "SELECT min(d) FROM o", "SELECT max(a) + 1 FROM o", "SELECT min(y) FROM e", "SELECT max(y) FROM e",
      "SELECT max(x) FROM e", "SELECT min(y) FROM n", "SELECT max(y) FROM n", "SELECT min(y) FROM mixed",
      "SELECT max(y) FROM mixed", "SELECT min(y), max(y) FROM mixed", "SELECT max(y) FROM mixed WHERE x > 1",
      "SELECT min(a) FROM o NOT INDEXED", "SELECT max(a) FROM o INDEXED BY o_ab",
  };
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  for (const auto& q : queries) EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
}

// FROM subqueries, views and subqueries correlated with reordered tables.
TEST(JoinOrder, SubqueriesInJoins) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup + std::string("CREATE VIEW pv AS SELECT id, a FROM p WHERE a IS NOT NULL;\n"));
  for (const std::string q : {
           "SELECT q.id, s.x FROM q, (SELECT a AS x FROM p WHERE b = 'x') AS s WHERE s.x = q.pid",
           "SELECT q.id, pv.id FROM pv, q WHERE q.id = pv.id AND pv.a = 2",
           "SELECT r.k FROM r WHERE EXISTS (SELECT 1 FROM p, q WHERE q.id = r.qid AND p.id = q.pid)",
           "SELECT p.id, (SELECT count(*) FROM q WHERE q.pid = p.id) FROM r, p WHERE p.id = r.qid",
       }) {
    EXPECT_EQ(sorted_lines(db.text(q)), sorted_lines(db.sqlite_text(q))) << q;
  }
}

// A seek key that can be NULL finds no row, whichever table drives: ->>
// gives NULL for a missing path although both operands are not NULL.
TEST(JoinOrder, NullableSeekKeysFindNoRow) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  SqlDb db(kSetup + std::string("CREATE TABLE j(id INTEGER PRIMARY KEY, doc TEXT);\n"
                                "INSERT INTO j VALUES (1, '{\"k\": 2}'), (2, '{\"m\": 1}');\n"));
  for (const std::string q : {"SELECT j.id, p.id FROM j, p WHERE p.a = (j.doc ->> '$.k')",
                              "SELECT j.id, p.id FROM j, p WHERE p.a = (j.doc ->> '$.missing')",
                              "SELECT j.id, p.id FROM p, j WHERE p.id = (j.doc ->> '$.missing')",
                              "SELECT j.id, p.id FROM j LEFT JOIN p ON p.a = (j.doc ->> '$.missing')"}) {
    EXPECT_EQ(sorted_lines(db.text(q)), sorted_lines(db.sqlite_text(q))) << q;
  }
}

}  // namespace
}  // namespace quarn_test

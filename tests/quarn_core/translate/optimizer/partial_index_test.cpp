// Partial indexes as access paths: an index is used only where the query's
// own terms imply its predicate, piece by piece and purely by form; the
// terms it implies are not tested again. Every query's rows equal
// sqlite3's, as planned, with NOT INDEXED and with INDEXED BY.
#include <gtest/gtest.h>

#include "quarn_core/connection.h"

#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT);\n"
    "CREATE INDEX t_b_pos ON t(b) WHERE a > 5;\n"
    "CREATE INDEX t_c_nn ON t(c) WHERE a IS NOT NULL AND b = 1;\n"
    "CREATE INDEX t_a_caps ON t(b, c) WHERE A BETWEEN 1 AND 3;\n"
    "CREATE TABLE u(k INTEGER PRIMARY KEY, x INTEGER, rowid INTEGER);\n"
    "CREATE INDEX u_x ON u(x) WHERE u.rowid > 0;\n"
    "CREATE INDEX u_k ON u(k) WHERE x > 5 AND x > 5;\n"
    "INSERT INTO t VALUES (1, 6, 1, 'p'), (2, 7, 2, 'q'), (3, 2, 1, 'r'), (4, NULL, 1, 's'), (5, 9, 1, NULL),\n"
    "  (6, 3, 1, 'p'), (7, 1, 2, 'p'), (8, 10, NULL, 'x');\n"
    "INSERT INTO u VALUES (1, 6, 1), (2, 2, 0), (3, 9, -1), (4, NULL, 2);\n";

std::string first_plan_row(const SqlDb& db, const std::string& sql) {
  auto p = db.prepare(sql, QueryMode::ExplainQueryPlan);
  if (!p) return "error: " + p.error().to_string();
  for (const auto& i : p->prepared->insns) {
    if (const auto* e = get_if<quarn_core::vdbe::insn::Explain>(&i)) return e->detail;
  }
  return "";
}

TEST(PartialIndex, UsedWhereThePredicateIsImplied) {
  SqlDb db(kSetup);
  // The index choices, not the hash joins that would replace some.
  db.connection()->hash_joins_enabled = false;
  struct Case {
    std::string sql;
    std::string plan;
    const char* indexed_by;  // the index to force for the equality check
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM t WHERE b = 1 AND a > 5", "SEARCH t USING INDEX t_b_pos (b=?)", "t_b_pos"},
      {"SELECT id FROM t WHERE a > 5 AND b = 1", "SEARCH t USING INDEX t_b_pos (b=?)", "t_b_pos"},
      {"SELECT id FROM t WHERE 5 < a AND b = 1", "SCAN t", nullptr},
      {"SELECT id FROM t WHERE a > 10 AND b = 1", "SCAN t", nullptr},
      {"SELECT id FROM t WHERE a >= 6 AND b = 1", "SCAN t", nullptr},
      {"SELECT id FROM t WHERE b = 1 AND c = 'p' AND a IS NOT NULL", "SEARCH t USING INDEX t_c_nn (c=?)", "t_c_nn"},
      {"SELECT id FROM t WHERE b = 2 AND a BETWEEN 1 AND 3", "SEARCH t USING INDEX t_a_caps (b=?)", "t_a_caps"},
      {"SELECT k FROM u WHERE x = 6 AND rowid > 0", "SEARCH u USING INDEX u_x (x=?)", "u_x"},
      {"SELECT k FROM u WHERE x = 6 AND _rowid_ > 0", "SEARCH u USING INTEGER PRIMARY KEY (rowid>?)", nullptr},
      {"SELECT k FROM u AS v WHERE v.x = 6 AND v.rowid > 0", "SEARCH v USING INDEX u_x (x=?)", "u_x"},
      {"SELECT k FROM u WHERE k = 3 AND x > 5", "SEARCH u USING INTEGER PRIMARY KEY (rowid=?)", "u_k"},
      {"SELECT t.id, u.k FROM u LEFT JOIN t ON t.b = u.x AND t.a > 5", "SCAN u", "t_b_pos"},
      {"SELECT t.id, u.k FROM u LEFT JOIN t ON t.b = u.x WHERE t.a > 5", "SCAN u", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_plan_row(db, c.sql), c.plan) << c.sql;
    if (!have_sqlite3()) continue;
    const std::string want = db.sqlite_text(c.sql + " ORDER BY 1");
    EXPECT_EQ(db.text(c.sql + " ORDER BY 1"), want) << c.sql;
    // The hint goes after the table's name (and alias) in FROM.
    std::string at;
    for (const char* t : {"u AS v", "JOIN t", "FROM t", "FROM u"}) {
      if (at.empty() && c.sql.find(t) != std::string::npos) at = t;
    }
    const auto hinted = [&](const std::string& hint) {
      std::string sql = c.sql;
      sql.insert(sql.find(at) + at.size(), " " + hint);
      return sql + " ORDER BY 1";
    };
    EXPECT_EQ(db.text(hinted("NOT INDEXED")), want) << hinted("NOT INDEXED");
    if (c.indexed_by) {
      const std::string forced = hinted(std::string("INDEXED BY ") + c.indexed_by);
      EXPECT_EQ(db.text(forced), want) << forced;
    }
  }
  // The partial index on the right of a LEFT JOIN serves through its ON
  // terms only.
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto p = db.prepare(sql, QueryMode::ExplainQueryPlan);
    if (!p) return out;
    for (const auto& i : p->prepared->insns) {
      if (const auto* e = get_if<quarn_core::vdbe::insn::Explain>(&i)) out.push_back(e->detail);
    }
    return out;
  };
  EXPECT_EQ(rows("SELECT t.id, u.k FROM u LEFT JOIN t ON t.b = u.x AND t.a > 5").at(1),
            "SEARCH t USING INDEX t_b_pos (b=?) LEFT-JOIN");
  EXPECT_EQ(db.error("SELECT id FROM t INDEXED BY t_b_pos WHERE b = 1 AND a > 6"), "Parse error: no query solution");
  EXPECT_EQ(db.error("SELECT id FROM t INDEXED BY t_b_pos WHERE b = 1 AND a > 5"), "");
}

}  // namespace
}  // namespace quarn_test

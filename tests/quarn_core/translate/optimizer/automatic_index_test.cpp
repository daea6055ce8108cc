// Automatic indexes: an inner table joined on columns no index of its own
// leads with is read into a transient index, once per execution, holding
// the joined columns first and every other column the query reads, so a
// match needs no read of the table row. Rows equal sqlite3's with the
// automatic index and without it (NOT INDEXED).
#include <gtest/gtest.h>

#include "quarn_core/connection.h"

#include "quarn_core/vdbe/insn.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

const char* const kSetup =
    "CREATE TABLE a(id INTEGER PRIMARY KEY, y INTEGER, z TEXT);\n"
    "CREATE TABLE b(k INTEGER PRIMARY KEY, x INTEGER, t TEXT, w);\n"
    "CREATE TABLE c(v TEXT, n);\n"
    "INSERT INTO a VALUES (1, 1, 'p'), (2, 2, 'q'), (3, NULL, 'r'), (4, 2, '1'), (5, 7, 'x');\n"
    "INSERT INTO b VALUES (1, 1, '1', 'w1'), (2, 2, 'x', 'w2'), (3, 2, '2', NULL), (4, NULL, 'r', 'w4'),\n"
    "  (5, 9, '01', 'w5'), (6, 7, 'y', '2'), (7, 7, 'z', 2), (8, 8, 'z', '7.0');\n"
    "INSERT INTO c VALUES ('1', 1), ('01', 2), ('x', 3), (NULL, 4);\n";

TEST(AutomaticIndex, InnerTablesJoinedOnUnindexedColumns) {
  SqlDb db(kSetup);
  // The index choices, not the hash joins that would replace some.
  db.connection()->hash_joins_enabled = false;
  using V = std::vector<std::string>;
  struct Case {
    std::string sql;
    V plan;
    std::string hinted;  // where NOT INDEXED goes
  };
  const std::vector<Case> cases = {
      {"SELECT a.id, b.t FROM a JOIN b ON b.x = a.y", {"SCAN a", "SEARCH b USING AUTOMATIC COVERING INDEX (x=?)"}, "b"},
      {"SELECT a.id, b.w FROM a, b WHERE b.x = a.y AND b.t = a.z",
       {"SCAN a", "SEARCH b USING AUTOMATIC COVERING INDEX (x=? AND t=?)"}, "b"},
      {"SELECT a.id, b.k FROM a LEFT JOIN b ON b.x = a.y",
       {"SCAN a", "SEARCH b USING AUTOMATIC COVERING INDEX (x=?) LEFT-JOIN"}, "b"},
      // TEXT c.v against an INTEGER column compares numerically: no key on c
      // (sqlite3 reads c first and indexes a, which join ordering here does
      // not weigh).
      {"SELECT a.id, c.n FROM a, c WHERE c.v = a.y", {"SCAN a", "SCAN c"}, "c"},
      {"SELECT a.id, c.n FROM a, c WHERE c.v = a.z", {"SCAN a", "SEARCH c USING AUTOMATIC COVERING INDEX (v=?)"}, "c"},
      // b.w holds no affinity: compared with an INTEGER column under
      // numeric affinity, its values could not be sought.
      {"SELECT a.id, b.w FROM a JOIN b ON b.w = a.y", {"SCAN a", "SCAN b"}, "b"},
      // The outer loop never gets one.
      {"SELECT a.id, b.w FROM a CROSS JOIN b WHERE a.y = b.x", {"SCAN a", "SEARCH b USING AUTOMATIC COVERING INDEX (x=?)"},
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_texts(db, c.sql), c.plan) << c.sql;
    if (!have_sqlite3()) continue;
    const std::string want = db.sqlite_text(c.sql + " ORDER BY 1, 2");
    EXPECT_EQ(db.text(c.sql + " ORDER BY 1, 2"), want) << c.sql;
    std::string off = c.sql;
    const std::string at = " " + c.hinted + " ";
    const size_t pos = off.find(at) != std::string::npos ? off.find(at) : off.rfind(" " + c.hinted);
    off.insert(pos + 1 + c.hinted.size(), " NOT INDEXED");
    EXPECT_EQ(db.text(off + " ORDER BY 1, 2"), want) << off;
  }
}

}  // namespace
}  // namespace quarn_test

// Files made by the sqlite3 command load here with the objects its
// sqlite_schema lists, and each index has the key columns, orders and
// collations that sqlite3 reports for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quarn_core/virtual_table.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/sequence.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "schema_file_harness.h"

namespace {

using namespace quarn_core::schema;
using quarn_core::util::normalize_ident;

// Both tests load this one schema. AUTOINCREMENT and ANALYZE make sqlite3 add sqlite_sequence and
// sqlite_stat1, which get rows of their own in sqlite_schema, so the catalog has to hold them too.
// The UNIQUE constraints likewise bring in automatic indexes that no statement here names.
const char* kSchema = R"sql(
CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT UNIQUE COLLATE NOCASE, a, b, UNIQUE(a, b DESC));
CREATE INDEX parent_ab ON parent(a DESC, b COLLATE RTRIM);
CREATE INDEX parent_partial ON parent(code) WHERE a > 0 AND b IS NOT NULL;
CREATE INDEX parent_expr ON parent(lower(code), a + b, abs(b) COLLATE NOCASE);
CREATE TABLE child(x INTEGER REFERENCES parent(id) ON DELETE CASCADE, y, z TEXT NOT NULL DEFAULT 'z',
  CHECK(y <> 0), FOREIGN KEY(y, z) REFERENCES parent(a, b) DEFERRABLE INITIALLY DEFERRED);
CREATE INDEX child_x ON child(x);
CREATE TABLE wr(k TEXT PRIMARY KEY, v BLOB UNIQUE, w INT) WITHOUT ROWID;
CREATE TABLE wr2(a, b, c, PRIMARY KEY(c, a)) WITHOUT ROWID;
CREATE UNIQUE INDEX wr2_b ON wr2(b);
CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, n INT);
INSERT INTO counters(n) VALUES(1), (2);
CREATE TABLE multi(a INT, b TEXT COLLATE NOCASE, c REAL, PRIMARY KEY(a, b), UNIQUE(c), UNIQUE(b COLLATE BINARY));
CREATE TABLE "Quoted ""Name"""("col one" TEXT UNIQUE, [select] INT);
CREATE INDEX "idx ""q""" ON "Quoted ""Name"""("col one", [select]);
CREATE TABLE gen(a INT, b INT, g INT GENERATED ALWAYS AS (a + b) VIRTUAL);
CREATE VIEW v1 AS SELECT id, code FROM parent WHERE a > 1;
CREATE VIEW v2(x, y) AS SELECT * FROM parent, child;
CREATE TRIGGER tr1 AFTER INSERT ON child BEGIN UPDATE parent SET a = a + 1 WHERE id = new.x; END;
CREATE TRIGGER Tr2 BEFORE DELETE ON parent FOR EACH ROW WHEN old.a > 5 BEGIN SELECT RAISE(ABORT, 'no'); END;
INSERT INTO parent VALUES(1, 'x', 1, 2), (2, 'y', 3, 4);
ANALYZE;
)sql";

// Rows keep the spelling of the CREATE statement, so names are normalized before the comparison:
// the row for Tr2 becomes "trigger tr2". A set drops the row order, which lets the reversed load
// compare against the same function.
std::set<std::string> sqlite_objects(const std::vector<quarn_test::SchemaRow>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r.type + " " + normalize_ident(r.name));
  return out;
}

// Table, view and index names are taken as the catalog stores them, so a name stored without
// normalizing shows up as a mismatch with sqlite_objects. Only a trigger's name is normalized
// here.
std::set<std::string> our_objects(const Schema& s) {
  std::set<std::string> out;
  // sqlite_schema has no row describing itself, so it is left out along with the built-in
  // functions.
  for (const auto& [name, t] : s.tables) {
    // The engine's own table functions are not in the schema table.
    if (const auto* v = t.virtual_table(); name == "sqlite_schema" || (v && (*v)->registration != 0)) continue;
    out.insert("table " + name);
  }
  for (const auto& [name, v] : s.views) out.insert("view " + name);
  for (const auto& [table, list] : s.triggers) {
    for (const auto& t : list) out.insert("trigger " + normalize_ident(t->name));
  }
  for (const auto& [table, list] : s.indexes) {
    for (const auto& i : list) out.insert("index " + i->name);
  }
  return out;
}

// A column with no collation of its own reads as BINARY, the word sqlite3 reports for it.
std::string collation_word(const std::optional<quarn_core::CollationSeq>& c) {
  switch (c.value_or(quarn_core::CollationSeq::binary()).kind) {
    case quarn_core::CollationSeq::Kind::NoCase: return "NOCASE";
    case quarn_core::CollationSeq::Kind::Rtrim: return "RTRIM";
    default: return "BINARY";
  }
}

TEST(SchemaInterop, Sqlite3FilesLoadWithTheirObjectsAndIndexColumns) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::string path = quarn_test::make_db("schema_interop", kSchema);
  // The same file is read with and without delayed reads; both must give the same catalog.
  for (bool delayed : {false, true}) {
    auto rows = quarn_test::read_schema_rows(path, delayed);
    ASSERT_TRUE(rows.has_value()) << rows.error().debug();
    auto s = quarn_test::load_schema(*rows);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(our_objects(*s), sqlite_objects(*rows));

    // Each key column becomes one line in the shape the sqlite3 command prints: index, position,
    // column number, name, descending flag, collation. The first column of parent_ab gives
    // "parent_ab|0|2|a|1|BINARY", since a is column 2 of parent counting from 0.
    std::vector<std::string> ours;
    for (const auto& [table, list] : s->indexes) {
      for (const auto& i : list) {
        for (size_t k = 0; k < i->columns.size(); ++k) {
          const IndexColumn& c = i->columns[k];
          // sqlite3 reports -2 as the column number of an expression and NULL, printed as nothing,
          // as its name. The third key of parent_expr is thus "parent_expr|2|-2||0|NOCASE".
          long cid = c.pos_in_table == IndexColumn::kExpression ? -2 : static_cast<long>(c.pos_in_table);
          ours.push_back(i->name + "|" + std::to_string(k) + "|" + std::to_string(cid) + "|" +
                         (cid == -2 ? "" : normalize_ident(c.name)) + "|" +
                         (c.order == SortOrder::Desc ? "1" : "0") + "|" + collation_word(c.collation));
        }
      }
    }
    // Neither side promises an order across indexes, so both lists are sorted before they are
    // compared.
    std::sort(ours.begin(), ours.end());
    auto theirs = quarn_test::sqlite3_lines(
        "SELECT lower(m.name), x.seqno, x.cid, lower(x.name), x.desc, upper(x.coll) FROM sqlite_schema m, "
        "pragma_index_xinfo(m.name) x WHERE m.type = 'index' AND x.key = 1;",
        path);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }

  // The loop has already asserted that this file reads and loads, so the results are dereferenced
  // unchecked.
  auto s = *quarn_test::load_schema(*quarn_test::read_schema_rows(path));
  // Partial and unique flags, the implicit AUTOINCREMENT sequence, trigger
  // targets, view columns.
  EXPECT_TRUE(s.get_index("parent", "parent_partial")->where_clause.has_value());
  EXPECT_TRUE(s.get_index("wr2", "wr2_b")->unique);
  auto seq = s.get_sequence("__quarn_internal_autoincrement_counters");
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->max_value, INT64_MAX);
  // Only Tr2 counts for parent: tr1 updates parent in its body but fires on child.
  EXPECT_EQ(s.get_triggers_for_table("parent").size(), 1u);
  auto v2 = s.get_view("V2");
  ASSERT_NE(v2, nullptr);
  // The column list of v2 names two columns while its SELECT * spans seven, four of parent and
  // three of child, so only the first two are checked.
  ASSERT_GE(v2->columns.size(), 2u);
  EXPECT_EQ(*v2->columns[0].name, "x");
  EXPECT_EQ(*v2->columns[1].name, "y");
  // v1 has no column list, so its names come from the SELECT.
  EXPECT_EQ(*s.get_view("v1")->columns[1].name, "code");
  std::remove(path.c_str());
}

// Reversing also puts views and triggers ahead of the tables they use. Loading must not fail on a
// name it has not met yet, and the object set must come out the same.
TEST(SchemaInterop, RowOrderDoesNotMatter) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::string path = quarn_test::make_db("schema_order", kSchema);
  auto rows = *quarn_test::read_schema_rows(path);
  std::reverse(rows.begin(), rows.end());  // indexes before their tables
  auto s = quarn_test::load_schema(rows);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(our_objects(*s), sqlite_objects(rows));
  std::remove(path.c_str());
}

}  // namespace

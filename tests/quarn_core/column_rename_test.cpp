// The column renamers on parsed statements: the unscoped one for the
// table's own expressions, the row rewrite of the schema table, and the
// scoped rewrite of views and triggers, each as a table of cases.
#include "quarn_core/column_rename.h"

#include <gtest/gtest.h>

#include <map>

#include "parse_helpers.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_test {
namespace {

using quarn_core::util::ColumnRename;
using quarn_core::util::RenameCatalogEntry;

std::string text(const qast::Expr& e) { return *qast::to_sql(e); }

// Without scopes the renamer goes by spelling alone: a bare a and a two-part x.a both change,
// whatever the qualifier and letter case. The three-part main.t.a and the inside of a subquery
// stay as they are.
TEST(ColumnRename, UnscopedRenamesEveryTableQualifier) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"a > 0 AND t.a < 10 AND main.t.a <> 5", "b > 0 AND t.b < 10 AND main.t.a <> 5"},
      {"a IN (SELECT a FROM u)", "b IN (SELECT a FROM u)"},
      {"\"A\" + x.A", "b + x.b"},
      {"coalesce(a, c) OVER (PARTITION BY a)", "coalesce(b, c) OVER (PARTITION BY b)"},
      {"CASE a WHEN 1 THEN 'a' END", "CASE b WHEN 1 THEN 'a' END"},
  };
  for (const auto& c : cases) {
    auto e = parse_expr(c.before);
    quarn_core::util::rename_identifiers(e, "a", "b");
    // Both sides pass through the parser and the writer, so the comparison ignores spacing and
    // tests names and structure.
    EXPECT_EQ(text(e), text(parse_expr(c.after))) << c.before;
  }
  auto e = parse_expr("a + 1");
  // The new name is given as plain text; the quotes it needs because of its space appear when the
  // expression is written.
  quarn_core::util::rename_identifiers(e, "a", "new name");
  EXPECT_EQ(text(e), "\"new name\" + 1");
}

// One schema row after t.a became b (or was redefined): the table, its
// indexes and foreign keys naming it follow; unrelated rows stay (none).
TEST(ColumnRename, SchemaRows) {
  struct Case {
    const char* type;
    const char* tbl_name;
    const char* sql;
    // With rename_only this is just the new name; otherwise it is a whole column definition that
    // replaces the old one, type and constraints included.
    const char* def;
    bool rename_only;
    const char* want;  // "-": unchanged
  };
  // The a of table u is another column, so u's own columns and index keep it; in u only a
  // REFERENCES that names t follows. REFERENCES t(a) becomes t (b) beside an untouched REFERENCES
  // v(a). The view row comes back unchanged here, as views have their own rewriter, tested below.
  const Case cases[] = {
      {"table", "t", "CREATE TABLE t(a CHECK (a > 0), c AS (a + 1), UNIQUE (a, c), FOREIGN KEY (a) REFERENCES t(a))",
       "b", true,
       "CREATE TABLE t (b CHECK (b > 0), c AS (b + 1), UNIQUE (b, c), FOREIGN KEY (b) REFERENCES t (b))"},
      {"table", "t", "CREATE TABLE t(a INTEGER, c)", "b TEXT NOT NULL", false, "CREATE TABLE t (b TEXT NOT NULL, c)"},
      {"table", "u", "CREATE TABLE u(x REFERENCES t(a), y REFERENCES v(a))", "b", true,
       "CREATE TABLE u (x REFERENCES t (b), y REFERENCES v (a))"},
      {"table", "u", "CREATE TABLE u(a, c)", "b", true, "-"},
      {"index", "t", "CREATE INDEX i ON t(a, a + c) WHERE a > 0", "b", true,
       "CREATE INDEX i ON t (b, b + c) WHERE b > 0"},
      {"index", "u", "CREATE INDEX j ON u(a)", "b", true, "-"},
      {"view", "v", "CREATE VIEW v AS SELECT a FROM t", "b", true, "-"},
  };
  for (const auto& c : cases) {
    auto r = quarn_core::util::alter_column_in_schema_sql(c.type, c.tbl_name, c.sql, "t", "a", c.def, c.rename_only);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().text();
    // An empty optional means that the row needs no rewriting, which is different from an error.
    // The wanted text is compared as it stands, so it must follow the writer's spacing, as in "t
    // (b".
    EXPECT_EQ(r->value_or("-"), c.want) << c.sql;
  }
  EXPECT_FALSE(quarn_core::util::alter_column_in_schema_sql("table", "t", "CREATE TABLE t(", "t", "a", "b", true));
}

// A small catalog: t(a, c) is the altered table, u(x, a) has a column of
// the same name, views are given by their text.
struct Catalog {
  std::map<std::string, std::string> views;
  quarn_core::util::RenameCatalogLookup lookup() const {
    // The lambda keeps a pointer to this catalog, so the catalog must outlive it; a view added
    // later is seen by an earlier lookup too.
    return [this](std::string_view name) -> std::optional<RenameCatalogEntry> {
      if (auto v = views.find(std::string(name)); v != views.end()) {
        return RenameCatalogEntry{.is_view = true, .view_sql = v->second, .columns = {}, .is_target = false};
      }
      // The columns are those from before the rename, so t still lists a.
      if (name == "t") return RenameCatalogEntry{.is_view = false, .view_sql = {}, .columns = {"a", "c"}, .is_target = true};
      if (name == "u") return RenameCatalogEntry{.is_view = false, .view_sql = {}, .columns = {"x", "a"}, .is_target = false};
      return std::nullopt;
    };
  }
};

std::string written(std::string_view sql) { return *qast::to_sql(parse_stmt(sql)); }

TEST(ColumnRename, Views) {
  const ColumnRename rename{"t", "a", "b"};
  struct Case {
    const char* before;
    const char* after;  // null: unchanged
  };
  // In "FROM t, u" a bare a could belong to either table and stays, while t.a is certain. A CTE
  // named t hides the table. A renamed output column carries its new name outward, so a query
  // reading c, the subquery or inner_v follows, unless a column list such as c(q) or listed(a)
  // fixes the name. In "a + 1 AS a" the ORDER BY means the alias and stays, while a plain ORDER BY
  // a follows the column.
  const Case cases[] = {
      {"SELECT * FROM t", nullptr},
      {"SELECT a FROM t", "SELECT b FROM t"},
      {"SELECT x.a, t.a FROM t AS x", "SELECT x.b, t.b FROM t AS x"},
      {"SELECT a FROM t, u", nullptr},
      {"SELECT t.a, u.a FROM t, u", "SELECT t.b, u.a FROM t, u"},
      {"WITH t AS (SELECT 1 AS a) SELECT a FROM t", nullptr},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c", "WITH c AS (SELECT b FROM t) SELECT b FROM c"},
      {"WITH c(q) AS (SELECT a FROM t) SELECT q FROM c", "WITH c(q) AS (SELECT b FROM t) SELECT q FROM c"},
      {"SELECT s.a FROM (SELECT a FROM t) AS s", "SELECT s.b FROM (SELECT b FROM t) AS s"},
      {"SELECT a FROM (SELECT * FROM t)", "SELECT b FROM (SELECT * FROM t)"},
      {"SELECT a + 1 AS a FROM t ORDER BY a", "SELECT b + 1 AS a FROM t ORDER BY a"},
      {"SELECT a FROM t ORDER BY a LIMIT a", "SELECT b FROM t ORDER BY b LIMIT b"},
      {"SELECT (SELECT t.a) FROM t", "SELECT (SELECT t.b) FROM t"},
      {"SELECT x FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.a)",
       "SELECT x FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.b = u.a)"},
      {"SELECT * FROM t JOIN t AS k USING (a)", "SELECT * FROM t JOIN t AS k USING (b)"},
      {"SELECT a FROM inner_v", "SELECT b FROM inner_v"},
      {"SELECT a FROM listed", nullptr},
      {"SELECT a FROM u", nullptr},
      {"VALUES (1)", nullptr},
  };
  Catalog cat;
  cat.views["inner_v"] = "CREATE VIEW inner_v AS SELECT a FROM t";
  cat.views["listed"] = "CREATE VIEW listed(a) AS SELECT a FROM t";
  for (const auto& c : cases) {
    const std::string sql = std::string("CREATE VIEW v AS ") + c.before;
    auto r = quarn_core::util::rewrite_view_sql_for_column_rename(sql, rename, cat.lookup());
    ASSERT_TRUE(r) << c.before << ": " << r.error().text();
    if (!c.after) {
      EXPECT_FALSE(*r) << c.before << " -> " << r->value_or("");
    } else {
      EXPECT_EQ(r->value_or("unchanged"), written(std::string("CREATE VIEW v AS ") + c.after)) << c.before;
    }
  }
  // After the rename only u still has an a, so no change of text can keep this join and the view
  // is refused. In the self-join above both sides are t, so USING (a) can become USING (b).
  auto broken = quarn_core::util::rewrite_view_sql_for_column_rename("CREATE VIEW w AS SELECT * FROM t JOIN u USING (a)",
                                                                     rename, cat.lookup());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "error in view w after rename: cannot join using column a - column not present in both tables");
  // p reads q and q reads p, so following views to find their columns would never end; the error
  // names the view where the rewrite started.
  cat.views["p"] = "CREATE VIEW p AS SELECT a FROM q";
  cat.views["q"] = "CREATE VIEW q AS SELECT a FROM p";
  auto cycle = quarn_core::util::rewrite_view_sql_for_column_rename(cat.views["p"], rename, cat.lookup());
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().text(), "view p is circularly defined");
}

TEST(ColumnRename, Triggers) {
  const ColumnRename rename{"t", "a", "b"};
  struct Case {
    const char* before;
    const char* after;  // null: unchanged; "!..." : the error
  };
  // new and old stand for a row of the trigger's table, so new.a changes in a trigger on t and
  // stays in one on u; excluded goes with the table being inserted into. A bare name inside a
  // statement belongs to that statement's tables: in DELETE FROM u, a is u's even when the trigger
  // is on t. A bare a in WHEN has no table to belong to and is an error.
  const Case cases[] = {
      {"AFTER UPDATE OF a ON t WHEN new.a > old.a BEGIN SELECT 1; END",
       "AFTER UPDATE OF b ON t WHEN new.b > old.b BEGIN SELECT 1; END"},
      {"AFTER INSERT ON t WHEN a > 0 BEGIN SELECT 1; END", "!error in trigger tr: no such column: a"},
      {"AFTER INSERT ON u BEGIN UPDATE t SET a = 1 WHERE a = 2; END",
       "AFTER INSERT ON u BEGIN UPDATE t SET b = 1 WHERE b = 2; END"},
      {"AFTER INSERT ON u BEGIN DELETE FROM u WHERE a = new.a; END", nullptr},
      {"AFTER INSERT ON t BEGIN DELETE FROM u WHERE a = new.a; END",
       "AFTER INSERT ON t BEGIN DELETE FROM u WHERE a = new.b; END"},
      {"AFTER INSERT ON t BEGIN UPDATE u SET x = t.a; END", "!error in trigger tr after rename: no such column: t.a"},
      {"AFTER INSERT ON t BEGIN INSERT INTO t(a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = excluded.a + 1 WHERE a > 0; "
       "END",
       "AFTER INSERT ON t BEGIN INSERT INTO t(b) VALUES (1) ON CONFLICT (b) DO UPDATE SET b = excluded.b + 1 WHERE b > 0; "
       "END"},
      {"AFTER INSERT ON u BEGIN INSERT INTO u(a) VALUES (1) ON CONFLICT DO UPDATE SET a = excluded.a; END", nullptr},
      {"AFTER INSERT ON u BEGIN SELECT q.a FROM t AS q WHERE q.a IN (SELECT a FROM u); END",
       "AFTER INSERT ON u BEGIN SELECT q.b FROM t AS q WHERE q.b IN (SELECT a FROM u); END"},
      {"AFTER INSERT ON u BEGIN SELECT a + 1 AS a FROM t ORDER BY a; END",
       "AFTER INSERT ON u BEGIN SELECT b + 1 AS a FROM t ORDER BY a; END"},
      {"AFTER INSERT ON u BEGIN SELECT new.a; END", nullptr},
      {"AFTER INSERT ON u BEGIN DELETE FROM t WHERE main.t.a = new.a; END",
       "AFTER INSERT ON u BEGIN DELETE FROM t WHERE main.t.b = new.a; END"},
      {"AFTER INSERT ON u BEGIN SELECT EXISTS (SELECT 1 FROM t WHERE a > 0); END",
       "AFTER INSERT ON u BEGIN SELECT EXISTS (SELECT 1 FROM t WHERE b > 0); END"},
  };
  Catalog cat;
  for (const auto& c : cases) {
    const std::string sql = std::string("CREATE TRIGGER tr ") + c.before;
    auto r = quarn_core::util::rewrite_trigger_sql_for_column_rename(sql, "tr", rename, cat.lookup());
    // An expected error is marked by '!', which c.after + 1 drops before the comparison.
    if (c.after && c.after[0] == '!') {
      ASSERT_FALSE(r) << c.before;
      EXPECT_EQ(r.error().text(), c.after + 1);
      // r holds no value here, so the checks below, which read it, must be passed over.
      continue;
    }
    ASSERT_TRUE(r) << c.before << ": " << r.error().text();
    if (!c.after) {
      EXPECT_FALSE(*r) << c.before << " -> " << r->value_or("");
    } else {
      // No case expects the text "unchanged", so a missing rewrite fails with a readable
      // difference instead of reading an empty optional.
      EXPECT_EQ(r->value_or("unchanged"), written(std::string("CREATE TRIGGER tr ") + c.after)) << c.before;
    }
  }
}

}  // namespace
}  // namespace quarn_test

// CREATE INDEX, DROP INDEX and REINDEX compiled from SQL and run here on
// files sqlite3 filled: sqlite3 then finds every index sound, holding the
// rows it should, and its own query plans search through it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "../parse_helpers.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/index.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/translate/schema/create_index.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Rows with duplicates, NULLs, mixed case and mixed types.
const char* kRows =
    "CREATE TABLE t(a, b TEXT, c REAL, d INTEGER PRIMARY KEY, e);"
    "INSERT INTO t(a, b, c, e) VALUES (3, 'x', 1.5, NULL), (1, 'X', 2, 'k'), (2, 'y', NULL, x'00ff'),"
    " (NULL, 'Y', 3.25, 7), (1, NULL, -1, 7), (2.5, 'z', 0, 'k'), ('text', 'x', 1, NULL);";

// Every form of key: sqlite3 checks each index against the table, and the
// stored text is the canonical one.
TEST(CreateIndex, EveryKindOfIndexPassesSqliteIntegrityCheck) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kRows);
  ASSERT_TRUE(f.conn);
  struct Case {
    std::string sql, name, stored;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX i_a ON t(a)", "i_a", "CREATE INDEX i_a ON t (a)"},
      {"CREATE UNIQUE INDEX main.i_d ON t(d DESC)", "i_d", "CREATE UNIQUE INDEX i_d ON t (d DESC)"},
      {"CREATE INDEX i_ab ON t(a, b)", "i_ab", "CREATE INDEX i_ab ON t (a, b)"},
      {"CREATE INDEX i_bc ON t(b COLLATE NOCASE, c DESC)", "i_bc", "CREATE INDEX i_bc ON t (b COLLATE NOCASE, c DESC)"},
      {"CREATE INDEX i_part ON t(c) WHERE c > 0", "i_part", "CREATE INDEX i_part ON t (c) WHERE c > 0"},
      {"CREATE INDEX i_expr ON t(a + c, lower(b))", "i_expr", "CREATE INDEX i_expr ON t (a + c, lower (b))"},
      {"CREATE INDEX IF NOT EXISTS \"I E\" ON T('e', (A) COLLATE rtrim)", "i e",
       "CREATE INDEX IF NOT EXISTS \"I E\" ON T ('e', (A) COLLATE rtrim)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(f.conn, c.sql), "");
  }
  EXPECT_EQ(f.conn->schema()->schema_version, cases.size() + 1);
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  for (const Case& c : cases) {
    EXPECT_EQ(f.sqlite(fmt::format("SELECT tbl_name, sql FROM sqlite_schema WHERE name = '{}';", c.name)),
              "t|" + c.stored);
  }
  // The partial index holds the rows with c > 0 only.
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM t INDEXED BY i_part WHERE c > 0;"), "4");
  EXPECT_NE(f.sqlite("EXPLAIN QUERY PLAN SELECT b FROM t WHERE a = 1 AND b = 'X';").find("USING COVERING INDEX i_ab"),
            std::string::npos);
  EXPECT_NE(f.sqlite("EXPLAIN QUERY PLAN SELECT * FROM t WHERE a + c = 3;").find("USING INDEX i_expr"),
            std::string::npos);
  EXPECT_EQ(f.sqlite("SELECT d FROM t WHERE a + c = 3;"), "2");
}

// A UNIQUE index over equal keys fails with the key's name and leaves
// neither a schema row nor a B-tree; keys holding NULL never conflict,
// keys equal under the column's collation do.
TEST(CreateIndex, UniqueOverDuplicatesFailsAndLeavesNothing) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE t(a, b, c TEXT);"
      "INSERT INTO t VALUES (1, 1, 'x'), (2, NULL, 'X'), (1, NULL, 'y'), (NULL, 1, 'Y'), (NULL, 1, 'z');");
  ASSERT_TRUE(f.conn);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE UNIQUE INDEX u ON t(a)", "UNIQUE constraint failed: t.a (19)"},
      {"CREATE UNIQUE INDEX u ON t(a, c COLLATE nocase)", ""},
      {"CREATE UNIQUE INDEX u ON t(b, a IS NULL)", "UNIQUE constraint failed: t.(b, a IS NULL) (19)"},
      {"CREATE UNIQUE INDEX u ON t(c COLLATE NOCASE)", "UNIQUE constraint failed: t.c (19)"},
      {"CREATE UNIQUE INDEX u ON t(c)", ""},
      {"CREATE UNIQUE INDEX u ON t(lower(c))", "UNIQUE constraint failed: t.lower (c) (19)"},
      {"CREATE UNIQUE INDEX u ON t(b) WHERE a IS NOT NULL", ""},
      {"CREATE UNIQUE INDEX u ON t(b) WHERE a IS NULL", "UNIQUE constraint failed: t.b (19)"},
  };
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    const uint32_t version = f.conn->schema()->schema_version;
    const std::string got = run(f.conn, sql);
    if (error.empty()) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(run(f.conn, "DROP INDEX u"), "");
      EXPECT_EQ(f.conn->schema()->schema_version, version + 2);
    } else {
      EXPECT_EQ(got, "Runtime error: " + error);
      EXPECT_EQ(f.conn->schema()->schema_version, version);
    }
    f.close();
    EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) FROM sqlite_schema;"), "ok\n1");
    f.open();
  }
  // An empty table takes any UNIQUE index.
  EXPECT_EQ(run(f.conn, "CREATE TABLE e(a); CREATE UNIQUE INDEX ue ON e(a);"), "");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT name FROM sqlite_schema WHERE type = 'index';"), "ok\nue");
}

TEST(CreateIndex, Refusals) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE t(a, b); CREATE INDEX i ON t(a); CREATE VIEW v AS SELECT 1;"
      "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT); ANALYZE;");
  ASSERT_TRUE(f.conn);
  const uint32_t version = f.conn->schema()->schema_version;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE INDEX i ON t(b)", "Error: index with name 'i' already exists."},
      {"CREATE INDEX I ON s(id)", "Error: index with name 'i' already exists."},
      {"CREATE INDEX j ON nosuch(a)", "Error: table 'nosuch' does not exist."},
      {"CREATE INDEX j ON v(a)", "Error: table 'v' does not exist."},
      {"CREATE INDEX j ON sqlite_sequence(name)", "table sqlite_sequence may not be indexed"},
      {"CREATE INDEX j ON SQLITE_SEQUENCE(name)", "table sqlite_sequence may not be indexed"},
      {"CREATE INDEX j ON sqlite_stat1(tbl)", "Object name reserved for internal use: j"},
      {"CREATE INDEX main.sqlite_j ON t(a)", "Object name reserved for internal use: main.sqlite_j"},
      {"CREATE INDEX __quarn_internal_j ON t(a)", "Object name reserved for internal use: __quarn_internal_j"},
      {"CREATE INDEX j ON t(zz)", "Error: invalid expression in CREATE INDEX: zz"},
      {"CREATE INDEX t ON t(b)", "table \"t\" already exists"},
      {"CREATE INDEX V ON t(b)", "view \"v\" already exists"},
      {"CREATE INDEX j ON t('zz')", "Error: invalid expression in CREATE INDEX: 'zz'"},
      {"CREATE INDEX j ON t(x.a + 1)", "Error: invalid expression in CREATE INDEX: x.a + 1"},
      {"CREATE INDEX j ON t(random())", "Error: invalid expression in CREATE INDEX: random ()"},
      {"CREATE INDEX j ON t(a + ?)", "Error: invalid expression in CREATE INDEX: a + ?1"},
      {"CREATE INDEX j ON t(date('now'))", "Error: invalid expression in CREATE INDEX: date ('now')"},
      {"CREATE INDEX j ON t(count(*))", "Error: invalid expression in CREATE INDEX: count (*)"},
      {"CREATE INDEX j ON t(abs(a, b))", "Error: invalid expression in CREATE INDEX: abs (a, b)"},
      {"CREATE INDEX j ON t(a COLLATE \"no such\")", "no such collation sequence: no such"},
      {"CREATE INDEX j ON t(a) WHERE s.id > 0",
       "Error: cannot use aggregate, window functions or reference other tables in WHERE clause of CREATE INDEX:\n "
       "s.id > 0"},
      {"CREATE INDEX j ON t(a) WITH (k = 1)",
       "index method is an experimental feature. Enable with --experimental-index-method flag"},
      {"CREATE INDEX j ON t USING fts (a)",
       "index method is an experimental feature. Enable with --experimental-index-method flag"},
  };
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(f.conn, sql), "Parse error: " + error);
  }
  // IF NOT EXISTS keeps the index that exists, whatever its columns.
  EXPECT_EQ(run(f.conn, "CREATE INDEX k ON t(b); CREATE INDEX IF NOT EXISTS i ON t(b, a);"), "");
  EXPECT_EQ(f.conn->schema()->schema_version, version + 1);
  auto i = f.conn->schema()->get_index("t", "i");
  ASSERT_TRUE(i);
  ASSERT_EQ(i->columns.size(), 1u);
  EXPECT_EQ(i->columns[0].name, "a");
}

TEST(CreateIndex, ColumnResolution) {
  SchemaDb f("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT COLLATE nocase, c DEFAULT 7);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn,
                "CREATE INDEX i ON t(B, 'c' DESC, t.a, (b) COLLATE binary, (a, b), lower(b) COLLATE rtrim, c NULLS LAST)"),
            "");
  auto i = f.conn->schema()->get_index("t", "i");
  ASSERT_TRUE(i);
  using IC = schema::IndexColumn;
  struct Want {
    std::string name;
    SortOrder order;
    size_t pos;
    std::optional<CollationSeq> collation;
    bool expr;
  };
  const std::vector<Want> want = {
      {"b", SortOrder::Asc, 1, CollationSeq::nocase(), false},
      {"c", SortOrder::Desc, 2, std::nullopt, false},
      {"a", SortOrder::Asc, 0, std::nullopt, false},
      {"b", SortOrder::Asc, 1, CollationSeq::binary(), false},
      {"(a, b)", SortOrder::Asc, IC::kExpression, std::nullopt, true},
      {"lower (b) COLLATE rtrim", SortOrder::Asc, IC::kExpression, CollationSeq::rtrim(), true},
      {"c", SortOrder::Asc, 2, std::nullopt, false},
  };
  ASSERT_EQ(i->columns.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(i->columns[k].name, want[k].name);
    EXPECT_EQ(i->columns[k].order, want[k].order);
    EXPECT_EQ(i->columns[k].pos_in_table, want[k].pos);
    EXPECT_EQ(i->columns[k].collation, want[k].collation);
    EXPECT_EQ(i->columns[k].expr.has_value(), want[k].expr);
  }
  // A key column's default is its table column's, found by position.
  auto t = f.conn->schema()->get_btree_table("t");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->columns[i->columns[6].pos_in_table].default_.has_value());
}

// Indexes sqlite3 made, under names in any letter case, are dropped and
// rebuilt here; sqlite3 then finds the file sound and the rebuilt indexes
// complete.
TEST(DropIndex, IndexesSqliteMadeDropAndReindex) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE t(a, b TEXT COLLATE nocase, c UNIQUE); CREATE INDEX MyIdx ON t(a);"
      "CREATE INDEX i_b ON t(b); CREATE INDEX i_ab ON t(a DESC, b) WHERE a > 1; CREATE TABLE u(x);"
      "CREATE INDEX i_u ON u(x COLLATE rtrim);"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 500)"
      " INSERT INTO t SELECT k % 7, char(65 + k % 26) || k, k FROM n;"
      "INSERT INTO u SELECT b FROM t;");
  ASSERT_TRUE(f.conn);
  const uint32_t version = f.conn->schema()->schema_version;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DROP INDEX nosuch", "Invalid argument supplied: No such index: nosuch"},
      {"DROP INDEX main.NoSuch", "Invalid argument supplied: No such index: nosuch"},
      {"DROP INDEX sqlite_autoindex_t_1",
       "Invalid argument supplied: index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
      {"DROP INDEX IF EXISTS nosuch", ""},
      {"REINDEX", ""},
      {"REINDEX nocase", ""},
      {"REINDEX main.u", ""},
      {"REINDEX I_AB", ""},
      {"REINDEX nosuch", "Parse error: unable to identify the object to be reindexed"},
      {"REINDEX main.nocase", "Parse error: unable to identify the object to be reindexed"},
      {"DROP INDEX myidx", ""},
      {"DROP INDEX myidx", "Invalid argument supplied: No such index: myidx"},
      {"CREATE INDEX MyIdx ON t(c, a)", ""},
  };
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(f.conn, sql), error);
  }
  // Only the two DDL statements that changed the schema raised the cookie.
  EXPECT_EQ(f.conn->schema()->schema_version, version + 2);
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT name, tbl_name FROM sqlite_schema WHERE type = 'index' ORDER BY 1;"),
            "ok\ni_ab|t\ni_b|t\ni_u|u\nmyidx|t\nsqlite_autoindex_t_1|t");
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM t INDEXED BY i_ab WHERE a > 1; SELECT count(*) FROM t INDEXED BY i_b"
                     " WHERE b > 'a'; SELECT count(*) FROM u INDEXED BY i_u WHERE x > '';"),
            f.sqlite("SELECT count(*) FROM t NOT INDEXED WHERE a > 1; SELECT count(*) FROM t NOT INDEXED"
                     " WHERE b > 'a'; SELECT count(*) FROM u NOT INDEXED WHERE x > '';"));
}

// What rebuilds what: the statement's own program shows which index
// B-trees it empties.
TEST(Reindex, TargetsByTableIndexAndCollation) {
  SchemaDb f(
      "CREATE TABLE t(a, b COLLATE nocase); CREATE INDEX t_a ON t(a); CREATE INDEX t_b ON t(b);"
      "CREATE INDEX t_ab ON t(a COLLATE rtrim, b COLLATE binary); CREATE TABLE binary(x); CREATE INDEX bx ON binary(x);"
      "CREATE TABLE plain(x); CREATE VIEW v AS SELECT 1;");
  ASSERT_TRUE(f.conn);
  auto cleared = [&](const std::string& sql) -> std::string {
    auto stmt = statement::prepare(f.conn, sql);
    if (!stmt) return stmt.error().to_string();
    std::vector<std::string> names;
    for (const auto& insn : (*stmt)->program().prepared->insns) {
      const auto* c = insn.get_if<insn::ClearBtree>();
      if (!c) continue;
      for (const auto& [tbl, list] : f.conn->schema()->indexes) {
        for (const auto& ix : list) {
          if (ix->root_page == c->root) names.push_back(ix->name);
        }
      }
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  EXPECT_EQ(cleared("REINDEX"), "bx t_a t_ab t_b");
  EXPECT_EQ(cleared("REINDEX binary"), "bx t_a t_ab");
  EXPECT_EQ(cleared("REINDEX NOCASE"), "t_b");
  EXPECT_EQ(cleared("REINDEX rtrim"), "t_ab");
  EXPECT_EQ(cleared("REINDEX main.binary"), "bx");
  EXPECT_EQ(cleared("REINDEX T"), "t_a t_ab t_b");
  EXPECT_EQ(cleared("REINDEX t_ab"), "t_ab");
  EXPECT_EQ(cleared("REINDEX plain"), "");
  EXPECT_EQ(cleared("REINDEX v"), "");
}

// The forms that change nothing only read: they run on a query-only
// connection and on a read-only file, as the memory store's opens need.
TEST(CreateIndex, NoOpFormsRunWhereWritesCannot) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a, b); CREATE INDEX i ON t(a); CREATE TABLE e(x);", false);
  const std::vector<std::string> noops = {"CREATE INDEX IF NOT EXISTS i ON t(b)", "DROP INDEX IF EXISTS nosuch",
                                          "REINDEX e"};
  {
    auto db = db_test::open_path(f.path, OpenFlags::ReadOnly());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    for (const auto& sql : noops) EXPECT_EQ(run(*conn, sql), "") << sql;
    EXPECT_NE(run(*conn, "CREATE INDEX j ON t(b)"), "");
    (void)(*conn)->close();
  }
  f.open();
  // Beside another connection's open write transaction.
  {
    auto other = f.db->connect();
    ASSERT_TRUE(other);
    ASSERT_EQ(run(*other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1, 2);"), "");
    const std::vector<std::string> more = {"CREATE TABLE IF NOT EXISTS t(x)", "DROP TABLE IF EXISTS nosuch"};
    for (const auto& sql : noops) EXPECT_EQ(run(f.conn, sql), "") << sql;
    for (const auto& sql : more) EXPECT_EQ(run(f.conn, sql), "") << sql;
    EXPECT_NE(run(f.conn, "CREATE INDEX j ON t(b)"), "");
    EXPECT_EQ(run(*other, "COMMIT"), "");
    (void)(*other)->close();
  }
  f.conn->query_only.store(true);
  for (const auto& sql : noops) EXPECT_EQ(run(f.conn, sql), "") << sql;
  for (const std::string sql : {"CREATE INDEX j ON t(b)", "DROP INDEX i", "REINDEX t"}) {
    EXPECT_EQ(run(f.conn, sql), "Parse error: Cannot execute write statement in query_only mode") << sql;
  }
}

// A query that writes an indexed expression over its table, under the
// table's name or an alias, seeks the expression index made here; the
// rows are those sqlite3 gives.
TEST(ExpressionIndex, QueriesSeekTheIndexedExpression) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, s TEXT);"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 200)"
      " INSERT INTO t SELECT k, k % 13, k % 7, 'S' || (k % 5) FROM n;");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE INDEX t_sum ON t(a + b); CREATE INDEX t_low ON t(lower(s) COLLATE nocase);"), "");
  struct Case {
    std::string sql, plan;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM t WHERE t.a + t.b = 9 ORDER BY id", "SEARCH t USING INDEX t_sum (<expr>=?)"},
      {"SELECT x.id FROM t AS x WHERE x.a + x.b = 9 ORDER BY 1", "SEARCH x USING INDEX t_sum (<expr>=?)"},
      {"SELECT id FROM t WHERE 3 < a + b AND a + b <= 5 ORDER BY id", "SEARCH t USING INDEX t_sum (<expr>>? AND <expr><?)"},
      {"SELECT id FROM t WHERE lower(s) = 's3' COLLATE nocase ORDER BY id", "SEARCH t USING INDEX t_low (<expr>=?)"},
      // Another collation, the rowid, or a second table: no seek.
      {"SELECT count(*) FROM t WHERE lower(s) = 's3'", "SCAN t"},
      {"SELECT count(*) FROM t WHERE rowid + 1 = 3", "SCAN t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string plan = rows_of(f.conn, "EXPLAIN QUERY PLAN " + c.sql);
    EXPECT_NE(plan.find(c.plan), std::string::npos) << plan;
    const std::string ours = rows_of(f.conn, c.sql);
    f.close();
    EXPECT_EQ(ours, f.sqlite(c.sql + ";"));
    f.open();
  }
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
}

// A build whose keys outgrow the sorter's memory: the sorted runs go to a
// file and are merged, equal keys of different runs come back with their
// rowids in any order, and the index is still complete and in order.
TEST(CreateIndex, BuildThroughSpilledSortedRuns) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE t(a, b TEXT);"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000)"
      " INSERT INTO t SELECT (k * 7919) % 61, printf('%05d-%s', (k * 104729) % 20000, hex(randomblob(8))) FROM n;");
  ASSERT_TRUE(f.conn);
  f.conn->cache_size.store(8);
  EXPECT_EQ(run(f.conn, "CREATE INDEX t_a ON t(a DESC); CREATE UNIQUE INDEX t_b ON t(substr(b, 1, 5), a);"), "");
  EXPECT_EQ(run(f.conn, "CREATE UNIQUE INDEX t_bad ON t(a, substr(b, 1, 2))"),
            "Runtime error: UNIQUE constraint failed: t.(a, substr (b, 1, 2)) (19)");
  EXPECT_EQ(run(f.conn, "REINDEX t"), "");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) FROM t INDEXED BY t_a WHERE a >= 0;"
                     " SELECT count(DISTINCT a) FROM t INDEXED BY t_a WHERE a >= 0;"),
            "ok\n20000\n61");
}

// A build appends its sorted keys at the index's end; inserting the same
// rows one by one, in no order, makes the same index: sqlite3 reads the
// same entries in the same order from both and finds both sound. The keys
// fill many pages: integers, texts with many duplicates, texts past a
// page's local room (their entries spill), mixed types under DESC and
// NOCASE, and a sorter small enough to spill, whose runs give equal keys
// back with their rowids out of order.
TEST(CreateIndex, BuildFromSortedKeysEqualsIndexBuiltByInserts) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string columns = "(id INTEGER PRIMARY KEY, k INTEGER, s TEXT, big TEXT, m)";
  struct Index {
    const char* name;
    const char* key;
    const char* read;  // what a scan of the index shows of each entry
  };
  const Index indexes[] = {
      {"k", "k", "k, id"},
      {"s", "s", "s, id"},
      {"big", "big", "length(big), substr(big, -6), id"},
      {"ms", "m DESC, s COLLATE NOCASE", "quote(m), s, id"},
  };
  std::string setup =
      "CREATE TABLE src" + columns + "; CREATE TABLE grown" + columns + ";"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
      " INSERT INTO src SELECT i, (i * 7919) % 100003 - 50000, CASE WHEN i % 3 THEN 'v' || ((i * 31) % 701) ELSE"
      " upper('v' || (i % 89)) END, CASE WHEN i % 40 = 0 THEN printf('%.*c', 3000 + i % 7, 'w') || i ELSE"
      " printf('%04d', i % 977) END, CASE i % 4 WHEN 0 THEN i % 13 WHEN 1 THEN 'T' || (i % 11) WHEN 2 THEN"
      " (i % 7) + 0.5 ELSE NULL END FROM n;";
  for (const Index& x : indexes) setup += fmt::format("CREATE INDEX grown_{} ON grown({});", x.name, x.key);
  SchemaDb f(setup);
  ASSERT_TRUE(f.conn);
  f.conn->cache_size.store(8);
  ASSERT_EQ(run(f.conn, "INSERT INTO grown SELECT * FROM src ORDER BY random()"), "");
  for (const Index& x : indexes) {
    SCOPED_TRACE(x.name);
    ASSERT_EQ(run(f.conn, fmt::format("CREATE INDEX src_{} ON src({})", x.name, x.key)), "");
  }
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  for (const Index& x : indexes) {
    SCOPED_TRACE(x.name);
    const std::string built = f.sqlite(fmt::format("SELECT {} FROM src INDEXED BY src_{};", x.read, x.name));
    EXPECT_EQ(built, f.sqlite(fmt::format("SELECT {} FROM grown INDEXED BY grown_{};", x.read, x.name)));
    EXPECT_EQ(std::count(built.begin(), built.end(), '\n'), 5999);
  }
  EXPECT_NE(f.sqlite("EXPLAIN QUERY PLAN SELECT quote(m), s, id FROM src INDEXED BY src_ms;").find("COVERING INDEX"),
            std::string::npos);
}

// A build's entries written in place at the end of the right-most leaf
// make the file that insert() makes of them, byte for byte once the log is
// checkpointed. The keys fill many pages and cover the append's cases:
// integers, texts with duplicates, NULLs, keys that spill to overflow
// pages among keys that do not, a key of several columns under DESC, and
// a sorter small enough to spill.
TEST(CreateIndex, EntriesAppendedInPlaceWriteTheFileInsertWrites) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, s TEXT, n, big TEXT);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 12000)"
      " INSERT INTO t SELECT i, (i * 7919) % 100003 - 50000, 'row ' || ((i * 31) % 2003),"
      " CASE WHEN i % 3 THEN NULL ELSE i % 5 END,"
      " CASE WHEN i % 50 = 0 THEN printf('%.*c', 1500 + i % 3000, 'w') || i ELSE printf('%06d', i % 4001) END FROM c;",
      false);
  const std::string by_insert = f.dir / "by_insert.db";
  std::filesystem::copy_file(f.path, by_insert);
  const char* build =
      "CREATE INDEX i_k ON t(k); CREATE INDEX i_s ON t(s); CREATE INDEX i_n ON t(n); CREATE INDEX i_big ON t(big);"
      "CREATE INDEX i_ks ON t(k DESC, s, n);";
  auto build_in = [&](const std::string& path, bool in_place) {
    auto db = db_test::open_path(path);
    ASSERT_TRUE(db.has_value());
    auto conn = *(*db)->connect();
    conn->cache_size.store(8);
    storage::BTreeCursor::append_in_place_enabled = in_place;
    EXPECT_EQ(run(conn, build), "");
    storage::BTreeCursor::append_in_place_enabled = true;
    (void)conn->close();
  };
  build_in(f.path, true);
  build_in(by_insert, false);
  const std::string checkpoint = "PRAGMA wal_checkpoint(TRUNCATE);";
  (void)f.sqlite(checkpoint);
  (void)db_test::sqlite(by_insert, checkpoint);
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) > 150 FROM dbstat WHERE name LIKE 'i_%';"), "ok\n1");
  EXPECT_TRUE(db_test::read_file(f.path) == db_test::read_file(by_insert));
}

TEST(OptimizeIndex, FlagAndNoOps) {
  SchemaDb f("CREATE TABLE t(a); CREATE INDEX i ON t(a);");
  ASSERT_TRUE(f.conn);
  const std::string flag =
      "Parse error: OPTIMIZE INDEX requires experimental index method feature. Enable with --experimental-index-method "
      "flag";
  EXPECT_EQ(run(f.conn, "OPTIMIZE INDEX"), flag);
  EXPECT_EQ(run(f.conn, "OPTIMIZE INDEX i"), flag);
  f.close();
  DatabaseOptions opts;
  opts.enable_index_method = 1;
  auto db = db_test::open_path(f.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(run(*conn, "OPTIMIZE INDEX"), "");
  EXPECT_EQ(run(*conn, "OPTIMIZE INDEX main.I"), "");
  EXPECT_EQ(run(*conn, "OPTIMIZE INDEX Nosuch"), "Invalid argument supplied: No such index: nosuch");
  EXPECT_EQ(run(*conn, "CREATE INDEX j ON t USING nosuch (a)"), "Parse error: Error: unknown module name 'nosuch'");
  EXPECT_EQ(run(*conn, "CREATE INDEX j ON t(a) WITH (k = 1)"),
            "Parse error: Error: additional parameters are allowed only for custom module indices: 'j' is not custom "
            "module index");
  (void)(*conn)->close();
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// An index over generated columns computes each key from its expression,
// with the column's affinity: sqlite3 checks every entry against the rows.
TEST(CreateIndex, GeneratedColumnsIndexedThroughTheirExpression) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(
      "CREATE TABLE g(a INT, b TEXT, v REAL AS (a * 2) VIRTUAL, s TEXT AS (b || a), w AS (a + 0.5));"
      "INSERT INTO g(a, b) VALUES (1, 'x'), (2, 'y'), ('3', 'z'), (NULL, 'n'), (2, 'y');",
      false);
  DatabaseOptions opts;
  opts.enable_generated_columns = 1;
  auto db = db_test::open_path(f.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(run(*conn, "CREATE INDEX gv ON g(v); CREATE INDEX gs ON g(s, v DESC); CREATE INDEX gw ON g(w, (v + 1));"),
            "");
  EXPECT_EQ(run(*conn, "CREATE UNIQUE INDEX gu ON g(s)"), "Runtime error: UNIQUE constraint failed: g.s (19)");
  auto gv = (*conn)->schema()->get_index("g", "gv");
  ASSERT_TRUE(gv);
  EXPECT_TRUE(gv->columns[0].expr.has_value()) << "the key is computed from the generation expression";
  (void)(*conn)->close();
  conn->reset();
  db->reset();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT name FROM sqlite_schema WHERE type = 'index' ORDER BY 1;"),
            "ok\ngs\ngv\ngw");
  EXPECT_EQ(f.sqlite("SELECT typeof(v), v FROM g INDEXED BY gv WHERE v > 2 ORDER BY v;"
                     "SELECT count(*) FROM g INDEXED BY gs WHERE s > 'a';"),
            "real|4.0\nreal|4.0\nreal|6.0\n4");
}

// The WITH parameters of an index method: literals only, a string with its
// quotes as written, a later name replacing an earlier one.
TEST(CreateIndex, IndexMethodParameters) {
  struct Case {
    std::string with, want;
  };
  const std::vector<Case> cases = {
      {"tokenizer = 'simple'", "tokenizer='simple'"},
      {"k = 10, r = 1.5, big = 99999999999999999999", "big=1.0e+20 k=10 r=1.5"},
      {"b = x'0aff', n = NULL", "b=x'0aff' n="},
      {"k = 1, k = 'it''s'", "k='it''s'"},
      // The parser reads only literal terms there; of those the time
      // keywords are no constant.
      {"k = CURRENT_DATE", "error: Parse error: parameters must be constant literals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    auto stmt = parse_stmt("CREATE INDEX i ON t USING m (a) WITH (" + c.with + ")");
    const auto* ci = stmt.as<quarn_parser::ast::Stmt::CreateIndex>();
    ASSERT_TRUE(ci);
    auto got = translate::resolve_index_method_parameters(ci->with_clause);
    std::string text;
    if (!got) {
      text = "error: " + got.error().to_string();
    } else {
      for (const auto& [k, v] : *got) {
        std::string shown = v.is_null() ? "" : v.to_string();
        if (v.is_blob()) {
          shown = "x'";
          for (uint8_t byte : v.as_blob()) shown += fmt::format("{:02x}", byte);
          shown += "'";
        }
        text += (text.empty() ? "" : " ") + k + "=" + shown;
      }
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Temp comes before main: a name that is a table in temp and an index in
// main rebuilds the temp table's indexes; qualified, the main index.
TEST(Reindex, TempBeforeMain) {
  SchemaDb f("CREATE TABLE m(a); CREATE INDEX dup ON m(a); CREATE INDEX other ON m(a DESC);");
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE TEMP TABLE dup(x); CREATE INDEX temp.dup_x ON dup(x); INSERT INTO dup VALUES (2), (1);"
                        "INSERT INTO m VALUES (3);"),
            "");
  auto cleared = [&](const std::string& sql) -> std::string {
    auto stmt = statement::prepare(f.conn, sql);
    if (!stmt) return stmt.error().to_string();
    std::string out;
    for (const auto& insn : (*stmt)->program().prepared->insns) {
      const auto* c = insn.get_if<insn::ClearBtree>();
      if (!c) continue;
      for (const auto& [tbl, list] : f.conn->schema_of(c->db)->indexes) {
        for (const auto& ix : list) {
          if (ix->root_page == c->root) out += fmt::format("{}{}.{}", out.empty() ? "" : " ", c->db, ix->name);
        }
      }
    }
    return out;
  };
  EXPECT_EQ(cleared("REINDEX dup"), "1.dup_x");
  EXPECT_EQ(cleared("REINDEX main.dup"), "0.dup");
  EXPECT_EQ(cleared("REINDEX temp.dup"), "1.dup_x");
  EXPECT_EQ(run(f.conn, "REINDEX dup; REINDEX main.dup; REINDEX"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM dup INDEXED BY dup_x WHERE x > 0"), "1\n2");
  EXPECT_EQ(rows_of(f.conn, "SELECT a FROM m INDEXED BY dup WHERE a > 0"), "3");
}

}  // namespace
}  // namespace quarn_test

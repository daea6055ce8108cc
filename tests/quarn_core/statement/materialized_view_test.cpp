// CREATE MATERIALIZED VIEW behind the experimental-views switch: its three
// schema rows, the rows it is filled with, its reload at open, DROP VIEW,
// and the refusals that keep it from going stale (the tables it reads are
// neither dropped nor altered while it exists).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../delayed_read_io.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

const char* kTables =
    "CREATE TABLE t(a INTEGER, b TEXT);"
    "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'x'), (NULL, 'z');"
    "CREATE TABLE u(id, c);"
    "INSERT INTO u VALUES (1, 'p'), (3, 'q');"
    "CREATE INDEX ia ON t(a);"
    "CREATE VIEW pv AS SELECT id FROM u;";

const char* kStateColumns =
    " (operator_id INTEGER NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER "
    "NOT NULL, PRIMARY KEY (operator_id, zset_id, element_id))";

struct ViewsDb : SchemaDb {
  explicit ViewsDb(const std::string& setup) : SchemaDb(setup, false) { open_with(true); }
  void open_with(bool views) {
    DatabaseOptions opts;
    opts.enable_views = views ? 1 : 0;
    opts.enable_attach = 1;
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  std::string rows(const std::string& sql) { return rows_of(conn, sql); }
};

// The three rows with their exact texts, the view's rows equal to its
// query's (numbers compare as numbers), and all of it again after reopening.
TEST(MaterializedView, CreateStoresThreeRowsAndFillsTheView) {
  ViewsDb f(kTables);
  ASSERT_TRUE(f.conn);
  const uint32_t before = f.conn->schema()->schema_version;
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW Totals AS SELECT b, count(*) AS n, sum(a) AS s FROM t GROUP BY b"),
            "");
  EXPECT_EQ(f.conn->schema()->schema_version, before + 1);
  const std::string state = "__quarn_internal_dbsp_state_v1_totals";
  EXPECT_EQ(f.rows("SELECT type, name, tbl_name, rootpage > 1, sql FROM sqlite_schema WHERE name IN ('totals', '" +
                   state + "', 'sqlite_autoindex_" + state + "_1') ORDER BY type DESC"),
            "view|totals|totals|1|CREATE MATERIALIZED VIEW Totals AS SELECT b, count (*) AS n, sum (a) AS s FROM t "
            "GROUP BY b\n"
            "table|" + state + "|" + state + "|1|CREATE TABLE " + state + kStateColumns + "\n"
            "index|sqlite_autoindex_" + state + "_1|" + state + "|1|");
  const std::string want = f.rows("SELECT b, count(*), sum(a) FROM t GROUP BY b ORDER BY b");
  EXPECT_EQ(want, "x|2|4\ny|1|2\nz|1|");
  EXPECT_EQ(f.rows("SELECT * FROM totals ORDER BY b"), want);
  EXPECT_EQ(f.rows("SELECT b FROM totals WHERE n > 1 AND s >= 4"), "x");
  // One state row per group: the aggregate keeps its groups' states.
  EXPECT_EQ(f.rows("SELECT count(*) FROM " + state), "3");

  // A name that needs quoting, a column list, and a query through a plain
  // view and a subquery.
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW \"my view\"(k, w) AS SELECT a, b FROM t "
                        "WHERE a IN (SELECT id FROM pv) ORDER BY a"),
            "");
  EXPECT_EQ(f.rows("SELECT k, w FROM \"my view\" ORDER BY k"), "1|x\n3|x");
  EXPECT_EQ(f.rows("SELECT sql FROM sqlite_schema WHERE name = '__quarn_internal_dbsp_state_v1_my view'"),
            std::string("CREATE TABLE \"__quarn_internal_dbsp_state_v1_my view\"") + kStateColumns);
  EXPECT_EQ(f.conn->schema()->get_dependent_materialized_views("u"), std::vector<std::string>{"my view"});
  EXPECT_EQ(f.conn->schema()->get_dependent_materialized_views("t"),
            (std::vector<std::string>{"totals", "my view"}));

  f.close();
  f.open_with(false);
  // The catalog builds both views again from their stored rows, switch off
  // or on: only creating one needs it.
  EXPECT_TRUE(f.conn->schema()->is_materialized_view("totals"));
  EXPECT_FALSE(f.conn->schema()->get_indices(state).empty());
  EXPECT_TRUE(f.conn->schema()->incompatible_materialized_views.empty());
  EXPECT_EQ(f.rows("SELECT * FROM totals ORDER BY b"), want);
  EXPECT_EQ(f.rows("SELECT w FROM \"my view\" WHERE k = 3"), "x");
  EXPECT_EQ(f.conn->schema()->get_dependent_materialized_views("u"), std::vector<std::string>{"my view"});
}

// Every refusal with its text; nothing of a refused statement is stored.
TEST(MaterializedView, Refusals) {
  ViewsDb f(kTables);
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "ATTACH ':memory:' AS aux; CREATE MATERIALIZED VIEW mv AS SELECT a, b FROM t"), "");
  const uint32_t version = f.conn->schema()->schema_version;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE MATERIALIZED VIEW aux.w AS SELECT 1", "materialized views are not supported on attached databases"},
      {"CREATE MATERIALIZED VIEW sqlite_w AS SELECT 1", "Object name reserved for internal use: sqlite_w"},
      {"CREATE MATERIALIZED VIEW MV AS SELECT 1", "View mv already exists"},
      {"CREATE MATERIALIZED VIEW pv AS SELECT 1", "View pv already exists"},
      {"CREATE MATERIALIZED VIEW t AS SELECT 1", "table t already exists"},
      {"CREATE MATERIALIZED VIEW ia AS SELECT 1", "index ia already exists"},
      {"CREATE MATERIALIZED VIEW IF NOT EXISTS ia AS SELECT 1", "index ia already exists"},
      {"CREATE MATERIALIZED VIEW w AS SELECT * FROM aux.x",
       "view cannot reference table in attached database: aux.x"},
      {"CREATE MATERIALIZED VIEW w AS SELECT group_concat(b ORDER BY a) FROM t",
       "ORDER BY clause is not supported yet in aggregate functions"},
      {"CREATE MATERIALIZED VIEW w AS SELECT * FROM nosuch", "no such table: nosuch"},
      {"CREATE MATERIALIZED VIEW w AS SELECT * FROM pv",
       "cannot derive the columns of materialized view w: name them instead of using * over a view or subquery"},
      {"CREATE MATERIALIZED VIEW w(x) AS SELECT a, b FROM t", "expected 1 columns for 'w' but got 2"},
      // The view is never written but by its own filling...
      {"INSERT INTO mv VALUES (1, 'a')", "cannot modify materialized view mv"},
      {"DROP TABLE mv", "Cannot DROP TABLE on materialized view mv. Use DROP VIEW instead."},
      {"CREATE INDEX imv ON mv(a)", "materialized views may not be indexed"},
      {"ALTER TABLE mv ADD COLUMN c", "materialized view mv may not be altered"},
      {"CREATE TRIGGER tr AFTER INSERT ON mv BEGIN SELECT 1; END", "cannot create triggers on materialized views"},
      // ...and a table it reads stays while it does.
      {"DROP TABLE t", "cannot drop table t: materialized view(s) mv read it; drop them first"},
      {"ALTER TABLE t ADD COLUMN c", "cannot alter table \"t\": it has dependent materialized view(s): mv"},
  };
  for (const auto& [sql, error] : cases) EXPECT_EQ(rows_of(f.conn, sql, {.bare_errors = true}), "error: " + error) << sql;
  EXPECT_EQ(f.conn->schema()->schema_version, version);
  EXPECT_EQ(f.rows("SELECT count(*) FROM t"), "4");
  // Tables no view reads are written as ever; IF NOT EXISTS finds the view.
  EXPECT_EQ(run(f.conn, "INSERT INTO u VALUES (5, 'r'); CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT 1;"
                        "CREATE MATERIALIZED VIEW IF NOT EXISTS t AS SELECT 1"),
            "");

  // With the switch off only the IF NOT EXISTS form that finds a view runs.
  f.close();
  f.open_with(false);
  EXPECT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW IF NOT EXISTS pv AS SELECT 1"), "");
  EXPECT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW IF NOT EXISTS w AS SELECT 1"),
            "Parse error: CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views flag");
}

// DROP VIEW takes the view's table, its state table and that table's index
// with their rows; the file stays sound for sqlite3, which cannot read the
// view's text but checks everything else. A rolled-back CREATE leaves
// nothing behind.
TEST(MaterializedView, DropViewAndRollbackLeaveNothing) {
  if (!have_sqlite3()) GTEST_SKIP();
  ViewsDb f(kTables);
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "BEGIN; CREATE MATERIALIZED VIEW mv AS SELECT a FROM t; ROLLBACK"), "");
  EXPECT_FALSE(f.conn->schema()->is_materialized_view("mv"));
  EXPECT_EQ(run(f.conn, "INSERT INTO t VALUES (4, 'w')"), "");
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW mv AS SELECT a, b FROM t WHERE a > 1"), "");
  const int64_t view_root = f.conn->schema()->get_btree_table("mv")->root_page;
  f.close();
  // sqlite3 does not know the statement: it reads the file only with the
  // schema check relaxed, and then finds everything sound but the view's
  // own tree, which a view row does not own in its eyes.
  EXPECT_NE(f.sqlite("SELECT count(*) FROM t;").find("malformed database schema (mv) - near \"MATERIALIZED\": syntax error"),
            std::string::npos);
  EXPECT_EQ(f.sqlite("PRAGMA writable_schema = ON; PRAGMA integrity_check; SELECT count(*) FROM t;"),
            fmt::format("*** in database main ***\nPage {} is never used\n5", view_root));

  f.open_with(false);
  EXPECT_EQ(f.rows("SELECT a FROM mv ORDER BY a"), "2\n3\n4");
  EXPECT_EQ(f.rows("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(run(f.conn, "DROP VIEW MV"), "");
  EXPECT_EQ(f.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%mv%'"), "0");
  EXPECT_EQ(f.rows("SELECT * FROM mv"), "error: Parse error: no such table: mv");
  EXPECT_EQ(run(f.conn, "DROP VIEW mv"), "Parse error: no such view: mv");
  EXPECT_EQ(run(f.conn, "INSERT INTO t VALUES (6, 'v')"), "");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) FROM t; SELECT freelist_count > 0 FROM pragma_freelist_count;"),
            "ok\n6\n1");
}

// A view whose state table is missing loads as incompatible: it is read,
// its tables refuse writes, and DROP VIEW removes it.
TEST(MaterializedView, MissingStateTableLoadsIncompatible) {
  if (!have_sqlite3()) GTEST_SKIP();
  ViewsDb f(kTables);
  ASSERT_TRUE(f.conn);
  ASSERT_EQ(run(f.conn, "CREATE MATERIALIZED VIEW mv AS SELECT b FROM t WHERE a = 2"), "");
  f.close();
  f.sqlite("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE tbl_name LIKE '__quarn_internal_dbsp%';");
  f.open_with(false);
  EXPECT_TRUE(f.conn->schema()->incompatible_materialized_views.contains("mv"));
  EXPECT_EQ(f.rows("SELECT * FROM mv"), "y");
  EXPECT_EQ(run(f.conn, "DELETE FROM t"),
            "Parse error: Cannot DELETE from table 't' because it has incompatible dependent materialized view(s): "
            "mv. \nThese views were created with a different DBSP version than the current version (1). \nPlease "
            "DROP and recreate the view(s) before modifying this table.");
  EXPECT_EQ(run(f.conn, "DROP VIEW mv; DELETE FROM t"), "");
  EXPECT_TRUE(f.conn->schema()->incompatible_materialized_views.empty());
}

// The view instruction on its own, with every read of the source left
// pending once: filling a view waits and resumes where it stopped, a listed
// view no longer in the catalog is passed over, and a cursor that is not
// open fails before anything is filled.
TEST(MaterializedView, PopulationResumesAcrossReadsAndSkipsVanishedViews) {
  db_test::TempDir dir;
  const std::string path = dir / "views.db";
  db_test::sqlite(path,
                  "CREATE TABLE t(a INTEGER, b TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 3000) INSERT INTO t SELECT i, printf('%05d', i % 17) FROM n;");
  DatabaseOptions opts;
  opts.enable_views = 1;
  std::string want;
  {
    auto d = db_test::open_path(path, OpenFlags::Create(), opts);
    ASSERT_TRUE(d) << d.error().to_string();
    auto conn = *(*d)->connect();
    ASSERT_EQ(run(conn, "CREATE MATERIALIZED VIEW v1 AS SELECT b, a AS n FROM t WHERE a % 5 = 0; "
                        "CREATE MATERIALIZED VIEW v2 AS SELECT a, b FROM t WHERE a % 7 = 0"),
              "");
    want = rows_of(conn, "SELECT * FROM v1 ORDER BY b, n") + "\n" + rows_of(conn, "SELECT * FROM v2 ORDER BY a");
    ASSERT_EQ(want.substr(0, 9), "00000|85\n");
    (void)conn->close();
  }
  auto io = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
  auto d = Database::open_file_with_flags(io, path, OpenFlags::Create(), opts, std::nullopt);
  ASSERT_TRUE(d) << d.error().to_string();
  auto conn = *(*d)->connect();

  // Empties v1 and v2 through cursors 0 and 1, then fills the views named
  // in `pairs`.
  auto fill = [&](std::vector<vdbe::ViewCursor> pairs, size_t* waits) -> Result<void> {
    ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
    b.prologue();
    const uint32_t cookie = conn->schema()->schema_version;
    b.begin_write_on_database(0, cookie);
    for (const char* name : {"v1", "v2"}) {
      auto view = conn->schema()->get_materialized_view(name)->view;
      auto table = std::make_shared<schema::BTreeTable>(schema::BTreeTable::new_(
          view->root_page(), name, {}, view->columns(), true, false, false, {}, {}, {}, std::nullopt));
      const size_t c = b._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(translate::table_desc(table)));
      b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = vdbe::RegisterOrLiteral::literal(view->root_page()),
                                  .db = 0});
      const auto end = b.allocate_label(), top = b.allocate_label();
      b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
      (void)b.preassign_label_to_next_insn(top);
      b.emit_insn(insn::Delete{.cursor_id = c, .table_name = name, .is_part_of_update = false});
      b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = top});
      (void)b.preassign_label_to_next_insn(end);
    }
    b.emit_insn(insn::PopulateMaterializedViews{.cursors = std::move(pairs)});
    QTRY_VOID(b.epilogue(cookie));
    Program p = QTRY(std::move(b).build(conn, false, "hand-built"));
    ProgramState state(p.prepared->max_registers, p.prepared->cursor_ref.size(), nullptr);
    conn->n_active_statements.fetch_add(1);
    struct Leave {
      Connection& c;
      ~Leave() { c.n_active_statements.fetch_sub(1); }
    } leave{*conn};
    for (;;) {
      const StepResult r = QTRY(p.step(state, conn->pager(), QueryMode::Normal));
      if (r == StepResult::Done) return {};
      if (r != StepResult::IO && r != StepResult::IoYield) return Err(TolveError::internal("unexpected step result"));
      if (insn_number(p.prepared->insns[state.pc]) == insn_number(Insn(insn::PopulateMaterializedViews{}))) ++*waits;
      QTRY_VOID(io->wait_for_completion(*state.io_completions));
    }
  };
  size_t waits = 0;
  auto filled = fill({{"v1", 0}, {"gone", 0}, {"v2", 1}}, &waits);
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_GT(waits, 2u);
  EXPECT_EQ(rows_of(conn, "SELECT * FROM v1 ORDER BY b, n") + "\n" + rows_of(conn, "SELECT * FROM v2 ORDER BY a"), want);

  waits = 0;
  auto refused = fill({{"v1", 0}, {"v2", 7}}, &waits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Internal error: Cursor 7 not found");
  EXPECT_EQ(waits, 0u);
  EXPECT_EQ(rows_of(conn, "SELECT * FROM v1 ORDER BY b, n") + "\n" + rows_of(conn, "SELECT * FROM v2 ORDER BY a"), want);
  (void)conn->close();
}

}  // namespace
}  // namespace quarn_test

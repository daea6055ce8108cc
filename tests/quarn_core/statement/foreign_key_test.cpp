// Foreign keys enforced by INSERT, UPDATE and DELETE with PRAGMA
// foreign_keys on, checked against the sqlite3 command as a black box
// (same rows in every table, same failing statements; sqlite3 words every
// failure "FOREIGN KEY constraint failed"), and the texts and counter
// outcomes that only we tell apart.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

const char* kParents =
    "CREATE TABLE p(id INTEGER PRIMARY KEY, k TEXT UNIQUE, a INT, b INT, UNIQUE(a, b));"
    "CREATE TABLE c_restrict(x INTEGER REFERENCES p(id) ON DELETE RESTRICT ON UPDATE RESTRICT);"
    "CREATE TABLE c_none(x REFERENCES p);"
    "CREATE TABLE c_cascade(x TEXT REFERENCES p(k) ON DELETE CASCADE ON UPDATE CASCADE, note);"
    "CREATE INDEX c_cascade_x ON c_cascade(x);"
    "CREATE TABLE c_null(x, y, FOREIGN KEY(x, y) REFERENCES p(a, b) ON DELETE SET NULL ON UPDATE SET NULL);"
    "CREATE TABLE c_default(x INT DEFAULT 1 REFERENCES p ON DELETE SET DEFAULT ON UPDATE SET DEFAULT, "
    "  y TEXT REFERENCES p(k) ON DELETE SET DEFAULT);"
    "CREATE TABLE c_notnull(x NOT NULL REFERENCES p ON DELETE SET NULL);"
    "INSERT INTO p VALUES(1, 'one', 1, 1), (2, 'two', 2, 2), (3, 'three', 3, NULL), (12, 'twelve', 12, 12);";

TEST(ForeignKey, ChecksAndActionsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"actions", kParents, {"p", "c_restrict", "c_none", "c_cascade", "c_null", "c_default", "c_notnull"},
       {"PRAGMA foreign_keys = ON",
        "INSERT INTO c_restrict VALUES(1), (2), (NULL)",
        "INSERT INTO c_restrict VALUES(9)",
        "INSERT INTO c_none VALUES('12')",
        "INSERT INTO c_none VALUES('abc')",
        "INSERT INTO c_none VALUES(2.0)",
        "INSERT INTO c_cascade VALUES('one', 'a'), ('two', 'b'), ('two', 'c'), (NULL, 'd')",
        "INSERT INTO c_cascade VALUES('nine', 'e')",
        "INSERT INTO c_null VALUES(1, 1), (2, 2), (2, NULL), (7, NULL)",
        "INSERT INTO c_null VALUES(7, 7)",
        "INSERT INTO c_default VALUES(2, 'two'), (3, 'three')",
        "INSERT INTO c_notnull VALUES(3)",
        "DELETE FROM p WHERE id = 1",
        "UPDATE p SET id = 20 WHERE id = 2",
        "UPDATE p SET k = 'TWO' WHERE id = 2",
        "UPDATE p SET k = 'TWO' WHERE id = 2",
        "UPDATE p SET a = 22 WHERE id = 2",
        "UPDATE p SET id = 30 WHERE id = 3",
        "UPDATE p SET b = 5 WHERE id = 3",
        "DELETE FROM p WHERE id = 3",
        "DELETE FROM c_notnull",
        "DELETE FROM p WHERE id = 30",
        "DELETE FROM p WHERE k = 'TWO'",
        "DELETE FROM c_restrict WHERE x = 2",
        "DELETE FROM c_none WHERE x = 12",
        "UPDATE c_none SET x = 1",
        "UPDATE c_restrict SET x = 5",
        "UPDATE c_restrict SET x = 12",
        "DELETE FROM p WHERE k = 'TWO'",
        "INSERT OR REPLACE INTO p VALUES(12, 'twelve', 12, 12)"}});
}

// A self-referencing table: one compiled cascade deletes a whole tree; a
// row that references itself passes.
TEST(ForeignKey, SelfReferencesMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"tree",
       "CREATE TABLE node(id INTEGER PRIMARY KEY, up INT REFERENCES node(id) ON DELETE CASCADE ON UPDATE CASCADE, v);"
       "CREATE TABLE pair(a INT, b INT, pa INT, pb INT, PRIMARY KEY(a, b), "
       "  FOREIGN KEY(pa, pb) REFERENCES pair(a, b));"
       "CREATE TABLE strict_self(id INTEGER PRIMARY KEY, up INT REFERENCES strict_self ON DELETE RESTRICT);",
       {"node", "pair", "strict_self"},
       {"PRAGMA foreign_keys = ON",
        "INSERT INTO node VALUES(1, NULL, 'root'), (2, 1, 'a'), (3, 1, 'b'), (4, 2, 'aa'), (5, 4, 'aaa'), (6, 6, 'self')",
        "INSERT INTO node VALUES(7, 99, 'orphan')",
        "INSERT INTO node VALUES(8, 8, 'own')",
        "UPDATE node SET id = 40 WHERE id = 4",
        "DELETE FROM node WHERE id = 2",
        "DELETE FROM node WHERE id = 6",
        "INSERT INTO pair VALUES(1, 1, NULL, NULL), (1, 2, 1, 1), (2, 2, 2, 2)",
        "INSERT INTO pair VALUES(3, 3, 9, 9)",
        "DELETE FROM pair WHERE a = 1 AND b = 1",
        "DELETE FROM pair WHERE a = 2",
        "UPDATE pair SET b = 5 WHERE a = 1 AND b = 2",
        "INSERT INTO strict_self VALUES(1, NULL), (2, 1), (3, 3)",
        "DELETE FROM strict_self WHERE id = 3",
        "DELETE FROM strict_self WHERE id = 1",
        "DELETE FROM node"}});
}

// Deferred keys in explicit transactions: violations wait for COMMIT,
// which fails and keeps the transaction open while any remain.
TEST(ForeignKey, DeferredKeysMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"deferred",
       "CREATE TABLE p(id INTEGER PRIMARY KEY, k UNIQUE);"
       "CREATE TABLE c(x REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TABLE d(y REFERENCES p(k) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO p VALUES(1, 'a');",
       {"p", "c", "d"},
       {"PRAGMA foreign_keys = ON",
        "INSERT INTO c VALUES(5)",
        "BEGIN",
        "INSERT INTO c VALUES(5)",
        "INSERT INTO d VALUES('z')",
        "COMMIT",
        "INSERT INTO p VALUES(5, 'z')",
        "COMMIT",
        "BEGIN",
        "DELETE FROM p WHERE id = 5",
        "COMMIT",
        "UPDATE c SET x = 1 WHERE x = 5",
        "UPDATE d SET y = 'a'",
        "COMMIT",
        "BEGIN",
        "UPDATE p SET id = 7 WHERE id = 1",
        "UPDATE p SET id = 1 WHERE id = 7",
        "COMMIT",
        "BEGIN",
        "INSERT INTO c VALUES(8)",
        "DELETE FROM c WHERE x = 8",
        "COMMIT",
        "BEGIN",
        "INSERT INTO c VALUES(9)",
        "SAVEPOINT s",
        "INSERT INTO p VALUES(9, 'nine')",
        "ROLLBACK TO s",
        "RELEASE s",
        "COMMIT",
        "ROLLBACK"}});
}

// Scripts made from a seed over parent and child tables with every
// action, composite and deferred keys; sqlite3 runs the same script.
// Dropping a parent runs its ON DELETE actions for every row; a child row
// still pointing at one fails the drop and keeps the table. The rows of a
// self-reference go with the table.
TEST(ForeignKey, DropTableOfAParentMatchesSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"drop parent",
       "CREATE TABLE pc(id INTEGER PRIMARY KEY, k TEXT UNIQUE);"
       "CREATE TABLE cc(x TEXT REFERENCES pc(k) ON DELETE CASCADE, note);"
       "CREATE TABLE cn(x INT REFERENCES pc ON DELETE SET NULL);"
       "CREATE TABLE grand(y REFERENCES cc(note) ON DELETE CASCADE);"
       "CREATE UNIQUE INDEX cc_note ON cc(note);"
       "CREATE TABLE pr(id INTEGER PRIMARY KEY);"
       "CREATE TABLE cr(x INT REFERENCES pr ON DELETE RESTRICT);"
       "CREATE TABLE pa(id INTEGER PRIMARY KEY);"
       "CREATE TABLE ca(x INT REFERENCES pa);"
       "CREATE TABLE po(id INTEGER PRIMARY KEY);"
       "CREATE TABLE co(x INT REFERENCES po);"
       "CREATE TABLE self(id INTEGER PRIMARY KEY, up INT REFERENCES self);"
       "INSERT INTO pc VALUES(1, 'a'), (2, 'b'), (3, 'c');"
       "INSERT INTO cc VALUES('a', 'n1'), ('b', 'n2'), (NULL, 'n3');"
       "INSERT INTO cn VALUES(1), (3), (NULL);"
       "INSERT INTO grand VALUES('n1'), ('n3');"
       "INSERT INTO pr VALUES(1), (2); INSERT INTO cr VALUES(2);"
       "INSERT INTO pa VALUES(1), (2); INSERT INTO ca VALUES(1);"
       "INSERT INTO po VALUES(1); INSERT INTO co VALUES(7);"
       "INSERT INTO self VALUES(1, NULL), (2, 1), (3, 2);",
       {"cc", "cn", "grand", "cr", "ca", "co", "sqlite_schema"},
       {"PRAGMA foreign_keys = ON",
        "DROP TABLE pc",
        "DROP TABLE pr",
        "DROP TABLE pa",
        "DELETE FROM ca",
        "DROP TABLE pa",
        "DROP TABLE po",
        "DROP TABLE self"}});
}

TEST(ForeignKey, GeneratedScriptsMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE p(id INTEGER PRIMARY KEY, k INT UNIQUE, a INT, b INT, UNIQUE(a, b));"
      "CREATE TABLE c1(x INT REFERENCES p ON DELETE CASCADE ON UPDATE CASCADE);"
      "CREATE TABLE c2(x INT REFERENCES p(k) ON DELETE SET NULL ON UPDATE SET DEFAULT);"
      "CREATE INDEX c2_x ON c2(x);"
      "CREATE TABLE c3(x INT, y INT, FOREIGN KEY(x, y) REFERENCES p(a, b) ON UPDATE CASCADE);"
      "CREATE TABLE c4(x INT REFERENCES p(k) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TABLE c5(x INT REFERENCES p ON DELETE RESTRICT);";
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> statements = {"PRAGMA foreign_keys = ON"};
    bool open = false;
    for (int i = 0; i < 45; ++i) {
      const int v = pick(8), w = pick(8);
      switch (pick(12)) {
        case 0:
        case 1: statements.push_back(fmt::format("INSERT INTO p(id, k, a, b) VALUES({}, {}, {}, {})", v, w, v, w)); break;
        case 2: statements.push_back(fmt::format("INSERT INTO c{}(x) VALUES({})", 1 + pick(5), v)); break;
        case 3: statements.push_back(fmt::format("INSERT INTO c3 VALUES({}, {})", v, w)); break;
        case 4: statements.push_back(fmt::format("UPDATE p SET id = {} WHERE id = {}", w, v)); break;
        case 5: statements.push_back(fmt::format("UPDATE p SET k = {}, a = {} WHERE k = {}", w, w, v)); break;
        case 6: statements.push_back(fmt::format("DELETE FROM p WHERE id = {} OR k = {}", v, w)); break;
        case 7: statements.push_back(fmt::format("DELETE FROM c{} WHERE x = {}", 1 + pick(5), v)); break;
        case 8: statements.push_back(fmt::format("UPDATE c{} SET x = {} WHERE x = {}", 1 + pick(5), w, v)); break;
        case 9: statements.push_back(fmt::format("INSERT OR REPLACE INTO p(id, k, a, b) VALUES({}, {}, {}, {})", v, v, v, w)); break;
        default: statements.push_back(open ? "COMMIT" : "BEGIN"); open = !open; break;
      }
    }
    statements.push_back("COMMIT");
    check_against_sqlite({"generated", setup, {"p", "c1", "c2", "c3", "c4", "c5"}, std::move(statements)});
  }
}

// Text keys whose parent column ignores letter case, against children of
// every action, with and without indexes of their own collation: every
// count the parent side makes must be met by the give-back of the child
// row's own write, statement by statement and at COMMIT.
TEST(ForeignKey, GeneratedCaseInsensitiveKeysMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE p(id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE UNIQUE, t TEXT COLLATE NOCASE UNIQUE);"
      "CREATE TABLE c1(x REFERENCES p(k) ON DELETE CASCADE ON UPDATE CASCADE, y REFERENCES p(t));"
      "CREATE INDEX c1_x ON c1(x);"
      "CREATE TABLE c2(x COLLATE BINARY REFERENCES p(k) ON DELETE SET NULL ON UPDATE SET DEFAULT);"
      "CREATE INDEX c2_x ON c2(x);"
      "CREATE TABLE c3(x REFERENCES p(t) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE INDEX c3_x ON c3(x COLLATE NOCASE);"
      "CREATE TABLE c4(x REFERENCES p(k) ON DELETE RESTRICT);";
  const char* words[] = {"'a'", "'A'", "'b'", "'B'", "'c'", "NULL"};
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto word = [&] { return words[pick(6)]; };
    std::vector<std::string> statements = {"PRAGMA foreign_keys = ON"};
    bool open = false;
    for (int i = 0; i < 45; ++i) {
      switch (pick(11)) {
        case 0:
        case 1: statements.push_back(fmt::format("INSERT INTO p(k, t) VALUES({}, {})", word(), word())); break;
        case 2: statements.push_back(fmt::format("INSERT INTO c1 VALUES({}, {})", word(), word())); break;
        case 3: statements.push_back(fmt::format("INSERT INTO c{}(x) VALUES({})", 2 + pick(3), word())); break;
        case 4: statements.push_back(fmt::format("UPDATE p SET k = {} WHERE k = {}", word(), word())); break;
        case 5: statements.push_back(fmt::format("UPDATE p SET t = {} WHERE id = {}", word(), 1 + pick(4))); break;
        case 6: statements.push_back(fmt::format("DELETE FROM p WHERE k = {} OR t = {}", word(), word())); break;
        case 7: statements.push_back(fmt::format("DELETE FROM c{} WHERE x = {}", 1 + pick(4), word())); break;
        case 8: statements.push_back(fmt::format("UPDATE c{} SET x = {} WHERE rowid = {}", 1 + pick(4), word(), 1 + pick(3))); break;
        default: statements.push_back(open ? "COMMIT" : "BEGIN"); open = !open; break;
      }
    }
    statements.push_back("COMMIT");
    check_against_sqlite({"nocase", setup, {"p", "c1", "c2", "c3", "c4"}, std::move(statements)});
  }
}

// A trigger body's writes share the firing statement's counter: a parent
// its body deletes and inserts again leaves no violation, one it only
// deletes fails the firing statement.
TEST(ForeignKey, TriggerBodiesShareTheStatementCounter) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite(
      {"trigger-counter",
       "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(x REFERENCES p); CREATE TABLE go(x, again);"
       "CREATE TRIGGER tr AFTER INSERT ON go BEGIN DELETE FROM p WHERE id = new.x; "
       "  INSERT INTO p SELECT new.x WHERE new.again; END;"
       "INSERT INTO p VALUES(1), (2); INSERT INTO c VALUES(1), (2);",
       {"p", "c", "go"},
       {"PRAGMA foreign_keys = ON", "INSERT INTO go VALUES(1, 1)", "INSERT INTO go VALUES(2, 0)",
        "INSERT INTO go VALUES(1, 1), (2, 1)"}});
}

// One prepared parent DELETE run again and again: its CASCADE action and
// the triggers it fires keep their nested statements from run to run, and
// must still see what changed between runs (an index on the child, a
// trigger dropped or added) and come back sound after a run that failed
// inside a nested trigger or was interrupted. After every run the rows are
// sqlite3's after the same statements (an interrupted run changes nothing).
TEST(ForeignKey, OnePreparedCascadeDeleteAcrossSchemaChangesMatchesSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE p(id INTEGER PRIMARY KEY, k TEXT);"
      "CREATE TABLE c(x INT REFERENCES p(id) ON DELETE CASCADE, note TEXT);"
      "CREATE TABLE log(what TEXT);"
      "CREATE TRIGGER p_gone AFTER DELETE ON p BEGIN INSERT INTO log VALUES('p' || old.id); END;"
      "CREATE TRIGGER c_guard BEFORE DELETE ON c WHEN old.note = 'keep' BEGIN SELECT RAISE(ABORT, 'kept'); END;"
      "CREATE TRIGGER c_gone AFTER DELETE ON c BEGIN INSERT INTO log VALUES('c' || old.rowid); END;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "  INSERT INTO p SELECT i, 'k' || i FROM n;"
      "INSERT INTO c SELECT id, CASE id WHEN 7 THEN 'keep' ELSE 'n' END FROM p;"
      "INSERT INTO c SELECT id, 'm' FROM p WHERE id % 3 = 0;";
  const std::string rows =
      "SELECT coalesce((SELECT group_concat(id, ',') FROM (SELECT id FROM p ORDER BY id)), '-') || ' / ' || "
      "coalesce((SELECT group_concat(rowid || '=' || x, ',') FROM (SELECT rowid, x FROM c ORDER BY rowid)), '-') "
      "|| ' / ' || coalesce((SELECT group_concat(what, ',') FROM (SELECT what FROM log ORDER BY rowid)), '-')";
  // A number deletes that parent through the prepared statement; a
  // negative one is that delete interrupted after so many instructions;
  // text runs on its own.
  struct Step {
    int64_t id = 0;
    const char* sql = nullptr;
    int64_t interrupt_after = 0;
  };
  const std::vector<Step> steps = {
      {1}, {2}, {3}, {7}, {4},
      {0, "CREATE INDEX c_x ON c(x)"}, {5}, {6},
      {0, "DROP TRIGGER c_gone"}, {8}, {9},
      {10, nullptr, 3}, {10}, {11, nullptr, 60}, {11},
      {0, "CREATE TRIGGER c_gone2 AFTER DELETE ON c BEGIN INSERT INTO log VALUES('again' || old.x); END"},
      {12}, {7},
      {0, "BEGIN"}, {13}, {7}, {14}, {0, "COMMIT"},
      {0, "DROP INDEX c_x"}, {15}, {16}};

  SchemaDb ours(setup);
  ASSERT_TRUE(ours.conn);
  ASSERT_EQ(run(ours.conn, "PRAGMA foreign_keys = ON"), "");
  auto del = statement::prepare(ours.conn, "DELETE FROM p WHERE id = ?");
  ASSERT_TRUE(del) << del.error().to_string();
  std::string script = "PRAGMA foreign_keys = ON;\n";
  std::vector<std::string> mine;
  for (const Step& st : steps) {
    if (st.sql) {
      ASSERT_EQ(run(ours.conn, st.sql), "") << st.sql;
      script += std::string(st.sql) + ";\n";
      continue;
    }
    SCOPED_TRACE(fmt::format("delete {} interrupted after {}", st.id, st.interrupt_after));
    int64_t seen = 0;
    if (st.interrupt_after) ours.conn->set_progress_handler(1, [&] { return ++seen > st.interrupt_after; });
    ASSERT_TRUE((*del)->bind_at(1, Value::integer(st.id)));
    auto r = (*del)->run_collect_rows();
    ours.conn->set_progress_handler(0, nullptr);
    ASSERT_TRUE((*del)->reset());
    if (st.interrupt_after) {
      ASSERT_FALSE(r) << "the run was not interrupted";
      EXPECT_TRUE(r.error().is(TolveError::Kind::Interrupt)) << r.error().to_string();
      mine.push_back(rows_of(ours.conn, rows));
    } else {
      EXPECT_EQ(!r, st.id == 7) << (r ? "" : r.error().to_string());
      script += fmt::format("DELETE FROM p WHERE id = {};\n", st.id);
      mine.push_back(rows_of(ours.conn, rows));
    }
    script += rows + ";\n";
  }
  SchemaDb ref(setup, false);
  std::vector<std::string> theirs;
  for (const auto& line : sqlite3_lines(script, ref.path))
    if (line.find("error") == std::string::npos) theirs.push_back(line);
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], theirs[i]) << "after run " << i;
  del->reset();
  ours.close();
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// The texts that tell the failures apart, and what each leaves.
TEST(ForeignKey, FailureTextsAndOutcomes) {
  SchemaDb f("CREATE TABLE p(id INTEGER PRIMARY KEY, k UNIQUE);"
             "CREATE TABLE c(x REFERENCES p);"
             "CREATE TABLE d(x REFERENCES p DEFERRABLE INITIALLY DEFERRED);"
             "INSERT INTO p VALUES(1, 'a'), (2, 'b');"
             "INSERT INTO c VALUES(1);");
  ASSERT_EQ(run(f.conn, "PRAGMA foreign_keys = ON"), "");
  auto error_of = [&](const std::string& sql) {
    const std::string r = run(f.conn, sql);
    return r;
  };
  EXPECT_NE(error_of("INSERT INTO c VALUES(9)").find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_NE(error_of("UPDATE c SET x = 9").find("immediate foreign key constraint failed"), std::string::npos);
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM c"), "1");
  EXPECT_NE(error_of("INSERT INTO d VALUES(9)").find("deferred foreign key constraint failed"), std::string::npos);
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*) FROM d"), "0");
  ASSERT_EQ(run(f.conn, "BEGIN; INSERT INTO d VALUES(9)"), "");
  EXPECT_NE(error_of("COMMIT").find("deferred foreign key constraint failed on commit"), std::string::npos);
  // The transaction stays open: the parent arrives and COMMIT succeeds.
  EXPECT_EQ(run(f.conn, "INSERT INTO p VALUES(9, 'z'); COMMIT"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM d"), "9");
  // With enforcement off nothing is checked.
  ASSERT_EQ(run(f.conn, "PRAGMA foreign_keys = OFF"), "");
  EXPECT_EQ(run(f.conn, "INSERT INTO c VALUES(77); DELETE FROM p WHERE id = 1"), "");
}

// A parent row whose key is NULL is nobody's parent: it does not take back
// the deferred count of an unrelated orphan, so COMMIT still fails.
TEST(ForeignKey, NullParentKeyCancelsNoOrphan) {
  SchemaDb f("CREATE TABLE p(id INTEGER PRIMARY KEY, k UNIQUE);"
             "CREATE TABLE d(x REFERENCES p(k) DEFERRABLE INITIALLY DEFERRED);");
  ASSERT_EQ(run(f.conn, "PRAGMA foreign_keys = ON; BEGIN; INSERT INTO d VALUES('orphan')"), "");
  ASSERT_EQ(run(f.conn, "INSERT INTO p VALUES(1, NULL)"), "");
  EXPECT_NE(run(f.conn, "COMMIT").find("deferred foreign key constraint failed on commit"), std::string::npos);
  ASSERT_EQ(run(f.conn, "INSERT INTO p VALUES(2, 'orphan'); COMMIT"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT x FROM d"), "orphan");
}

// A parent key that no unique index holds refuses, when the statement is
// prepared, the parent-side writes that would look for its child rows,
// with sqlite3's text; the writes that need no such look run.
TEST(ForeignKey, ParentSideMismatchRefusedWhenPrepared) {
  SchemaDb f("CREATE TABLE p(a, b, u UNIQUE); CREATE TABLE c(x REFERENCES p(a));"
             "CREATE TABLE q(a UNIQUE, b); CREATE TABLE qa(x REFERENCES q(a)); CREATE TABLE qb(x REFERENCES q(b));"
             "INSERT INTO p VALUES(1, 1, 1); INSERT INTO q VALUES(1, 1);");
  ASSERT_EQ(run(f.conn, "PRAGMA foreign_keys = ON"), "");
  const std::string c_p = "foreign key mismatch - \"c\" referencing \"p\"";
  const std::string qb_q = "foreign key mismatch - \"qb\" referencing \"q\"";
  const struct {
    const char* sql;
    std::string refused;  // empty: prepares
  } cases[] = {
      {"DELETE FROM p WHERE 0", c_p},
      {"UPDATE p SET a = 2 WHERE 0", c_p},
      {"INSERT OR REPLACE INTO p VALUES(2, 2, 2)", c_p},
      {"INSERT INTO p VALUES(1, 1, 1) ON CONFLICT(u) DO UPDATE SET a = 9", c_p},
      // Another key of the parent that the update changes asks for all.
      {"UPDATE q SET a = 2", qb_q},
      {"UPDATE p SET b = 2", ""},
      {"INSERT INTO p VALUES(2, 2, 2)", ""},
      {"INSERT OR IGNORE INTO p VALUES(2, 2, 2)", ""},
      {"INSERT INTO p VALUES(1, 1, 1) ON CONFLICT(u) DO UPDATE SET b = 9", ""},
  };
  for (const auto& k : cases) {
    auto prepared = quarn_core::statement::prepare(f.conn, k.sql);
    if (k.refused.empty()) {
      EXPECT_TRUE(prepared) << k.sql << ": " << prepared.error().to_string();
    } else {
      ASSERT_FALSE(prepared) << k.sql;
      EXPECT_EQ(prepared.error().text(), k.refused) << k.sql;
    }
  }
}

// A key in an attached database: the actions write the child table of
// that database, not a table of the same name in main.
TEST(ForeignKey, AttachedDatabaseActions) {
  SchemaDb f("CREATE TABLE c(x); INSERT INTO c VALUES(1), (2);", false);
  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto opened = db_test::open_path(f.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(opened) << opened.error().to_string();
  f.db = *opened;
  f.conn = *f.db->connect();
  ASSERT_EQ(run(f.conn, "ATTACH ':memory:' AS aux; PRAGMA foreign_keys = ON;"
                        "CREATE TABLE aux.p(id INTEGER PRIMARY KEY);"
                        "CREATE TABLE aux.c(x REFERENCES p ON DELETE CASCADE ON UPDATE SET NULL);"
                        "INSERT INTO aux.p VALUES(1), (2); INSERT INTO aux.c VALUES(1), (2), (2);"),
            "");
  EXPECT_NE(run(f.conn, "INSERT INTO aux.c VALUES(3)").find("FOREIGN KEY constraint failed"), std::string::npos);
  ASSERT_EQ(run(f.conn, "DELETE FROM aux.p WHERE id = 1; UPDATE aux.p SET id = 5 WHERE id = 2"), "");
  EXPECT_EQ(rows_of(f.conn, "SELECT count(*), count(x) FROM aux.c"), "2|0");
  EXPECT_EQ(rows_of(f.conn, "SELECT group_concat(x) FROM main.c"), "1,2");
}

}  // namespace
}  // namespace quarn_test

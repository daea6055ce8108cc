// CREATE TABLE compiled from SQL and run here: the file sqlite3 then reads
// has the same tables, columns, keys and automatic indexes as the one
// sqlite3 makes from the same statements, and every refusal has its text.
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

#include <filesystem>
#include <fstream>
#include <set>
#include "tests/test_paths.h"

namespace quarn_test {
namespace {

// Three queries describe a schema as text. The first gives a row per column, and its LEFT JOIN
// keeps objects that have no columns. It drops names starting with __quarn_internal_seq_; the
// ESCAPE is needed because a bare underscore matches any character in LIKE. The other two give the
// indexes and their columns. The ORDER BYs make two outputs comparable as plain strings. Neither
// the sql text nor the root pages are selected, so a test that cares about those has to compare
// them itself.
const char* kShape =
    "SELECT m.type, m.name, m.tbl_name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk"
    " FROM sqlite_schema m LEFT JOIN pragma_table_info(m.name) p"
    " WHERE m.name NOT LIKE '\\_\\_quarn\\_internal\\_seq\\_%' ESCAPE '\\' ORDER BY m.name, p.cid;"
    "SELECT m.name, l.name, l.\"unique\", l.origin, l.partial FROM sqlite_schema m, pragma_index_list(m.name) l"
    " WHERE m.type = 'table' ORDER BY 1, 2;"
    "SELECT l.name, i.seqno, i.name FROM sqlite_schema m, pragma_index_list(m.name) l, pragma_index_info(l.name) i"
    " ORDER BY 1, 2;";

// Runs one script here and one in sqlite3, then compares the two files through the same queries.
// In memory only the schema version and one name are checked; the rest is read from disk.
TEST(CreateTable, TablesAndKeysAsSqliteMakesThem) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Each table brings its own case. In t the INTEGER PRIMARY KEY is the rowid and gets no index,
  // while UNIQUE b and UNIQUE(c, d) get one each. In u a TEXT key needs an index. The second
  // CREATE of t must change nothing, w has a key of two columns and an expression default, o'brien
  // has a quote in its name, and s and s2 share one sqlite_sequence. Six of the seven statements
  // make a table.
  const std::string script =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL DEFAULT 1.5, d DEFAULT abc, UNIQUE(c, d));\n"
      "CREATE TABLE u(k TEXT PRIMARY KEY, v NOT NULL, w CHECK (w > 0), x REFERENCES t(a));\n"
      "CREATE TABLE IF NOT EXISTS t(x);\n"
      "CREATE TABLE w(a, b DEFAULT (1 + 2), PRIMARY KEY(a, b));\n"
      "CREATE TABLE \"o'brien\"(x);\n"
      "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, x);\n"
      "CREATE TABLE s2(id INTEGER PRIMARY KEY AUTOINCREMENT);\n";
  SchemaDb ours;
  ASSERT_TRUE(ours.conn);
  auto r = statement::execute(ours.conn, script);
  ASSERT_TRUE(r) << r.error().to_string();
  // Each statement raised the cookie by one (the IF NOT EXISTS one by none).
  EXPECT_EQ(ours.conn->schema()->schema_version, 6u);
  EXPECT_TRUE(ours.conn->schema()->get_btree_table("o'brien"));
  // Closed before sqlite3 opens the same path, so the checks below judge what was left on disk and
  // not what the connection still holds.
  ours.close();

  db_test::TempDir dir;
  const std::string ref = dir / "ref.db";
  db_test::sqlite(ref, script);
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(ours.sqlite(kShape), db_test::sqlite(ref, kShape));
  // The version checked in memory above is read again from the file header, where it must equal
  // the one sqlite3 reached with the same script.
  EXPECT_EQ(ours.sqlite("PRAGMA schema_version; PRAGMA encoding;"),
            db_test::sqlite(ref, "PRAGMA schema_version; PRAGMA encoding;"));
  // sqlite3 makes sqlite_sequence after the first AUTOINCREMENT table, we
  // before it: the root pages agree up to there.
  const char* roots = "SELECT name, rootpage FROM sqlite_schema WHERE rootpage < 9 ORDER BY rootpage;";
  // Pages 2 to 8 are compared: t takes 2 and its two indexes 3 and 4, u and its index 5 and 6, w
  // and its index 7 and 8. A table added to the script ahead of these shifts the numbers, and the
  // limit of 9 has to be reconsidered.
  EXPECT_EQ(ours.sqlite(roots), db_test::sqlite(ref, roots));
  // What sqlite3 stores is the text as written; ours is the same definition
  // as the SQL writer prints it, which sqlite3 reads back.
  EXPECT_EQ(ours.sqlite("SELECT sql FROM sqlite_schema WHERE name = 'u';"),
            "CREATE TABLE u (k TEXT PRIMARY KEY, v NOT NULL, w CHECK (w > 0), x REFERENCES t (a))");
}

// A file made here from nothing: the first CREATE TABLE gives it schema
// format 4 and UTF-8, and sqlite3 reads it.
TEST(CreateTable, NewFileGetsItsFormat) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string path = dir / "new.db";
  {
    // The database and its connection live only inside this block, so the file is no longer in use
    // here when its bytes are read below.
    auto db = db_test::open_path(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    // The second statement finds notes already there and adds nothing, which is why the version
    // expected below is 1 and not 2.
    auto r = statement::execute(*conn, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL, tag UNIQUE);"
                                       "CREATE TABLE IF NOT EXISTS notes(x);");
    ASSERT_TRUE(r) << r.error().to_string();
    (void)(*conn)->close();
  }
  const auto bytes = db_test::read_file(path);
  // The header of a database file is 100 bytes long; stopping here on a shorter file keeps the two
  // indexed reads below within the vector.
  ASSERT_GE(bytes.size(), 100u);
  // Both header fields are four-byte big-endian numbers, the format at offset 44 and the encoding
  // at 56, so their small values sit in the last bytes, 47 and 59.
  EXPECT_EQ(bytes[47], 4);  // schema format
  EXPECT_EQ(bytes[59], 1);  // UTF-8
  // sqlite3 also writes to the file: the INSERT gives no id, so it has to pick rowid 1, and it
  // must fill the automatic index made here for tag.
  EXPECT_EQ(db_test::sqlite(path, "PRAGMA integrity_check; PRAGMA encoding; PRAGMA schema_version;"
                                  "SELECT type, name, tbl_name, rootpage FROM sqlite_schema;"
                                  "INSERT INTO notes(body, tag) VALUES ('x', 1); SELECT * FROM notes;"),
            "ok\nUTF-8\n1\ntable|notes|notes|2\nindex|sqlite_autoindex_notes_1|notes|3\n1|x|1");
}

// The cases share one database and most of them reuse the table name x. That works only because a
// refused statement leaves nothing behind, which the listing at the end confirms.
TEST(CreateTable, Refusals) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a); CREATE INDEX i ON t(a);");
  ASSERT_TRUE(f.conn);
  ASSERT_TRUE(statement::execute(f.conn, "CREATE TABLE MyTab(x);"));
  // The catalog keeps the name in lower case, and so do the rows of the schema table. The spelling
  // MyTab survives only in the stored definition, which the last check of this test reads.
  auto stored = f.conn->schema()->get_btree_table("mytab");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "mytab");
  // Some cases fix the order of the checks. IF NOT EXISTS does not excuse an index of that name,
  // nor a duplicate column when the table is there. The WITHOUT ROWID table with a UNIQUE column
  // breaks two rules and must report the UNIQUE one; only without that column does the missing
  // switch come up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE t(b)", "table t already exists"},
      {"CREATE TABLE mytab(y)", "table mytab already exists"},
      {"CREATE TABLE IF NOT EXISTS i(x)", "index i already exists"},
      {"CREATE TABLE IF NOT EXISTS t(a, A)", "duplicate column name: A"},
      {"CREATE TABLE x(a DEFAULT (b + 1))", "default value of column [a] is not constant"},
      {"CREATE TABLE x(a DEFAULT (?))", "default value of column [a] is not constant"},
      {"CREATE TABLE sqlite_x(a)", "Object name reserved for internal use: sqlite_x"},
      {"CREATE TABLE __quarn_internal_X(a)", "Object name reserved for internal use: __quarn_internal_X"},
      {"CREATE TABLE x(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID",
       "secondary UNIQUE constraints on WITHOUT ROWID tables are not supported"},
      {"CREATE TABLE x(a PRIMARY KEY) WITHOUT ROWID",
       "WITHOUT ROWID tables are an experimental feature. Enable with --experimental-without-rowid flag"},
      {"CREATE TABLE x(a foo) STRICT", "unknown datatype for x.a: \"foo\""},
      {"CREATE TABLE x(a, b AS (a))", "Generated columns require --experimental-generated-columns flag"},
  };
  for (const auto& [sql, text] : cases) {
    SCOPED_TRACE(sql);
    auto r = statement::execute(f.conn, sql);
    ASSERT_FALSE(r);
    // The table holds the text without the prefix that these refusals share. An error that lacks
    // the prefix, like the missing key below, cannot go into the list and is checked apart.
    EXPECT_EQ(r.error().to_string(), "Parse error: " + text);
  }
  // The parser itself refuses a WITHOUT ROWID table without a key.
  auto no_key = statement::execute(f.conn, "CREATE TABLE x(a) WITHOUT ROWID");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), "PRIMARY KEY missing on table x");
  // Taken after the refusals, so the one step expected below belongs to the accepted table alone.
  const uint32_t version = f.conn->schema()->schema_version;
  // DEFAULT of a bare word is the text; a function call is constant enough.
  auto ok = statement::execute(f.conn, "CREATE TABLE ok(a TEXT DEFAULT abc, b INT DEFAULT (random()), c INTEGER) STRICT;");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(f.conn->schema()->schema_version, version + 1);
  f.close();
  // In rowid order, that is in order of creation: the two objects from the setup, then the two
  // accepted tables. Anything left by a refused statement would show up as an extra row.
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT name, tbl_name FROM sqlite_schema ORDER BY rowid;"),
            "ok\nt|t\ni|t\nmytab|mytab\nok|ok");
  EXPECT_EQ(f.sqlite("SELECT sql FROM sqlite_schema WHERE name = 'mytab';"), "CREATE TABLE MyTab (x)");
}

// Each constraint is tried twice, attached to the column and standing as a table constraint, and
// both forms must give the same verdict and the same text.
TEST(CreateTable, CheckConstraints) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE seed(a);");
  ASSERT_TRUE(f.conn);
  struct Case {
    std::string check;
    std::string error;  // empty: accepted
  };
  // Names match without regard to case, and the rowid aliases count as columns. A table qualifier
  // is accepted, a database qualifier is not, even in front of the right table. Unlike in a
  // DEFAULT, a column may be named here, while a parameter is refused in both.
  const std::vector<Case> cases = {
      {"CHECK (X > 0)", ""},
      {"CHECK (rowid > 0 AND t.x > 0 AND _ROWID_ > 0)", ""},
      {"CHECK (random() > 0 AND abs(x) < 10)", ""},
      {"CHECK (y > 0)", "no such column: y"},
      {"CHECK (u.x > 0)", "no such column: u.x"},
      {"CHECK (main.t.x > 0)", "no such column: main.t.x"},
      {"CHECK (x > ?)", "parameters prohibited in CHECK constraints"},
      {"CHECK (x IN (SELECT 1))", "subqueries prohibited in CHECK constraints"},
      {"CHECK (EXISTS (SELECT 1))", "subqueries prohibited in CHECK constraints"},
      {"CHECK (count(*) > 0)", "misuse of aggregate function count()"},
      {"CHECK (sum(x) > 0)", "misuse of aggregate function sum()"},
      {"CHECK (row_number() OVER () > 0)", "misuse of window function row_number()"},
      {"CHECK (nosuchfn(x))", "no such function: nosuchfn"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool table_level : {false, true}) {
      // With n = 0 the column form reads CREATE TABLE t0(x CHECK (X > 0)); with n = 1 the table
      // form reads CREATE TABLE t1(x, CHECK (X > 0)).
      const std::string sql = table_level ? fmt::format("CREATE TABLE t{}(x, {})", n, c.check)
                                          : fmt::format("CREATE TABLE t{}(x {})", n, c.check);
      SCOPED_TRACE(sql);
      // Qualifiers name the table being made.
      std::string fixed = sql;
      // The rowid case runs as n = 2 and 3, so its " t.x" becomes " t2.x" and " t3.x". The leading
      // blank in the pattern matters: main.t.x has a dot there and stays as written, which its
      // expected text relies on. The replaced text no longer matches the pattern, so the search
      // moves on and ends.
      for (size_t at = fixed.find(" t.x"); at != std::string::npos; at = fixed.find(" t.x", at + 1)) {
        fixed.replace(at, 4, fmt::format(" t{}.x", n));
      }
      auto r = statement::execute(f.conn, fixed);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Parse error: " + c.error);
      }
      // Counted for refused statements too, so each one gets a fresh table name and "already
      // exists" cannot stand in for the error under test.
      ++n;
    }
  }
  f.close();
  // Three accepted constraints in two forms make six tables, and seed is the seventh. A new
  // accepted case raises the count by two.
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT count(*) FROM sqlite_schema;"), "ok\n7");
}

// Runs a program whose one instruction sets the autocommit state. The test below uses (false,
// false) as BEGIN, (true, false) as COMMIT and (true, true) as ROLLBACK. A failure of the run
// comes back as the error.
Result<void> run_auto_commit(const std::shared_ptr<Connection>& conn, bool on, bool rollback) {
  QTRY(run_body(conn, [&](ProgramBuilder& b) {
    b.emit_insn(insn::AutoCommit{.auto_commit = on, .rollback = rollback});
  }, false));
  return {};
}

// Inside BEGIN the new table is the connection's alone until COMMIT;
// ROLLBACK takes it out of the catalog and the file again.
TEST(CreateTable, InsideATransactionCommitPublishesRollbackForgets) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a);");
  ASSERT_TRUE(f.conn);
  auto made = f.db->connect();
  ASSERT_TRUE(made);
  // A second connection on the same database, opened before any of the changes, shows what others
  // get to see of them.
  std::shared_ptr<Connection> other = std::move(*made);
  // The order matters: the rollback pass must bring t back and remove x, or the same script could
  // not run again in the commit pass. After the commit t is gone, so a further pass would fail.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "COMMIT" : "ROLLBACK");
    ASSERT_TRUE(run_auto_commit(f.conn, false, false));
    auto r = statement::execute(f.conn, "CREATE TABLE x(a, b UNIQUE); DROP TABLE t;");
    ASSERT_TRUE(r) << r.error().to_string();
    // Before the end of the transaction the connection's own catalog already has x and has lost t,
    // while the catalog of the database still knows nothing of x.
    EXPECT_TRUE(f.conn->schema()->get_table("x"));
    EXPECT_FALSE(f.conn->schema()->get_table("t"));
    EXPECT_FALSE(f.db->schema()->get_table("x"));
    ASSERT_TRUE(run_auto_commit(f.conn, true, !commit));
    EXPECT_EQ(bool(f.conn->schema()->get_table("x")), commit);
    EXPECT_EQ(bool(f.conn->schema()->get_table("t")), !commit);
    EXPECT_EQ(bool(f.db->schema()->get_table("x")), commit);
    // The second connection is asked to refresh before it is checked: after ROLLBACK it must find
    // nothing new, after COMMIT it must take over x.
    other->maybe_update_schema();
    EXPECT_EQ(bool(other->schema()->get_table("x")), commit);
  }
  (void)other->close();
  // Closes and lets go of the second connection first, so that f closes the last one this test
  // holds on the file.
  other.reset();
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT name FROM sqlite_schema ORDER BY name;"),
            "ok\nsqlite_autoindex_x_1\nx");
}

TEST(CreateTable, AsSelect) {
  if (!have_sqlite3()) GTEST_SKIP();
  // x runs from 1 to 300, so the filter x % 3 = 0 used below keeps 100 rows.
  SchemaDb f("CREATE TABLE a(x INTEGER, t TEXT, r REAL, n NUMERIC, b BLOB);"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300)"
             " INSERT INTO a SELECT i, 'v' || i, i / 2.0, i * 3, randomblob(8) FROM k;");
  ASSERT_TRUE(f.conn);
  // The result columns give the new table its names and types. The second x, written X, becomes
  // X:1 because names clash without regard to case. INTEGER turns into INT and NUMERIC into NUM,
  // while BLOB and plain expressions leave no type. A name such as 1 or "r r" has to be quoted in
  // the stored text. The second statement finds c in place and must not touch it.
  auto r = statement::execute(f.conn,
                              "CREATE TABLE c AS SELECT x, x AS X, t, r, n, b, CAST(x AS INTEGER) AS i, 1, x + 1 AS \"r r\""
                              " FROM a WHERE x % 3 = 0;"
                              "CREATE TABLE IF NOT EXISTS c AS SELECT 1;"
                              "CREATE TABLE one AS SELECT 'z' AS only;");
  ASSERT_TRUE(r) << r.error().to_string();
  // The second x is renamed to x:1, as X became X:1 above, and then meets the alias that already
  // has this name. The clash is refused, not solved by a further number.
  auto dup = statement::execute(f.conn, "CREATE TABLE d AS SELECT x, x, x AS \"x:1\" FROM a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "Parse error: duplicate column name: x:1");
  auto bad = statement::execute(f.conn, "CREATE TABLE IF NOT EXISTS c AS SELECT nope FROM a");
  ASSERT_FALSE(bad) << "the SELECT is planned even when the table exists";
  {
    // Only prepared and not run, so e is not made. The statement reports no result columns, since
    // the rows of its SELECT go into the table. The block ends it before the file is closed.
    auto s = statement::prepare(f.conn, "CREATE TABLE e AS SELECT x FROM a");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->column_count(), 0u);
  }
  f.close();
  // The expected sums are computed from a with the same filter: X:1 copies x, so sum(x) stands
  // there twice, and the column "r r" has to match sum(x + 1). Both definitions print without a
  // blank before the parenthesis, unlike those of a plain CREATE TABLE.
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT sql FROM sqlite_schema WHERE name IN ('c', 'one') ORDER BY name;"
                     "SELECT count(*), sum(x), sum(\"X:1\"), group_concat(t), sum(\"r r\") FROM c; SELECT * FROM one;"),
            "ok\nCREATE TABLE c(x INT,\"X:1\" INT,t TEXT,r REAL,n NUM,b,i INT,\"1\",\"r r\")\n"
            "CREATE TABLE one(only)\n" +
                f.sqlite("SELECT count(*), sum(x), sum(x), group_concat(t), sum(x + 1) FROM a WHERE x % 3 = 0;") +
                "\nz");
  // The rows come in the SELECT's order.
  EXPECT_EQ(f.sqlite("SELECT group_concat(x) FROM (SELECT x FROM c ORDER BY rowid LIMIT 4);"), "3,6,9,12");
}

// With custom types on, a STRICT column of a custom type gives exactly the
// arguments the type's own parameters ask for.
TEST(CreateTable, StrictCustomTypeArguments) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string path = dir / "types.db";
  db_test::sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE seed(a);");
  DatabaseOptions opts;
  // The switch is part of the options given at open; the same types are unknown to a database
  // opened without it.
  opts.enable_custom_types = 1;
  auto db = db_test::open_path(path, OpenFlags::Create(), opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  // An empty second text means the statement must succeed. The varchar type takes one argument, so
  // both none and two are refused with the count found, while uuid and bigint are accepted with
  // none. Here the expected text includes the prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE a(v varchar(10), u uuid, b bigint) STRICT", ""},
      {"CREATE TABLE b(v varchar) STRICT", "Parse error: type \"varchar\" requires 1 parameter(s), got 0"},
      {"CREATE TABLE c(v varchar(1, 2)) STRICT", "Parse error: type \"varchar\" requires 1 parameter(s), got 2"},
      {"CREATE TABLE d(v nosuch) STRICT", "Parse error: unknown datatype for d.v: \"nosuch\""},
  };
  for (const auto& [sql, error] : cases) {
    SCOPED_TRACE(sql);
    auto r = statement::execute(*conn, sql);
    if (error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), error);
    }
  }
  (void)(*conn)->close();
}

// Every CREATE TABLE of the SQL corpus, run alone on an empty file here and
// in sqlite3: the same columns, types, defaults, keys and indexes.
TEST(CreateTable, EveryCorpusTableAsInSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // A set, so a definition repeated across the corpus runs once and the order does not depend on
  // how the directory is walked.
  std::set<std::string> statements;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(QUARN_SHARED_DIR) + "/sqllogictest")) {
    if (entry.path().extension() != ".test") continue;
    std::ifstream in(entry.path());
    std::string line, sql;
    // True while the lines of a statement are being gathered: it starts at a line beginning with
    // CREATE TABLE in any case and ends at the next blank line.
    bool taking = false;
    while (std::getline(in, line)) {
      // Files with CRLF line ends leave a carriage return behind; without this a blank line would
      // not look empty and the statement would run on into the next record.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (taking && line.empty()) {
        statements.insert(sql);
        taking = false;
      } else if (taking) {
        sql += "\n" + line;
      } else if (line.size() >= 12 && std::equal(line.begin(), line.begin() + 12, "CREATE TABLE",
                                                 [](char a, char b) { return std::toupper(a) == b; })) {
        sql = line;
        taking = true;
      }
    }
    // A file may end right after a statement, with no blank line to close it.
    if (taking) statements.insert(sql);
  }
  // A wrong directory or a broken scan would leave nothing to compare, and the loop below would
  // pass without testing anything.
  ASSERT_GT(statements.size(), 50u);
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    SchemaDb ours;
    ASSERT_TRUE(ours.conn);
    auto r = statement::execute(ours.conn, sql);
    ours.close();
    db_test::TempDir dir;
    const std::string ref = dir / "ref.db";
    const std::string theirs = db_test::sqlite(ref, sql + ";");
    // A refusal here is fine only if sqlite3 refused as well; "rror" matches both Error and error
    // in its output. The opposite case, accepted here and refused there, fails below, because the
    // reference file then has no such table.
    if (!r) {
      EXPECT_NE(theirs.find("rror"), std::string::npos) << "refused here only: " << r.error().to_string();
      continue;
    }
    EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
    // The SQL writer puts a blank before every "(": a declared type reads
    // back as "VARCHAR (8)" where sqlite3 keeps the text as typed.
    std::string shape = ours.sqlite(kShape);
    // Erasing the blank moves the parenthesis to position at, so the search can go on from there
    // without skipping anything.
    for (size_t at = shape.find(" ("); at != std::string::npos; at = shape.find(" (", at)) shape.erase(at, 1);
    EXPECT_EQ(shape, db_test::sqlite(ref, kShape));
  }
}

TEST(DropTable, RowsTreesAndSequenceRowsGoAsInSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The trigger exists before the 500 rows go into t, so log receives 500 rows that must outlive
  // the drop. Both s and s2 have a row in sqlite_sequence, and only that of s may go.
  const std::string setup =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE); CREATE INDEX t_b2 ON t(b, a);"
      "CREATE TABLE log(x); CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
      " INSERT INTO t SELECT i, 'v' || i || randomblob(40) FROM n;"
      "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, x); INSERT INTO s(x) VALUES (1), (2);"
      "CREATE TABLE s2(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO s2 DEFAULT VALUES;"
      "CREATE TABLE MyTab(x UNIQUE); INSERT INTO MyTab VALUES (1);";
  const std::string drops = "DROP TABLE t; DROP TABLE s; DROP TABLE mytab; DROP TABLE IF EXISTS nope;";
  SchemaDb ours(setup);
  ASSERT_TRUE(ours.conn);
  const uint32_t version = ours.conn->schema()->schema_version;
  auto r = statement::execute(ours.conn, drops);
  ASSERT_TRUE(r) << r.error().to_string();
  // One step for each table really dropped. The name mytab finds MyTab, and the IF EXISTS on a
  // missing table counts for nothing.
  EXPECT_EQ(ours.conn->schema()->schema_version, version + 3);
  EXPECT_FALSE(ours.conn->schema()->get_table("t"));
  EXPECT_FALSE(ours.conn->schema()->get_trigger("t_ins"));
  EXPECT_TRUE(ours.conn->schema()->get_table("log"));
  // These must leave the file as it was, because the comparison with sqlite3, which does not run
  // them, comes afterwards.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"DROP TABLE nope", "Parse error: No such table: nope"},
      {"DROP TABLE sqlite_sequence", "Parse error: Cannot drop system table sqlite_sequence"},
      {"DROP TABLE sqlite_master", "Parse error: Cannot drop system table sqlite_master"},
  };
  for (const auto& [sql, text] : refused) {
    auto e = statement::execute(ours.conn, sql);
    ASSERT_FALSE(e) << sql;
    EXPECT_EQ(e.error().to_string(), text);
  }
  ours.close();

  db_test::TempDir dir;
  const std::string ref = dir / "ref.db";
  db_test::sqlite(ref, setup + drops);
  // The root pages show that the surviving objects stayed in place. The freelist count shows that
  // the pages of the dropped tables and their indexes were given back, and to the same number as
  // in sqlite3.
  const char* check =
      "PRAGMA integrity_check; SELECT type, name, tbl_name, rootpage FROM sqlite_schema ORDER BY name;"
      "SELECT * FROM sqlite_sequence ORDER BY name; SELECT count(*) FROM log; PRAGMA freelist_count;";
  EXPECT_EQ(ours.sqlite(check), db_test::sqlite(ref, check));
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Runs all statements of the text and gives the error as a string, empty on success, so that one
// comparison covers both outcomes.
std::string error_of(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto r = statement::execute(conn, sql);
  return r ? "" : r.error().to_string();
}

// TEMP tables live in the temporary database: they hide a main table of the
// same name, take rows, keys and CREATE TABLE AS SELECT, and the main file
// never holds them.
TEST(CreateTable, TempTablesLiveInTheTemporaryDatabase) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'main');");
  ASSERT_TRUE(f.conn);
  // The unqualified INSERT must reach the TEMP table, while c is filled from main.t: its row
  // 1|main becomes 10|main. The last statement is a no-op because t already exists among the TEMP
  // tables.
  EXPECT_EQ(error_of(f.conn, "CREATE TEMP TABLE t(a PRIMARY KEY, b);"
                             "INSERT INTO t VALUES (2, 'temp'), (3, 'temp');"
                             "CREATE TEMPORARY TABLE temp.c AS SELECT a * 10 AS x, b FROM main.t;"
                             "CREATE TEMP TABLE IF NOT EXISTS t(z)"),
            "");
  EXPECT_EQ(rows_of(f.conn, "SELECT a, b FROM t ORDER BY a"), "2|temp\n3|temp");
  EXPECT_EQ(rows_of(f.conn, "SELECT a, b FROM main.t"), "1|main");
  EXPECT_EQ(rows_of(f.conn, "SELECT x, b FROM c"), "10|main");
  EXPECT_EQ(rows_of(f.conn, "SELECT type, name, tbl_name, sql FROM temp.sqlite_schema ORDER BY name"),
            "table|c|c|CREATE TABLE c(x,b)\nindex|sqlite_autoindex_t_1|t|\ntable|t|t|CREATE TABLE t (a PRIMARY KEY, b)");
  // The key of the TEMP table is enforced: 2 is already in it, though not in main.t.
  EXPECT_EQ(error_of(f.conn, "INSERT INTO t VALUES (2, 'again')"), "Runtime error: UNIQUE constraint failed: t.a (19)");
  // TEMP together with main is a contradiction and is refused, whereas the qualifier temp alone
  // names the same database as the TEMP keyword and so meets the same existing t.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CREATE TEMP TABLE main.x(a)", "temporary table name must be unqualified"},
      {"CREATE TEMP TABLE t(a)", "Parse error: table t already exists"},
      {"CREATE TABLE temp.t(a)", "Parse error: table t already exists"},
  };
  for (const auto& [sql, text] : refused) EXPECT_EQ(error_of(f.conn, sql), text) << sql;
  // Unqualified, DROP TABLE finds the TEMP table first.
  EXPECT_EQ(error_of(f.conn, "DROP TABLE t"), "");
  // With the TEMP table gone, the same unqualified name reaches the main table again, whose row
  // was not touched.
  EXPECT_EQ(rows_of(f.conn, "SELECT b FROM t"), "main");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT name FROM sqlite_schema;"), "ok\nt");
}

// CREATE TABLE AS SELECT over a compound: the first arm names the columns
// and gives their types, every row of the compound goes in, as in sqlite3.
TEST(CreateTable, AsCompoundSelect) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup = "CREATE TABLE a(x INTEGER, t TEXT); INSERT INTO a VALUES (1, 'p'), (2, 'q'), (2, 'q');";
  // UNION removes the repeated (2, 'q'), so u gets three rows. UNION ALL keeps all six values for
  // w, and the first four in order are 1, 2, 2 and p, which tests that sorting and limit apply to
  // the whole compound before the rows are stored.
  const std::string ctas =
      "CREATE TABLE u AS SELECT x, t FROM a UNION SELECT 5, 'r';"
      "CREATE TABLE w AS SELECT t AS k FROM a UNION ALL SELECT x FROM a ORDER BY 1 LIMIT 4;";
  SchemaDb f(setup);
  ASSERT_TRUE(f.conn);
  EXPECT_EQ(error_of(f.conn, ctas), "");
  f.close();
  db_test::TempDir dir;
  const std::string ref = dir / "ref.db";
  db_test::sqlite(ref, setup + ctas);
  // w is read by rowid to check the order in which its rows went in; u is sorted by x, since UNION
  // promises no order.
  const std::string check =
      "PRAGMA integrity_check; SELECT m.name, p.name, p.type FROM sqlite_schema m, pragma_table_info(m.name) p"
      " WHERE m.name IN ('u', 'w') ORDER BY 1, p.cid; SELECT * FROM u ORDER BY x; SELECT * FROM w ORDER BY rowid;";
  EXPECT_EQ(f.sqlite(check), db_test::sqlite(ref, check));
}

// The forms with nothing to do only read: they run on a read-only file and
// on a query-only connection; a TEMP table needs no write to main.
TEST(CreateTable, NoOpFormsAndTempTablesRunWhereMainCannotBeWritten) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE t(a); CREATE INDEX i ON t(a);", false);
  // Order counts twice here: the entries run on one connection, and those after the fourth need
  // the table tw; the first two are also picked by index further down, for the query-only part.
  const std::vector<std::string> fine = {"CREATE TABLE IF NOT EXISTS t(x)", "DROP TABLE IF EXISTS nosuch",
                                         "CREATE TEMP TABLE tt(x); SELECT * FROM tt; DROP TABLE tt",
                                         "CREATE TEMP TABLE tw(x)",
                                         "INSERT INTO tw VALUES (5), (6)",
                                         "INSERT INTO tw SELECT a FROM t",
                                         "UPDATE tw SET x = x + 1",
                                         "DELETE FROM tw WHERE x = 6"};
  {
    auto db = db_test::open_path(f.path, OpenFlags::ReadOnly());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    for (const auto& sql : fine) EXPECT_EQ(error_of(*conn, sql), "") << sql;
    // tw gets 5 and 6, nothing from the empty t, then the update makes them 6 and 7, and the
    // delete leaves 7.
    EXPECT_EQ(rows_of(*conn, "SELECT x FROM tw"), "7");
    EXPECT_NE(error_of(*conn, "CREATE TABLE u(x)"), "");
    EXPECT_NE(error_of(*conn, "DROP TABLE t"), "");
    // A prepared write to main is refused on every run, not only on the
    // first: a statement keeps what its runs learn of the databases.
    auto main_write = statement::prepare(*conn, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(main_write);
    for (int run = 0; run < 3; ++run) {
      auto m = (*main_write)->run_collect_rows();
      ASSERT_FALSE(m) << "run " << run;
      EXPECT_TRUE(m.error().is(TolveError::Kind::ReadOnly)) << m.error().to_string();
      (void)(*main_write)->reset();
    }
    *main_write = nullptr;
    (void)(*conn)->close();
  }
  // The second half needs a writable file, so that the refusals that follow come from the
  // query_only flag and not from the way the file was opened.
  f.open();
  f.conn->query_only.store(true);
  EXPECT_EQ(error_of(f.conn, fine[0]), "");
  EXPECT_EQ(error_of(f.conn, fine[1]), "");
  // This is stricter than a read-only file: there the TEMP table could be made, here it is refused
  // along with the writes to main.
  for (const std::string sql : {"CREATE TABLE u(x)", "DROP TABLE t", "CREATE TEMP TABLE tt(x)"}) {
    EXPECT_EQ(error_of(f.conn, sql), "Parse error: Cannot execute write statement in query_only mode") << sql;
  }
}

// A TEMP trigger on a main table goes with the table: its row leaves the
// temporary schema table too.
TEST(DropTable, TempTriggersOnTheTableGoWithIt) {
  SchemaDb f("CREATE TABLE t(a); CREATE TABLE keep(b);");
  ASSERT_TRUE(f.conn);
  // Of the three triggers only tr sits on the dropped table. tk, on another main table, and
  // on_temp, on a TEMP table, are there to show that the drop takes no more than it should.
  EXPECT_EQ(error_of(f.conn, "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;"
                             "CREATE TEMP TRIGGER tk AFTER INSERT ON keep BEGIN SELECT 1; END;"
                             "CREATE TEMP TABLE tt(x); CREATE TEMP TRIGGER on_temp AFTER INSERT ON tt BEGIN SELECT 1; END;"
                             "DROP TABLE main.t"),
            "");
  EXPECT_EQ(rows_of(f.conn, "SELECT name FROM temp.sqlite_schema WHERE type = 'trigger' ORDER BY name"),
            "on_temp\ntk");
  // The rows of the temporary schema table were checked above; this checks the catalog in memory,
  // where a leftover trigger would still be found.
  EXPECT_EQ(f.conn->schema_of(1)->get_trigger("tr"), nullptr);
  EXPECT_NE(f.conn->schema_of(1)->get_trigger("on_temp"), nullptr);
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Only a statement the engine prepares for itself may use the engine's
// names and tables: a user statement compiled while an internal statement is
// alive on the connection (the one behind a scan of pragma_table_info) is
// refused like any other.
TEST(CreateTable, ReservedNamesFollowTheStatementsOriginOnly) {
  SchemaDb f("CREATE TABLE t(a, b);");
  ASSERT_TRUE(f.conn);
  auto scan = statement::prepare(f.conn, "SELECT name FROM pragma_table_info('t')");
  ASSERT_TRUE(scan) << scan.error().to_string();
  // One step and no more: the scan has to stay unfinished so that its internal statement is alive
  // while the statements below are compiled. The is_nested check makes sure of this, as the test
  // would prove nothing otherwise.
  auto first = (*scan)->step();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(*first, StepResult::Row);
  ASSERT_TRUE(f.conn->is_nested()) << "the scan runs an internal statement";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CREATE TABLE sqlite_x(a)", "Parse error: Object name reserved for internal use: sqlite_x"},
      {"CREATE INDEX sqlite_i ON t(a)", "Parse error: Object name reserved for internal use: sqlite_i"},
      {"CREATE INDEX i ON sqlite_stat1(tbl)", "Parse error: Object name reserved for internal use: i"},
      {"INSERT INTO sqlite_schema VALUES ('table', 'x', 'x', 0, 'CREATE TABLE x(a)')",
       "Parse error: table sqlite_schema may not be modified"},
  };
  // Preparing is enough, since the refusal comes at compile time. For the index on sqlite_stat1 it
  // comes although ANALYZE has not run here yet, and the text names the index and not the table.
  for (const auto& [sql, text] : refused) {
    auto s = statement::prepare(f.conn, sql);
    ASSERT_FALSE(s) << sql;
    EXPECT_EQ(s.error().to_string(), text) << sql;
  }
  // This reset is that of the pointer held in the result: it lets go of the scan itself, where
  // (*scan)->reset() would only rewind it.
  scan->reset();
  // The engine's own statement is not refused.
  ASSERT_TRUE(statement::execute(f.conn, "ANALYZE"));
  // The text refused in the list above, now prepared with the internal origin. ANALYZE had to come
  // first, because it makes the table being indexed.
  auto own = statement::prepare_with_origin(f.conn, "CREATE INDEX i ON sqlite_stat1(tbl)", statement::PrepareOrigin::Internal);
  EXPECT_TRUE(own) << own.error().to_string();
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// The refusals that depend on the experimental switches, with every switch
// on: custom types, WITHOUT ROWID tables.
TEST(CreateTable, RefusalsWithTheSwitchesOn) {
  // The file is opened below with its own options, so f serves only to make it and to give its
  // path. w is part of the setup because the CREATE INDEX case needs a finished WITHOUT ROWID
  // table.
  SchemaDb f("CREATE TABLE seed(a); CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;", false);
  DatabaseOptions opts;
  opts.enable_custom_types = 1;
  opts.enable_without_rowid = 1;
  auto db = db_test::open_path(f.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto made = (*db)->connect();
  ASSERT_TRUE(made);
  std::shared_ptr<Connection> conn = *made;
  // The types must exist before the cases run. cents declares no ordering operator, which is what
  // the index on s(c) is refused for, and p is the STRUCT column of another case.
  ASSERT_EQ(error_of(conn, "CREATE DOMAIN posint AS integer CHECK (value > 0);"
                           "CREATE TYPE point AS STRUCT(x INTEGER, y INTEGER);"
                           "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100;"
                           "CREATE TABLE s(p point, c cents, n posint) STRICT;"),
            "");
  // The secondary UNIQUE refusal is the same as with the switches off, so turning them on does not
  // lift it. The domain posint is refused here only because x is not STRICT; the table s above
  // uses it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE x(a INTEGER[])", "array type columns require STRICT tables: x.a"},
      {"CREATE TABLE x(a posint)", "domain type columns require STRICT tables: x.a"},
      {"CREATE TABLE x(id INTEGER PRIMARY KEY AUTOINCREMENT) WITHOUT ROWID",
       "AUTOINCREMENT is not allowed on WITHOUT ROWID tables"},
      {"CREATE TABLE x(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID",
       "secondary UNIQUE constraints on WITHOUT ROWID tables are not supported"},
      {"CREATE INDEX i ON w(v)", "CREATE INDEX on WITHOUT ROWID tables is not supported"},
      {"CREATE INDEX i ON s(p)", "cannot create index on STRUCT/UNION column 'p'"},
      {"CREATE INDEX i ON s(c)", "cannot create index on column 'c' of type 'cents': type does not declare OPERATOR '<'"},
  };
  for (const auto& [sql, text] : cases) EXPECT_EQ(error_of(conn, sql), "Parse error: " + text) << sql;
  // A collation the host registered sorts query results but never a stored
  // definition: a file must mean the same to every reader.
  (void)conn->register_external_collation("bylen", [](std::string_view a, std::string_view b) {
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  });
  // seed has no rows, so the expected result is empty; the line covers the use of the collation in
  // a query, which the refusals below must not rule out.
  EXPECT_EQ(rows_of(conn, "SELECT a FROM seed ORDER BY a COLLATE bylen"), "");
  EXPECT_EQ(error_of(conn, "CREATE TABLE x(a TEXT COLLATE bylen)"),
            "Parse error: custom collations are not supported in schema definitions");
  // Written in capitals to show that the refusal does not depend on the spelling used at
  // registration.
  EXPECT_EQ(error_of(conn, "CREATE INDEX i ON seed(a COLLATE BYLEN)"),
            "Parse error: custom collations are not supported in indexes");
  EXPECT_EQ(error_of(conn, "ALTER TABLE seed ADD COLUMN z TEXT COLLATE bylen"),
            "Parse error: custom collations are not supported in schema definitions");
  // CREATE TABLE, CREATE INDEX, ADD COLUMN and ALTER COLUMN each store a definition by a different
  // statement, so each is tried.
  EXPECT_EQ(error_of(conn, "ALTER TABLE seed ALTER COLUMN a TO b TEXT COLLATE bylen"),
            "Parse error: custom collations are not supported in schema definitions");
  // With the switch on a WITHOUT ROWID table is made.
  EXPECT_EQ(error_of(conn, "CREATE TABLE ok(a PRIMARY KEY, b) WITHOUT ROWID"), "");
  (void)conn->close();
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Every kind of object reloads by a name holding a single quote: the text
// that finds its rows again doubles the quote.
TEST(CreateTable, QuotedNamesReloadForEveryKindOfObject) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f("CREATE TABLE seed(a);");
  ASSERT_TRUE(f.conn);
  // The last INSERT ties the objects together: it fires the trigger, which copies 'q' into seed,
  // and it takes the first AUTOINCREMENT value.
  EXPECT_EQ(error_of(f.conn, "CREATE TABLE \"t'x\"(id INTEGER PRIMARY KEY AUTOINCREMENT, b UNIQUE);"
                             "CREATE INDEX \"i'x\" ON \"t'x\"(b, id);"
                             "CREATE VIEW \"v'x\" AS SELECT b FROM \"t'x\";"
                             "CREATE TRIGGER \"r'x\" AFTER INSERT ON \"t'x\" BEGIN INSERT INTO seed VALUES (new.b); END;"
                             "CREATE SEQUENCE \"s'x\";"
                             "INSERT INTO \"t'x\"(b) VALUES ('q');"),
            "");
  const auto schema = f.conn->schema();
  EXPECT_TRUE(schema->get_btree_table("t'x"));
  EXPECT_TRUE(schema->get_index("t'x", "i'x"));
  // The automatic index carries the table's name inside its own, so the quote reaches it without
  // being written in any CREATE INDEX.
  EXPECT_TRUE(schema->get_index("t'x", "sqlite_autoindex_t'x_1"));
  EXPECT_TRUE(schema->get_view("v'x"));
  EXPECT_TRUE(schema->get_trigger("r'x"));
  // In order: the first value of the sequence, the row the trigger wrote, and the row seen through
  // the view. In a string literal the quote is doubled, in a quoted identifier it stands as it is.
  EXPECT_EQ(rows_of(f.conn, "SELECT nextval('s''x'), (SELECT a FROM seed), (SELECT b FROM \"v'x\")"), "1|q|q");
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check; SELECT seq FROM sqlite_sequence WHERE name = 't''x';"), "ok\n1");
}

}  // namespace
}  // namespace quarn_test

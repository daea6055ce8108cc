// ALTER TABLE ... RENAME TO and ADD COLUMN compiled from SQL and run here,
// checked against the sqlite3 command as a black box: the same scripts
// succeed or fail alike, every table then has the same rows and column
// names, sqlite3 parses every stored statement of our file and finds it
// sound; and files sqlite3 made are altered here the same way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../parse_helpers.h"
#include "quarn_core/column.h"
#include "quarn_core/table_rename.h"
#include "quarn_core/translate/alter/column_default.h"
#include "sqlite_script_check.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Column names and rows of each table, and every stored statement parsed
// (a query of each view and a trigger firing go through them).
std::string shape(const std::vector<std::string>& tables) {
  // Quote mode writes text in quotes and numbers bare, so a column that holds '3' in one file and
  // 3 in the other shows up as a difference.
  std::string q = ".headers on\n.mode quote\n";
  // Names go into the SQL as given, so a name with a space must arrive already quoted, as "E two"
  // does below. The order by rowid makes the two outputs comparable line by line; a WITHOUT ROWID
  // table has no such column and can't be passed here.
  for (const auto& t : tables) q += "SELECT * FROM " + t + " ORDER BY rowid;\n";
  // The name columns hold the lower-cased name here, as CREATE TABLE
  // stores them, and the name as written in sqlite3.
  q += "SELECT type, lower(name), lower(tbl_name) FROM sqlite_schema ORDER BY name COLLATE NOCASE;\n";
  return q;
}

TEST(AlterTable, RenameToAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The setup names t in each kind of stored text a rename has to reach: its own CHECK, foreign
  // keys written on a column and as a table constraint, an index, a trigger on t, a trigger
  // elsewhere whose body updates t, and a view that also reads t under an alias. The string 't '
  // in t_ins is data and must stay as it is. The table tree refers to itself, so its own foreign
  // key has to follow its new name.
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, a UNIQUE, b CHECK (t.b > 0), c);"
      "CREATE INDEX t_c ON t(c);"
      "CREATE TABLE child(x REFERENCES t(id), y, FOREIGN KEY (y) REFERENCES t(a));"
      "CREATE TABLE log(msg);"
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('t ' || new.a); END;"
      "CREATE TRIGGER child_ins AFTER INSERT ON child BEGIN "
      "UPDATE t SET c = (SELECT count(*) FROM t WHERE t.a = new.y) WHERE a = new.y; END;"
      "CREATE TABLE e(v);"
      "CREATE TABLE tree(id INTEGER PRIMARY KEY, parent REFERENCES tree(id));"
      "INSERT INTO tree VALUES (1, NULL), (2, 1);"
      "CREATE VIEW tv AS SELECT t.a, (SELECT count(*) FROM t AS x) AS n FROM t WHERE t.b > 0;"
      "INSERT INTO t(a, b, c) VALUES (1, 1, 'x'), (2, 2, 'y');"
      "INSERT INTO child VALUES (1, 2);";
  // The table list uses the names that hold after the statements have run. The first statement
  // turns t into u, so the later ones say u, and four of them must be refused: child is a table,
  // t_c an index, sqlite_x a reserved name and nosuch is missing. In the closing script, forest
  // (3, 9) fails because there is no parent 9, which leaves id 3 free for (3, 2). The child row
  // (3, 3) makes child_ins set c to 1 in the row of u with a = 3, which proves that both table
  // names in the trigger body were rewritten.
  check_against_sqlite_in_both_modes({"rename",
                        setup,
                        {"u", "child", "log", "\"E two\"", "forest", "sqlite_sequence"},
                        {"ALTER TABLE t RENAME TO u",
                         "ALTER TABLE u RENAME TO child",
                         "ALTER TABLE u RENAME TO t_c",
                         "ALTER TABLE u RENAME TO sqlite_x",
                         "ALTER TABLE nosuch RENAME TO v",
                         "ALTER TABLE e RENAME TO \"E two\"",
                         "INSERT INTO \"e TWO\" VALUES (1)",
                         "ALTER TABLE tree RENAME TO Forest",
                         "DELETE FROM u WHERE a = 1"},
                        // The renamed triggers fire in sqlite3, the CHECK
                        // names the new table, the counter goes on.
                        "INSERT INTO u(a, b, c) VALUES (3, 3, 'z');\n"
                        "INSERT INTO child VALUES (3, 3);\n"
                        "INSERT INTO u(a, b) VALUES (5, 5);\n"
                        "PRAGMA foreign_keys = ON;\n"
                        "INSERT INTO forest VALUES (3, 9);\n"
                        "INSERT INTO forest VALUES (3, 2);\n"
                        "SELECT * FROM pragma_foreign_key_list('forest');\n"
                        "SELECT * FROM pragma_foreign_key_list('child');\n" +
                            shape({"u", "child", "log", "\"E two\"", "forest", "sqlite_sequence", "tv"})});
}

TEST(AlterTable, AddColumnAgreesWithSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The table full has rows and empty has none, because several refusals of ADD COLUMN depend on
  // whether a stored row would have to take the new default. The table p is there to be the target
  // of foreign keys.
  const std::string setup =
      "CREATE TABLE full(a INTEGER PRIMARY KEY, b);"
      "INSERT INTO full VALUES (1, 'one'), (2, 'two');"
      "CREATE TABLE empty(a, b);"
      "CREATE TABLE p(k INTEGER PRIMARY KEY);";
  const std::vector<std::string> tables = {"full", "empty"};
  // The statements build on each other. A refused column leaves its name free, so d is tried on
  // full until DEFAULT -5 is accepted, and the last UPDATE then makes it -4 where a = 1. D2
  // followed by d2 is a duplicate, as names ignore case. The table empty accepts m with DEFAULT 5
  // CHECK (m > 10), so the later insert that leaves m out must fail on that CHECK. With foreign
  // keys on, a REFERENCES column with a default other than NULL is refused on full but not on
  // empty.
  check_against_sqlite_in_both_modes({"add column",
                        setup,
                        tables,
                        {"ALTER TABLE full ADD COLUMN c NOT NULL",
                         "ALTER TABLE empty ADD COLUMN c NOT NULL",
                         "ALTER TABLE full ADD COLUMN d INTEGER NOT NULL DEFAULT (NULL)",
                         "ALTER TABLE full ADD COLUMN d DEFAULT CURRENT_TIMESTAMP",
                         "ALTER TABLE empty ADD COLUMN d DEFAULT CURRENT_TIMESTAMP",
                         "ALTER TABLE full ADD COLUMN d DEFAULT (abs(1))",
                         "ALTER TABLE full ADD COLUMN d DEFAULT -5",
                         "ALTER TABLE full ADD COLUMN e DEFAULT (((7)))",
                         "ALTER TABLE full ADD COLUMN f DEFAULT TRUE",
                         "ALTER TABLE full ADD COLUMN g DEFAULT x'0AFF'",
                         "ALTER TABLE full ADD COLUMN h DEFAULT 'it''s'",
                         "ALTER TABLE full ADD COLUMN i REAL DEFAULT 3",
                         "ALTER TABLE full ADD COLUMN j TEXT DEFAULT 3",
                         "ALTER TABLE full ADD COLUMN k INTEGER DEFAULT '12'",
                         "ALTER TABLE full ADD COLUMN l NOT NULL DEFAULT 0",
                         "ALTER TABLE full ADD COLUMN D2 DEFAULT -0.5",
                         "ALTER TABLE full ADD COLUMN d2 DEFAULT 1",
                         "ALTER TABLE full ADD COLUMN m DEFAULT 5 CHECK (m > 10)",
                         "ALTER TABLE empty ADD COLUMN m DEFAULT 5 CHECK (m > 10)",
                         "ALTER TABLE full ADD COLUMN m DEFAULT 50 CHECK (full.m > 10)",
                         "ALTER TABLE full ADD COLUMN n DEFAULT NULL CHECK (n > 10)",
                         "ALTER TABLE full ADD COLUMN o REFERENCES p(k)",
                         "ALTER TABLE full ADD COLUMN q REFERENCES p(k, k)",
                         "PRAGMA foreign_keys = ON",
                         "ALTER TABLE full ADD COLUMN r REFERENCES p DEFAULT 1",
                         "ALTER TABLE empty ADD COLUMN r REFERENCES p DEFAULT 1",
                         "ALTER TABLE full ADD COLUMN s REFERENCES p DEFAULT NULL",
                         "PRAGMA foreign_keys = OFF",
                         "INSERT INTO full(a, b) VALUES (3, 'three')",
                         "INSERT INTO empty(a, b, c) VALUES (1, 2, 3)",
                         "UPDATE full SET d = d + 1 WHERE a = 1"},
                        shape(tables)});
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

using quarn_core::Value;
using quarn_core::translate::eval_constant_default_value;
using quarn_core::translate::expr_contains_null;
using quarn_core::translate::is_non_constant_default;
using quarn_core::translate::strict_default_type_mismatch;

// Puts the storage type in front of the value, so a comparison catches a default of the right text
// but the wrong type: 5 as a number gives "integer 5", as a string "text 5". Errors become text
// too, which lets one table of cases hold both outcomes.
std::string shown(const quarn_core::Result<Value>& v) {
  if (!v) return "error: " + std::string(v.error().text());
  // Blobs have to leave here, because the chain below calls whatever is not null, integer or float
  // "text". The bytes are written as two hex digits each, so x'0AFF' gives "blob 0AFF".
  if (v->is_blob()) {
    std::string hex;
    for (uint8_t b : v->as_blob()) hex += fmt::format("{:02X}", b);
    return "blob " + hex;
  }
  return std::string(v->is_null() ? "null" : v->is_integer() ? "integer " : v->is_float() ? "real " : "text ") +
         (v->is_null() ? "" : v->to_string());
}

TEST(AlterTable, ConstantDefaults) {
  struct Case {
    const char* expr;
    const char* value;
    // Independent of the value above: an expression can evaluate to something and still count as
    // non-constant, so a caller needs both answers.
    bool non_constant;
  };
  // Parentheses alone are peeled off and leave a constant, but a minus in front of them does not:
  // -(5) gives -5 and is still non-constant. CURRENT_TIMESTAMP evaluates to its own keyword as
  // text, so that value is no usable default unless the second check is made as well. A bare name
  // such as abc is read as a string, while t.c is refused. A minus before a string leaves the
  // string unchanged.
  const Case cases[] = {
      {"-5", "integer -5", false},        {"+5", "integer 5", false},
      {"(((7)))", "integer 7", false},    {"TRUE", "integer 1", false},
      {"FALSE", "integer 0", false},      {"x'0AFF'", "blob 0AFF", false},
      {"abc", "text abc", false},         {"-'abc'", "text abc", false},
      {"-NULL", "null", false},           {"'it''s'", "text it's", false},
      {"-0.5", "real -0.5", false},       {"NULL", "null", false},
      {"CURRENT_TIMESTAMP", "text CURRENT_TIMESTAMP", true},
      {"(CURRENT_DATE)", "text CURRENT_DATE", true},
      {"-(5)", "integer -5", true},
      {"1 + 1", "error: Cannot add a column with non-constant default", true},
      {"abs(1)", "error: Cannot add a column with non-constant default", true},
      {"(1, 2)", "error: Cannot add a column with non-constant default", true},
      {"t.c", "error: Cannot add a column with non-constant default", true},
  };
  for (const auto& c : cases) {
    const auto e = parse_expr(c.expr);
    EXPECT_EQ(shown(eval_constant_default_value(e)), c.value) << c.expr;
    EXPECT_EQ(is_non_constant_default(e), c.non_constant) << c.expr;
  }
  // The search goes into parentheses, function arguments and CASE branches, so a NULL counts even
  // where the whole expression would not be null, as in coalesce(NULL, 1).
  for (const char* with_null : {"NULL", "(NULL)", "coalesce(NULL, 1)", "CASE WHEN x THEN NULL END"}) {
    EXPECT_TRUE(expr_contains_null(parse_expr(with_null))) << with_null;
  }
  // A NULL inside a subquery does not count: the search stops at the SELECT.
  for (const char* without : {"0", "''", "CURRENT_TIMESTAMP", "(SELECT NULL)"}) {
    EXPECT_FALSE(expr_contains_null(parse_expr(without))) << without;
  }
}

TEST(AlterTable, DefaultTypeMismatch) {
  struct Case {
    const char* column;
    bool mismatch;
  };
  // A default matches when it converts to the declared type: '12' becomes an integer and 'abc'
  // can't, and 3 fits REAL and TEXT but not BLOB. Type names are compared ignoring case, so int is
  // checked like INTEGER. A type outside the strict names, such as UNSIGNED BIG INT, is never a
  // mismatch, nor is a missing or NULL default.
  for (const Case& c : {Case{"c INTEGER DEFAULT '12'", false}, Case{"c INTEGER DEFAULT 'abc'", true},
                        Case{"c REAL DEFAULT 3", false}, Case{"c TEXT DEFAULT 3", false}, Case{"c BLOB DEFAULT 3", true},
                        Case{"c int DEFAULT 'x'", true}, Case{"c UNSIGNED BIG INT DEFAULT 'x'", false},
                        Case{"c VARCHAR(10) DEFAULT 3", false}, Case{"c INTEGER", false},
                        Case{"c INTEGER DEFAULT NULL", false}, Case{"c ANY DEFAULT 'x'", false}}) {
    auto st = parse_stmt(std::string("CREATE TABLE t(") + c.column + ")");
    // The body is a reference into st, so st has to live as long as body is used. std::get throws
    // if the statement was parsed as CREATE TABLE ... AS SELECT, which holds the other kind of
    // body.
    const auto& body = std::get<qast::CreateTableBody::ColumnsAndConstraints>(st.as<qast::Stmt::CreateTable>()->body.v);
    auto col = quarn_core::schema::Column::try_from(body.columns.at(0));
    ASSERT_TRUE(col) << c.column;
    auto r = strict_default_type_mismatch(*col);
    // This asks whether the check ran without an error; the answer itself is the bool inside,
    // compared on the next line.
    ASSERT_TRUE(r) << c.column;
    EXPECT_EQ(*r, c.mismatch) << c.column;
  }
}

// Refusals, each on a fresh copy of one file, with the exact texts.
TEST(AlterTable, Refusals) {
  // The trigger trg still names gone after that table is dropped, so a rename that gets past the
  // checks on its names fails in this database, as the case for other shows. Idx is written with a
  // capital to show that name clashes ignore case.
  const std::string setup =
      "CREATE TABLE t(a, b);"
      "INSERT INTO t VALUES (1, 2);"
      "CREATE TABLE s(a INT) STRICT;"
      "CREATE INDEX Idx ON t(a);"
      "CREATE VIEW v AS SELECT a FROM t;"
      "CREATE TABLE gone(x);"
      "CREATE TABLE other(y);"
      "CREATE TRIGGER trg AFTER DELETE ON other BEGIN DELETE FROM gone WHERE x IN (SELECT y FROM gone); END;"
      "DROP TABLE gone;";
  struct Case {
    const char* sql;
    // Searched for within the message, so a prefix added around the text does not fail the case.
    const char* error;
  };
  // Name errors repeat the name as the statement wrote it, so IDX is reported although the index
  // is Idx. A failed CHECK is reported by its constraint name if it has one, here ck, and
  // otherwise by its expression.
  const Case cases[] = {
      {"ALTER TABLE sqlite_schema RENAME TO x", "table sqlite_schema may not be modified"},
      {"ALTER TABLE sqlite_master ADD COLUMN z", "table sqlite_master may not be modified"},
      {"ALTER TABLE t RENAME TO Sqlite_x", "Object name reserved for internal use: Sqlite_x"},
      {"ALTER TABLE t RENAME TO __QUARN_internal_x", "Object name reserved for internal use: __QUARN_internal_x"},
      {"ALTER TABLE nope RENAME TO x", "no such table: nope"},
      {"ALTER TABLE v ADD COLUMN z", "no such table: v"},
      {"ALTER TABLE t RENAME TO IDX", "there is already another table or index with this name: IDX"},
      {"ALTER TABLE t RENAME TO V", "there is already another table or index with this name: V"},
      {"ALTER TABLE t RENAME TO S", "there is already another table or index with this name: S"},
      {"ALTER TABLE other RENAME TO o2", "error in trigger trg: no such table: gone"},
      {"ALTER TABLE t ADD COLUMN A", "duplicate column name: A"},
      {"ALTER TABLE t ADD COLUMN g AS (a * 2) STORED", "cannot add a STORED column"},
      {"ALTER TABLE t ADD COLUMN g AS (a * 2)", "Generated columns require --experimental-generated-columns flag"},
      {"ALTER TABLE t ADD COLUMN f REFERENCES other(y, z)",
       "foreign key on f should reference only one column of table other"},
      {"ALTER TABLE s ADD COLUMN n", "missing datatype for s.n"},
      {"ALTER TABLE s ADD COLUMN n money", "unknown datatype for s.n: \"money\""},
      {"ALTER TABLE t ADD COLUMN n NOT NULL", "Cannot add a NOT NULL column with default value NULL"},
      {"ALTER TABLE t ADD COLUMN n INTEGER NOT NULL DEFAULT (NULL)", "Cannot add a NOT NULL column with default value NULL"},
      {"ALTER TABLE t ADD COLUMN n DEFAULT (random())", "Cannot add a column with non-constant default"},
      {"ALTER TABLE t ADD COLUMN n INTEGER DEFAULT 'abc'", "type mismatch on DEFAULT"},
      {"ALTER TABLE t ADD COLUMN n DEFAULT 5 CHECK (n > 10)", "CHECK constraint failed: n > 10"},
      {"ALTER TABLE t ADD COLUMN n DEFAULT 5 CONSTRAINT ck CHECK (n > 10)", "CHECK constraint failed: ck"},
  };
  for (const auto& c : cases) {
    SchemaDb db(setup);
    const std::string got = run(db.conn, c.sql);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.sql << "\n got: " << got;
    // Nothing changed: the table reads as before.
    EXPECT_EQ(rows_of(db.conn, "SELECT * FROM t"), "1|2") << c.sql;
  }
  // On an empty table the row refusals do not apply.
  for (const char* ok : {"ALTER TABLE other ADD COLUMN n NOT NULL", "ALTER TABLE other ADD COLUMN m DEFAULT (random())",
                         "ALTER TABLE other ADD COLUMN k INTEGER DEFAULT 'abc'",
                         "ALTER TABLE other ADD COLUMN c DEFAULT 5 CHECK (c > 10)",
                         "ALTER TABLE t ADD COLUMN c DEFAULT 5 CHECK (t.c > 1)",
                         "ALTER TABLE t ADD COLUMN d DEFAULT NULL CHECK (d > 10)"}) {
    // The dangling trigger in the setup does not stop ADD COLUMN, only renames look at it. The two
    // statements on t do meet a stored row and pass on their merits: 5 > 1 is true, and NULL > 10
    // is NULL, which a CHECK accepts.
    SchemaDb db(setup);
    EXPECT_EQ(run(db.conn, ok), "") << ok;
  }
}

// Rows written before ADD COLUMN read the default, here and in sqlite3;
// the file reopens and the column is there.
TEST(AlterTable, OldRowsReadTheDefault) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  // Covers a default whose type differs from the column's: the column type has to be applied when
  // an old row is read, so '12' in an INTEGER column reads as the integer 12 and 3 in a REAL
  // column as 3.0.
  for (const char* add : {"ALTER TABLE t ADD COLUMN n DEFAULT -5", "ALTER TABLE t ADD COLUMN p DEFAULT (((7)))",
                          "ALTER TABLE t ADD COLUMN q DEFAULT TRUE", "ALTER TABLE t ADD COLUMN r DEFAULT x'0AFF'",
                          "ALTER TABLE t ADD COLUMN s DEFAULT abc", "ALTER TABLE t ADD COLUMN u INTEGER DEFAULT '12'",
                          "ALTER TABLE t ADD COLUMN w REAL DEFAULT 3", "ALTER TABLE t ADD COLUMN x TEXT DEFAULT 3"}) {
    ASSERT_EQ(run(db.conn, add), "") << add;
  }
  // This row is written after the columns exist, so the query below mixes it with two older rows
  // that were stored with a alone.
  ASSERT_EQ(run(db.conn, "INSERT INTO t(a, n) VALUES (3, 30)"), "");
  // The typeof columns show whether the column type was applied to the default, which the printed
  // value may hide. The blob is read through hex because its byte 0A is a line break and would
  // split the output.
  const std::string query =
      "SELECT a, n, p, q, hex(r), s, u, typeof(u), w, typeof(w), x, typeof(x) FROM t ORDER BY a";
  const std::string here = rows_of(db.conn, query);
  db.close();
  EXPECT_EQ(here, db.sqlite(query + ";"));
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
  // Opening again makes the columns and their defaults come from the stored CREATE text instead of
  // the catalog the ALTERs left in memory.
  db.open();
  EXPECT_EQ(rows_of(db.conn, query), here);
}

// A table sqlite3 made as MyTab with AUTOINCREMENT keeps its counter when
// renamed here: its sqlite_sequence row is found whatever its letter case.
TEST(AlterTable, RenameKeepsTheAutoincrementCounter) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb db(
      "CREATE TABLE MyTab(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
      "INSERT INTO MyTab(v) VALUES ('a'), ('b'), ('c');"
      "DELETE FROM MyTab WHERE id = 3;");
  ASSERT_EQ(run(db.conn, "ALTER TABLE mytab RENAME TO NewT"), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO newt(v) VALUES ('d')"), "");
  // The new id tells whether the counter survived: the highest id left is 2, so a lost counter
  // would hand out 3 again, while the kept one, at 3, gives 4.
  EXPECT_EQ(rows_of(db.conn, "SELECT id, v FROM NewT ORDER BY id"), "1|a\n2|b\n4|d");
  // One row means the old entry was renamed; a second one would mean that the insert had started a
  // new counter under the new name.
  EXPECT_EQ(rows_of(db.conn, "SELECT count(*) FROM sqlite_sequence"), "1");
  // rows_of gives back the error text in place of rows, so a failing query can be checked by
  // searching its result.
  EXPECT_NE(rows_of(db.conn, "SELECT * FROM mytab").find("no such table"), std::string::npos);
  db.close();
  EXPECT_EQ(db.sqlite("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(db.sqlite("INSERT INTO NewT(v) VALUES ('e'); SELECT max(id) FROM NewT;"), "5");
  EXPECT_EQ(db.sqlite("SELECT name, tbl_name FROM sqlite_schema WHERE type = 'table' AND name <> 'sqlite_sequence';"),
            "newt|newt");
}

// Temporary triggers that watch or name the renamed main table follow it;
// the rewritten text is stored in the temporary schema table.
TEST(AlterTable, RenameRewritesTemporaryTriggers) {
  SchemaDb db("CREATE TABLE t(a); CREATE TABLE log(m);");
  // The trigger watch names the table in its ON clause, with main in front, while reads sits on a
  // temporary table and names t only in its body. The two take different paths through the
  // rewrite.
  ASSERT_EQ(run(db.conn,
                "CREATE TEMP TRIGGER watch AFTER DELETE ON main.t BEGIN INSERT INTO log VALUES (old.a); END;"
                "CREATE TEMP TABLE tt(z);"
                "CREATE TEMP TRIGGER reads AFTER DELETE ON tt BEGIN DELETE FROM t WHERE a = old.z; END;"),
            "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE t RENAME TO u"), "");
  const std::string texts = rows_of(db.conn, "SELECT name, sql FROM temp.sqlite_schema WHERE type = 'trigger' ORDER BY name");
  // The qualifier main has to survive the rewrite, with just the table name replaced.
  EXPECT_NE(texts.find("ON main.u"), std::string::npos) << texts;
  EXPECT_NE(texts.find("DELETE FROM u WHERE"), std::string::npos) << texts;
  // The spaces around t keep the search from matching the letter inside other words such as tt.
  EXPECT_EQ(texts.find(" t "), std::string::npos) << texts;
  // The catalog follows too: dropping u takes the trigger that watches it.
  ASSERT_EQ(run(db.conn, "DROP TABLE u"), "");
  // The trigger reads stays although its body names the dropped u: a trigger goes with the table
  // it watches, not with tables it mentions.
  EXPECT_EQ(rows_of(db.conn, "SELECT name FROM temp.sqlite_schema WHERE type = 'trigger' ORDER BY name"), "reads");
}

// A table of an attached database, named through an alias that needs
// quoting: the generated UPDATE addresses that database's schema table.
TEST(AlterTable, AttachedDatabase) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb other("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  other.close();
  // The main database has its own t with a different column, so an ALTER that reached the wrong
  // database would show in the check of main.t further down.
  SchemaDb db("CREATE TABLE t(main_only);", false);
  DatabaseOptions attach_on;
  attach_on.enable_attach = 1;
  // Attaching is an option given when the database is opened, so it is opened by hand here, and
  // the connection must then be taken from this new database object.
  db.db = *db_test::open_path(db.path, OpenFlags::Create(), attach_on);
  db.conn = *db.db->connect();
  ASSERT_EQ(run(db.conn, "ATTACH '" + other.path + "' AS \"my db\""), "");
  // A temporary trigger watching the attached table is no missing table.
  ASSERT_EQ(run(db.conn, "CREATE TEMP TRIGGER w AFTER DELETE ON \"my db\".t BEGIN SELECT 1; END"), "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE \"my db\".t ADD COLUMN b DEFAULT 'x'"), "");
  ASSERT_EQ(run(db.conn, "ALTER TABLE \"my db\".t RENAME TO u"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT a, b FROM \"my db\".u"), "1|x");
  // An empty result means that main.t still exists and has no rows; had it been renamed by
  // mistake, the error text would appear here.
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM main.t"), "");
  db.close();
  EXPECT_EQ(other.sqlite("SELECT a, b FROM u; PRAGMA integrity_check;"), "1|x\nok");
}

// The connection sees its change at once; a second connection reloads.
TEST(AlterTable, CatalogFollowsAtOnce) {
  SchemaDb db(
      "CREATE TABLE t(a PRIMARY KEY, b); CREATE INDEX t_b ON t(b); INSERT INTO t VALUES (1, 2);"
      "CREATE VIEW v AS SELECT t.b FROM t;");
  // Both statements go in one call, so the second must find u in the catalog right after the first
  // has run, with no reload between them.
  ASSERT_EQ(run(db.conn, "ALTER TABLE t RENAME TO u; ALTER TABLE u ADD COLUMN c DEFAULT 9"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM u WHERE b = 2"), "1|2|9");
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM v"), "2");
  // The row repeats a = 1, so the automatic index of the PRIMARY KEY must still be tied to the
  // table under its new name for this to be refused.
  EXPECT_NE(run(db.conn, "INSERT INTO u VALUES (1, 3, 4)").find("UNIQUE constraint failed"), std::string::npos);
  // The automatic index carries the table's name and is renamed with it, while t_b was named by
  // its creator and changes just its tbl_name. The view keeps both names; what follows the rename
  // is its text.
  EXPECT_EQ(rows_of(db.conn, "SELECT name, tbl_name FROM sqlite_schema ORDER BY name"),
            "sqlite_autoindex_u_1|u\nt_b|u\nu|u\nv|v");
  auto second = *db.db->connect();
  EXPECT_EQ(rows_of(second, "SELECT c FROM u"), "9");
  EXPECT_EQ(rows_of(db.conn, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Every table a trigger names must still exist when any table of its
// database is renamed; the walk reaches each place a table can be named.
TEST(AlterTable, TriggerTableReferenceWalk) {
  struct Case {
    const char* body;
    bool refused;
  };
  // Three of the accepted bodies mark the limits of the walk. A bare table after IN is not looked
  // up, unlike a SELECT after IN. A WITH name hides a table of the same name, so gone there is no
  // missing table. A body that names w itself is fine, since w exists when the rename starts.
  const Case cases[] = {
      {"AFTER INSERT ON t BEGIN INSERT INTO gone VALUES (1); END", true},
      {"AFTER INSERT ON t BEGIN DELETE FROM gone; END", true},
      {"AFTER INSERT ON t BEGIN UPDATE gone SET x = 1; END", true},
      {"AFTER INSERT ON t BEGIN UPDATE t SET a = 1 FROM gone; END", true},
      {"AFTER INSERT ON t WHEN EXISTS (SELECT 1 FROM gone) BEGIN SELECT 1; END", true},
      {"AFTER INSERT ON t BEGIN SELECT (SELECT max(x) FROM gone); END", true},
      {"AFTER INSERT ON t BEGIN SELECT 1 WHERE new.a IN (SELECT x FROM gone); END", true},
      {"AFTER INSERT ON t BEGIN SELECT * FROM t JOIN (SELECT * FROM gone) AS s; END", true},
      {"AFTER INSERT ON t BEGIN SELECT * FROM t JOIN w ON w.b IN (SELECT x FROM gone); END", true},
      {"AFTER INSERT ON t BEGIN SELECT 1 UNION SELECT x FROM gone; END", true},
      {"AFTER INSERT ON t BEGIN INSERT INTO t SELECT x FROM gone; END", true},
      {"AFTER INSERT ON t BEGIN SELECT 1 ORDER BY (SELECT x FROM gone); END", true},
      {"AFTER INSERT ON t BEGIN SELECT 1 FROM t GROUP BY a HAVING a > (SELECT 1 FROM gone); END", true},
      {"AFTER INSERT ON t BEGIN SELECT 1 WHERE new.a IN gone; END", false},
      {"AFTER INSERT ON t BEGIN WITH gone(x) AS (SELECT 1) SELECT x FROM gone; END", false},
      {"AFTER INSERT ON t BEGIN INSERT INTO w SELECT a FROM t; END", false},
      {"AFTER INSERT ON t BEGIN SELECT * FROM w, t WHERE w.b = t.a; END", false},
  };
  for (const auto& c : cases) {
    // The table gone is dropped after the trigger is created, which leaves the reference dangling.
    // The table renamed below is w, not the watched t, so the trigger is checked even where its
    // body has nothing to do with the rename.
    SchemaDb db(std::string("CREATE TABLE gone(x); CREATE TABLE t(a); CREATE TABLE w(b); CREATE TRIGGER tr ") + c.body +
                "; DROP TABLE gone;");
    const std::string got = run(db.conn, "ALTER TABLE w RENAME TO w2");
    if (c.refused) {
      EXPECT_NE(got.find("error in trigger tr: no such table: gone"), std::string::npos) << c.body << "\n got: " << got;
    } else {
      EXPECT_EQ(got, "") << c.body;
    }
  }
}

// A virtual column is computed from each row: its NOT NULL and CHECK are
// tested on every row, and an empty table takes any.
TEST(AlterTable, AddVirtualColumnChecksEveryRow) {
  DatabaseOptions generated;
  generated.enable_generated_columns = 1;
  struct Case {
    const char* column;
    const char* error;
  };
  // The filled table holds 1, NULL and 60, so a * 2 gives 2, NULL and 120. NOT NULL fails on the
  // second row and c < 100 on the third, while a NULL passes a CHECK. With coalesce the values are
  // 2, 0 and 120, which satisfy both NOT NULL and c < 200.
  const Case cases[] = {
      {"c AS (a * 2) NOT NULL", "NOT NULL constraint failed"},
      {"c AS (a * 2) CHECK (c < 100)", "CHECK constraint failed"},
      {"c AS (coalesce(a, 0) * 2) NOT NULL CHECK (c < 200)", ""},
  };
  for (const auto& c : cases) {
    for (bool filled : {true, false}) {
      SchemaDb db(std::string("CREATE TABLE t(a);") + (filled ? "INSERT INTO t VALUES (1), (NULL), (60);" : ""), false);
      // Generated columns are switched on by an option at opening, so the database is opened by
      // hand, and the connection is taken from it afterwards.
      db.db = *db_test::open_path(db.path, OpenFlags::Create(), generated);
      db.conn = *db.db->connect();
      const std::string got = run(db.conn, std::string("ALTER TABLE t ADD COLUMN ") + c.column);
      // An error is expected just where the table has rows and the case names a message; the same
      // column on the empty table must be accepted.
      if (filled && *c.error) {
        EXPECT_NE(got.find(c.error), std::string::npos) << c.column << "\n got: " << got;
        // The refused column has left no trace: one value in each row, with the empty line
        // standing for the NULL.
        EXPECT_EQ(rows_of(db.conn, "SELECT * FROM t ORDER BY rowid"), "1\n\n60");
      } else {
        EXPECT_EQ(got, "") << c.column;
      }
    }
  }
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// ADD COLUMN writes the table's CREATE text anew: sqlite3 must read back
// the same table from ours, keys, collations, defaults, foreign keys and
// CHECKs included.
TEST(AlterTable, AddColumnKeepsTheTableDefinition) {
  if (!have_sqlite3()) GTEST_SKIP();
  // The definitions include parts that are easy to lose when the text is written anew. In sqlite3,
  // INTEGER PRIMARY KEY DESC is not an alias of the rowid, so dropping DESC would turn id into a
  // different kind of column. The quote inside the name odd "name has to be doubled again, and the
  // default (1 + 2) needs its parentheses to parse.
  const std::string setup =
      "CREATE TABLE p(k INTEGER PRIMARY KEY, j UNIQUE);"
      "CREATE TABLE \"Rich T\"(id INTEGER PRIMARY KEY DESC, b TEXT COLLATE NOCASE NOT NULL DEFAULT 'x', "
      "c NUMERIC DEFAULT (1 + 2) UNIQUE ON CONFLICT IGNORE, d REFERENCES p(j) ON DELETE CASCADE, "
      "\"odd \"\"name\" VARCHAR(10), CONSTRAINT two UNIQUE (b, c), "
      "FOREIGN KEY (c) REFERENCES p(k) ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED, "
      "CONSTRAINT pos CHECK (id > 0));"
      "CREATE TABLE w(a TEXT PRIMARY KEY, b INT) WITHOUT ROWID;"
      "CREATE TABLE s(a INTEGER, b TEXT) STRICT;"
      "INSERT INTO p VALUES (1, 1);"
      "INSERT INTO \"Rich T\"(id, b, c, d) VALUES (1, 'A', 1, 1);"
      "INSERT INTO w VALUES ('k', 1);"
      "INSERT INTO s VALUES (1, 'x');";
  const std::string info =
      ".mode quote\n"
      "SELECT * FROM pragma_table_info('Rich T');\n"
      "SELECT * FROM pragma_foreign_key_list('Rich T');\n"
      "SELECT name, \"unique\", origin FROM pragma_index_list('Rich T') ORDER BY name;\n"
      "SELECT * FROM pragma_table_info('w');\n"
      "SELECT * FROM pragma_table_info('s');\n"
      "SELECT * FROM pragma_table_list WHERE schema = 'main' AND name NOT LIKE 'sqlite%' ORDER BY name;\n"
      "INSERT INTO \"Rich T\"(id, b, c) VALUES (2, 'a', 1);\n"
      "INSERT INTO \"Rich T\"(id, b, c) VALUES (-3, 'q', 9);\n"
      "INSERT INTO s VALUES (2, 'y', 'not an int');\n"
      "SELECT * FROM \"Rich T\" ORDER BY id;\n";
  // The new column e goes after the table's existing columns but must come before its table
  // constraints in the rewritten text, or the statement would not parse. The columns added to s
  // carry a type because a STRICT table demands one, and ANY counts as a type.
  check_against_sqlite_in_both_modes({"table definition",
                        setup,
                        {"\"Rich T\"", "s"},
                        {"ALTER TABLE \"Rich T\" ADD COLUMN e INTEGER DEFAULT 7 CHECK (e > 0)",
                         "ALTER TABLE w ADD COLUMN c DEFAULT 'w'", "ALTER TABLE s ADD COLUMN c INTEGER DEFAULT 5",
                         "ALTER TABLE s ADD COLUMN d ANY"},
                        info});
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// A rolled-back ALTER leaves neither the file nor the catalog changed.
TEST(AlterTable, RollbackUndoesTheChange) {
  SchemaDb db("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  ASSERT_EQ(run(db.conn, "BEGIN; ALTER TABLE t ADD COLUMN b DEFAULT 2; ALTER TABLE t RENAME TO u"), "");
  // Inside the transaction the connection already sees both changes, so the checks after ROLLBACK
  // show a real undo and not an ALTER that never took effect.
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM u"), "1|2");
  ASSERT_EQ(run(db.conn, "ROLLBACK"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT * FROM t"), "1");
  EXPECT_NE(rows_of(db.conn, "SELECT * FROM u").find("no such table"), std::string::npos);
  // The text is the one first written, character for character, whereas a rewritten statement
  // would have a space before the parenthesis.
  EXPECT_EQ(rows_of(db.conn, "SELECT sql FROM sqlite_schema"), "CREATE TABLE t(a)");
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

using quarn_core::util::rename_table_in_schema_row;

// One schema row through the rename: names follow ignoring case,
// automatic indexes keep their number, unrelated rows stay as they were,
// and stored text that does not parse is an error, never a crash.
TEST(AlterTable, RenameOneSchemaRow) {
  struct Case {
    const char* name;
    const char* tbl_name;
    const char* sql;  // null: the row has none
    // Written as name|tbl_name|sql. In place of the text, "unchanged" means that the row has a
    // statement and the rename returned none for it, and "error" alone accepts any message.
    const char* want;
  };
  // The new name is passed as U: the name columns get it in lower case, while the SQL text keeps
  // it as written. sqlite_autoindex_T_2 keeps its number 2. The index of table tt shows that the
  // whole table name is compared, not its beginning.
  const Case cases[] = {
      {"t", "t", "CREATE TABLE t(a CHECK (t.a > 0), b REFERENCES t(a))",
       "u|u|CREATE TABLE U (a CHECK (U.a > 0), b REFERENCES U (a))"},
      {"T", "T", nullptr, "u|u|"},
      {"sqlite_autoindex_T_2", "T", nullptr, "sqlite_autoindex_u_2|u|"},
      {"sqlite_autoindex_tt_1", "tt", nullptr, "sqlite_autoindex_tt_1|tt|"},
      {"i", "t", "CREATE INDEX i ON t(a)", "i|u|CREATE INDEX i ON U (a)"},
      {"o", "o", "CREATE TABLE o(x REFERENCES T)", "o|o|CREATE TABLE o (x REFERENCES U)"},
      {"o", "o", "CREATE TABLE o(x REFERENCES p)", "o|o|unchanged"},
      {"v", "v", "CREATE VIEW v AS SELECT * FROM p", "v|v|unchanged"},
      {"x", "x", "CREATE TABLE x AS SELECT 1", "error: CREATE TABLE AS SELECT schemas cannot be altered"},
      {"x", "x", "CREATE TABLE x(", "error"},
      {"x", "x", "\xff\xfe garbage", "error"},
      {"x", "x", "", "error"},
  };
  for (const auto& c : cases) {
    // A row without SQL must be passed as an empty optional; building a string_view from a null
    // pointer is undefined behavior.
    std::optional<std::string_view> sql;
    if (c.sql) sql = c.sql;
    auto row = rename_table_in_schema_row(c.name, c.tbl_name, sql, "t", "U");
    std::string got;
    if (!row) {
      got = "error";
      if (std::string(c.want).starts_with("error: ")) got += ": " + std::string(row.error().text());
    } else {
      // Reads as a chain: the new text if there is one, otherwise "unchanged" if the row had text
      // to begin with, otherwise nothing, as for automatic indexes.
      got = row->name + "|" + row->tbl_name + "|" + (row->sql ? *row->sql : c.sql ? "unchanged" : "");
    }
    EXPECT_EQ(got, c.want) << (c.sql ? c.sql : c.name);
  }
}

}  // namespace
}  // namespace quarn_test

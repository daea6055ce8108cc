// CREATE TYPE, CREATE DOMAIN, DROP TYPE and DROP DOMAIN with custom types
// on: the stored definitions, their refusals, a domain's NOT NULL and CHECK
// on a STRICT column, and the definitions after the file is opened again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sqlite_oracle.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "typed_db.h"

namespace quarn_test {
namespace {

// Drives type statements through a TypedDb, whose file sqlite3 creates and which is then opened
// here with custom types on. Outcomes are compared as text: run gives an empty string on success
// and the error text otherwise, while rows_of joins columns with a bar and rows with a newline.
// The definitions live in the table __quarn_internal_types, so the tests read that table back,
// close and reopen the file around it, and count its rows after refused statements. The later
// tests prepare statements and ask for the type information of their result columns, and try a
// database opened without the option.
TEST(TypeStatements, DefinitionsAreStoredAndKept) {
  TypedDb t;
  EXPECT_EQ(run(t.conn, "CREATE TYPE Money BASE integer"), "");
  EXPECT_EQ(run(t.conn, "CREATE TYPE pair AS STRUCT(x integer, \"y z\" text)"), "");
  EXPECT_EQ(run(t.conn, "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 "
                        "OPERATOR 'it''s' OPERATOR '<'"),
            "");
  EXPECT_EQ(run(t.conn, "CREATE DOMAIN posint AS integer NOT NULL CONSTRAINT pos CHECK (VALUE > 0)"), "");
  EXPECT_EQ(run(t.conn, "CREATE DOMAIN small AS posint CHECK (VALUE < 100)"), "");
  // The definitions' table is an ordinary one to sqlite3 (a STRICT table of
  // a custom type is not).
  if (have_sqlite3()) {
    // Our own connection is closed before sqlite3 reads the file, and open() afterwards gives
    // t.conn a new one for the checks below. The 5 is one row for each CREATE above: Money, pair,
    // cents, posint and small.
    t.close();
    EXPECT_EQ(db_test::sqlite(t.path, "PRAGMA integrity_check; SELECT count(*) FROM __quarn_internal_types;"), "ok\n5");
    t.open();
  }
  // Type names are stored in lower case, in the name column and inside the SQL alike, so Money
  // comes back as money. The quoted field "y z" and the doubled quote in 'it''s' must survive, or
  // the stored text could not be parsed again.
  EXPECT_EQ(rows_of(t.conn, "SELECT name, sql FROM __quarn_internal_types ORDER BY rowid"),
            "money|CREATE TYPE money BASE integer\n"
            "pair|CREATE TYPE pair AS STRUCT(x integer, \"y z\" text)\n"
            "cents|CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 "
            "OPERATOR 'it''s' OPERATOR '<'\n"
            "posint|CREATE DOMAIN posint AS integer NOT NULL CONSTRAINT pos CHECK (VALUE > 0)\n"
            "small|CREATE DOMAIN small AS posint CHECK (VALUE < 100)");
  // PRAGMA list_types: the primitive names, then the custom types of main
  // in name order (the built-in ones among them).
  const std::string types = rows_of(t.conn, "PRAGMA list_types", RowsStyle{.null_text = "~"});
  // Cutting at "\nbigint" also checks the order: if a custom type came before bigint, it would be
  // left in the prefix and the comparison would fail. NULL columns show as a tilde.
  EXPECT_EQ(types.substr(0, types.find("\nbigint")), "INTEGER|~|~|~|~|~\nREAL|~|~|~|~|~\nTEXT|~|~|~|~|~\n"
                                                      "BLOB|~|~|~|~|~\nANY|~|~|~|~|~");
  // The newlines at both ends pin a whole row, so a longer name that merely ends in cents cannot
  // match.
  EXPECT_NE(types.find("\ncents(value integer)|integer|value * 100|value / 100|~|'it''s', '<'\n"), std::string::npos)
      << types;
  EXPECT_NE(types.find("\nmoney|integer|~|~|~|~\n"), std::string::npos) << types;
  // A struct type reports blob as its base, though the CREATE TYPE names none.
  EXPECT_NE(types.find("\npair|blob|~|~|~|~\n"), std::string::npos) << types;
  // A domain's NOT NULL and CHECKs hold for a STRICT column of its type,
  // through a domain over a domain too.
  EXPECT_EQ(run(t.conn, "CREATE TABLE n(id INTEGER PRIMARY KEY, p posint, s small) STRICT"), "");
  // The value 7 has to pass two checks for s: its own VALUE < 100 and the VALUE > 0 that small
  // takes over from posint.
  EXPECT_EQ(run(t.conn, "INSERT INTO n VALUES(1, 5, 7)"), "");
  EXPECT_NE(run(t.conn, "INSERT INTO n VALUES(2, -1, 7)").find("CHECK constraint failed"), std::string::npos);
  // The CHECK alone would let this through: NULL > 0 is NULL, and a CHECK fails only on a false
  // result. The domain's NOT NULL has to stop it.
  EXPECT_NE(run(t.conn, "INSERT INTO n VALUES(3, NULL, 7)").find("NOT NULL constraint failed"), std::string::npos);
  // 700 meets posint's VALUE > 0 and breaks only small's own VALUE < 100, so this shows that the
  // outer domain's check runs too.
  EXPECT_NE(run(t.conn, "INSERT INTO n VALUES(4, 5, 700)").find("CHECK constraint failed"), std::string::npos);
  t.close();

  // Opened again, the definitions are back and still hold.
  t.open();
  // close() dropped both the connection and the Database, so the check that refuses 0 here can
  // only come from the definition read back from the file.
  EXPECT_NE(run(t.conn, "INSERT INTO n VALUES(5, 0, 7)").find("CHECK constraint failed"), std::string::npos);
  EXPECT_EQ(run(t.conn, "CREATE TABLE m(v money) STRICT"), "");
  EXPECT_EQ(run(t.conn, "DROP TYPE IF EXISTS missing"), "");
  EXPECT_EQ(run(t.conn, "CREATE DOMAIN spare AS text"), "");
  // The drop finds the domain in spite of the capital letter. Creating spare again works only if
  // its old row is gone, and the SELECT below must then see the integer form alone.
  EXPECT_EQ(run(t.conn, "DROP DOMAIN Spare"), "");
  EXPECT_EQ(run(t.conn, "CREATE DOMAIN spare AS integer"), "");
  EXPECT_EQ(rows_of(t.conn, "SELECT sql FROM __quarn_internal_types WHERE name = 'spare'"),
            "CREATE DOMAIN spare AS integer");
}

TEST(TypeStatements, Refusals) {
  TypedDb t;
  // Sets up the dependencies that the last two cases need: column uses.m holds money in place, and
  // the domain tiny holds posint.
  ASSERT_EQ(run(t.conn, "CREATE TYPE money BASE integer; CREATE DOMAIN posint AS integer CHECK (VALUE > 0); "
                        "CREATE DOMAIN tiny AS posint; CREATE TABLE uses(m money) STRICT"),
            "");
  // Types and domains share one set of names, so CREATE DOMAIN Money clashes with the type money.
  // Names appear in lower case in these messages even when quoted, as "Int" does.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TYPE \"Int\" BASE integer", "cannot create type \"int\": name is a built-in type"},
      {"CREATE DOMAIN TEXT AS integer", "cannot create domain \"text\": name is a built-in type"},
      {"CREATE TYPE uuid BASE blob", "type uuid already exists"},
      {"CREATE DOMAIN Money AS integer", "type money already exists"},
      {"CREATE DOMAIN d AS ANY", "base type \"ANY\" does not exist"},
      {"CREATE TYPE e(value integer) BASE integer ENCODE random()",
       "non-deterministic functions prohibited in ENCODE expressions: random"},
      {"CREATE TYPE e(value integer) BASE integer DECODE (SELECT 1)", "subqueries prohibited in DECODE expressions"},
      {"CREATE DOMAIN d AS integer CHECK (count(*) > 0)", "aggregate functions prohibited in domain CHECK expressions: count"},
      {"CREATE DOMAIN d AS integer DEFAULT (SELECT 1)", "subqueries prohibited in domain DEFAULT expressions"},
      {"DROP TYPE missing", "no such type: missing"},
      {"DROP DOMAIN missing", "no such domain: missing"},
      {"DROP DOMAIN money", "money is a type, not a domain. Use DROP TYPE instead"},
      {"DROP TYPE posint", "posint is a domain, not a type. Use DROP DOMAIN instead"},
      {"DROP TYPE uuid", "cannot drop built-in type: uuid"},
      {"DROP TYPE money", "cannot drop type money: used by column m in table uses"},
      {"DROP DOMAIN posint", "cannot drop type posint: type tiny depends on it"},
  };
  for (const auto& [sql, text] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(t.conn, sql), std::string("Parse error: ") + text);
  }
  EXPECT_EQ(run(t.conn, "CREATE TYPE IF NOT EXISTS uuid BASE blob"), "");
  // Three is the count after the setup (money, posint, tiny): no refused statement left a row
  // behind, and IF NOT EXISTS on the built-in uuid added none.
  EXPECT_EQ(rows_of(t.conn, "SELECT count(*) FROM __quarn_internal_types"), "3");
}

// What a statement tells embedders of its result columns' types.
TEST(TypeStatements, ResultColumnTypeInfo) {
  if (!have_sqlite3()) GTEST_SKIP();
  TypedDb t;
  ASSERT_EQ(run(t.conn, "CREATE TYPE point AS STRUCT(x INTEGER, y INTEGER);"
                        "CREATE TYPE shape AS UNION(c point, r REAL);"
                        "CREATE DOMAIN small AS integer CHECK (value < 10);"
                        "CREATE TABLE s(id INTEGER PRIMARY KEY, p point, sh shape, u json, d small, n INTEGER, "
                        "ns INTEGER[]) STRICT;"
                        "CREATE TABLE plain(u json, n)"),
            "");
  auto stmt = quarn_core::statement::prepare(t.conn, "SELECT p, sh, u, d, n, ns, id, n + 1, 'x' || n, NULL FROM s");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  // The lambda holds stmt by reference, so after stmt is assigned again below it describes the new
  // statement. It keeps a failed call ("error: ...") apart from a column without type information
  // ("none").
  auto text = [&](size_t i) -> std::string {
    auto info = (*stmt)->get_column_type_info(i);
    if (!info) return "error: " + info.error().to_string();
    if (!*info) return "none";
    return fmt::format("{}|{}|{}|{}", (*info)->declared_type, (*info)->custom_type_name.value_or("-"),
                       (*info)->array_dimensions, (*info)->custom_kind);
  };
  // Fields are declared type, custom type name, array dimensions and kind. Here the struct has
  // kind 3, the union 4, json and the domain 1, and plain columns 0. Expressions get a type too: n
  // + 1 is INTEGER and 'x' || n is TEXT. The SELECT has ten columns and the list eleven entries,
  // so the last asks for index 10, past the end, and expects "none" and no error.
  const char* expected[] = {"point|POINT|0|3", "shape|SHAPE|0|4", "json|JSON|0|1", "small|SMALL|0|1",
                            "INTEGER|-|0|0",  "INTEGER|-|1|0", "INTEGER|-|0|0", "INTEGER|-|0|0",
                            "TEXT|-|0|0",     "none",            "none"};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(text(i), expected[i]) << i;
  // Columns without one before and between those with one.
  stmt = quarn_core::statement::prepare(t.conn, "SELECT NULL, NULL, p, NULL, n FROM s");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  // Again one entry more than the five columns, to ask past the end.
  const char* mixed[] = {"none", "none", "point|POINT|0|3", "none", "INTEGER|-|0|0", "none"};
  for (size_t i = 0; i < std::size(mixed); ++i) EXPECT_EQ(text(i), mixed[i]) << i;
  // Outside a STRICT table a declared type names no custom type.
  auto loose = quarn_core::statement::prepare(t.conn, "SELECT u FROM plain");
  ASSERT_TRUE(loose);
  // value() throws on an empty optional, so the column must still have type information here; only
  // its custom type name is missing.
  EXPECT_EQ((*loose)->get_column_type_info(0)->value().custom_type_name, std::nullopt);
  auto explain = quarn_core::statement::prepare(t.conn, "EXPLAIN SELECT u FROM plain");
  ASSERT_TRUE(explain);
  EXPECT_EQ(*(*explain)->get_column_type_info(0), std::nullopt);
  TypedDb off(false);
  auto plain = quarn_core::statement::prepare(off.conn, "SELECT a FROM seed");
  ASSERT_TRUE(plain);
  // With the option off the call fails outright, which a caller can tell from the empty answer for
  // a column without a type.
  const auto refused = (*plain)->get_column_type_info(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Parse error: get_column_type_info requires --experimental-custom-types");
}

TEST(TypeStatements, NeedTheSwitch) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string path = dir / "plain.db";
  db_test::sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE seed(a);");
  // Opened without passing any options, unlike TypedDb, so custom types keep their default
  // setting.
  auto db = db_test::open_path(path);
  ASSERT_TRUE(db);
  auto conn = *(*db)->connect();
  EXPECT_EQ(run(conn, "CREATE TYPE money BASE integer"),
            "Parse error: Custom types require --experimental-custom-types flag");
  (void)conn->close();
}

}  // namespace
}  // namespace quarn_test

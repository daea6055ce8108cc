// Values of custom-typed columns in STRICT tables: ENCODE before a row is
// stored, DECODE wherever a value is read (results, RETURNING, SET
// expressions), comparisons through the type's operators on stored forms,
// and the stored forms as they are on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "quarn_core/functions/external_func.h"
#include "quarn_ext/types.h"
#include "typed_db.h"

namespace quarn_test {
namespace {

constexpr const char* kSchema =
    "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 OPERATOR '<';"
    "CREATE TYPE scaled(value integer, factor integer) BASE integer ENCODE value * factor DECODE value / factor;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, c cents, d numeric(10, 2), s scaled(1000), v varchar(3)) STRICT;";

// VACUUM replays the schema on a fresh file, the engine's own type table
// among it: the types and the stored forms come through.
TEST(CustomTypeValues, VacuumKeepsTypesAndStoredForms) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, kSchema), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO t VALUES(1, 5, '1.5', 2, 'abc'), (2, 12, '10.25', 3, 'xy')"), "");
  const std::string before = db.rows("SELECT id, c, d, s, v FROM t ORDER BY c");
  ASSERT_EQ(run(db.conn, "VACUUM"), "");
  EXPECT_EQ(db.rows("SELECT id, c, d, s, v FROM t ORDER BY c"), before);
  ASSERT_EQ(run(db.conn, "INSERT INTO t VALUES(3, 1, 2, 3, 'q')"), "");
  EXPECT_EQ(db.rows("SELECT id, c FROM t WHERE c < 6 ORDER BY id"), "1|5;3|1;");
  // sqlite3 does not know the column types: the copy is checked here.
  db.close();
  db.open();
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(db.rows("SELECT id, c, s FROM t ORDER BY id"), "1|5|2;2|12|3;3|1|3;");
}

TEST(CustomTypeValues, EncodedWhenStoredDecodedWhenRead) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, kSchema), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO t VALUES(1, 5, '1.5', 2, 'abc'), (2, 12, '10.25', 3, 'xy'),"
                         " (3, NULL, NULL, NULL, NULL), (4, 7, 3, 1, 'z')"),
            "");
  EXPECT_EQ(db.rows("SELECT id, c, d, s, v FROM t ORDER BY id"),
            "1|5|1.50|2|abc;2|12|10.25|3|xy;3|NULL|NULL|NULL|NULL;4|7|3.00|1|z;");
  // The type's ENCODE runs on every value given, its errors included.
  EXPECT_EQ(rows_of(db.conn, "INSERT INTO t(id, v) VALUES(9, 'long')", {.bare_errors = true}),
            "error: value too long for varchar");
  EXPECT_EQ(db.rows("INSERT INTO t VALUES(5, 8, '2', 4, 'w') RETURNING c, d, s, v"), "8|2.00|4|w;");
  ASSERT_EQ(run(db.conn, "DELETE FROM t WHERE id = 5"), "");
  EXPECT_EQ(db.rows("SELECT count(*) FROM t"), "4;");

  // Comparisons: numeric binds its operators to functions over the stored
  // form, a literal being encoded first; cents declares '<' without one and
  // compares as users see it.
  const std::pair<const char*, const char*> where[] = {
      {"d > 5", "2;"},
      {"d >= 3", "2;4;"},
      {"d < 3", "1;"},
      {"d <= 3", "1;4;"},
      {"d = 1.5", "1;"},
      {"d != 1.5", "2;4;"},
      {"5 < d", "2;"},
      {"c = 12", "2;"},
      {"c > 6", "2;4;"},
      {"s = 3", "2;"},
      {"d > 5 OR c = 5", "1;2;"},
  };
  for (const auto& [cond, want] : where) {
    SCOPED_TRACE(cond);
    EXPECT_EQ(db.rows(std::string("SELECT id FROM t WHERE ") + cond + " ORDER BY id"), want);
  }
  EXPECT_EQ(db.rows("SELECT id FROM t ORDER BY c DESC"), "2;4;1;3;");
  // numeric orders by its numeric_lt, not as the decoded texts would.
  EXPECT_EQ(db.rows("SELECT id, d FROM t ORDER BY d"), "3|NULL;1|1.50;4|3.00;2|10.25;");
  EXPECT_EQ(db.rows("SELECT id FROM t ORDER BY d DESC LIMIT 2"), "2;4;");
  EXPECT_EQ(db.rows("SELECT d, count(*) FROM t GROUP BY d ORDER BY d"), "NULL|1;1.50|1;3.00|1;10.25|1;");

  // UPDATE encodes what it assigns and keeps the rest as stored.
  ASSERT_EQ(run(db.conn, "UPDATE t SET c = c + 1, s = s * 2 WHERE id = 1"), "");
  ASSERT_EQ(run(db.conn, "UPDATE t SET v = 'q' WHERE id = 2"), "");
  EXPECT_EQ(db.rows("SELECT id, c, d, s, v FROM t WHERE id < 3 ORDER BY id"), "1|6|1.50|4|abc;2|12|10.25|3|q;");
  EXPECT_EQ(db.rows("UPDATE t SET c = 6 WHERE id = 1 RETURNING c, d"), "6|1.50;");

  // After a reopen the same.
  db.close();
  db.open();
  EXPECT_EQ(db.rows("SELECT id, c, s FROM t ORDER BY id"), "1|6|4;2|12|3;3|NULL|NULL;4|7|1;");
  // Without the setting the stored forms show. (sqlite3 refuses a STRICT
  // table of a type it does not know.)
  db.close();
  db.open(false);
  EXPECT_EQ(db.rows("SELECT id, c, s, typeof(d), v FROM t ORDER BY id"),
            "1|600|4000|blob|abc;2|1200|3000|blob|q;3|NULL|NULL|null|NULL;4|700|1000|blob|z;");
}

// The rowid by any of its names, alone or in a row value, in tables with
// and without custom-typed columns: nothing here has a type to build for.
TEST(CustomTypeValues, RowidAssignmentsWithTypesOn) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, kSchema), "");
  ASSERT_EQ(run(db.conn, "CREATE TABLE p(a INT, b TEXT); INSERT INTO p VALUES (1, 'x'), (2, 'y');"
                         "CREATE TABLE q(a cents, b TEXT) STRICT; INSERT INTO q VALUES (1, 'x');"),
            "");
  for (const char* sql : {"UPDATE p SET rowid = 5 WHERE a = 1", "UPDATE p SET _rowid_ = _rowid_ + 10",
                          "UPDATE p SET oid = oid + 1 WHERE a = 2", "UPDATE p SET (rowid, b) = (40, 'z') WHERE a = 1",
                          "UPDATE q SET rowid = 7, a = 3", "UPDATE q SET (b, oid) = ('w', 9)"}) {
    EXPECT_EQ(run(db.conn, sql), "") << sql;
  }
  EXPECT_EQ(db.rows("SELECT rowid, a, b FROM p ORDER BY rowid"), "13|2|y;40|1|z;");
  EXPECT_EQ(db.rows("SELECT rowid, a, b FROM q"), "9|3|w;");
}

TEST(CustomTypeValues, OrderByNeedsALessThanOperator) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, "CREATE TYPE opaque(value integer) BASE integer ENCODE value + 1 DECODE value - 1;"
                         "CREATE TABLE o(x opaque) STRICT; INSERT INTO o VALUES(3), (1);"),
            "");
  EXPECT_EQ(rows_of(db.conn, "SELECT x FROM o ORDER BY x", {.bare_errors = true}),
            "error: cannot ORDER BY column 'x' of type 'opaque': type does not declare OPERATOR '<'");
  EXPECT_EQ(rows_of(db.conn, "SELECT x FROM o WHERE x = 1"), "1");
  // A table that is not STRICT keeps what it is given.
  ASSERT_EQ(run(db.conn, "CREATE TABLE loose(x opaque); INSERT INTO loose VALUES(3);"), "");
  EXPECT_EQ(rows_of(db.conn, "SELECT x FROM loose ORDER BY x"), "3");
}

// A host function of two arguments, by absolute value: an order the engine
// knows nothing about.
quarn_ext::types::Value abs_less(void*, int32_t argc, const quarn_ext::types::Value* argv) {
  using V = quarn_ext::types::Value;
  using T = quarn_ext::types::ValueType;
  if (argc != 2 || argv[0].value_type != T::Integer || argv[1].value_type != T::Integer) return V::null();
  return V::from_integer(std::llabs(argv[0].value.integer) < std::llabs(argv[1].value.integer) ? 1 : 0);
}

// OPERATOR '<' bound to any function orders ORDER BY and GROUP BY through
// that function; its errors stop the statement.
TEST(CustomTypeValues, OrderByAnyLessThanFunction) {
  TypedDb db;
  {
    auto f = std::make_shared<quarn_core::functions::ExternalFunc>();
    f->name = "abs_lt";
    f->narg = 2;
    f->deterministic = true;
    auto impl = std::make_shared<quarn_ext::types::ExtFunc>();
    impl->scalar = abs_less;
    f->impl = impl;
    std::unique_lock g(db.conn->syms_lock);
    db.conn->syms.write().functions["abs_lt"] = f;
  }
  ASSERT_EQ(run(db.conn, "CREATE TYPE mag(value integer) BASE integer OPERATOR '<' abs_lt;"
                         "CREATE TYPE bad(value integer) BASE integer OPERATOR '<' no_such_lt;"
                         "CREATE TABLE m(id INTEGER PRIMARY KEY, v mag, b bad) STRICT;"
                         "INSERT INTO m VALUES(1, -5, 1), (2, 3, 2), (3, -1, 3), (4, 4, 4), (5, NULL, 5), (6, 2, 6);"),
            "");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT v FROM m ORDER BY v", "NULL;-1;2;3;4;-5;"},
      {"SELECT v FROM m ORDER BY v DESC", "-5;4;3;2;-1;NULL;"},
      {"SELECT id FROM m ORDER BY v LIMIT 2", "5;3;"},
      {"SELECT v FROM m GROUP BY v", "NULL;-1;2;3;4;-5;"},
      {"SELECT id FROM m WHERE v < 2", "3;"},
      {"SELECT b FROM m ORDER BY b", "error: no such function: no_such_lt"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rows_of(db.conn, sql, {.null_text = "NULL", .bare_errors = true, .row_end = ";"}), want);
  }
}

// Triggers, DO UPDATE and SET expressions see rows as users do; what they
// write is encoded once.
TEST(CustomTypeValues, TriggersAndUpsertSeeDecodedRows) {
  TypedDb db;
  ASSERT_EQ(run(db.conn,
                "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 OPERATOR '<';"
                "CREATE TABLE p(id INTEGER PRIMARY KEY, c cents, n text) STRICT;"
                "CREATE TABLE log(what TEXT, v ANY) STRICT;"
                "CREATE TRIGGER bi BEFORE INSERT ON p BEGIN INSERT INTO log VALUES('before insert', NEW.c); END;"
                "CREATE TRIGGER ai AFTER INSERT ON p BEGIN INSERT INTO log VALUES('after insert', NEW.c); END;"
                "CREATE TRIGGER bu BEFORE UPDATE ON p BEGIN INSERT INTO log VALUES('before update', OLD.c || '>' || "
                "NEW.c); END;"
                "CREATE TRIGGER au AFTER UPDATE ON p BEGIN INSERT INTO log VALUES('after update', OLD.c || '>' || "
                "NEW.c); END;"
                "CREATE TRIGGER ad AFTER DELETE ON p BEGIN INSERT INTO log VALUES('after delete', OLD.c); END;"),
            "");
  ASSERT_EQ(run(db.conn, "INSERT INTO p VALUES(1, 5, 'a')"), "");
  ASSERT_EQ(run(db.conn, "UPDATE p SET n = 'b'"), "");
  ASSERT_EQ(run(db.conn, "UPDATE p SET c = c + 2"), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO p VALUES(1, 3, 'x') ON CONFLICT(id) DO UPDATE SET c = excluded.c + c"), "");
  EXPECT_EQ(db.rows("SELECT id, c, n FROM p"), "1|10|b;");
  ASSERT_EQ(run(db.conn, "DELETE FROM p"), "");
  EXPECT_EQ(db.rows("SELECT what, v FROM log ORDER BY rowid"),
            "before insert|5;after insert|5;before update|5>5;after update|5>5;before update|5>7;after update|5>7;"
            "before insert|3;before update|7>10;after update|7>10;after delete|10;");
}

// CAST to a custom type encodes; CAST to a domain also enforces its NOT
// NULL and CHECKs, those of its base domains included, failing as the
// constraint kinds do.
TEST(CustomTypeValues, CastsToTypesAndDomains) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100;"
                         "CREATE DOMAIN posint AS integer NOT NULL CHECK (VALUE > 0);"
                         "CREATE DOMAIN price AS posint CHECK (VALUE < 1000) CHECK (VALUE % 5 = 0);"
                         // An ENCODE that casts to another type keeps its own value.
                         "CREATE TYPE nested(value integer) BASE integer ENCODE CAST(value AS cents) + value "
                         "DECODE value / 101;"
                         "CREATE TABLE n(x nested) STRICT; INSERT INTO n VALUES(3);"),
            "");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT CAST(3 AS cents)", "300"},
      {"SELECT CAST('1.5' AS numeric(10, 2)) = CAST('1.50' AS numeric(10, 2))", "1"},
      {"SELECT CAST(7 AS posint)", "7"},
      {"SELECT CAST(NULL AS posint)", "error: NOT NULL constraint failed: domain posint does not allow null values (19)"},
      {"SELECT CAST(NULL AS price)", "error: NOT NULL constraint failed: domain price does not allow null values (19)"},
      {"SELECT CAST(0 AS price)", "error: CHECK constraint failed: value for domain posint violates check constraint \"posint_0\" (19)"},
      {"SELECT CAST(2000 AS price)", "error: CHECK constraint failed: value for domain price violates check constraint \"price_0\" (19)"},
      {"SELECT CAST(12 AS price)", "error: CHECK constraint failed: value for domain price violates check constraint \"price_1\" (19)"},
      {"SELECT CAST(15 AS price)", "15"},
      {"SELECT x, x * 101 = CAST(3 AS nested) FROM n", "3|1"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rows_of(db.conn, sql, {.bare_errors = true}), want);
  }
}

}  // namespace
// An index keeps a custom-typed column's stored forms in their own order,
// which need not be the type's: a lossy DECODE makes several stored forms
// one value, a reversing ENCODE turns the order round. Such columns are
// therefore never sought through an index nor ordered by one; the rows are
// those of the same table without an index.
TEST(CustomTypeValues, IndexedColumnsGiveTheRowsOfAScan) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, "CREATE TYPE tens(value integer) BASE integer ENCODE value DECODE value / 10 * 10 OPERATOR '<';"
                         "CREATE TYPE rev(value integer) BASE integer ENCODE -value DECODE -value OPERATOR '<';"
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, x tens, y rev) STRICT;"
                         "CREATE TABLE plain(id INTEGER PRIMARY KEY, x tens, y rev) STRICT;"
                         "CREATE INDEX t_x ON t(x); CREATE INDEX t_y ON t(y); CREATE INDEX t_xy ON t(x, y);"
                         "INSERT INTO t VALUES(1, 57, 1), (2, 50, 2), (3, 52, 3), (4, 61, 4), (5, NULL, NULL), (6, 49, -2);"
                         "INSERT INTO plain SELECT * FROM t;"),
            "");
  const char* conditions[] = {"x = 50", "x > 50", "x >= 50 AND x < 60", "x IN (40, 60)", "y > 1", "y BETWEEN -2 AND 3",
                              "y = 3", "x = 50 AND y > 1", "x = 50 ORDER BY y", "1 ORDER BY y DESC", "1 ORDER BY x, y"};
  for (const char* cond : conditions) {
    SCOPED_TRACE(cond);
    const std::string tail = std::string(cond).find("ORDER") == std::string::npos ? " ORDER BY id" : "";
    const std::string want = db.rows(std::string("SELECT id FROM plain WHERE ") + cond + tail);
    EXPECT_EQ(db.rows(std::string("SELECT id FROM t WHERE ") + cond + tail), want);
    const std::string plan = rows_of(db.conn, std::string("EXPLAIN QUERY PLAN SELECT id FROM t WHERE ") + cond + tail);
    EXPECT_EQ(plan.find("SEARCH"), std::string::npos) << plan;
  }
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE x = 50 ORDER BY id"), "1;2;3;");
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE y > 1 ORDER BY y"), "2;3;4;");
}

}  // namespace quarn_test

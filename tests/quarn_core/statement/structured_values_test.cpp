// STRUCT and UNION values, arrays of custom-typed elements and expression
// indexes over custom-typed columns, in STRICT tables with custom types on:
// what users see, what is stored, and the messages of what is refused.
#include <gtest/gtest.h>

#include "typed_db.h"

namespace quarn_test {
namespace {

constexpr const char* kShapes =
    "CREATE TYPE point AS STRUCT(x INTEGER, y INTEGER);"
    "CREATE TYPE shape AS UNION(c point, r REAL);"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, p point, s shape, n INTEGER) STRICT;"
    "CREATE TABLE u(p point) STRICT;";

std::string bare(TypedDb& db, const std::string& sql) {
  return rows_of(db.conn, sql, {.null_text = "NULL", .bare_errors = true, .row_end = ";"});
}

TEST(StructuredValues, FieldsVariantsAndStoredForms) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, kShapes), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO t VALUES(1, struct_pack(1, 2), union_value('r', 2.5), 7);"
                         "INSERT INTO t VALUES(2, struct_pack(3, 4), union_value('c', struct_pack(5, 6)), 8);"
                         "INSERT INTO t(id) VALUES(3);"),
            "");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT id, p.x, t.p.y, s.r, union_tag(s) FROM t ORDER BY id", "1|1|2|2.5|r;2|3|4|NULL|c;3|NULL|NULL|NULL|NULL;"},
      {"SELECT struct_extract(p, 'y'), union_extract(s, 'r'), union_extract(s, 'c') IS NULL FROM t WHERE id = 1",
       "2|2.5|1;"},
      // A variant that is itself a STRUCT is read through.
      {"SELECT s.c.x, s.c.y, struct_extract(union_extract(s, 'c'), 'y') FROM t WHERE id = 2", "5|6|6;"},
      {"SELECT id FROM t WHERE p.x > 1 AND s.c.y = 6", "2;"},
      // The stored forms: a struct is a record of its fields, a union its
      // tag byte and a one-column record.
      {"SELECT hex(p), hex(s) FROM t WHERE id = 1", "03090102|0102074004000000000000;"},
      {"UPDATE t SET s = union_value('r', 1.0) WHERE id = 2 RETURNING union_tag(s), s.r", "r|1.0;"},
      {"INSERT INTO t(id, s) VALUES(4, union_value('c', struct_pack(7, 8))) ON CONFLICT DO NOTHING "
       "RETURNING s.c.x",
       "7;"},
      {"INSERT INTO t(s, id) VALUES(union_value('r', 1.5), 5), (union_value('c', struct_pack(1, 9)), 6) "
       "RETURNING id, union_tag(s), s.c.y",
       "5|r|NULL;6|c|9;"},
      {"SELECT u.p.x FROM t, u", ""},
      // An UPDATE ... FROM packs each row's value into the column's UNION.
      {"CREATE TABLE src(id INTEGER, v REAL) STRICT", ""},
      {"INSERT INTO src VALUES(1, 4.5), (2, 0.5)", ""},
      {"UPDATE t SET s = union_value('r', src.v + 1) FROM src WHERE src.id = t.id RETURNING id, s.r", "1|5.5;2|1.5;"},
      {"UPDATE t SET s = union_value('c', struct_pack(src.id, 9)) FROM src WHERE src.id = t.id AND src.v < 1 "
       "RETURNING id, union_tag(s), s.c.x, s.c.y",
       "2|c|2|9;"},
      {"SELECT id, union_tag(s), s.r FROM t WHERE id < 3 ORDER BY id", "1|r|5.5;2|c|NULL;"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bare(db, sql), want);
  }
  // Without the setting the same file reads as plain blobs.
  db.close();
  db.open(false);
  EXPECT_EQ(db.rows("SELECT hex(p), typeof(s) FROM t WHERE id = 2"), "0301010304|blob;");
}

TEST(StructuredValues, RefusedNamesAndCalls) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, kShapes), "");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT p.z FROM t", "error: no such field 'z' in struct type 'point'"},
      {"SELECT s.r.x FROM t", "error: no such column or database: s.r.x"},
      {"SELECT t.n.x FROM t", "error: column 'n' is not a STRUCT or UNION type; cannot access field 'x'"},
      {"SELECT t.q.x FROM t", "error: no such column or database: t.q.x"},
      {"SELECT zz.x FROM t", "error: no such table: zz"},
      {"SELECT p.x FROM t, u",
       "error: ambiguous column reference: 'p' \xE2\x80\x94 multiple tables have a struct/union column with this name"},
      {"SELECT id FROM t WHERE p.x", "error: struct/union field access cannot be used as a bare boolean condition in WHERE"},
      {"SELECT union_tag(s, 1) FROM t", "error: union_tag() requires exactly 1 argument"},
      {"SELECT union_value(s, 1) FROM t", "error: union_value() first argument must be a string literal"},
      {"SELECT union_extract(s) FROM t", "error: union_extract() requires exactly 2 arguments"},
      {"SELECT struct_extract(p, x) FROM t", "error: struct_extract() second argument must be a string literal"},
      {"SELECT struct_extract(n, 'x') FROM t", "error: cannot resolve struct field 'x' for struct_extract"},
      {"SELECT union_extract(p, 'r') FROM t", "error: cannot resolve union variant 'r' for union_extract"},
      {"SELECT union_value('r', 1)",
       "error: union_value() can only be used in INSERT/UPDATE targeting a union-typed column"},
      {"INSERT INTO t(id, s) VALUES(9, union_value('q', 1))", "error: unknown variant 'q' in union type 'shape'"},
      {"INSERT INTO t(id, p) VALUES(9, union_value('r', 1))",
       "error: union_value() can only be used in INSERT/UPDATE targeting a union-typed column"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bare(db, sql), want);
  }
}

// With the setting off every array, struct and union function is refused
// with its feature's message.
TEST(StructuredValues, FeaturesNeedTheSetting) {
  TypedDb db(false);
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT array(1, 2)", "error: Array features require --experimental-custom-types flag"},
      {"SELECT array_length('{1}')", "error: Array features require --experimental-custom-types flag"},
      {"SELECT struct_pack(1)", "error: Struct features require --experimental-custom-types flag"},
      {"SELECT struct_extract(x'01', 'a')", "error: Struct features require --experimental-custom-types flag"},
      {"SELECT union_tag(x'00')", "error: Union features require --experimental-custom-types flag"},
      {"CREATE TABLE z(a INTEGER[]) STRICT", "error: Array column types require --experimental-custom-types flag"},
      {"CREATE TABLE y(a INTEGER)", ""},
      {"ALTER TABLE y ADD COLUMN b INTEGER[]", "error: Array column types require --experimental-custom-types flag"},
      {"ALTER TABLE y ALTER COLUMN a TO a TEXT[]", "error: Array column types require --experimental-custom-types flag"},
      {"SELECT length('abc')", "3;"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bare(db, sql), want);
  }
}

// Arrays of a custom type keep each element in the type's stored form and
// show each decoded.
TEST(StructuredValues, ArraysOfCustomTypedElements) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 "
                         "OPERATOR '<';"
                         "CREATE TABLE a(id INTEGER PRIMARY KEY, c cents[], i INTEGER[], m INTEGER[][], g cents[][]) STRICT;"),
            "");
  // n elements of 1 as an array text.
  auto ones = [](int n) {
    return "'{' || substr(replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '1,'), 1, " +
           std::to_string(2 * n - 1) + ") || '}'";
  };
  const std::pair<std::string, const char*> cases[] = {
      {"INSERT INTO a VALUES(1, '{1,2,3}', '{4,\"5\"}', NULL, NULL) RETURNING c, i", "{1,2,3}|{4,5};"},
      {"INSERT INTO a(id, c) VALUES(2, array(7, NULL))", ""},
      {"SELECT id, c, i, m, array_length(c) FROM a ORDER BY id", "1|{1,2,3}|{4,5}|NULL|3;2|{7,NULL}|NULL|NULL|2;"},
      // Arrays leave compound queries and VALUES as text, as SELECT's do.
      {"SELECT c FROM a UNION SELECT i FROM a ORDER BY 1 DESC", "{7,NULL};{4,5};{1,2,3};NULL;"},
      {"SELECT c FROM a WHERE id = 1 EXCEPT SELECT i FROM a", "{1,2,3};"},
      {"SELECT c FROM a WHERE id = 1 INTERSECT SELECT c FROM a", "{1,2,3};"},
      {"SELECT i FROM a UNION SELECT NULL", "NULL;{4,5};"},
      {"VALUES(array(1, 2), 3), (NULL, 4)", "{1,2}|3;NULL|4;"},
      {"VALUES(array('a'))", "{a};"},
      // Two dimensions: each inner array's elements encoded and decoded;
      // nested arrays show as blob literals of what users see.
      {"UPDATE a SET g = array(array(1, 2), NULL, array(3)) WHERE id = 2 RETURNING g",
       "{\"X'03090102'\",NULL,\"X'020103'\"};"},
      {"SELECT g[1], array_element(g, 3), array_length(g), g[2] FROM a WHERE id = 2", "{1,2}|{3}|3|NULL;"},
      {"UPDATE a SET g = array(array(1, 'x')) WHERE id = 2", "error: cannot store TEXT value in INTEGER (19)"},
      {"UPDATE a SET g = array(5) WHERE id = 2", "error: cannot store non-array value in INTEGER column a.g (19)"},
      {"UPDATE a SET c = '{9}' WHERE id = 1 RETURNING c", "{9};"},
      // Element assignments of one column compose left to right, each
      // value read from the row as it was.
      {"UPDATE a SET i[2] = 7, i[1] = i[2] WHERE id = 1 RETURNING i", "{5,7};"},
      {"UPDATE a SET i[1] = 6 WHERE id = 1 RETURNING i", "{6,7};"},
      {"INSERT INTO a(id, c) SELECT 3, " + ones(1024), ""},
      {"SELECT array_length(c), c = (SELECT c FROM a WHERE id = 3) FROM a WHERE id = 3", "1024|1;"},
      {"INSERT INTO a(id, c) SELECT 4, " + ones(1025),
       "error: array exceeds maximum element count for custom type transform (1024) (19)"},
      {"INSERT INTO a(id, i) VALUES(5, 7)", "error: cannot store non-array value in INTEGER column a.i (19)"},
      {"INSERT INTO a(id, i) VALUES(5, '{1,x}')", "error: cannot store TEXT value in INTEGER (19)"},
      {"INSERT INTO a(id, c) VALUES(5, '{1,x}')", "error: cannot store TEXT value in INTEGER (19)"},
      {"SELECT count(*) FROM a", "3;"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bare(db, sql), want);
  }
  // The stored elements are the encoded ones.
  db.close();
  db.open(false);
  EXPECT_EQ(db.rows("SELECT hex(c), hex(i) FROM a WHERE id = 1"), "02020384|0301010607;");
  EXPECT_EQ(db.rows("SELECT hex(g) FROM a WHERE id = 2"), "041800140301026400C80202012C;");
}

// An expression index over a custom-typed column holds the expression of
// the value users see, however the row was written.
TEST(StructuredValues, ExpressionIndexOnCustomTypedColumn) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 "
                         "OPERATOR '<';"
                         "CREATE TABLE e(id INTEGER PRIMARY KEY, c cents, d numeric(10, 2)) STRICT;"
                         "INSERT INTO e VALUES(1, 5, '1.5');"
                         "CREATE INDEX ec ON e(c + 1);"
                         "CREATE INDEX ed ON e(d || '') WHERE c > 1;"
                         "CREATE UNIQUE INDEX eu ON e(abs(c));"
                         "INSERT INTO e VALUES(2, 7, '2.25'), (3, 1, '3');"),
            "");
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT id FROM e WHERE c + 1 = 6", "1;"},
      {"SELECT id FROM e WHERE c + 1 = 8", "2;"},
      {"SELECT id FROM e WHERE d || '' = '2.25' AND c > 1", "2;"},
      {"UPDATE e SET c = 9 WHERE id = 2", ""},
      {"SELECT id FROM e WHERE c + 1 = 10", "2;"},
      {"SELECT id FROM e WHERE c + 1 = 8", ""},
      // The unique key is the decoded value's: 9 is taken, 900 is not.
      {"INSERT INTO e VALUES(4, 9, 1) ON CONFLICT DO NOTHING", ""},
      {"INSERT INTO e VALUES(5, 900, 1)", ""},
      {"SELECT id FROM e WHERE abs(c) >= 9 ORDER BY id", "2;5;"},
      {"DELETE FROM e WHERE id = 1", ""},
      {"PRAGMA integrity_check", "ok;"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bare(db, sql), want);
  }
  EXPECT_NE(bare(db, "EXPLAIN QUERY PLAN SELECT id FROM e WHERE c + 1 = 10").find("USING INDEX ec"), std::string::npos);
  // REINDEX builds the same entries from the stored rows.
  ASSERT_EQ(run(db.conn, "REINDEX e"), "");
  EXPECT_EQ(bare(db, "SELECT id FROM e WHERE c + 1 = 10"), "2;");
  EXPECT_EQ(bare(db, "PRAGMA integrity_check"), "ok;");
}

}  // namespace
}  // namespace quarn_test

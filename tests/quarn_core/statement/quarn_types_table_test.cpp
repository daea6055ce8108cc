// sqlite_quarn_types: the custom types a connection knows, each once, in
// the order of their lower-cased names, with display names and SQL texts.
#include <gtest/gtest.h>

#include <string>

#include "quarn_core/quarn_types_vtab.h"
#include "typed_db.h"

namespace quarn_test {
namespace {

TEST(QuarnTypesTable, ListsEveryTypeOnceInNameOrder) {
  TypedDb db;
  // The built-in types, aliases not repeated.
  EXPECT_EQ(db.rows("SELECT group_concat(name, ',') FROM sqlite_quarn_types"),
            "bigint(value integer),boolean(value any),bytea(value blob),date(value text),inet(value text),"
            "json(value text),jsonb(value text),numeric(value any, precision integer, scale integer),"
            "smallint(value integer),time(value text),timestamp(value text),uuid(value text),"
            "varchar(value text, maxlen integer);");
  ASSERT_EQ(run(db.conn, "CREATE TYPE MyType(value integer) BASE integer;"
                         "CREATE TYPE plain BASE text;"
                         "CREATE DOMAIN pos AS integer CHECK (value > 0)"),
            "");
  // A name as the catalog keeps it (CREATE TYPE lower-cases it), sorted
  // among the others; a condition on name is the engine's to apply.
  EXPECT_EQ(db.rows("SELECT rowid, name FROM sqlite_quarn_types WHERE name LIKE 'my%' OR name LIKE 'p%'"),
            "8|mytype(value integer);10|plain;11|pos;");
  EXPECT_EQ(db.rows("SELECT name, sql FROM sqlite_quarn_types WHERE name LIKE 'mytype%'"),
            "mytype(value integer)|CREATE TYPE mytype(value integer) BASE integer;");
  EXPECT_EQ(db.rows("SELECT rowid, name FROM sqlite_quarn_types WHERE rowid = 1"), "1|bigint(value integer);");
  EXPECT_EQ(db.rows("SELECT count(*), count(DISTINCT name) FROM sqlite_quarn_types"), "16|16;");
}

TEST(QuarnTypesTable, CursorAndPlannerAnswers) {
  TypedDb db;
  quarn_core::QuarnTypesTable table;
  auto cursor = table.open(db.conn);
  ASSERT_TRUE(cursor->filter());
  EXPECT_EQ(cursor->rowid(), 1);
  EXPECT_EQ(cursor->column(0).to_string(), "bigint(value integer)");
  EXPECT_EQ(cursor->column(1).to_string(), "CREATE TYPE bigint(value integer) BASE integer");
  EXPECT_TRUE(cursor->column(2).is_null());
  size_t n = 1;
  while (cursor->next()) ++n;
  EXPECT_EQ(n, 13u);
  EXPECT_TRUE(cursor->column(0).is_null());  // past the last row
  const quarn_core::VirtualConstraint offered[] = {{0, quarn_core::VirtualConstraintOp::Eq, true, 0},
                                                   {1, quarn_core::VirtualConstraintOp::Gt, true, 0}};
  const auto info = quarn_core::QuarnTypesTable::best_index(offered);
  EXPECT_EQ(info.estimated_cost, 10.0);
  EXPECT_EQ(info.estimated_rows, 20);
  EXPECT_EQ(info.idx_num, 0);
  EXPECT_FALSE(info.idx_str);
  ASSERT_EQ(info.usages.size(), 2u);
  for (const auto& u : info.usages) {
    EXPECT_FALSE(u.argv_index);
    EXPECT_FALSE(u.omit);
  }
}

}  // namespace
}  // namespace quarn_test

/*
 * Registers types in a schema from CREATE TYPE and CREATE DOMAIN text and follows them into
 * tables. The first tests look definitions up by name and resolve them to a primitive base. The
 * later ones check what a STRICT table's columns gain from them: an affinity, the types that
 * stored and incoming values are checked against, and a domain's NOT NULL and CHECK rules. A type
 * must be registered before the resolving steps can apply it, which the last test shows with a
 * table loaded before its type.
 */
#include <gtest/gtest.h>

#include "catalog_test_util.h"
#include "quarn_core/custom_type_columns.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "schema_file_harness.h"

namespace {

using namespace quarn_core::schema;
using quarn_core::Affinity;
namespace qast = quarn_parser::ast;

Schema typed_schema() {
  auto s = Schema::with_options(true);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(CustomTypes, TypeMap) {
  Schema s = typed_schema();
  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE Money BASE integer"));
  auto a = s.get_type_def_unchecked("MONEY");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, s.get_type_def_unchecked("money"));
  // The second argument decides whether the lookup may succeed: with false, even the registered
  // Money and the built-in uuid give null. The unchecked lookup has no such switch.
  EXPECT_EQ(a, s.get_type_def("Money", true));
  EXPECT_EQ(s.get_type_def("Money", false), nullptr);
  EXPECT_EQ(s.get_type_def("uuid", false), nullptr);
  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE money BASE text; CREATE TABLE x(a)"));  // the first command only
  EXPECT_NE(s.get_type_def_unchecked("Money"), a);
  EXPECT_EQ(s.get_type_def_unchecked("Money")->as_custom()->base, "text");
  // Unicode letters fold too.
  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE \xC3\x89t\xC3\xA9 BASE text"));
  EXPECT_NE(s.get_type_def_unchecked("\xC3\xA9T\xC3\x89"), nullptr);
  // Another kind of statement, unfinished text, empty text and an EXPLAIN are refused alike, with
  // the given text quoted in the error.
  for (const char* bad : {"CREATE TABLE t(a)", "CREATE TYPE", "", "EXPLAIN CREATE TYPE x BASE text"}) {
    auto r = s.add_type_from_sql(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(), std::string("Parse error: invalid type sql: ") + bad);
  }
  s.remove_type("MONEY");
  EXPECT_EQ(s.get_type_def_unchecked("money"), nullptr);
  // Removing a name that was never registered does nothing.
  s.remove_type("never");
}

TEST(CustomTypes, BuiltInsAndQueries) {
  Schema s = typed_schema();
  EXPECT_EQ(s.get_type_def_unchecked("uuid")->value_input_type(), "text");
  EXPECT_EQ(s.get_type_def_unchecked("varchar")->value_input_type(), "text");
  EXPECT_EQ(s.get_type_def_unchecked("varchar")->user_params(), 1u);
  EXPECT_EQ(s.get_type_def_unchecked("numeric")->user_params(), 2u);
  EXPECT_EQ(s.get_type_def_unchecked("numeric")->as_custom()->operators.size(), 6u);
  // A value parameter without a type of its own takes the base type as its input type.
  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE t(value) BASE real"));
  EXPECT_EQ(s.get_type_def_unchecked("t")->value_input_type(), "real");

  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE pt AS STRUCT(X integer, y text)"));
  auto pt = s.get_type_def_unchecked("pt");
  EXPECT_EQ(pt->value_input_type(), "blob");
  auto f = pt->find_struct_field("x");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first, 0u);
  EXPECT_EQ(f->second->affinity, Affinity::Integer);
  EXPECT_FALSE(pt->find_union_variant("x").has_value());

  // The closing parenthesis is left off so that the same text can be extended: v0 to v255 make 256
  // variants with 255 as the highest tag, and one more is refused.
  std::string u = "CREATE TYPE u AS UNION(";
  for (int i = 0; i < 256; ++i) u += (i ? ", v" : "v") + std::to_string(i) + " text";
  ASSERT_TRUE(s.add_type_from_sql(u + ")"));
  EXPECT_EQ(s.get_type_def_unchecked("u")->resolve_union_tag_index("V255"), 255);
  auto too_many = s.add_type_from_sql(u + ", v256 int)");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string(), "Parse error: UNION type cannot have more than 256 variants (got 257)");
}

TEST(CustomTypes, BaseChains) {
  Schema s = typed_schema();
  // b does not exist yet, and that is accepted, as bases are resolved on request and not at
  // registration. The chain then runs a, b and ends in the primitive, given in lower case.
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN a AS b"));
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN b AS Integer"));
  auto r = s.resolve_type_unchecked("A");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->primitive, "integer");
  ASSERT_EQ((*r)->chain.size(), 2u);
  EXPECT_EQ((*r)->chain[0]->name, "a");
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN t1 AS t2"));
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN t2 AS t1"));
  // t1 leads to t2 and back again; the walk stops with an error on the repeated name instead of
  // going round for ever.
  EXPECT_EQ(s.resolve_base_type_chain("T1").error().to_string(), "Parse error: circular type dependency detected: t1");
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN selfish AS selfish"));
  EXPECT_EQ(s.resolve_base_type_chain("selfish").error().to_string(),
            "Parse error: circular type dependency detected: selfish");
  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE pt AS STRUCT(x int)"));
  EXPECT_EQ((*s.resolve_type_unchecked("pt"))->primitive, "blob");
  // A primitive is not a custom type, so the call succeeds with an empty optional instead of an
  // error.
  EXPECT_FALSE(s.resolve_type_unchecked("integer")->has_value());
  EXPECT_EQ((*s.resolve_type_unchecked("bool"))->chain[0], s.get_type_def_unchecked("boolean"));
}

std::shared_ptr<BTreeTable> strict_table(const char* sql) {
  // The table is shared because the check functions take a shared pointer and hand back the same
  // one when nothing has to change.
  return std::make_shared<BTreeTable>(quarn_test::table(sql));
}

TEST(CustomTypes, CheckVariants) {
  Schema s = typed_schema();
  auto t = strict_table("CREATE TABLE t(id INTEGER PRIMARY KEY, u uuid) STRICT");
  // This variant gives the types as stored, the input variant those of incoming values: a uuid
  // comes in as text and is a blob in the record.
  auto record = type_check_table_ref(t, s);
  EXPECT_EQ(record->columns[1].ty_str(), "BLOB");
  auto input = input_type_check_table_ref(t, s, nullptr);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ((*input)->columns[1].ty_str(), "TEXT");
  // The mask picks the columns whose input type is checked; u lies outside it and becomes ANY,
  // which accepts any value. A null mask leaves no column out.
  quarn_core::ColumnMask only_id;
  ASSERT_TRUE(only_id.set(0));
  EXPECT_EQ((*input_type_check_table_ref(t, s, &only_id))->columns[1].ty_str(), "ANY");

  auto plain = strict_table("CREATE TABLE p(a uuid, b)");  // not STRICT
  EXPECT_EQ(type_check_table_ref(plain, s), plain);
  EXPECT_EQ(*input_type_check_table_ref(plain, s, nullptr), plain);

  auto g = strict_table("CREATE TABLE g(a INTEGER, gen INTEGER AS (a + 1), b TEXT) STRICT");
  // Mask positions count the table's own columns, the generated one included, so b is 2 here
  // although it is column 1 of the copy, which leaves gen out.
  quarn_core::ColumnMask ab;
  ASSERT_TRUE(ab.set(0) && ab.set(2));
  auto gi = *input_type_check_table_ref(g, s, &ab);
  ASSERT_EQ(gi->columns.size(), 2u);
  EXPECT_EQ(gi->columns[0].ty_str(), "INTEGER");
  EXPECT_EQ(gi->columns[1].ty_str(), "TEXT");
  quarn_core::ColumnMask only_b;
  ASSERT_TRUE(only_b.set(2));
  EXPECT_EQ((*input_type_check_table_ref(g, s, &only_b))->columns[0].ty_str(), "ANY");
  EXPECT_EQ(type_check_table_ref(g, s)->columns.size(), 2u);
  // The copies have no generated column left and say so; the table keeps its own.
  EXPECT_FALSE(gi->has_virtual_columns);
  EXPECT_FALSE(type_check_table_ref(g, s)->has_virtual_columns);
  EXPECT_TRUE(g->has_virtual_columns);

  auto arr = strict_table("CREATE TABLE arr(a INTEGER[]) STRICT");
  EXPECT_EQ(type_check_table_ref(arr, s)->columns[0].ty_str(), "BLOB");
  EXPECT_EQ((*input_type_check_table_ref(arr, s, nullptr))->columns[0].ty_str(), "ANY");
}

TEST(CustomTypes, AffinitiesAndDomains) {
  Schema s = typed_schema();
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN posint AS integer NOT NULL CHECK (VALUE > 0)"));
  ASSERT_TRUE(s.add_type_from_sql(
      "CREATE DOMAIN small AS posint CONSTRAINT lim CHECK (VALUE < 100) CHECK ('value' <> value)"));
  auto t = strict_table("CREATE TABLE t(x posint, y small, z uuid, w INTEGER[]) STRICT");
  resolve_custom_type_affinities(*t, s);
  EXPECT_EQ(t->columns[0].affinity(), Affinity::Integer);
  EXPECT_EQ(t->columns[0].type(), Type::Integer);
  EXPECT_EQ(t->columns[2].affinity(), Affinity::Blob);
  EXPECT_EQ(t->columns[3].affinity(), Affinity::Blob);
  ASSERT_TRUE(propagate_domain_constraints(*t, s));
  EXPECT_TRUE(t->columns[0].notnull());
  // The NOT NULL comes from the domain and is not marked explicit, and the table's written text
  // below does not show it.
  EXPECT_FALSE(t->columns[0].explicit_notnull());
  EXPECT_TRUE(t->columns[1].notnull());
  std::vector<std::string> checks;
  for (const auto& c : t->check_constraints) {
    checks.push_back(*c.name + ":" + *c.column + ":" + qast::to_sql(*c.expr).value());
  }
  // An unnamed check is named after its domain and its position there, counting named ones too:
  // small's second check is small_1. A column gets its own domain's checks first and then those of
  // the base, so y has lim, small_1 and posint_0. The word value becomes the column, but the
  // string 'value' stays.
  EXPECT_EQ(checks, (std::vector<std::string>{"posint_0:x:x > 0", "lim:y:y < 100", "small_1:y:'value' != y",
                                              "posint_0:y:y > 0"}));
  // Loading again does not add the constraints twice, and the table's own
  // text does not carry them.
  ASSERT_TRUE(propagate_domain_constraints(*t, s));
  EXPECT_EQ(t->check_constraints.size(), 4u);
  EXPECT_EQ(*t->to_sql(), "CREATE TABLE t (x posint, y small, z uuid, w INTEGER[]) STRICT");

  // Without STRICT the domain name is just declared text, so neither its check nor its NOT NULL
  // reaches the column.
  auto loose = strict_table("CREATE TABLE l(x posint)");
  resolve_custom_type_affinities(*loose, s);
  ASSERT_TRUE(propagate_domain_constraints(*loose, s));
  EXPECT_TRUE(loose->check_constraints.empty());
  EXPECT_FALSE(loose->columns[0].notnull());
  EXPECT_EQ(loose->columns[0].affinity_code(), 0u);  // from the declared text alone

  EXPECT_EQ(qast::to_sql(rewrite_value_to_column(quarn_test::parse_expr("VALUE BETWEEN 1 AND value * 2"), "qty")).value(),
            "qty BETWEEN 1 AND qty * 2");
}

TEST(CustomTypes, LoadedTablesGetTheirTypes) {
  auto s = Schema::with_options(true);
  ASSERT_TRUE(s.has_value());
  SchemaLoadState state;
  // The table is loaded while posint is still unknown, so its affinity and checks have to be
  // filled in afterwards.
  ASSERT_TRUE(s->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(x posint) STRICT", {}, state, {}));
  ASSERT_TRUE(s->populate_indices({}, state, false));
  ASSERT_TRUE(s->add_type_from_sql("CREATE DOMAIN posint AS integer NOT NULL CHECK (VALUE > 0)"));
  auto before = s->get_btree_table("t");
  ASSERT_TRUE(s->resolve_all_custom_type_affinities());
  auto after = s->get_btree_table("t");
  // The schema gets a new table object instead of a change in place, so a holder of the old
  // pointer still sees the table without the check.
  EXPECT_NE(before, after);
  EXPECT_TRUE(before->check_constraints.empty());
  EXPECT_EQ(after->check_constraints.size(), 1u);
  EXPECT_EQ(after->columns[0].affinity(), Affinity::Integer);
}

}  // namespace

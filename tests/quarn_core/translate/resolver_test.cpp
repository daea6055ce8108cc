// The resolver: database names and search order, the trigger scope, one
// schema fetch per database, collations and the expression cache.
#include <gtest/gtest.h>

#include "quarn_core/translate/resolver.h"
#include "translate_test_util.h"

namespace quarn_test {
namespace {

using namespace quarn_core;
using namespace quarn_core::translate;

// Counts how often each attached schema is fetched.
class CountingCatalog final : public DatabaseCatalogView {
 public:
  StaticDatabaseCatalog inner;
  // Mutable because the overrides that count are const. Only the two methods handing out a schema
  // add to it; looking up names and ids does not.
  mutable size_t fetches = 0;
  bool has_temp_database() const override { return inner.has_temp_database(); }
  std::shared_ptr<const schema::Schema> temp_schema() const override {
    ++fetches;
    return inner.temp_schema();
  }
  std::optional<size_t> attached_id(std::string_view n) const override { return inner.attached_id(n); }
  std::optional<std::string> attached_name(size_t id) const override { return inner.attached_name(id); }
  std::shared_ptr<const schema::Schema> attached_schema(size_t id) const override {
    ++fetches;
    return inner.attached_schema(id);
  }
  std::vector<size_t> attached_ids() const override { return inner.attached_ids(); }
};

// Four databases whose ids are 0 for main, 1 for temp, then 2 and 3 for aux1 and aux2 in the order
// attached. Table t exists in main and temp, and both_aux in both attached databases, so the
// lookups show which database wins.
struct Databases {
  TableFixture main{"CREATE TABLE t(a); CREATE TABLE m(a); CREATE INDEX mi ON m(a);"};
  TableFixture temp{"CREATE TABLE t(a); CREATE TABLE only_temp(a);"};
  TableFixture aux1{"CREATE TABLE x(a); CREATE TABLE both_aux(a); CREATE INDEX ai ON x(a);"};
  TableFixture aux2{"CREATE TABLE both_aux(a); CREATE TABLE y(a);"};
  std::shared_ptr<CountingCatalog> catalog = std::make_shared<CountingCatalog>();

  Databases() {
    catalog->inner.temp = temp.schema;
    catalog->inner.attached = {{"aux1", aux1.schema}, {"aux2", aux2.schema}};
  }
  // Each call builds a new resolver over the same catalog, so fetches adds up across the resolvers
  // made from one Databases.
  Resolver resolver() const { return Resolver(main.schema, catalog, nullptr, {}); }
};

// Gives the optional name that resolve_database_id takes, where nullopt stands for an unqualified
// reference.
std::optional<qast::Name> db(const char* n) { return qast::Name::bare(n); }

TEST(Resolver, DatabaseIds) {
  Databases d;
  Resolver r = d.resolver();
  EXPECT_EQ(r.resolve_database_id(std::nullopt).value(), 0u);
  EXPECT_EQ(r.resolve_database_id(db("MAIN")).value(), 0u);
  EXPECT_EQ(r.resolve_database_id(db("Temp")).value(), 1u);
  // Attached databases are numbered from 2, so the second one is 3.
  EXPECT_EQ(r.resolve_database_id(db("aux2")).value(), 3u);
  // Names match without regard to case, but the error repeats the name as it was written.
  auto missing = r.resolve_database_id(db("NoSuch"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(TolveError::Kind::InvalidArgument));
  EXPECT_EQ(missing.error().to_string(), "Invalid argument supplied: no such database: NoSuch");
  EXPECT_EQ(r.get_database_name_by_index(3), "aux2");
  EXPECT_EQ(r.get_database_name_by_index(1), "temp");
  EXPECT_EQ(r.get_database_name_by_index(9), std::nullopt);
}

TEST(Resolver, UnqualifiedTablesAndIndexes) {
  Databases d;
  Resolver r = d.resolver();
  struct Case {
    const char* name;
    size_t db;
  };
  // Temp is searched first, then main, then the attached databases in order. So t is found in temp
  // although main has one too, and both_aux in aux1. A name found nowhere falls back to main, and
  // the two catalog tables go to their own databases.
  const Case cases[] = {
      {"t", 1},        {"T", 1},           {"m", 0},           {"only_temp", 1}, {"x", 2},
      {"both_aux", 2}, {"y", 3},           {"nowhere", 0},     {"SQLITE_MASTER", 0},
      {"sqlite_temp_master", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(r.resolve_existing_table_database_id(c.name).value(), c.db) << c.name;
  EXPECT_EQ(r.resolve_existing_index_database_id(qast::QualifiedName::single(qast::Name::bare("MI"))).value(), 0u);
  EXPECT_EQ(r.resolve_existing_index_database_id(qast::QualifiedName::single(qast::Name::bare("ai"))).value(), 2u);
  // Each database's schema was fetched once, however often it was searched.
  EXPECT_EQ(d.catalog->fetches, 3u);
  // A fork does not take over the schemas already fetched. Finding y, which is in the last
  // database, searches temp, aux1 and aux2 again, taking the count from 3 to 6. Main is handed to
  // the resolver directly and is never counted.
  Resolver fork = r.fork();
  (void)fork.resolve_existing_table_database_id("y");
  EXPECT_EQ(d.catalog->fetches, 6u);
}

// A FROM item's table, found at once: the same database, catalog and table
// as choosing the database and then reading its table, with and without a
// temporary database and inside a trigger's scope (where main's own table
// must not win over the scope's database).
TEST(Resolver, ExistingTableAgreesWithDatabaseThenTable) {
  const char* names[] = {"t",      "T",      "m",     "only_temp",          "x",
                         "both_aux", "y",    "nowhere", "SQLITE_MASTER",    "sqlite_schema",
                         "sqlite_temp_master", "SQLITE_TEMP_SCHEMA"};
  Databases with_temp;
  Databases without_temp;
  // Removed before any resolver is created, so the setups below see a catalog with no temporary
  // schema from the start.
  without_temp.catalog->inner.temp = nullptr;
  struct Setup {
    const char* what;
    Resolver r;
  } setups[] = {
      {"temp", with_temp.resolver()},
      {"no temp", without_temp.resolver()},
      {"temp trigger", with_temp.resolver()},
      {"no temp trigger", without_temp.resolver()},
  };
  setups[2].r.set_trigger_scope(std::pair{std::string("tmp_trg"), size_t{1}});
  // This scope points at database 1 although the catalog has no temporary schema, so the two ways
  // of looking up must also agree when the chosen database is absent.
  setups[3].r.set_trigger_scope(std::pair{std::string("trg"), size_t{1}});
  for (const auto& [what, r] : setups) {
    for (const char* name : names) {
      const size_t db = r.resolve_existing_table_database_id(name).value();
      const auto schema = r.schema_of(db).value();
      // A null schema counts as having no table, which is the answer the combined lookup has to
      // match.
      const auto table = schema ? schema->get_table(name) : std::nullopt;
      const auto found = r.resolve_existing_table(name).value();
      EXPECT_EQ(found.db, db) << what << " " << name;
      EXPECT_EQ(found.schema, schema) << what << " " << name;
      // An assertion rather than an expectation, since the name check below dereferences
      // found.table once the separate lookup has found a table.
      ASSERT_EQ(found.table.has_value(), table.has_value()) << what << " " << name;
      if (table) {
        EXPECT_EQ(found.table->name(), table->name()) << what << " " << name;
      }
    }
  }
  // Without a temporary database the main catalog answers for its tables.
  EXPECT_EQ(setups[1].r.resolve_existing_table("m").value().db, 0u);
  // The temp catalog's name maps to database 1 even when no temporary database exists.
  EXPECT_EQ(setups[1].r.resolve_existing_table("sqlite_temp_master").value().db, 1u);
}

TEST(Resolver, TriggerScope) {
  Databases d;
  Resolver r = d.resolver();
  // In a trigger of main, an unqualified t means main's table although temp has one that would win
  // outside the trigger, and naming another database is an error.
  r.set_trigger_scope(std::pair{std::string("trg"), size_t{0}});
  EXPECT_EQ(r.resolve_existing_table_database_id("t").value(), 0u);
  EXPECT_EQ(r.resolve_database_id(std::nullopt).value(), 0u);
  EXPECT_EQ(r.resolve_database_id(db("aux1")).error().to_string(),
            "Parse error: trigger trg cannot reference objects in database aux1");
  // Replaces the scope with a trigger of temp. It may name attached databases, and its unqualified
  // tables are looked up in temp, yet an absent database name still resolves to 0.
  r.set_trigger_scope(std::pair{std::string("tmp_trg"), size_t{1}});
  EXPECT_EQ(r.resolve_database_id(db("aux1")).value(), 2u);
  EXPECT_EQ(r.resolve_database_id(std::nullopt).value(), 0u);
  EXPECT_EQ(r.resolve_existing_table_database_id("t").value(), 1u);
}

TEST(Resolver, CollationsAndExpressionCache) {
  TableFixture f("CREATE TABLE t(a COLLATE NOCASE, b)");
  Resolver r(f.schema, nullptr, nullptr, {});
  EXPECT_EQ(r.resolve_collation("RTRIM").value(), CollationSeq::rtrim());
  // The trailing space is part of the name: case is ignored, but blanks are not trimmed.
  EXPECT_EQ(r.resolve_collation("nocase ").error().to_string(), "Parse error: no such collation sequence: nocase ");
  TableReferences refs;
  refs.add_joined_table(f.joined("t", 1));
  auto col = [](size_t c) { return qast::Expr(qast::Expr::Column{std::nullopt, qast::TableInternalId(1), c, false}); };
  // Column b declares no collation, so the concatenation takes NOCASE from its right operand a. It
  // comes from a column and not from a COLLATE clause, hence it is not explicit.
  ASSERT_TRUE(r.cache_scalar_expr_reg(qast::Expr::binary(col(1), qast::Operator::Concat, col(0)), 5, false, refs));
  // The COLLATE clause overrides the column's own NOCASE and marks the cached collation as
  // explicit.
  qast::Expr::Collate coll{col(0), qast::Name::bare("rtrim")};
  ASSERT_TRUE(r.cache_scalar_expr_reg(qast::Expr(coll), 6, true, refs));
  ASSERT_EQ(r.expr_to_reg_cache.size(), 2u);
  EXPECT_EQ(r.expr_to_reg_cache[0].collation, CollationSeq::nocase());
  EXPECT_FALSE(r.expr_to_reg_cache[0].collation_is_explicit);
  EXPECT_EQ(r.expr_to_reg_cache[1].collation, CollationSeq::rtrim());
  EXPECT_TRUE(r.expr_to_reg_cache[1].collation_is_explicit);
  // Table t has only columns 0 and 1, and the next call names an unknown table id. Both fail
  // without adding an entry, as the size of 2 in the fork below confirms.
  EXPECT_EQ(r.cache_scalar_expr_reg(col(7), 7, false, refs).error().text(), "column not found");
  EXPECT_EQ(r.cache_scalar_expr_reg(qast::Expr::Column{std::nullopt, qast::TableInternalId(9), 0, false}, 7, false,
                                    refs)
                .error()
                .text(),
            "table not found");
  // Only this kind of fork carries the cached registers over; a plain fork starts with none.
  Resolver with_cache = r.fork_with_expr_cache();
  EXPECT_EQ(with_cache.expr_to_reg_cache.size(), 2u);
  EXPECT_TRUE(r.fork().expr_to_reg_cache.empty());
}

TEST(Resolver, SelfTableScopeNestsAndRestores) {
  TableFixture f("CREATE TABLE s(a ANY, b INT, c TEXT) STRICT; CREATE TABLE n(a ANY, b);");
  Resolver r(f.schema, nullptr, nullptr, {});
  // Builds a context that reads the columns of the named table from registers starting at 10.
  auto regs = [&](const char* t) {
    SelfTableContext::Registers ctx;
    ctx.table = f.schema->get_btree_table(t);
    ctx.base_reg = 10;
    return SelfTableContext{ctx};
  };
  EXPECT_EQ(r.self_table_column_affinity(0), std::nullopt);
  r.with_self_table_context(regs("s"), [&] {
    // ANY in a STRICT table leaves values as they are, which is blob affinity. In the ordinary
    // table n the same word is just an unrecognized type name and gives numeric.
    EXPECT_EQ(r.self_table_column_affinity(0), Affinity::Blob);
    EXPECT_EQ(r.self_table_column_affinity(1), Affinity::Integer);
    r.with_self_table_context(regs("n"), [&] {
      EXPECT_EQ(r.self_table_column_affinity(0), Affinity::Numeric);
      return 0;
    });
    // Table n has only two columns, so getting the affinity of column 2 shows that the inner scope
    // ended and s is current again.
    EXPECT_EQ(r.self_table_column_affinity(2), Affinity::Text);
    return 0;
  });
  EXPECT_EQ(r.self_table_scope(), nullptr);
  SelfTableContext::Registers rr;
  rr.base_reg = 10;
  // Slots map a column to an offset from base_reg: column 0 has slot 2 and gives 10 + 2 = 12.
  // Column 1 is the rowid alias, so it comes from rowid_reg, 3, and its slot of 0 is not used.
  // Column 5 has no slot and yields no register.
  rr.slots = std::vector<size_t>{2, 0};
  rr.rowid_alias_column = 1;
  rr.rowid_reg = 3;
  EXPECT_EQ(rr.column_register(0).value(), 12u);
  EXPECT_EQ(rr.column_register(1).value(), 3u);
  EXPECT_FALSE(rr.column_register(5).has_value());
}

}  // namespace
}  // namespace quarn_test

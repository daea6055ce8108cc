/*
 * Checks the in-memory catalog, its indexes, foreign keys, sequences, views and copy-on-write
 * rules. Catalogs are built in two ways: by hand, with add calls on an empty Schema, or by passing
 * schema-table rows through the load_schema helper, which runs the loading path and its errors.
 * Small helpers turn SQL text into shared tables and stub indexes, and one foreign-key catalog
 * serves both the key tests and the copying tests. Each test builds its own catalogs, so tests can
 * run in any order. Error texts are compared literally, so rewording a message in the engine means
 * changing it here too.
 */
#include "quarn_core/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "catalog_test_util.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/foreign_keys.h"
#include "quarn_core/index.h"
#include "quarn_core/sequence.h"
#include "quarn_core/type_def.h"
#include "quarn_core/view.h"
#include "quarn_core/view_columns.h"
#include "quarn_core/virtual_table.h"
#include "quarn_parser/src/parser.h"
#include "quarn_parser/src/ast/expr.h"
#include "schema_file_harness.h"

namespace {

using namespace quarn_core::schema;
using quarn_test::SchemaRow;
using quarn_test::table;
namespace qast = quarn_parser::ast;

// Generated columns are a switch on the catalog, and loading a table that uses them fails while it
// is off. The types argument decides whether the built-in type definitions are filled in.
Schema empty_schema(bool types = false) {
  auto s = Schema::with_options(types);
  EXPECT_TRUE(s.has_value());
  s->generated_columns_enabled = true;
  return std::move(*s);
}

// The catalog also maps root pages to table names, so a test that keeps several tables in one
// catalog passes a different root for each instead of relying on the default.
std::shared_ptr<BTreeTable> shared_table(const std::string& sql, int64_t root = 2) {
  auto t = quarn_test::table_from(sql, root);
  EXPECT_TRUE(t.has_value()) << sql;
  return std::make_shared<BTreeTable>(std::move(*t));
}

// The index has a name, a table and a conflict rule but no columns. That is enough for the naming
// and ordering tests, because add_index accepts it even when no table of that name is in the
// catalog.
std::shared_ptr<Index> plain_index(std::string name, std::string table,
                                   std::optional<quarn_parser::ast::ResolveType> conflict = std::nullopt) {
  auto i = std::make_shared<Index>();
  i->name = std::move(name);
  i->table_name = std::move(table);
  i->on_conflict = conflict;
  return i;
}

TEST(Schema, BuiltInObjects) {
  Schema s = empty_schema();
  for (const char* n : {"SQLITE_MASTER", "sqlite_temp_master", "Sqlite_Temp_Schema", "sqlite_schema"}) {
    // All four spellings reach the one schema table on page 1, whatever their letter case.
    auto t = s.get_btree_table(n);
    ASSERT_NE(t, nullptr) << n;
    EXPECT_EQ(t->root_page, 1);
  }
  s.remove_table("sqlite_master");  // the aliases are for reading only
  EXPECT_NE(s.get_btree_table("sqlite_schema"), nullptr);
  for (const char* n : {"json_each", "json_tree"}) {
    auto t = s.get_table(n);
    ASSERT_TRUE(t.has_value()) << n;
    ASSERT_NE(t->virtual_table(), nullptr);
    // The eight result columns come first, so index 8 is the first hidden input column. Its type
    // string keeps the word HIDDEN as part of the declared type.
    const auto& cols = t->columns();
    ASSERT_EQ(cols.size(), 10u);
    EXPECT_EQ(*cols[0].name, "key");
    EXPECT_TRUE(cols[8].hidden());
    EXPECT_EQ(cols[8].ty_str(), "JSON HIDDEN");
  }
  EXPECT_TRUE(s.type_defs.empty());
  EXPECT_FALSE(s.get_table("sqlite_quarn_types").has_value());

  Schema typed = empty_schema(true);
  // The 16 counts names, not distinct types: bool and boolean are two entries that compare equal,
  // as are int2 and smallint, and int8 and bigint.
  EXPECT_EQ(typed.type_defs.size(), 16u);
  EXPECT_EQ(typed.type_defs.at("bool"), typed.type_defs.at("boolean"));
  EXPECT_EQ(typed.type_defs.at("int2"), typed.type_defs.at("smallint"));
  EXPECT_EQ(typed.type_defs.at("int8"), typed.type_defs.at("bigint"));
  EXPECT_TRUE(typed.type_defs.at("uuid")->is_builtin);
  EXPECT_TRUE(typed.get_table("sqlite_quarn_types").has_value());

  // The engine's virtual tables are no catalog's entries: one set, each made
  // on its first use, that every database's catalog and each copy find by
  // name in any case. The schema table's definition is one for the process
  // too, since no catalog changes a table in place. A catalog's own entry of
  // such a name (an extension's table function) comes first.
  Schema other = empty_schema();
  // The copy is taken before `other` gets its own json_each entry below, so it can later show that
  // the entry stays out of it.
  auto copy = other.try_clone();
  ASSERT_TRUE(copy.has_value());
  for (const char* n : {"json_each", "JSON_TREE", "Pragma_Table_Info"}) {
    auto t = other.get_table(n);
    ASSERT_TRUE(t.has_value()) << n;
    // Dereferencing virtual_table() gives the shared pointer, so this compares identity: the same
    // object must come back from unrelated catalogs, not merely an equal one.
    EXPECT_EQ(*t->virtual_table(), *typed.get_table(n)->virtual_table()) << n;
    EXPECT_EQ(*t->virtual_table(), *copy->get_table(n)->virtual_table()) << n;
    EXPECT_TRUE(other.has_table(n)) << n;
    EXPECT_EQ(other.get_object_type(n), SchemaObjectType::Table) << n;
  }
  for (const char* n : {"pragma_", "pragma_nosuch", "pragma_wal_checkpoint", "json_eac", "sqlite_quarn_types"}) {
    EXPECT_FALSE(other.has_table(n)) << n;
    EXPECT_FALSE(other.get_table(n).has_value()) << n;
  }
  // Looking up an engine table must not store it. After all the finds above, each catalog's own
  // map still holds a single entry, so copying a catalog does not carry the virtual tables along.
  EXPECT_EQ(other.tables.size(), 1u);
  EXPECT_EQ(typed.tables.size(), 1u);
  EXPECT_FALSE(Schema().has_table("json_each"));  // not a database's catalog
  // The entry goes straight into the map, so its key has to be lower case already. The lookup as
  // JSON_EACH then finds it ahead of the engine's table.
  auto own = std::make_shared<quarn_core::VirtualTable>();
  own->name = "json_each";
  other.tables.insert_or_assign("json_each", Table(own));
  EXPECT_EQ(*other.get_table("JSON_EACH")->virtual_table(), own);
  EXPECT_NE(*copy->get_table("json_each")->virtual_table(), own);
  EXPECT_EQ(other.get_btree_table("sqlite_schema"), typed.get_btree_table("sqlite_schema"));
  EXPECT_EQ(other.get_btree_table("sqlite_schema"), copy->get_btree_table("sqlite_schema"));
}

// Every pragma that yields rows is a table function: its result columns,
// then the hidden argument and schema columns it accepts.
TEST(Schema, PragmaTableFunctions) {
  std::vector<std::pair<quarn_core::pragma::PragmaVirtualTable, std::string>> fns;
  for (quarn_parser::ast::PragmaName name : quarn_parser::ast::all_pragma_names()) {
    if (auto f = quarn_core::pragma::PragmaVirtualTable::function(name)) fns.push_back(std::move(*f));
  }
  ASSERT_EQ(fns.size(), 44u);
  EXPECT_EQ(fns.front().first.pragma_name, "application_id");
  EXPECT_EQ(fns.back().first.pragma_name, "vdbe_trace");
  Schema s = empty_schema();
  struct Case {
    const char* name;
    size_t visible, max_args;
    bool has_arg;
  };
  for (const Case& c : {Case{"pragma_table_info", 6, 2, true}, Case{"pragma_table_list", 6, 1, true},
                        Case{"pragma_cache_size", 1, 1, false}, Case{"pragma_integrity_check", 1, 0, false},
                        Case{"pragma_foreign_key_check", 4, 2, true},
                        Case{"pragma_i_am_a_dummy", 1, 0, false}}) {
    auto t = s.get_table(c.name);
    ASSERT_TRUE(t && t->virtual_table()) << c.name;
    const auto* p = std::get_if<quarn_core::VirtualTable::Pragma>(&(*t->virtual_table())->implementation);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->visible_column_count, c.visible) << c.name;
    EXPECT_EQ(p->max_arg_count, c.max_args) << c.name;
    EXPECT_EQ(p->has_pragma_arg, c.has_arg) << c.name;
    EXPECT_EQ(t->columns().size(), c.visible + c.max_args) << c.name;
    for (size_t i = 0; i < t->columns().size(); ++i) EXPECT_EQ(t->columns()[i].hidden(), i >= c.visible) << c.name;
  }
  EXPECT_EQ(*s.get_table("pragma_i_am_a_dummy")->columns()[0].name, "require_where");
  EXPECT_FALSE(s.get_table("pragma_wal_checkpoint").has_value());
}

TEST(Schema, SharedNameSpace) {
  Schema s = empty_schema();
  auto v = std::make_shared<View>();
  v->name = "t1";
  ASSERT_TRUE(s.add_view(v).has_value());
  // Tables, views and indexes share one set of names, compared without regard to ASCII case, so
  // the view t1 blocks the table T1. The failed add leaves the catalog usable for the next steps.
  auto r = s.add_btree_table(shared_table("CREATE TABLE T1(a)"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Parse error: view \"t1\" already exists");
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE t(a)")).has_value());
  // The clash is with the table t, not with anything on x. The index's own table does not exist,
  // and that is not what is reported.
  EXPECT_EQ(s.add_index(plain_index("t", "x")).error().to_string(), "Parse error: table \"t\" already exists");
  ASSERT_TRUE(s.add_index(plain_index("idx", "t")).has_value());
  // Index names are unique across the whole catalog, not per table: this one is for another table
  // and is still refused. The message quotes the name as it was passed in.
  EXPECT_EQ(s.add_index(plain_index("IDX", "other")).error().to_string(), "Parse error: index \"IDX\" already exists");
  EXPECT_EQ(s.add_btree_table(shared_table("CREATE TABLE sqlite_master(a)")).error().to_string(),
            "Parse error: table \"sqlite_master\" already exists");
  // The name test agrees with the duplicate check.
  EXPECT_FALSE(s.is_unique_idx_name("Idx"));
  EXPECT_TRUE(s.is_unique_idx_name("idx2"));
  EXPECT_EQ(s.get_object_type("IDX"), SchemaObjectType::Index);
  EXPECT_EQ(s.get_object_type("T"), SchemaObjectType::Table);
  EXPECT_FALSE(s.get_object_type("nothing").has_value());
}

// Names are found whatever the case of their ASCII letters; every other
// byte must be as stored, so a non-ASCII capital is a different name.
TEST(Schema, LookupsFoldAsciiCaseOnly) {
  Schema s = empty_schema();
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE \"Mixed Case\"(a)")));
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE \"\xC3\x80x\"(a)", 3)));
  ASSERT_TRUE(s.add_index(plain_index("ix", "mixed case")));
  ASSERT_TRUE(s.add_index(plain_index("iy", "\xC3\x80X")));
  auto v = std::make_shared<View>();
  v->name = "Vw";
  ASSERT_TRUE(s.add_view(v));
  // Table names are stored with ASCII letters lowered, so the expected name is the folded one. The
  // hex escapes below end where they should because x is not a hex digit; a letter from a to f
  // right after one would become part of the escape.
  struct Case {
    const char* name;
    const char* table;  // the name of the table found, or null
  };
  // In the names with escaped bytes only the trailing X folds, so \xC3\x80X finds the table while
  // \xC3\xA0x, with a different second byte, does not. Spaces count exactly, quotes are not
  // stripped, and an empty name finds nothing.
  for (const Case& c : {Case{"mixed case", "mixed case"}, Case{"MIXED CASE", "mixed case"},
                        Case{"mIxEd cAsE", "mixed case"}, Case{"mixed  case", nullptr}, Case{"mixedcase", nullptr},
                        Case{"\xC3\x80x", "\xC3\x80x"}, Case{"\xC3\x80X", "\xC3\x80x"},
                        Case{"\xC3\xA0x", nullptr}, Case{"\"mixed case\"", nullptr}, Case{"", nullptr}}) {
    auto t = s.get_btree_table(c.name);
    if (!c.table) {
      EXPECT_EQ(t, nullptr) << c.name;
      // Asking for the indexes of an unknown table gives an empty list, not an error.
      EXPECT_TRUE(s.get_indices(c.name).empty()) << c.name;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->name, c.table);
    EXPECT_TRUE(s.get_table(c.name).has_value()) << c.name;
    EXPECT_EQ(s.get_object_type(c.name), SchemaObjectType::Table) << c.name;
    // The index was registered under another spelling of the table's name, so its table name has
    // to be folded on adding in the same way as the lookup name is here.
    ASSERT_EQ(s.get_indices(c.name).size(), 1u) << c.name;
    EXPECT_NE(s.get_index(c.name, s.get_indices(c.name)[0]->name), nullptr) << c.name;
  }
  for (const char* n : {"vw", "VW", "vW"}) {
    EXPECT_NE(s.get_view(n), nullptr) << n;
    EXPECT_EQ(s.get_object_type(n), SchemaObjectType::View) << n;
  }
  // A prefix of a stored name is not a match.
  EXPECT_EQ(s.get_view("v"), nullptr);
}

TEST(Schema, IndexAndTriggerOrder) {
  Schema s = empty_schema();
  using quarn_parser::ast::ResolveType;
  ASSERT_TRUE(s.add_index(plain_index("a", "t")));
  ASSERT_TRUE(s.add_index(plain_index("r1", "t", ResolveType::Replace)));
  ASSERT_TRUE(s.add_index(plain_index("b", "T")));
  ASSERT_TRUE(s.add_index(plain_index("r2", "t", ResolveType::Replace)));
  // Plain indexes go to the front, and Replace indexes go behind all plain ones but ahead of
  // earlier Replace ones. Step by step: a; a r1; b a r1; b a r2 r1. Code that walks the list
  // therefore meets the Replace indexes last.
  std::string order;
  for (const auto& i : s.get_indices("t")) order += i->name + " ";
  EXPECT_EQ(order, "b a r2 r1 ");
  EXPECT_EQ(s.get_index("T", "r1")->name, "r1");
  EXPECT_EQ(s.get_index("t", "R1"), nullptr);  // index names are compared as stored

  // Triggers are also kept newest first, so T2 comes before t1. The table name given on adding is
  // folded, which is why "Tab" is found as "tab".
  for (const char* n : {"t1", "T2"}) {
    auto t = std::make_shared<Trigger>();
    t->name = n;
    s.add_trigger(t, "Tab");
  }
  auto list = s.get_triggers_for_table("tab");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "T2");
  EXPECT_EQ(list[1]->name, "t1");
  // Trigger rows keep the user's letter case: lookups ignore it both ways.
  EXPECT_NE(s.get_trigger("t2"), nullptr);
  EXPECT_NE(s.get_trigger("T1"), nullptr);
  ASSERT_TRUE(s.remove_trigger("T2").has_value());
  EXPECT_EQ(s.get_trigger("t2"), nullptr);
  // The message shows the lowered name, not the spelling that was asked for.
  EXPECT_EQ(s.remove_trigger("Nope").error().to_string(), "Parse error: no such trigger: nope");

  // One of four indexes goes and the other three stay; the removal for the whole table then clears
  // the rest.
  s.remove_index(*s.get_index("t", "a"));
  EXPECT_EQ(s.get_indices("t").size(), 3u);
  s.remove_indices_for_table("t");
  EXPECT_TRUE(s.get_indices("t").empty());
}

TEST(Schema, TriggersOfOtherDatabases) {
  Schema s = empty_schema();
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE here(a)")));
  // The database id says which database the trigger's table belongs to; an empty one means the
  // trigger's SQL did not settle it.
  auto add = [&](const char* name, const char* table, std::optional<size_t> db) {
    auto t = std::make_shared<Trigger>();
    t->name = name;
    t->target_database_id = db;
    s.add_trigger(t, table);
  };
  add("a", "here", std::nullopt);
  add("b", "here", 0);
  add("c", "here", 2);
  add("d", "gone", std::nullopt);
  // The list for `here` is c b a, newest first. Only b names database 0, so it goes. c belongs to
  // database 2, and a names no database while `here` is a table of this catalog, so both stay and
  // the names read "ca".
  s.remove_triggers_for_table_with_db("here", 0);
  std::string names;
  for (const auto& t : s.get_triggers_for_table("here")) names += t->name;
  EXPECT_EQ(names, "ca");
  // d names no database either, but this catalog has no table `gone`, and here the trigger is
  // removed. The emptied list must leave the map too, or the key would stay behind with nothing
  // under it.
  s.remove_triggers_for_table_with_db("gone", 0);
  EXPECT_FALSE(s.triggers.contains("gone"));
}

TEST(Schema, ViewsAndMaterializedViews) {
  Schema s = empty_schema();
  EXPECT_EQ(s.remove_view("V").error().to_string(), "Parse error: no such view: v");
  auto storage = shared_table("CREATE TABLE mv(a, b)", 5);
  // The first argument is null because the bookkeeping checked here works from the name, the
  // storage table and the SQL alone.
  s.add_materialized_view(nullptr, "MV", Table(storage), "CREATE MATERIALIZED VIEW mv AS SELECT a, b FROM t");
  // The state table's name is computed by the engine's own function, so the test follows along if
  // the naming scheme changes. The index name below is built from it in the sqlite_autoindex form.
  auto state = shared_table("CREATE TABLE " + dbsp_state_table_name("mv") + "(x)", 6);
  ASSERT_TRUE(s.add_btree_table(state));
  ASSERT_TRUE(s.add_index(plain_index("sqlite_autoindex_" + state->name + "_1", state->name)));
  // Both names are folded: the view is recorded as mv under the table t, and asking for t returns
  // the lowered name.
  s.add_materialized_view_dependency("T", "MV");
  s.add_materialized_view_dependency("u", "mv");
  EXPECT_TRUE(s.is_materialized_view("Mv"));
  // The state table has a single column x and still counts as compatible, so the test goes by its
  // name and not by its columns.
  EXPECT_TRUE(s.has_compatible_dbsp_state_table("mv"));
  EXPECT_EQ(s.get_dependent_materialized_views("t"), std::vector<std::string>{"mv"});
  ASSERT_NE(s.table_names_by_root_page.find(5), s.table_names_by_root_page.end());
  EXPECT_EQ(s.table_names_by_root_page.find(5)->second, "mv");
  // Removing the view takes its storage table, its state table, the state table's index and its
  // dependency entries with it. Leaving one of them out would leave names or root pages in the
  // catalog that belong to nothing.
  ASSERT_TRUE(s.remove_view("mv").has_value());
  EXPECT_FALSE(s.get_table("mv").has_value());
  EXPECT_FALSE(s.get_table(state->name).has_value());
  EXPECT_TRUE(s.get_indices(state->name).empty());
  EXPECT_TRUE(s.get_dependent_materialized_views("t").empty());
  EXPECT_FALSE(s.is_materialized_view("mv"));
}

TEST(Schema, Sequences) {
  Schema s = empty_schema();
  s.add_sequence(std::make_shared<const Sequence>(*Sequence::new_("Seq", {}, {}, {}, {}, false)));
  EXPECT_NE(s.get_sequence("SEQ"), nullptr);
  // A backing table is recognised by its name prefix, and the rest of the name is the sequence.
  // The bare prefix gives an empty sequence name, and t is not listed.
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE __quarn_internal_seq_seq(value INTEGER PRIMARY KEY)")));
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE __quarn_internal_seq_(value INTEGER PRIMARY KEY)", 3)));
  ASSERT_TRUE(s.add_btree_table(shared_table("CREATE TABLE t(a)", 4)));
  auto names = s.sequence_backing_table_names();
  // Sorting keeps the test independent of the order in which the catalog walks its tables. The
  // bare prefix sorts first because it is the beginning of the other name.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], (std::pair<std::string, std::string>{"__quarn_internal_seq_", ""}));
  EXPECT_EQ(names[1], (std::pair<std::string, std::string>{"__quarn_internal_seq_seq", "seq"}));
  // Dropping a sequence drops its backing table as well, so the caller does not have to remove
  // that separately.
  s.remove_sequence("SEQ");
  EXPECT_EQ(s.get_sequence("seq"), nullptr);
  EXPECT_FALSE(s.get_table("__quarn_internal_seq_seq").has_value());
  s.remove_sequence("absent");  // no error
}

// ---- loading rows --------------------------------------------------------------------

struct LoadCase {
  std::vector<SchemaRow> rows;
  const char* error;  // nullptr: loads
};

// Suits rows whose object name and table name are the same. It takes the SQL as text, so rows
// without SQL are written out in full with nullopt.
SchemaRow table_row(const char* name, int64_t root, const char* sql) { return {"table", name, name, root, sql}; }

// The root-page list against an ordered map under the edits a catalog
// makes (add, rename in place, move to a new root, drop), roots of either
// sign and in any order: every lookup and the sorted walk agree.
TEST(Schema, RootPageNamesMatchAnOrderedMap) {
  RootPageNames names;
  std::map<int64_t, std::string> want;
  // The seed is fixed, so each run makes the same 400 edits and a failure can be repeated. The
  // multiplication wraps around, which is well defined for an unsigned type.
  uint64_t x = 7;
  for (int step = 0; step < 400; ++step) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The remainder is 0 to 40, so roots run from -20 to 20. With so few roots for 400 steps, many
    // edits hit an entry that already exists. The higher bits are used because the low bits of
    // such a generator repeat quickly.
    const int64_t root = static_cast<int64_t>((x >> 33) % 41) - 20;
    if ((x >> 20) % 3 == 0) {
      EXPECT_EQ(names.erase(root), want.erase(root)) << root;
    } else {
      // The step number makes each stored name different, so a stale name left by an earlier write
      // shows up in the comparison.
      names[root] = "t" + std::to_string(step);
      want[root] = "t" + std::to_string(step);
    }
    // The probe reaches one past each end; -21 and 21 are never stored, so misses before the first
    // and after the last entry are covered on each step.
    for (int64_t r = -21; r <= 21; ++r) {
      auto it = names.find(r);
      auto w = want.find(r);
      ASSERT_EQ(it == names.end(), w == want.end()) << r;
      if (w != want.end()) {
        EXPECT_EQ(it->second, w->second);
      }
    }
  }
  ASSERT_EQ(names.size(), want.size());
  EXPECT_EQ(std::vector<RootPageNames::value_type>(names.begin(), names.end()),
            std::vector<RootPageNames::value_type>(want.begin(), want.end()));
  RootPageNames copy = names;
  EXPECT_EQ(copy, names);
  // When a list names a root twice, the later name wins: 3 ends up as "c". The order of the list
  // does not matter for equality, since entries are kept sorted by root.
  EXPECT_EQ((RootPageNames{{3, "a"}, {-2, "b"}, {3, "c"}}), (RootPageNames{{-2, "b"}, {3, "c"}}));
}

TEST(SchemaLoad, RowErrors) {
  // Automatic index rows must match the constraints exactly. A TEXT PRIMARY KEY uses one: with
  // none the load fails as missing, with two it fails because one remains. Row types are compared
  // as stored, so a row of type "TABLE" is skipped without parsing its SQL, as is an unknown type.
  LoadCase cases[] = {
      {{table_row("t", 2, "CREATE TABLE t(a")}, "incomplete input"},
      {{table_row("v", 2, "CREATE VIRTUAL TABLE v USING m(a)")},
       "Corrupt database: sqlite_schema root_page must be 0 for virtual table v, got 2"},
      // A module not registered here: the table stands in, refusing its use.
      {{table_row("v", 0, "CREATE VIRTUAL TABLE v USING nosuch(a)")}, nullptr},
      {{table_row("t", 2, "SELECT 1")},
       "Corrupt database: sqlite_schema table row t has unexpected SQL \"SELECT 1\": parsed as Some("},
      {{table_row("t", 2, "")}, "Corrupt database: sqlite_schema table row t has unexpected SQL \"\": parsed as None"},
      {{{"table", "t", "t", 2, std::nullopt}}, "Corrupt database: sql should be present for table t"},
      {{{"view", "v", "v", 0, std::nullopt}}, "Corrupt database: sql should be present for view v"},
      {{{"trigger", "tr", "t", 0, "CREATE TABLE x(a)"}}, "Parse error: invalid trigger sql: CREATE TABLE x(a)"},
      {{{"index", "i", "missing", 3, "CREATE INDEX i ON missing(a)"}},
       "Corrupt database: sqlite_schema contains index for missing table 'missing': rootpage=3 sql=CREATE INDEX i ON "
       "missing(a)"},
      {{{"index", "sqlite_autoindex_gone_1", "gone", 3, std::nullopt}},
       "Corrupt database: sqlite_schema contains automatic index for missing table 'gone': "
       "indexes=[(\"sqlite_autoindex_gone_1\", 3)]"},
      {{table_row("t", 2, "CREATE TABLE t(a UNIQUE)")},
       "Internal error: Missing automatic index entry for UNIQUE constraint on table t"},
      {{table_row("t", 2, "CREATE TABLE t(a TEXT PRIMARY KEY)"),
        {"index", "sqlite_autoindex_t_1", "t", 3, std::nullopt}, {"index", "sqlite_autoindex_t_2", "t", 4, std::nullopt}},
       "Corrupt database: all automatic indexes parsed from sqlite_schema should have been consumed, but 1 remain"},
      {{table_row("t", 2, "CREATE TABLE t(a TEXT PRIMARY KEY)")},
       "Internal error: Missing automatic index entry for primary key on table t"},
      {{table_row("t", 2, "CREATE TABLE t(a, PRIMARY KEY(b))"), {"index", "sqlite_autoindex_t_1", "t", 3, std::nullopt}},
       "Parse error: Column b not found in table t"},
      {{table_row("t", 2, "CREATE TABLE t(a)"), table_row("T", 3, "CREATE TABLE T(b)")},
       "Parse error: table \"t\" already exists"},
      {{table_row("t", 2, "CREATE TABLE t(a, g AS (a + 1))")}, nullptr},
      {{table_row("t", 2, "CREATE TABLE t(a)"), {"index", "i", "t", 3, "CREATE INDEX i ON t(nosuch)"}},
       "Parse error: Error: invalid expression in CREATE INDEX: nosuch"},
      {{table_row("t", 2, "CREATE TABLE t(a)"), {"index", "i", "t", 3, "CREATE TABLE x(a)"}},
       "Corrupt database: index sql is not a CREATE INDEX statement: \"CREATE TABLE x(a)\""},
      {{table_row("t", 2, "CREATE TABLE t(a)"), {"index", "i", "t", 3, "CREATE INDEX i ON t USING fts (a)"}},
       "Parse error: unknown module name: 'fts'"},
      {{{"TABLE", "t", "t", 2, "nonsense"}, {"something", "x", "x", 0, std::nullopt}}, nullptr},
      {{{"view", "v", "v", 0, "CREATE VIEW v AS SELECT group_concat(a ORDER BY a) FROM t"}},
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
  };
  for (const auto& c : cases) {
    auto s = quarn_test::load_schema(c.rows);
    // The label for a failure is the first row's SQL, or nothing when that row has none; such
    // cases have to be told apart by their expected error.
    std::string where = c.rows.empty() || !c.rows[0].sql ? "" : *c.rows[0].sql;
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a catalog that loaded.
      EXPECT_TRUE(s.has_value()) << where << ": " << s.error().to_string();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << where;
    // Only the beginning of the message is compared, which lets an expected text stop before a
    // part that prints the whole parse result, as the one ending in "Some(" does.
    EXPECT_EQ(s.error().to_string().substr(0, std::string(c.error).size()), c.error) << where;
  }
  // Generated columns need the feature.
  auto off = quarn_test::load_schema({table_row("t", 2, "CREATE TABLE t(a, g AS (a + 1))")}, {}, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().to_string(),
            "Parse error: table 't' uses generated columns but the generated_columns feature is not enabled");
}

TEST(SchemaLoad, ViewsTriggersAndKeys) {
  // The index rows for t come before the table itself, so the loader has to hold automatic indexes
  // back until all tables are known.
  std::vector<SchemaRow> rows = {
      {"view", "broken", "broken", 0, "CREATE VIEW broken AS SELEC 1"},
      {"index", "sqlite_autoindex_t_1", "t", 3, std::nullopt},
      {"index", "sqlite_autoindex_t_2", "t", 4, std::nullopt},
      table_row("t", 2, "CREATE TABLE t(a, b, c, PRIMARY KEY(a, b), UNIQUE(c))"),
      table_row("r", 5, "CREATE TABLE r(id INTEGER PRIMARY KEY, x UNIQUE)"),
      {"index", "sqlite_autoindex_r_1", "r", 6, std::nullopt},
      {"trigger", "tr", "t", 0, "CREATE TRIGGER tr AFTER INSERT ON aux.t BEGIN SELECT 1; END"},
      {"trigger", "tt", "t", 0, "CREATE TEMP TRIGGER tt AFTER INSERT ON TEMP.t BEGIN SELECT 1; END"},
      table_row("seqd", 7, "CREATE TABLE seqd(id INTEGER PRIMARY KEY AUTOINCREMENT)"),
  };
  auto s = quarn_test::load_schema(rows);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // A view whose SQL does not parse must not make the database unusable. The load goes on, and the
  // name is kept aside so that it can be told from a view that does not exist.
  EXPECT_TRUE(s->unparseable_views.contains("broken"));
  EXPECT_EQ(s->get_view("broken"), nullptr);
  // Automatic indexes are paired with constraints by number: _1 with PRIMARY KEY(a, b), _2 with
  // UNIQUE(c). Pairing them the wrong way round would search the wrong b-tree.
  auto pk = s->get_index("t", "sqlite_autoindex_t_1");
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->columns.size(), 2u);
  EXPECT_EQ(pk->root_page, 3);
  auto u = s->get_index("t", "sqlite_autoindex_t_2");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->columns[0].name, "c");
  EXPECT_EQ(s->get_index("r", "sqlite_autoindex_r_1")->columns[0].name, "x");  // the alias took no row
  // A database name that cannot be resolved while loading gives the largest size_t instead of an
  // empty id, so the trigger is not taken for one whose database was left out. TEMP is the fixed
  // id 1.
  EXPECT_EQ(s->get_trigger("tr")->target_database_id, std::numeric_limits<size_t>::max());
  EXPECT_EQ(s->get_trigger("tt")->target_database_id, 1u);
  // AUTOINCREMENT brings a sequence of its own, named after the table, without a row for it in the
  // schema table.
  EXPECT_NE(s->get_sequence("__quarn_internal_autoincrement_seqd"), nullptr);

  // An existing implicit sequence stays as it was.
  Schema pre = empty_schema();
  pre.add_sequence(std::make_shared<const Sequence>(
      *Sequence::new_("__quarn_internal_autoincrement_seqd", 5, 2, {}, {}, false)));
  SchemaLoadState state;
  // rows.back() is the row for seqd, so that row has to stay last in the list above. Loading it
  // makes the same implicit sequence name again, and the start of 5 shows that the earlier one was
  // not replaced.
  ASSERT_TRUE(pre.handle_schema_row("table", "seqd", "seqd", 7, *rows.back().sql, {}, state, {}));
  EXPECT_EQ(pre.get_sequence("__quarn_internal_autoincrement_seqd")->start, 5);
}

TEST(SchemaLoad, DbspStateTablesAndMaterializedViews) {
  const std::string state_columns =
      "(operator_id INTEGER NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER "
      "NOT NULL, PRIMARY KEY (operator_id, zset_id, element_id))";
  // The view `ok` comes first, ahead of its state table and of all it reads, so it can be built
  // only after the other rows are in. `mv` has a state table of another version, which makes it
  // incompatible without failing the load.
  std::vector<SchemaRow> rows = {
      {"view", "ok", "ok", 8, "CREATE MATERIALIZED VIEW ok(k) AS SELECT x FROM src WHERE x IN (SELECT y FROM pv)"},
      table_row("__quarn_internal_dbsp_state_v2_mv", 3, "CREATE TABLE __quarn_internal_dbsp_state_v2_mv(x)"),
      table_row("__quarn_internal_dbsp_state_v1_ok", 4, ("CREATE TABLE __quarn_internal_dbsp_state_v1_ok" + state_columns).c_str()),
      {"index", "sqlite_autoindex___quarn_internal_dbsp_state_v1_ok_1", "__quarn_internal_dbsp_state_v1_ok", 5,
       std::nullopt},
      {"view", "mv", "mv", 6, "CREATE MATERIALIZED VIEW mv AS SELECT 1"},
      table_row("src", 7, "CREATE TABLE src(x INTEGER)"),
      table_row("other", 9, "CREATE TABLE other(y)"),
      {"view", "pv", "pv", 0, "CREATE VIEW pv AS SELECT y FROM other"},
  };
  auto s = quarn_test::load_schema(rows);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // A view without a state table of this version loads, marked.
  EXPECT_TRUE(s->incompatible_materialized_views.contains("mv"));
  EXPECT_TRUE(s->is_materialized_view("mv"));
  EXPECT_TRUE(s->get_table("__quarn_internal_dbsp_state_v2_mv").has_value());
  // One with its state table: the state index, the view's table with the
  // statement's column names, and the tables it reads, through the view.
  EXPECT_FALSE(s->incompatible_materialized_views.contains("ok"));
  ASSERT_EQ(s->get_indices("__quarn_internal_dbsp_state_v1_ok").size(), 1u);
  EXPECT_EQ(s->get_indices("__quarn_internal_dbsp_state_v1_ok")[0]->root_page, 5);
  auto ok = s->get_btree_table("ok");
  ASSERT_NE(ok, nullptr);
  // The root page comes from the view's own row. The state table on page 4 and its index on page 5
  // are separate b-trees.
  EXPECT_EQ(ok->root_page, 8);
  ASSERT_EQ(ok->columns.size(), 1u);
  EXPECT_EQ(ok->columns[0].name, "k");
  EXPECT_EQ(s->get_dependent_materialized_views("src"), std::vector<std::string>{"ok"});
  // The view reads `other` only through pv, inside a subquery of its WHERE clause. If dependencies
  // stopped at the view's name, a write to `other` would not be known to affect `ok`.
  EXPECT_EQ(s->get_dependent_materialized_views("other"), std::vector<std::string>{"ok"});
}

// ---- indexes -----------------------------------------------------------------------

TEST(Index, FromSqlAndAutomatic) {
  quarn_core::ext::SymbolTable syms;
  // The positions are a = 0, b = 1, c = 2 and d = 3; the checks on pos_in_table below rely on this
  // order.
  auto t = shared_table("CREATE TABLE T(a TEXT COLLATE NOCASE, b, c AS (a || b), d INTEGER PRIMARY KEY)");
  // Four kinds of term in one index: a column in another letter case, a column written as a quoted
  // string, a generated column in parentheses, and a true expression. The index's own name is
  // lowered as well.
  auto i = Index::from_sql(syms, "CREATE UNIQUE INDEX IDX ON T(A, 'b' DESC, (c), lower(b) COLLATE rtrim) WHERE b > 0",
                           9, *t);
  ASSERT_TRUE(i.has_value()) << i.error().to_string();
  EXPECT_EQ(i->name, "idx");
  EXPECT_EQ(i->table_name, "t");
  EXPECT_TRUE(i->unique);
  ASSERT_EQ(i->columns.size(), 4u);
  EXPECT_EQ(i->columns[0].name, "a");
  // Without a COLLATE of its own, an indexed column takes the table column's collation. The last
  // term names one itself, and that one is used.
  EXPECT_EQ(i->columns[0].collation, quarn_core::CollationSeq::nocase());
  EXPECT_EQ(i->columns[1].order, SortOrder::Desc);
  EXPECT_EQ(i->columns[1].pos_in_table, 1u);
  EXPECT_EQ(i->columns[2].pos_in_table, 2u);
  EXPECT_TRUE(i->columns[2].expr.has_value());  // a generated column indexes its expression
  // An expression has no position in the table, so this marker takes its place. Code that uses
  // pos_in_table as a column number has to test for it first.
  EXPECT_EQ(i->columns[3].pos_in_table, IndexColumn::kExpression);
  EXPECT_EQ(i->columns[3].name, "lower (b) COLLATE rtrim");
  EXPECT_EQ(i->columns[3].collation, quarn_core::CollationSeq::rtrim());

  // An index entry must be computable again from the row alone, which rules out random(),
  // parameters, the current time and aggregates. A quoted string that names no column is refused,
  // and so is a qualified column inside an expression.
  const char* refused[] = {"CREATE INDEX i ON t(random())", "CREATE INDEX i ON t(a + ?)",
                           "CREATE INDEX i ON t(date('now'))", "CREATE INDEX i ON t(count(*))",
                           "CREATE INDEX i ON t('zz')",
                           "CREATE INDEX i ON t(x.a + 1)"};
  for (const char* sql : refused) {
    auto r = Index::from_sql(syms, sql, 9, *t);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_TRUE(r.error().to_string().starts_with("Parse error: Error: invalid expression in CREATE INDEX: ")) << sql;
  }
  // The same function is accepted when its result depends only on the row; it is the 'now'
  // argument above that makes it unusable.
  EXPECT_TRUE(Index::from_sql(syms, "CREATE INDEX i ON t(date(a))", 9, *t).has_value());
  // A qualified column standing alone is accepted even though x is not the table's name; only
  // within a larger expression is it refused, as above.
  EXPECT_TRUE(Index::from_sql(syms, "CREATE INDEX i ON t(x.a)", 9, *t).has_value());
  // No module m is registered here, yet the complaint is about the WHERE clause, so that check
  // comes before the module is looked up.
  EXPECT_EQ(Index::from_sql(syms, "CREATE UNIQUE INDEX i ON t USING m (a) WHERE a", 9, *t).error().to_string(),
            "Parse error: custom index module do not support partial indices");

  auto k = shared_table("CREATE TABLE k(x TEXT COLLATE NOCASE, y, PRIMARY KEY(x, y DESC))");
  // The pair gives the index name, which is lowered, and its root page; 2 is the number of key
  // columns. y declares no collation and so gets binary, and its DESC is carried over from the
  // constraint.
  auto pk = Index::automatic_from_primary_key(*k, {"SQLITE_AUTOINDEX_k_1", 3}, 2, std::nullopt, {});
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->name, "sqlite_autoindex_k_1");
  EXPECT_EQ(pk->columns[0].collation, quarn_core::CollationSeq::nocase());
  EXPECT_EQ(pk->columns[1].collation, quarn_core::CollationSeq::binary());
  EXPECT_EQ(pk->columns[1].order, SortOrder::Desc);
  // Position 7 does not exist in a table of two columns, and the result is an error, not a read
  // past the end of the column list.
  EXPECT_EQ(Index::automatic_from_unique(*k, {"u", 4}, {{7, SortOrder::Asc}}, std::nullopt, {}).error().to_string(),
            "Parse error: Unique constraint column not found in table k");
}

TEST(Index, PartialConditions) {
  auto t = shared_table("CREATE TABLE t(x, y)");
  // Building the index accepts all of these conditions; only validate_where_expr judges them. It
  // allows the table's own columns, the rowid, a qualifier that is the table's name in any case,
  // and known deterministic functions. It turns down parameters, subqueries, aggregates, window
  // functions and unknown names.
  struct Case {
    const char* where;
    bool allowed;
  } cases[] = {
      {"rowid > 0", true},       {"x IS NOT NULL", true},     {"t.x > 0", true},         {"T.X > 0", true},
      {"u.x > 0", false},        {"z > 0", false},            {"abs(x) > 0", true},      {"random() > 0", false},
      {"count(*) > 0", false},   {"x = ?", false},            {"x IN (SELECT 1)", false}, {"sum(x) OVER () > 0", false},
      {"nosuch(x)", false},      {"x BETWEEN 1 AND y", true},
  };
  quarn_core::ext::SymbolTable syms;
  for (const auto& c : cases) {
    auto i = Index::from_sql(syms, std::string("CREATE INDEX i ON t(x) WHERE ") + c.where, 3, *t);
    ASSERT_TRUE(i.has_value()) << c.where;
    EXPECT_EQ(i->validate_where_expr(Table(t)), c.allowed) << c.where;
  }
  auto i = *Index::from_sql(syms, "CREATE INDEX i ON t(x) WHERE x > 0 AND rowid < 9", 3, *t);
  // The result has two layers: the outer one is an error or success, the inner one is empty when
  // the index has no condition. Here both are filled, and the bound expression differs from the
  // stored one because its names are resolved.
  auto bound = i.bind_where_expr(qast::TableInternalId(4), *t);
  ASSERT_TRUE(bound.has_value());
  ASSERT_TRUE(bound->has_value());
  EXPECT_NE(**bound, **i.where_clause);
  auto bad = *Index::from_sql(syms, "CREATE INDEX i ON t(x) WHERE z > 0", 3, *t);
  // An unknown column must come back as an error. An empty inner value would make the index look
  // as if it covered all rows, and a search through it would miss some.
  auto r = bad.bind_where_expr(qast::TableInternalId(4), *t);
  ASSERT_FALSE(r.has_value());  // never "not partial"
  EXPECT_EQ(r.error().to_string(), "Parse error: no such column: z");
  auto full = *Index::from_sql(syms, "CREATE INDEX i ON t(x)", 3, *t);
  EXPECT_FALSE(full.bind_where_expr(qast::TableInternalId(4), *t)->has_value());
}

// ---- foreign keys ------------------------------------------------------------------

Schema fk_schema() {
  // The table c refers to p in three ways: x to the primary key, which is the rowid; (y, z) to the
  // UNIQUE pair with its automatic index; and z to p(c), whose only unique index is partial. np
  // has no primary key, so the reference from cnp cannot be resolved.
  std::vector<SchemaRow> rows = {
      table_row("p", 2, "CREATE TABLE p(id INTEGER PRIMARY KEY, a, b, c, UNIQUE(a, b))"),
      {"index", "sqlite_autoindex_p_1", "p", 3, std::nullopt},
      {"index", "pc", "p", 4, "CREATE UNIQUE INDEX pc ON p(c) WHERE c > 0"},
      table_row("c", 5,
                "CREATE TABLE c(x REFERENCES p, y, z, FOREIGN KEY(y, z) REFERENCES p(a, b), "
                "FOREIGN KEY(z) REFERENCES p(c))"),
      table_row("self", 8, "CREATE TABLE self(id INTEGER PRIMARY KEY, up REFERENCES self)"),
      table_row("np", 9, "CREATE TABLE np(a, b)"),
      table_row("cnp", 10, "CREATE TABLE cnp(x REFERENCES np)"),
  };
  auto s = quarn_test::load_schema(rows);
  if (!s) {
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // Schema, so the failure is recorded this way and an empty catalog is returned.
    ADD_FAILURE() << s.error().to_string();
    return empty_schema();
  }
  return std::move(*s);
}

TEST(ForeignKeys, Resolution) {
  Schema s = fk_schema();
  auto r = s.resolved_fks_for_child("c");
  ASSERT_FALSE(r.has_value());  // p(c) has only a partial unique index
  EXPECT_EQ(r.error().to_string(), "Runtime error: foreign key mismatch - \"c\" referencing \"p\"");
  // Seen from the parent, the key that failed above does not fail the call: it comes back with
  // neither the rowid flag nor an index. The three counters below separate these cases, and a
  // caller has to expect the bare one.
  auto refs = s.resolved_fks_referencing("P");
  ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
  size_t rowid_refs = 0, index_refs = 0, bare = 0;
  for (const auto& f : *refs) {
    if (f.child_table->name != "c") continue;
    if (f.parent_uses_rowid) {
      ++rowid_refs;
      // "REFERENCES p" names no column, so the parent's primary key is filled in. As id is an
      // INTEGER PRIMARY KEY, the rowid serves as the key and no index is needed.
      EXPECT_EQ(f.parent_cols, std::vector<std::string>{"id"});
      EXPECT_EQ(f.parent_unique_index, nullptr);
    } else if (f.parent_unique_index) {
      ++index_refs;
      EXPECT_EQ(f.parent_unique_index->name, "sqlite_autoindex_p_1");
      // y and z are at positions 1 and 2 in c(x, y, z).
      EXPECT_EQ(f.child_pos, (std::vector<size_t>{1, 2}));
    } else {
      ++bare;
    }
  }
  EXPECT_EQ(rowid_refs, 1u);
  EXPECT_EQ(index_refs, 1u);
  EXPECT_EQ(bare, 1u);

  // Naming the rowid itself as the parent column is refused, although p has a column that is an
  // alias for it.
  auto child = shared_table("CREATE TABLE bad(x, y, FOREIGN KEY(x) REFERENCES p(rowid))");
  auto e = s.resolve_fk(child->foreign_keys[0], child, *s.get_btree_table("p"), true);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "Runtime error: foreign key mismatch referencing \"p\"");
  // More child than parent columns (CREATE TABLE refuses it; a foreign key
  // built elsewhere may still say so).
  auto bad2 = shared_table("CREATE TABLE bad2(x, y)");
  auto fk = std::make_shared<ForeignKey>(ForeignKey{{"x", "y"}, "p", {"a"}, qast::RefAct::NoAction,
                                                    qast::RefAct::NoAction, false, 0});
  EXPECT_EQ(s.resolve_fk(fk, bad2, *s.get_btree_table("p"), false).error().to_string(),
            "Runtime error: foreign key mismatch - \"bad2\" referencing \"p\"");
  // A child table that does not exist is an error, not an empty list. No parent is known at that
  // point, so the message has a placeholder in its place.
  EXPECT_EQ(s.resolved_fks_for_child("V").error().to_string(),
            "Runtime error: foreign key mismatch - \"v\" referencing \"<unknown>\"");
  EXPECT_EQ(s.resolved_fks_for_child("cnp").error().to_string(),
            "Runtime error: foreign key mismatch - \"cnp\" referencing \"np\"");  // no primary key to refer to
  auto self = s.resolved_fks_referencing("self");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->size(), 1u);
  EXPECT_TRUE(s.any_resolved_fks_referencing("p"));
  // This call compares the name as given, unlike resolved_fks_referencing and has_child_fks, which
  // find "P" and "C". Callers must pass the lowered name, or they will be told that nothing refers
  // to the table.
  EXPECT_FALSE(s.any_resolved_fks_referencing("P"));
  EXPECT_TRUE(s.has_child_fks("C"));
  EXPECT_FALSE(s.has_child_fks("p"));
}

TEST(ForeignKeys, KeyChanges) {
  Schema s = fk_schema();
  auto refs = *s.resolved_fks_referencing("p");
  // These point into `refs`, so that list must stay alive and unchanged while they are used.
  const ResolvedFkRef* rowid_ref = nullptr;
  const ResolvedFkRef* pair_ref = nullptr;
  for (const auto& f : refs) {
    if (f.child_table->name != "c") continue;
    if (f.parent_uses_rowid) rowid_ref = &f;
    if (f.parent_unique_index) pair_ref = &f;
  }
  ASSERT_TRUE(rowid_ref && pair_ref);
  // A mask holds the positions of the columns that a statement writes. set() reports whether it
  // worked, and that is checked so a mask cannot silently come out empty.
  auto mask = [](std::initializer_list<size_t> cols) {
    quarn_core::ColumnMask m;
    for (size_t c : cols) EXPECT_TRUE(m.set(c));
    return m;
  };
  auto c = s.get_btree_table("c");
  auto p = s.get_btree_table("p");
  // The child key is y and z, at 1 and 2. Writing column 2 touches it; writing column 0, which is
  // x, does not.
  EXPECT_TRUE(pair_ref->child_key_changed(mask({2}), *c));
  EXPECT_FALSE(pair_ref->child_key_changed(mask({0}), *c));
  // In p the positions are id 0, a 1, b 2, c 3. The rowid key changes only through id, the pair
  // through a or b, so writing c leaves both alone.
  EXPECT_TRUE(*rowid_ref->parent_key_may_change(mask({0}), *p));
  EXPECT_FALSE(*rowid_ref->parent_key_may_change(mask({1}), *p));
  EXPECT_TRUE(*pair_ref->parent_key_may_change(mask({2}), *p));
  EXPECT_FALSE(*pair_ref->parent_key_may_change(mask({3}), *p));

  // A rowid child key written through its alias column.
  auto self = *s.resolved_fks_referencing("self");
  auto g = shared_table("CREATE TABLE g(a, b, s AS (a + b), UNIQUE(s))");
  // Only the fields that the check reads are filled in by hand. The key is position 2, the
  // generated column s, which no statement writes directly; it changes when a or b does.
  ResolvedFkRef via_generated;
  via_generated.fk = std::make_shared<ForeignKey>();
  via_generated.fk->child_columns = {"x"};
  via_generated.parent_pos = {2};
  EXPECT_TRUE(*via_generated.parent_key_may_change(mask({0}), *g));  // s follows a
  EXPECT_FALSE(*via_generated.parent_key_may_change(mask({}), *g));
  // Here the child key is the rowid, marked by a position that is not a column number. A change
  // can arrive in two forms, as a write to the alias column id or as the rowid bit in the mask,
  // and both must be noticed.
  ResolvedFkRef alias;
  alias.fk = std::make_shared<ForeignKey>();
  alias.fk->child_columns = {"ID"};
  alias.child_pos = {ResolvedFkRef::kRowid};
  auto at = shared_table("CREATE TABLE at(id INTEGER PRIMARY KEY, v)");
  EXPECT_TRUE(alias.child_key_changed(mask({0}), *at));
  EXPECT_FALSE(alias.child_key_changed(mask({1}), *at));
  quarn_core::ColumnMask rowid;
  ASSERT_TRUE(rowid.set(quarn_core::ColumnMask::kRowid));
  EXPECT_TRUE(alias.child_key_changed(rowid, *at));
  // The parent has no column that stands for its rowid, so a mask of column positions cannot show
  // whether it moves. The answer is then yes even for an empty mask; a no could skip a check that
  // is needed.
  ResolvedFkRef no_alias;
  no_alias.parent_uses_rowid = true;
  EXPECT_TRUE(*no_alias.parent_key_may_change(mask({}), *shared_table("CREATE TABLE na(a)")));
}

// ---- copy on write -------------------------------------------------------------------

TEST(Schema, CopyOnWrite) {
  auto holder = std::make_shared<Schema>(fk_schema());
  holder->add_sequence(std::make_shared<const Sequence>(*Sequence::new_("s", {}, {}, {}, {}, false)));
  // The holder is passed by reference because the call may point it at a fresh copy. A raw pointer
  // taken from it earlier would then still lead to the old catalog.
  Schema* unique = Schema::try_make_mut(holder);
  EXPECT_EQ(unique, holder.get());  // nobody else holds it: no copy

  auto reader = holder;  // another connection's reference
  auto p_before = holder->get_btree_table("p");
  // With a second reference alive, the holder is moved to a copy while `reader` keeps the
  // original. The next call finds the copy held once and returns it as it is.
  Schema* mine = Schema::try_make_mut(holder);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, reader.get());
  EXPECT_EQ(Schema::try_make_mut(holder), mine);  // now unique

  // Tables and indexes are shared; a change puts a changed copy in the
  // entry, which the other holder never sees.
  EXPECT_EQ(mine->get_btree_table("p"), p_before);
  EXPECT_EQ(mine->get_index("p", "pc"), reader->get_index("p", "pc"));
  // This is the pattern for changing a table: copy it, edit the copy, then replace the map entry.
  // Editing through the shared pointer would change the reader's catalog too, since both hold the
  // same table until the entry is replaced.
  auto p_copy = std::make_shared<BTreeTable>(*p_before);
  p_copy->columns.pop_back();
  mine->tables.insert_or_assign("p", Table(p_copy));
  EXPECT_EQ(mine->get_btree_table("p")->columns.size(), 3u);
  EXPECT_EQ(reader->get_btree_table("p")->columns.size(), 4u);
  EXPECT_EQ(p_copy->foreign_keys, p_before->foreign_keys);
  auto c_copy = mine->get_btree_table("c");
  EXPECT_EQ(c_copy->foreign_keys[0], reader->get_btree_table("c")->foreign_keys[0]);  // shared
  EXPECT_EQ(*mine->get_table("json_tree")->virtual_table(), *reader->get_table("json_tree")->virtual_table());
  EXPECT_EQ(mine->get_sequence("s"), reader->get_sequence("s"));
  // The maps belong to each catalog even though the objects in them are shared, so removing
  // entries here leaves the reader's table and index in place.
  mine->remove_table("np");
  mine->remove_indices_for_table("p");
  EXPECT_TRUE(reader->get_table("np").has_value());
  EXPECT_NE(reader->get_index("p", "pc"), nullptr);
  EXPECT_EQ(p_copy->column_dependencies.get(), nullptr);
}

// Connections on several threads take references and let them go while one
// of them changes its copy: a catalog is changed in place only when nobody
// else can reach it.
TEST(Schema, CopyOnWriteAcrossThreads) {
  auto published = std::make_shared<Schema>(fk_schema());
  // One round may not meet an unlucky interleaving, so the race between cloning and releasing is
  // run many times.
  for (int round = 0; round < 50; ++round) {
    // `published` keeps its own reference through the round, so the catalog is shared even after
    // all readers have let go. try_make_mut therefore has to copy, whatever the timing.
    std::shared_ptr<Schema> mine = published;
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int i = 0; i < 4; ++i) {
      // Each thread owns a reference through its capture, and the lambda is mutable so that it can
      // drop it. The release then happens on the reader's thread, possibly while the main thread
      // is copying.
      readers.emplace_back([snapshot = published, &bad]() mutable {
        for (int k = 0; k < 50; ++k) {
          if (!snapshot->get_btree_table("np")) bad.fetch_add(1);
        }
        snapshot.reset();
      });
    }
    Schema* m = Schema::try_make_mut(mine);
    ASSERT_NE(m, nullptr);
    m->remove_table("np");
    // The threads use `bad` by reference, so they must finish before the round ends, and the
    // counter is read only after the last of them is done.
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(published->get_btree_table("np"));
  }
}

}  // namespace

namespace {

TEST(SchemaLoad, HostileRows) {
  // 5000 nested parentheses test how the parser deals with depth: recursion without a limit would
  // run out of stack.
  std::string deep = "CREATE TABLE t(a CHECK(" + std::string(5000, '(') + "1" + std::string(5000, ')') + "))";
  // The loop gives "c0 UNIQUE, c1 UNIQUE" and so on up to c1999, a table that calls for very many
  // automatic indexes while no row supplies one.
  std::string wide = "CREATE TABLE t(";
  for (int i = 0; i < 2000; ++i) wide += (i ? ", c" : "c") + std::to_string(i) + " UNIQUE";
  wide += ")";
  // The rows are well-formed as data but awkward in content: two statements in one row, generated
  // columns that refer to each other, two tables on the same negative root, an index on a column
  // its table lacks, a view that selects from itself, and statements that break off.
  std::vector<std::vector<SchemaRow>> inputs = {
      {table_row("t", 2, deep.c_str())},
      {table_row("t", 2, wide.c_str())},
      {table_row("t", 2, "CREATE TABLE t(a); DROP TABLE t")},
      {table_row("t", 2, "CREATE TABLE t(a, g AS (g2), g2 AS (g))")},
      {table_row("t", -5, "CREATE TABLE t(a)"), table_row("u", -5, "CREATE TABLE u(a)")},
      {{"index", "i", "t", 3, "CREATE INDEX i ON t(a)"}, table_row("t", 2, "CREATE TABLE t(b)")},
      {{"trigger", "x", "t", 0, ""}},
      {{"view", "v", "v", 0, "CREATE VIEW v AS SELECT * FROM v"}},
      {{"table", "", "", 0, "CREATE VIRTUAL TABLE x USING"}},
      {{"table", "x", "x", 0, "CREATE VIRTUAL TABLE x USING m('unterminated)"}},
  };
  for (const auto& rows : inputs) {
    auto s = quarn_test::load_schema(rows);  // an error or a catalog, never a crash
    // Either outcome is accepted, so no message is checked. A catalog that does load must also
    // survive being copied, which walks all that was built from the odd rows.
    if (s) {
      auto copy = s->try_clone();
      EXPECT_TRUE(copy.has_value());
    }
  }
}

}  // namespace

// ---- view columns --------------------------------------------------------------------

namespace {

TEST(ViewColumns, NamesTypesAndSourceTables) {
  auto s = quarn_test::load_schema({
      {"table", "t", "t", 2, "CREATE TABLE t(id INTEGER, B TEXT COLLATE NOCASE, x)"},
      {"table", "t2", "t2", 3, "CREATE TABLE t2(id REAL, y)"},
      {"view", "v", "v", 0, "CREATE VIEW v AS SELECT id FROM t"},
  });
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  struct Case {
    const char* select;
    // name:declared type:source table index (- for none), per column
    const char* columns;
  };
  // With a star, the second `id` is renamed, so "id:1:REAL:1" reads as name "id:1", type REAL,
  // table 1, and "x::0" has an empty type. The star is not expanded for a view, nor without a FROM
  // clause. A name after a qualifier is lowered, while an alias keeps its case.
  const Case cases[] = {
      // Expression columns keep repeated names and are typed TEXT.
      {"SELECT a, A, t.B, x AS Y, 1 + 2 FROM t", "a:TEXT:0 A:TEXT:0 b:TEXT:0 Y:TEXT:0 1 + 2:TEXT:-"},
      // Stars give the source columns, repeated names counted.
      {"SELECT * FROM t, t2 AS o", "id:INTEGER:0 B:TEXT:0 x::0 id:1:REAL:1 y::1"},
      {"SELECT o.*, t.id FROM t JOIN t2 o ON 1", "id:REAL:1 y::1 id:TEXT:0"},
      {"SELECT *", "*:TEXT:-"},
      {"SELECT v.* FROM v", "v.*:TEXT:-"},
      {"SELECT * FROM v", ""},
      // A bare name is given to the first table even when it is the second's.
      {"SELECT y FROM t, t2", "y:TEXT:0"},
      {"VALUES (1, 2)", ""},
  };
  for (const Case& c : cases) {
    quarn_parser::parser::Parser p(c.select);
    // The result has two layers: whether parsing succeeded, and whether there was a statement at
    // all. Both are tested before the statement is used, and `select` points into `cmd`, which
    // must outlive it.
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd && *cmd) << c.select;
    const auto* select = (**cmd).stmt.as<qast::Select>();
    ASSERT_NE(select, nullptr) << c.select;
    const auto cols = quarn_core::util::extract_view_columns(*select, *s);
    std::string got;
    for (const auto& vc : cols.columns) {
      if (!got.empty()) got += " ";
      // A column that comes from no table holds a marker instead of an index, and it is shown as
      // "-" so that the marker's value does not appear in the expected texts.
      got += vc.column.name.value_or("?") + ":" + vc.column.ty_str() + ":" +
             (vc.table_index == quarn_core::util::ViewColumn::kNoTable ? "-" : std::to_string(vc.table_index));
    }
    EXPECT_EQ(got, c.columns) << c.select;
  }
  // The source column's collation comes along with a star.
  quarn_parser::parser::Parser p("SELECT * FROM t");
  auto cmd = p.next_cmd();
  const auto cols = quarn_core::util::extract_view_columns(*(**cmd).stmt.as<qast::Select>(), *s).flat_columns();
  ASSERT_EQ(cols.size(), 3u);
  // Column 1 is B, the one declared with COLLATE NOCASE.
  EXPECT_TRUE(cols[1].declared_collation().has_value());
}

}  // namespace

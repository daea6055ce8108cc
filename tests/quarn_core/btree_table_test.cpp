/*
 * Checks how CREATE TABLE text becomes a table description: packed column flags, declared types
 * and affinities, name lookup, record layout, key sets, foreign keys and checks. Statements are
 * parsed first, then turned into columns or whole tables, and the tests inspect the resulting
 * fields or the error text. Several tests compare raw bit values, so the packed layout of a column
 * is itself part of what they hold fixed. The last one compares the key sets with the automatic
 * indexes that the sqlite3 command creates.
 */
#include "quarn_core/btree_table.h"

#include <gtest/gtest.h>

#include "catalog_test_util.h"
#include "quarn_core/create_table.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/util.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "sqlite_oracle.h"

namespace {

using namespace quarn_core::schema;
using quarn_core::Affinity;
using quarn_core::CollationSeq;
using quarn_test::key_sets;
using quarn_test::table;
using quarn_test::table_from;
namespace qast = quarn_parser::ast;

// Pins the position of each field in the packed word, so moving a field or renumbering Type or a
// collation fails here. The first column adds up to 1 + 4 + 16 + 128 + 512 = 661.
TEST(Column, FlagWordBitForBit) {
  Column::Flags f;
  f.primary_key = true;
  f.notnull = true;
  f.hidden = true;
  Column c = Column::new_("a", "TEXT", std::nullopt, std::nullopt, Type::Real, CollationSeq::nocase(), f,
                          std::nullopt);
  // pk 1, notnull 4, hidden 16, Real (4) << 5, NOCASE (2) << 8.
  EXPECT_EQ(c.raw, 1u + 4u + 16u + (4u << 5) + (2u << 8));
  // Both setters run before the check, so that one overwriting the bits of the other would show.
  // The affinity code takes the three bits from bit 20 and the dimensions start right above it,
  // giving 5 + 56 = 61 after the shift.
  c.set_array_dimensions(7);
  c.set_affinity_code(5);
  EXPECT_EQ(c.raw >> 20, 5u + (7u << 3));
  Column l = Column::new_("b", "", std::nullopt, std::nullopt, Type::Null, CollationSeq::locale(9), {}, std::nullopt);
  // Locale collations share the field of the built-in ones, offset by 4: locale 9 is stored as 13
  // from bit 8 up, and the offset is taken off again on reading.
  EXPECT_EQ(l.raw, (4u + 9u) << 8);
  EXPECT_EQ(l.collation(), CollationSeq::locale(9));
  // A column without a collation reads as binary, yet its word stays 0, so leaving the collation
  // out sets no bits.
  Column none = Column::new_("c", "", std::nullopt, std::nullopt, Type::Null, std::nullopt, {}, std::nullopt);
  EXPECT_EQ(none.collation(), CollationSeq::binary());
  EXPECT_EQ(none.raw, 0u);
}

// The type name ANY means no conversion in a strict table, hence Blob, while elsewhere it is an
// ordinary name that no rule matches, hence Numeric.
TEST(Column, AffinityAndStrictAny) {
  auto t = table("CREATE TABLE t(a any, b INT, c)");
  EXPECT_EQ(t.columns[0].affinity_with_strict(true), Affinity::Blob);
  EXPECT_EQ(t.columns[0].affinity_with_strict(false), Affinity::Numeric);
  EXPECT_EQ(t.columns[1].affinity(), Affinity::Integer);
  EXPECT_EQ(t.columns[2].affinity(), Affinity::Blob);
  // An affinity code set by hand takes precedence over the declared type: the column is still
  // declared INT but now acts as Text.
  t.columns[1].set_affinity_code(2);
  EXPECT_EQ(t.columns[1].affinity(), Affinity::Text);
  // A type set again (a custom type replaced by its primitive) gives its
  // own affinity, not the one worked out for the type before it.
  t.columns[0].set_ty_str("VARCHAR");
  EXPECT_EQ(t.columns[0].affinity_with_strict(true), Affinity::Text);
  // ANY is recognised in whatever case it is written, and setting it again does not disturb the
  // answer for tables that are not strict.
  t.columns[2].set_ty_str("Any");
  EXPECT_EQ(t.columns[2].affinity_with_strict(true), Affinity::Blob);
  EXPECT_EQ(t.columns[2].affinity(), Affinity::Numeric);
}

// A declared type is held once for the process where it is short, and by
// the column alone where it is long: copies, moves and assignments between
// the two kinds keep the text, and the packed second word (NOT NULL as
// written, its conflict clause, the type's affinity) reads back unchanged.
TEST(Column, DeclaredTypesAndTheSecondWord) {
  // Must stay long enough to be held by the column itself, because the pointer check below tells
  // the two kinds of storage apart by comparing lengths with this text. It contains CHAR, hence
  // Text affinity.
  const std::string long_type = "VARYING CHARACTER WITH A NAME LONGER THAN ANY SCHEMA WOULD USE";
  const std::vector<std::pair<std::string, Affinity>> types = {
      {"", Affinity::Blob}, {"INTEGER", Affinity::Integer}, {"integer", Affinity::Integer},
      {"Any", Affinity::Numeric}, {long_type, Affinity::Text}};
  for (const auto& [ty, affinity] : types) {
    SCOPED_TRACE(ty);
    Column c = Column::new_("a", ty, std::nullopt, std::nullopt, Type::Null, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(c.ty_str(), ty);
    EXPECT_EQ(c.affinity(), affinity);
    Column copy = c;
    EXPECT_EQ(copy.ty_str(), ty);
    EXPECT_EQ(copy, c);
    // Held once: two columns of one short type name the same text.
    EXPECT_EQ(copy.ty_str().data() == c.ty_str().data(), ty.size() < long_type.size());
    // Starts with a long type of its own, so that the assignment after it has to release owned
    // text before taking over a short or long one.
    Column other = Column::new_("b", long_type + "!", std::nullopt, std::nullopt, Type::Null, std::nullopt, {},
                                std::nullopt);
    other = copy;  // an owned type replaced
    EXPECT_EQ(other.ty_str(), ty);
    Column moved = std::move(copy);
    EXPECT_EQ(moved.ty_str(), ty);
    // Copies first and moves afterwards, so that other still holds its type when it is moved from.
    moved = other;
    moved = std::move(other);
    EXPECT_EQ(moved.ty_str(), ty);
  }
  // The empty entry matters as much as the five clauses: having no clause has to stay distinct
  // from each of them once packed.
  const std::vector<std::optional<ResolveType>> clauses = {std::nullopt, ResolveType::Rollback, ResolveType::Abort,
                                                           ResolveType::Fail, ResolveType::Ignore, ResolveType::Replace};
  for (const auto& clause : clauses) {
    for (bool written : {false, true}) {
      Column::Flags f;
      f.notnull = written;
      f.explicit_notnull = written;
      Column c = Column::new_("a", "ANY", std::nullopt, std::nullopt, Type::Null, std::nullopt, f, clause);
      EXPECT_EQ(c.notnull_conflict_clause(), clause);
      EXPECT_EQ(c.explicit_notnull(), written);
      EXPECT_EQ(c.affinity_with_strict(true), Affinity::Blob);
      // Changing the type rewrites the affinity that sits in the same word. The conflict clause
      // and the written NOT NULL next to it must survive that.
      c.set_ty_str("TEXT");
      EXPECT_EQ(c.notnull_conflict_clause(), clause);
      EXPECT_EQ(c.explicit_notnull(), written);
      EXPECT_EQ(c.affinity_with_strict(true), Affinity::Text);
    }
  }
}

// Of NULL and NOT NULL the one written last decides, so "INT NOT NULL NULL" is nullable. HIDDEN is
// recognised only in capitals here: "ANY HIDDEN" hides the column and "any hidden" does not.
TEST(Column, TryFromDefinition) {
  struct Case {
    const char* def;
    bool notnull, pk, alias, hidden;
  } cases[] = {
      {"x INTEGER NULL", false, false, false, false},
      {"x INT NOT NULL NULL", false, false, false, false},
      {"x INT NULL NOT NULL", true, false, false, false},
      {"id BIGINT PRIMARY KEY", false, true, true, false},
      {"x ANY HIDDEN", false, false, false, true},
      {"x any hidden", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto st = quarn_test::parse_stmt(std::string("CREATE TABLE t(") + c.def + ")");
    // A reference into the parsed statement, so st has to stay alive while body is used.
    const auto& body = std::get<qast::CreateTableBody::ColumnsAndConstraints>(
        st.as<qast::Stmt::CreateTable>()->body.v);
    auto col = Column::try_from(body.columns[0]);
    ASSERT_TRUE(col.has_value()) << c.def;
    EXPECT_EQ(col->notnull(), c.notnull) << c.def;
    // The same expected value serves for both, because in these definitions NOT NULL can come only
    // from being written. Key columns of a table WITHOUT ROWID are where the two differ.
    EXPECT_EQ(col->explicit_notnull(), c.notnull) << c.def;
    EXPECT_EQ(col->primary_key(), c.pk) << c.def;
    EXPECT_EQ(col->is_rowid_alias(), c.alias) << c.def;
    EXPECT_EQ(col->hidden(), c.hidden) << c.def;
  }
  // An unknown collation makes the whole column fail; it does not fall back to binary.
  auto st = quarn_test::parse_stmt("CREATE TABLE t(x TEXT COLLATE nosuch_coll_x DEFAULT abc)");
  const auto& body = std::get<qast::CreateTableBody::ColumnsAndConstraints>(st.as<qast::Stmt::CreateTable>()->body.v);
  auto col = Column::try_from(body.columns[0]);
  ASSERT_FALSE(col.has_value());
  EXPECT_EQ(col.error().to_string(), "Parse error: no such collation sequence: nosuch_coll_x");
}

// The table name is folded to lower case for lookups, while the name for sqlite_sequence keeps the
// spelling of the CREATE text. Column lookup ignores case, needs the full name, and gives the
// position together with the column.
TEST(BTreeTable, LookupsAndNames) {
  auto t = table("CREATE TABLE T(id INTEGER, \"Name\" TEXT)");
  EXPECT_EQ(t.name, "t");
  EXPECT_EQ(t.sqlite_sequence_name(), "T");  // as the CREATE text spells it
  EXPECT_EQ(table("CREATE TABLE t(a)").sqlite_sequence_name(), "t");
  EXPECT_EQ(table("CREATE TABLE \"a b\"(a)").sqlite_sequence_name(), "a b");
  auto c = t.get_column("ID");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->first, 0u);
  EXPECT_EQ(t.get_column("name")->first, 1u);
  EXPECT_FALSE(t.get_column("nam").has_value());
  t.columns[0].name.reset();  // unnamed columns are never found but still count
  EXPECT_FALSE(t.get_column("id").has_value());
  EXPECT_EQ(t.get_column("name")->first, 1u);

  // System tables are recognised by prefix, ignoring case. The prefix includes the underscore, so
  // plain "sqlite" is not one, and it has to stand at the start of the name.
  EXPECT_TRUE(is_system_table("SQLITE_sequence"));
  EXPECT_TRUE(is_system_table("__quarn_internal_seq_x"));
  EXPECT_TRUE(is_system_table("__QUARN_INTERNAL_types"));
  EXPECT_FALSE(is_system_table("sqlite"));
  EXPECT_FALSE(is_system_table("xsqlite_a"));
  // Unlike the table's own name, the spelling given here is kept as it is.
  EXPECT_EQ(autoincrement_sequence_name("Items"), "__quarn_internal_autoincrement_Items");

  auto schema = sqlite_schema_table();
  ASSERT_TRUE(schema.has_value());
  // In the SQLite file format the schema table has its root on page 1.
  EXPECT_EQ((*schema)->root_page, 1);
  ASSERT_EQ((*schema)->columns.size(), 5u);
  EXPECT_EQ((*schema)->columns[3].ty_str(), "INT");
  EXPECT_EQ((*schema)->columns[3].type(), Type::Integer);
  // The word holds nothing but the type: no key, NOT NULL or collation bits are set.
  EXPECT_EQ((*schema)->columns[4].raw, static_cast<uint32_t>(Type::Text) << 5);
}

// A layout gives, for each column in declared order, its place in the record. Virtual columns are
// not stored and are placed after the stored ones: with a, g, b, where g is generated, the map is
// 0, 2, 1 and the stored count is 2.
TEST(BTreeTable, ColumnLayouts) {
  auto t = table("CREATE TABLE t(a, g AS (a * 2), b)");
  EXPECT_EQ(t.logical_to_physical_map, (std::vector<size_t>{0, 2, 1}));
  EXPECT_TRUE(t.has_virtual_columns);
  auto l = ColumnLayout::from_columns(t.columns);
  EXPECT_FALSE(l.identity);
  EXPECT_EQ(l.map, (std::vector<size_t>{0, 2, 1}));
  EXPECT_EQ(l.stored_count, 2u);
  // The layout can be built from the columns alone or from the table with its ready-made map; both
  // ways have to agree.
  EXPECT_EQ(ColumnLayout::from_btree(t), l);

  // A table whose columns all sit in their own places holds no map: the
  // layout reads the same from its absence.
  auto plain = table("CREATE TABLE t(a, b)");
  EXPECT_TRUE(plain.logical_to_physical_map.empty());
  EXPECT_TRUE(ColumnLayout::from_btree(plain).identity);
  EXPECT_FALSE(plain.has_virtual_columns);
  // Without a rowid the key columns come first, in key order. The key is c, then a, so c is at 0,
  // a at 1 and the remaining b at 2, which reads 1, 2, 0 in declared order.
  EXPECT_EQ(table("CREATE TABLE t(a, b, c, PRIMARY KEY(c, A)) WITHOUT ROWID").logical_to_physical_map,
            (std::vector<size_t>{1, 2, 0}));
  // The key is already the first column, so nothing moves and no map is kept.
  EXPECT_TRUE(table("CREATE TABLE t(k, v, PRIMARY KEY(k)) WITHOUT ROWID").logical_to_physical_map.empty());
  // Generated last: no column moves, yet a record holds fewer values.
  auto wr = table("CREATE TABLE t(k, v, g AS (v + 1), PRIMARY KEY(k)) WITHOUT ROWID");
  EXPECT_TRUE(wr.logical_to_physical_map.empty());
  const ColumnLayout wl = ColumnLayout::from_btree(wr);
  // An absent map therefore does not by itself mean an identity layout: the stored count of 2 for
  // three columns rules it out.
  EXPECT_FALSE(wl.identity);
  EXPECT_EQ(wl.map, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(wl.stored_count, 2u);
  EXPECT_EQ(wl, ColumnLayout::from_columns(wr.columns));
}

// The messages are compared word for word, including whether a name appears as written or folded.
// A cycle among generated columns is reported with the columns that merely depend on it: z reads
// x, is not part of the loop between x and y, and is still listed.
TEST(CreateTable, RefusalsWithTheirTexts) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"CREATE TABLE t AS SELECT 1", "CREATE TABLE AS SELECT is not supported"},
      {"CREATE TABLE T(a PRIMARY KEY, b PRIMARY KEY)", "table \"T\" has more than one primary key"},
      {"CREATE TABLE t(a, PRIMARY KEY(a), PRIMARY KEY(a))", "table \"t\" has more than one primary key"},
      {"CREATE TABLE t(a PRIMARY KEY, PRIMARY KEY(a))", "table \"t\" has more than one primary key"},
      {"CREATE TABLE t(a, PRIMARY KEY(a + 1))", "unsupported primary key expression: a + 1"},
      {"CREATE TABLE t(a, UNIQUE(lower(a)))", "unsupported unique key expression: lower (a)"},
      {"CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES p(x))",
       "foreign key on \"t\" has 2 child column(s) but 1 parent column(s)"},
      {"CREATE TABLE t(a REFERENCES P(x, y))", "foreign key on a should reference only one column of table P"},
      {"CREATE TABLE t(a, g AS (a) STORED)", "Stored generated columns are not supported"},
      {"CREATE TABLE t(a, g AS (a) PRIMARY KEY)", "generated column \"g\" cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a, g AS (a), PRIMARY KEY(G))", "generated column \"g\" cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a, g AS (a) DEFAULT 1)", "generated column \"g\" cannot have a DEFAULT value"},
      {"CREATE TABLE t(a, G AS (g + 1))", "generated column \"G\" cannot reference itself"},
      {"CREATE TABLE t(a TEXT PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE t(a INTEGER, b INTEGER, PRIMARY KEY(a, b AUTOINCREMENT))",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, UNIQUE(a) ON CONFLICT REPLACE)",
       "conflicting ON CONFLICT clauses specified"},
      {"CREATE TABLE t(a, PRIMARY KEY(b)) WITHOUT ROWID", "PRIMARY KEY column b not found in table t"},
      {"CREATE TABLE t(a INT[][][][][][][][])", "array dimensions must be <= 7"},
      {"CREATE TABLE t(a TEXT COLLATE \"no such\")", "no such collation sequence: no such"},
      {"CREATE TABLE t(a, g AS (a + x))", "no such column: x"},
      {"CREATE TABLE t(a, x AS (y), y AS (x))", "circular dependency in generated columns: x, y"},
      {"CREATE TABLE t(x AS (y), a, y AS (x), z AS (x))", "circular dependency in generated columns: x, y, z"},
  };
  for (const auto& c : cases) {
    auto t = table_from(c.sql);
    ASSERT_FALSE(t.has_value()) << c.sql;
    EXPECT_EQ(t.error().to_string(), std::string("Parse error: ") + c.error) << c.sql;
  }
  // The parser refuses a table without rowid that has no key; stored text
  // may still hold one.
  auto st = quarn_test::parse_stmt("CREATE TABLE t(a, b)");
  // A mutable reference, so the change below is made in the statement that is then passed to
  // create_table.
  auto& body = std::get<qast::CreateTableBody::ColumnsAndConstraints>(st.as<qast::Stmt::CreateTable>()->body.v);
  body.options.without_rowid_text = "WITHOUT ROWID";
  auto nokey = create_table("t", st.as<qast::Stmt::CreateTable>()->body, 2);
  ASSERT_FALSE(nokey.has_value());
  EXPECT_EQ(nokey.error().to_string(), "Parse error: PRIMARY KEY missing on table t");
  // The accepted neighbours of cases refused above: seven array dimensions instead of eight,
  // AUTOINCREMENT on BIGINT instead of TEXT, and a foreign key that names no parent columns, which
  // leaves no counts to compare.
  EXPECT_TRUE(table_from("CREATE TABLE t(a INT[][][][][][][])").has_value());
  EXPECT_TRUE(table_from("CREATE TABLE t(id BIGINT PRIMARY KEY AUTOINCREMENT)").has_value());
  EXPECT_TRUE(table_from("CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES p)").has_value());
}

// A key set is dropped when an earlier one has the same columns in the same order with the same
// collations. Sort direction does not count, so UNIQUE(a DESC) repeats UNIQUE(a), but (a, b) and
// (B, A) are two sets. A rowid alias gets no set for its primary key. It needs the type INTEGER,
// and DESC prevents it only when written on the column itself, not in a table-level PRIMARY KEY.
TEST(CreateTable, RowidAliasAndKeySets) {
  struct Case {
    const char* sql;
    const char* alias;  // the rowid alias column, "" for none
    const char* sets;
  } cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY)", "id", ""},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC)", "", "id desc pk"},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC))", "id", ""},
      {"CREATE TABLE t(id INT PRIMARY KEY)", "", "id pk"},
      {"CREATE TABLE t(id integer primary key)", "id", ""},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY) WITHOUT ROWID", "", "id pk"},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a, b))", "", "a,b pk"},
      {"CREATE TABLE t(a UNIQUE, b UNIQUE, UNIQUE(a))", "", "a u; b u"},
      {"CREATE TABLE t(a UNIQUE, UNIQUE(a DESC))", "", "a u"},
      {"CREATE TABLE t(a TEXT UNIQUE, UNIQUE(a COLLATE NOCASE))", "", "a u; a u"},
      {"CREATE TABLE t(a TEXT COLLATE NOCASE UNIQUE, UNIQUE(a COLLATE nocase))", "", "a u"},
      {"CREATE TABLE t(a, b, UNIQUE(a, b), UNIQUE(B, A), UNIQUE(A, B))", "", "a,b u; B,A u"},
      {"CREATE TABLE t(a TEXT, b TEXT UNIQUE, PRIMARY KEY(a))", "", "b u; a pk"},
      {"CREATE TABLE t(a TEXT UNIQUE PRIMARY KEY DESC)", "", "a u"},
      {"CREATE TABLE t(Id TEXT, PRIMARY KEY('Id'))", "", "Id pk"},
      {"CREATE TABLE t(Id TEXT, PRIMARY KEY(Id))", "", "id pk"},
      {"CREATE TABLE t(Id TEXT, UNIQUE(Id))", "", "Id u"},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY UNIQUE)", "id", "id u"},
  };
  for (const auto& c : cases) {
    auto t = table(c.sql);
    auto alias = t.rowid_alias_column();
    EXPECT_EQ(alias ? *alias->second->name : "", c.alias) << c.sql;
    // The text lists the sets in order, separated by semicolons, with pk or u at the end of each.
    // A primary key that repeats an earlier UNIQUE is merged into it, so "a TEXT UNIQUE PRIMARY
    // KEY DESC" leaves just "a u".
    EXPECT_EQ(key_sets(t), c.sets) << c.sql;
  }
  // One ON CONFLICT clause: the earlier set keeps its own (none here).
  auto t = table("CREATE TABLE t(a UNIQUE, UNIQUE(a) ON CONFLICT IGNORE)");
  ASSERT_EQ(t.unique_sets.size(), 1u);
  EXPECT_FALSE(t.unique_sets[0].conflict_clause.has_value());
  // The alias has no key set that could carry the clause, so the table keeps it in a field of its
  // own.
  t = table("CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE)");
  EXPECT_EQ(t.rowid_alias_conflict_clause, qast::ResolveType::Replace);
  // WITHOUT ROWID key columns become NOT NULL without it being written.
  t = table("CREATE TABLE t(a, b NOT NULL, c, PRIMARY KEY(a, b)) WITHOUT ROWID");
  // Column a is NOT NULL only through being in the key, so the flag for a written NOT NULL stays
  // clear; b has it from its definition.
  EXPECT_TRUE(t.columns[0].notnull());
  EXPECT_FALSE(t.columns[0].explicit_notnull());
  EXPECT_TRUE(t.columns[1].explicit_notnull());
  EXPECT_FALSE(t.columns[2].notnull());
}

// Constraints written at table level come before those written on columns, for foreign keys and
// checks alike, whatever their order in the text.
TEST(CreateTable, ForeignKeysAndChecks) {
  auto t = table(
      "CREATE TABLE t(a, B REFERENCES P(X) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, c CHECK(c > 0), "
      "FOREIGN KEY(A) REFERENCES q ON UPDATE SET NULL, CONSTRAINT ck CHECK(a < c))");
  ASSERT_EQ(t.foreign_keys.size(), 2u);
  // Declared second but held first. decl_order keeps the position in the text, 1 here and 0 for
  // the key on column B, so the written order can be recovered.
  const ForeignKey& tl = *t.foreign_keys[0];
  // The name comes out folded from FOREIGN KEY(A), whereas a key written on a column keeps that
  // column's own spelling, B below.
  EXPECT_EQ(tl.child_columns, std::vector<std::string>{"a"});
  EXPECT_EQ(tl.parent_table, "q");
  // An empty list means that the statement named no parent columns.
  EXPECT_TRUE(tl.parent_columns.empty());
  EXPECT_EQ(tl.on_update, qast::RefAct::SetNull);
  EXPECT_EQ(tl.decl_order, 1u);
  const ForeignKey& cl = *t.foreign_keys[1];
  EXPECT_EQ(cl.child_columns, std::vector<std::string>{"B"});
  EXPECT_EQ(cl.parent_columns, std::vector<std::string>{"x"});
  EXPECT_EQ(cl.on_delete, qast::RefAct::Cascade);
  EXPECT_TRUE(cl.deferred);
  EXPECT_EQ(cl.decl_order, 0u);
  ASSERT_EQ(t.check_constraints.size(), 2u);
  EXPECT_EQ(t.check_constraints[0].name, "ck");
  // A check written at table level belongs to no column; one written on a column records that
  // column's name.
  EXPECT_FALSE(t.check_constraints[0].column.has_value());
  EXPECT_EQ(t.check_constraints[1].column, "c");
  EXPECT_EQ(t.columns[0].default_.has_value(), false);
  // A bare word as a default is taken as a string, so abc is written back as 'abc', while the
  // number stays a number.
  t = table("CREATE TABLE t(a DEFAULT abc, b DEFAULT 1)");
  EXPECT_EQ(quarn_parser::ast::to_sql(**t.columns[0].default_).value(), "'abc'");
  EXPECT_EQ(quarn_parser::ast::to_sql(**t.columns[1].default_).value(), "1");
}

// Automatic indexes as the sqlite3 command makes them: one per remaining key
// set, in the same order, over the same columns.
TEST(CreateTable, KeySetsMatchSqlite3AutomaticIndexes) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  const char* tables[] = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE)",
      "CREATE TABLE t(id INTEGER PRIMARY KEY DESC, a)",
      "CREATE TABLE t(id INTEGER, a, PRIMARY KEY(id DESC))",
      "CREATE TABLE t(id INT PRIMARY KEY, a UNIQUE, b UNIQUE, UNIQUE(a), UNIQUE(b, a))",
      "CREATE TABLE t(a TEXT UNIQUE, UNIQUE(a COLLATE NOCASE))",
      "CREATE TABLE t(a TEXT COLLATE NOCASE UNIQUE, UNIQUE(a COLLATE nocase), UNIQUE(a COLLATE rtrim))",
      "CREATE TABLE t(a UNIQUE, UNIQUE(a DESC))",
      "CREATE TABLE t(a, b, UNIQUE(a, b), UNIQUE(B, A), UNIQUE(A, B))",
      "CREATE TABLE t(a TEXT, b TEXT UNIQUE, PRIMARY KEY(a))",
      "CREATE TABLE t(a TEXT UNIQUE PRIMARY KEY DESC, c UNIQUE)",
      "CREATE TABLE t(a, b, c, PRIMARY KEY(c, a), UNIQUE(b)) WITHOUT ROWID",
      "CREATE TABLE t(a PRIMARY KEY, b UNIQUE, c) WITHOUT ROWID",
      "CREATE TABLE t(x INTEGER PRIMARY KEY UNIQUE, y UNIQUE ON CONFLICT REPLACE)",
      "CREATE TABLE t(a, b, UNIQUE(a), PRIMARY KEY(a, b), UNIQUE(b, a COLLATE nocase))",
  };
  for (const char* sql : tables) {
    auto t = table(sql);
    std::string ours;
    for (size_t i = 0; i < t.unique_sets.size(); ++i) {
      // SQLite numbers automatic indexes from 1 in the order it creates them, so the position in
      // unique_sets must match that number.
      ours += "sqlite_autoindex_t_" + std::to_string(i + 1) + ":";
      // Names are folded to match lower() in the query, and the sort direction is left out because
      // the query does not return it.
      for (const auto& [name, order] : t.unique_sets[i].columns) ours += quarn_core::util::normalize_ident(name) + ",";
      ours += "\n";
    }
    // Produces lines of the same form, such as sqlite_autoindex_t_1:a, for the first table. The
    // prefix is 19 characters long, so the number begins at character 20; sorting by it as an
    // integer puts 10 after 9. A table without automatic indexes gives no lines, which matches an
    // empty text on our side.
    std::string script = std::string(sql) +
                         ";\nSELECT name || ':' || (SELECT group_concat(lower(c.name) || ',', '') FROM "
                         "pragma_index_info(s.name) c) FROM pragma_index_list('t') s ORDER BY "
                         "CAST(substr(name, 20) AS INTEGER);\n";
    std::string theirs;
    for (const auto& line : quarn_test::sqlite3_lines(script)) theirs += line + "\n";
    EXPECT_EQ(ours, theirs) << sql;
  }
}

}  // namespace

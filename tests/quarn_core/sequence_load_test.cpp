// The sequence loaders run as resumable internal statements. Here they run
// against statement sources that stand in for a connection: canned rows
// that make every step wait for I/O once, and the sqlite3 command over a
// real file (an empty backing table, which the engine's own open refuses,
// included). statement/autoincrement_sync_test runs them through the engine.
#include <gtest/gtest.h>

#include <map>
#include <shared_mutex>

#include "quarn_core/btree_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence_load.h"
#include "schema_file_harness.h"
#include "statement_stubs.h"

namespace {

using namespace quarn_core::schema;
using quarn_core::Value;
using quarn_core::io::IOResult;
using quarn_core::io::Unit;

using quarn_test::CannedStatements;
using quarn_test::Rows;
using quarn_test::Sqlite3Statements;
using quarn_test::run;

// Owns the parts that a CatalogContext is built from. The callback made in context() captures
// this, so a Catalog must stay in place and outlive the contexts taken from it.
struct Catalog {
  std::shared_ptr<Schema> schema;
  std::shared_mutex lock;
  std::map<std::string, int64_t> watermarks;
  CatalogContext context(InternalStatementSource& src) {
    return CatalogContext{src, schema, lock,
                          [this](std::string_view s, int64_t w) { watermarks[std::string(s)] = w; }};
  }
};

// Replaces the schema outright, so call it once per Catalog with the full list. Root pages are
// just numbered 2, 3 and so on, because page 1 of a SQLite file belongs to the schema table; no
// file is created here.
void add_backing_tables(Catalog& c, const std::vector<std::string>& tables) {
  c.schema = std::make_shared<Schema>(*Schema::with_options(false));
  int64_t root = 2;
  for (const auto& name : tables) {
    auto t = BTreeTable::from_sql("CREATE TABLE " + quote_table_name(name) +
                                      "(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min "
                                      "INTEGER,max INTEGER,cycle INTEGER)",
                                  root++);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(c.schema->add_btree_table(std::make_shared<BTreeTable>(std::move(*t))));
  }
}

// The canned results are stored under this text, so it has to match what the loader prepares
// character for character.
std::string descriptor_sql(const std::string& table) {
  return "SELECT start, inc, min, max, cycle FROM " + quote_table_name(table) + " LIMIT 1";
}
// The row of interest is the furthest one reached: the largest value for an ascending sequence
// (DESC), the smallest for a descending one (ASC).
std::string watermark_sql(const std::string& table, bool desc) {
  return "SELECT value, is_called FROM " + quote_table_name(table) + " ORDER BY value " + (desc ? "DESC" : "ASC") +
         " LIMIT 1";
}
std::vector<Value> ints(std::initializer_list<int64_t> v) {
  std::vector<Value> out;
  for (int64_t x : v) out.push_back(Value::integer(x));
  return out;
}

TEST(SequenceLoad, Watermarks) {
  struct Case {
    const char* name;
    std::vector<Value> descriptor;  // start, inc, min, max, cycle
    std::vector<Value> top;         // value, is_called
    // Worked out from the top row: with is_called 1 and inc 5, value 10 gives 15, while is_called
    // 0 gives 10 itself. A descending or cycling sequence keeps the stored value (-7, 50), and
    // INT64_MAX stays put because adding 1 would overflow.
    int64_t watermark;
  } cases[] = {
      {"up", ints({1, 5, 1, 1000, 0}), ints({10, 1}), 15},
      {"up_uncalled", ints({1, 5, 1, 1000, 0}), ints({10, 0}), 10},
      {"down", ints({-1, -1, -100, -1, 0}), ints({-7, 1}), -7},
      {"cycling", ints({1, 1, 1, 100, 1}), ints({50, 1}), 50},
      {"at_max", ints({1, 1, 1, INT64_MAX, 0}), ints({INT64_MAX, 1}), INT64_MAX},
      {"we\"ird", ints({1, 1, 1, 10, 0}), ints({3, 1}), 4},
  };
  std::vector<std::string> tables;
  for (const auto& c : cases) tables.push_back(std::string(kSequenceTablePrefix) + c.name);
  Catalog cat;
  add_backing_tables(cat, tables);
  CannedStatements src;
  for (size_t i = 0; i < std::size(cases); ++i) {
    src.results[descriptor_sql(tables[i])] = {cases[i].descriptor};
    // The flag comes from the sign of inc, at index 1 of the descriptor: 5 asks for DESC, -1 for
    // ASC. The wrong order here would leave the loader's watermark statement without a canned
    // result.
    src.results[watermark_sql(tables[i], cases[i].descriptor[1].as_integer() > 0)] = {cases[i].top};
  }
  auto ctx = cat.context(src);
  LoadSequenceDescriptorsState state;
  // The state lives outside the lambda, so calling the lambda again after a wait carries on with
  // the same load.
  auto waits = run([&] { return load_sequence_descriptors_via_sql_nonblock(ctx, state); });
  ASSERT_TRUE(waits.has_value()) << waits.error().to_string();
  EXPECT_GT(*waits, 0u);
  for (const auto& c : cases) {
    // A name the callback missed reads as 0 through operator[], which matches none of the expected
    // watermarks.
    EXPECT_EQ(cat.watermarks[c.name], c.watermark) << c.name;
    EXPECT_NE(cat.schema->get_sequence(c.name), nullptr) << c.name;
  }
  // Every statement was prepared once, however often it waited: a pending
  // read resumes and does not read the descriptor again.
  EXPECT_EQ(src.prepared.size(), 2 * std::size(cases));
  // The quote inside the name must be doubled in the quoted identifier. The whole list is
  // searched, so the order in which tables load does not matter.
  EXPECT_NE(std::find(src.prepared.begin(), src.prepared.end(),
                      "SELECT start, inc, min, max, cycle FROM \"__quarn_internal_seq_we\"\"ird\" LIMIT 1"),
            src.prepared.end());

  // A second load finds every sequence known and reads nothing.
  src.prepared.clear();
  // A fresh state shows that the skip comes from the sequences held in the schema and not from
  // progress left in the first state.
  LoadSequenceDescriptorsState again;
  ASSERT_TRUE(run([&] { return load_sequence_descriptors_via_sql_nonblock(ctx, again); }));
  EXPECT_TRUE(src.prepared.empty());
}

// The cases fail one step further along each time: no descriptor row, NULL for min, a zero inc, no
// watermark row, then text where the value belongs.
TEST(SequenceLoad, CorruptBackingTables) {
  const std::string t = std::string(kSequenceTablePrefix) + "s";
  struct Case {
    // Empty rows mean a statement that prepares and then returns nothing, which is a different
    // failure from the unprepared statement tested after the loop.
    Rows descriptor;
    Rows top;
    const char* error;
  } cases[] = {
      {{}, {}, " is empty; the descriptor metadata row must always be present"},
      {{{Value::integer(1), Value::integer(1), Value::null(), Value::integer(9), Value::integer(0)}}, {},
       ": descriptor row read failed: Conversion error: Expected integer value"},
      {{ints({1, 0, 1, 9, 0})}, {}, " descriptor is invalid: Parse error: INCREMENT must not be zero"},
      {{ints({1, 1, 1, 9, 0})}, {}, " is empty; cannot derive sequence watermark"},
      {{ints({1, 1, 1, 9, 0})}, {{Value::text("x"), Value::integer(1)}},
       ": watermark row read failed: Conversion error: Expected integer value"},
  };
  for (const auto& c : cases) {
    Catalog cat;
  add_backing_tables(cat, {t});
    CannedStatements src;
    src.results[descriptor_sql(t)] = c.descriptor;
    src.results[watermark_sql(t, true)] = c.top;
    auto ctx = cat.context(src);
    LoadSequenceDescriptorsState state;
    auto r = run([&] { return load_sequence_descriptors_via_sql_nonblock(ctx, state); });
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), "Corrupt database: internal sequence backing table \"" + t +
                                         "\" for sequence \"s\"" + c.error);
  }
  Catalog cat;
  add_backing_tables(cat, {t});
  CannedStatements none;  // nothing prepares
  auto ctx = cat.context(none);
  LoadSequenceDescriptorsState state;
  auto r = run([&] { return load_sequence_descriptors_via_sql_nonblock(ctx, state); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Corrupt database: internal sequence backing table \"" + t +
                                       "\" for sequence \"s\": cannot prepare descriptor SELECT: Parse error: no such "
                                       "table");
  Catalog empty;
  add_backing_tables(empty, {});
  auto ectx = empty.context(none);
  LoadSequenceDescriptorsState fresh;
  EXPECT_EQ(*run([&] { return load_sequence_descriptors_via_sql_nonblock(ectx, fresh); }), 0u);
  EXPECT_TRUE(none.prepared.size() == 1);  // only the failed case above
}

// Two prefixes stack up here. The outer one marks a sequence backing table, and the rest, such as
// __quarn_internal_autoincrement_behind, is the sequence name under which the watermark is
// reported below.
std::string backing(const std::string& table) {
  return quote_table_name(std::string(kSequenceTablePrefix) + "__quarn_internal_autoincrement_" + table);
}

std::string backing_ddl(const std::string& table) {
  return "CREATE TABLE " + backing(table) +
         "(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle "
         "INTEGER);\n";
}

// sqlite_sequence holds the highest id SQLite handed out per AUTOINCREMENT table. The sync brings
// a backing table up to it: behind has 41 against 10, ahead 5 against 9, level 9 against an
// uncalled 9, we"ird the largest integer against an empty table, and orphan has no backing table.
TEST(AutoincrementSync, FilesTheSqlite3CommandWrote) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::string sql =
      "CREATE TABLE behind(id INTEGER PRIMARY KEY AUTOINCREMENT, v);\n"
      "INSERT INTO behind(id) VALUES(41);\n" + backing_ddl("behind") + "INSERT INTO " + backing("behind") +
      " VALUES(10, 1, 1, 1, 1, 9223372036854775807, 0);\n"
      "CREATE TABLE ahead(id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
      "INSERT INTO ahead(id) VALUES(5);\n" + backing_ddl("ahead") + "INSERT INTO " + backing("ahead") +
      " VALUES(9, 1, 1, 1, 1, 9223372036854775807, 0);\n"
      "CREATE TABLE level(id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
      "INSERT INTO level(id) VALUES(9);\n" + backing_ddl("level") + "INSERT INTO " + backing("level") +
      " VALUES(9, 0, 7, 7, 7, 7, 7);\n"
      "CREATE TABLE \"we\"\"ird\"(id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
      "INSERT INTO \"we\"\"ird\"(id) VALUES(9223372036854775807);\n" + backing_ddl("we\"ird") +
      "CREATE TABLE orphan(id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
      "INSERT INTO orphan(id) VALUES(3);\n";
  std::string path = quarn_test::make_db("autoinc_sync", sql);
  auto schema = quarn_test::load_schema(*quarn_test::read_schema_rows(path));
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  Catalog cat;
  cat.schema = std::make_shared<Schema>(std::move(*schema));
  Sqlite3Statements src(path);
  auto ctx = cat.context(src);
  SyncAutoincrementState state;
  auto r = run([&] { return sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(ctx, state); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  // Reads the file with the sqlite3 command, so the checks see what was really written; a
  // semicolon closes each row.
  auto rows = [&](const std::string& table) {
    std::string out;
    for (const auto& l : quarn_test::sqlite3_lines("SELECT * FROM " + backing(table) + " ORDER BY value;", path)) {
      out += l + ";";
    }
    return out;
  };
  // The old row stays and 41 is added beside it, which is enough because the watermark is read
  // from the top row.
  EXPECT_EQ(rows("behind"), "10|1|1|1|1|9223372036854775807|0;41|1|1|1|1|9223372036854775807|0;");
  EXPECT_EQ(rows("ahead"), "9|1|1|1|1|9223372036854775807|0;");
  EXPECT_EQ(rows("level"), "9|1|1|1|1|9223372036854775807|0;");  // rewritten with the standard descriptor
  EXPECT_EQ(rows("we\"ird"), "9223372036854775807|1|1|1|1|9223372036854775807|0;");
  // Row 41 counts as called, so the next value is 41 + 1 = 42.
  EXPECT_EQ(cat.watermarks.at("__quarn_internal_autoincrement_behind"), 42);
  EXPECT_FALSE(cat.watermarks.contains("__quarn_internal_autoincrement_ahead"));
  // There is no room above INT64_MAX, so the watermark stops there instead of wrapping.
  EXPECT_EQ(cat.watermarks.at("__quarn_internal_autoincrement_we\"ird"), INT64_MAX);
  EXPECT_FALSE(cat.watermarks.contains("__quarn_internal_autoincrement_orphan"));
  // The backing tables are plain tables: the file stays a sound SQLite file.
  EXPECT_EQ(quarn_test::sqlite3_output("PRAGMA integrity_check;", path), "ok\n");

  // A NULL seq and a file without sqlite_sequence.
  quarn_test::sqlite3_output("UPDATE sqlite_sequence SET seq = NULL WHERE name = 'ahead';", path);
  SyncAutoincrementState again;
  auto bad = run([&] { return sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(ctx, again); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Conversion error: Expected integer value");
  std::remove(path.c_str());

  Catalog plain;
  add_backing_tables(plain, {});
  CannedStatements none;
  auto pctx = plain.context(none);
  SyncAutoincrementState nothing;
  // The schema has no sqlite_sequence table, so the sync succeeds without preparing a statement.
  ASSERT_TRUE(run([&] { return sync_autoincrement_backing_tables_from_sqlite_sequence_nonblock(pctx, nothing); }));
  EXPECT_TRUE(none.prepared.empty());
}

}  // namespace

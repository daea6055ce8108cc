// generate_series: its rows for every shape of arguments, the module's own
// answers to the planner and to the engine's calls, and the same rows as the
// sqlite3 command's generate_series over a table of arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "../sqlite_oracle.h"
#include "../statement/sql_rows.h"
#include "../vdbe/schema_program_harness.h"
#include "quarn_core/ext/series.h"

namespace quarn_test {
namespace {

namespace ffi = quarn_ext::types;

// Puts the whole result in one string: columns joined by "|", a ";" after each row, the last
// included, and NULL spelled out. A failed statement comes back as text starting with "error: ",
// which the refusals below look for.
std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true, ";"});
}

TEST(GenerateSeries, RowsOfEveryShape) {
  // The third row has a above b, so a series from a to b is empty there, while one from b to a
  // with step -1 is empty for the row (4, 2) alone: 3 down to 1 gives 3 rows, 6 down to 5 gives 2.
  SchemaDb db("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 3), (5, 6), (4, 2);");
  ASSERT_TRUE(db.conn);
  // The cases pin the defaults (a missing stop is 4294967295, a NULL or 0 step counts as 1) and
  // the ends of the 64-bit range. From the smallest integer with the largest as step, the values
  // are the minimum, -1 and the maximum less one; a further step would overflow, so the count is
  // 3.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT value, rowid FROM generate_series(1, 5)", "1|1;2|2;3|3;4|4;5|5;"},
      {"SELECT * FROM generate_series(1, 10, 3)", "1;4;7;10;"},
      {"SELECT value, rowid FROM generate_series(10, 1, -3)", "10|1;7|2;4|3;1|4;"},
      {"SELECT count(*) FROM generate_series(5, 1)", "0;"},
      {"SELECT count(*) FROM generate_series(1, 10, -1)", "0;"},
      {"SELECT value, step FROM generate_series(1, 3, 0)", "1|1;2|1;3|1;"},
      {"SELECT value, start, stop, step FROM generate_series(7) LIMIT 2", "7|7|4294967295|1;8|7|4294967295|1;"},
      {"SELECT count(*), max(value) FROM generate_series(4294967290)", "6|4294967295;"},
      {"SELECT count(*) FROM generate_series(1, NULL)", "0;"},
      {"SELECT * FROM generate_series(1, 5, NULL)", "1;2;3;4;5;"},
      {"SELECT * FROM generate_series(1.9, 3)", "1;2;3;"},
      {"SELECT * FROM generate_series('2', '4')", "2;3;4;"},
      {"SELECT value, rowid FROM generate_series(9223372036854775805, 9223372036854775807)",
       "9223372036854775805|1;9223372036854775806|2;9223372036854775807|3;"},
      {"SELECT * FROM generate_series(9223372036854775800, 9223372036854775807, 5)", "9223372036854775800;9223372036854775805;"},
      {"SELECT * FROM generate_series(-9223372036854775806, -9223372036854775808, -1)",
       "-9223372036854775806;-9223372036854775807;-9223372036854775808;"},
      {"SELECT count(*) FROM generate_series(-9223372036854775808, 9223372036854775807, 9223372036854775807)", "3;"},
      // A condition on value is the engine's to apply.
      {"SELECT value FROM generate_series(1, 6) WHERE value > 3", "4;5;6;"},
      {"SELECT value FROM generate_series WHERE start = 2 AND stop = 4", "2;3;4;"},
      {"SELECT value FROM generate_series(2) WHERE stop = 3 AND step = 1", "2;3;"},
      // Joined with a table, and correlated with its rows.
      {"SELECT t.a, s.value FROM t, generate_series(t.a, t.b) AS s ORDER BY t.a, s.value", "1|1;1|2;1|3;5|5;5|6;"},
      {"SELECT s.value, t.a FROM generate_series(1, 5) AS s JOIN t ON t.a = s.value ORDER BY 1", "1|1;4|4;5|5;"},
      // A row of the table without a series reads the series' columns as NULL.
      {"SELECT t.a, s.value FROM t LEFT JOIN generate_series(t.a, t.b) AS s ORDER BY t.a, s.value",
       "1|1;1|2;1|3;4|NULL;5|5;5|6;"},
      {"SELECT a, (SELECT sum(value) FROM generate_series(1, t.a)) FROM t ORDER BY a", "1|1;4|10;5|15;"},
      {"SELECT a, (SELECT count(*) FROM generate_series(t.b, t.a, -1)) FROM t ORDER BY a", "1|3;4|0;5|2;"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the SQL text
  // tells which one failed.
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(db.conn, sql), want) << sql;
  // Without a start the module refuses to plan; a NULL start fails at filter.
  EXPECT_EQ(rows(db.conn, "SELECT * FROM generate_series").rfind("error: ", 0), 0u);
  // rfind with position 0 can match at the very start alone, so a result of 0 means the text
  // begins with "error: ". The wording after it is left open.
  EXPECT_EQ(rows(db.conn, "SELECT * FROM generate_series WHERE stop = 3").rfind("error: ", 0), 0u);
  EXPECT_EQ(rows(db.conn, "SELECT * FROM generate_series(NULL, 5)").rfind("error: ", 0), 0u);
  // The table has three hidden columns to take arguments, start, stop and step, so a fourth
  // argument has nowhere to go.
  EXPECT_EQ(rows(db.conn, "SELECT * FROM generate_series(1, 2, 3, 4)").rfind("error: ", 0), 0u);
  // Read-only, and not a table to drop.
  EXPECT_EQ(rows(db.conn, "INSERT INTO generate_series VALUES(1)").rfind("error: ", 0), 0u);
  EXPECT_EQ(rows(db.conn, "DROP TABLE generate_series").rfind("error: ", 0), 0u);
  // The same connection still produces the series after the refused INSERT and DROP, so neither
  // left the table damaged.
  EXPECT_EQ(rows(db.conn, "SELECT count(*) FROM generate_series(1, 3)"), "3;");
}

// Asks the planner callback about the given constraints with no ORDER BY terms. The vector ends
// with this call, so the answer must not point into it. An answer with code OK holds allocated
// memory that the caller gives back through release.
ffi::IndexInfo plan(std::initializer_list<ffi::ConstraintInfo> cs) {
  std::vector<ffi::ConstraintInfo> v(cs);
  return best_idx_GenerateSeriesVTabModule(v.data(), static_cast<int32_t>(v.size()), nullptr, 0);
}

// Frees the two allocations of a plan with free, to match how the module hands them over. The
// pointers are not reset, so call it once, after the last read of the plan.
void release(ffi::IndexInfo& info) {
  std::free(info.idx_str);
  std::free(info.constraint_usages);
}

// Calls the module's functions directly, without an engine, in the order an engine would use:
// create, plan, open, filter, step, close. The null and malformed inputs tried here are hard to
// reach through SQL.
TEST(GenerateSeries, ModuleCallbacks) {
  ffi::VTabCreateResult made = create_GenerateSeriesVTabModule(nullptr, 0);
  ASSERT_EQ(made.code, ffi::ResultCode::OK);
  EXPECT_STREQ(made.schema,
               "CREATE TABLE generate_series (\n            value INTEGER,\n            start INTEGER HIDDEN,\n"
               "            stop INTEGER HIDDEN,\n            step INTEGER HIDDEN\n        )");
  // The schema text belongs to the caller once create has returned. The record itself lives on, as
  // its address serves as the table handle in the open, rename and update calls below.
  std::free(made.schema);

  using Op = ffi::ConstraintOp;
  ffi::IndexInfo none = best_idx_GenerateSeriesVTabModule(nullptr, 0, nullptr, 0);
  EXPECT_EQ(none.code, ffi::ResultCode::InvalidArgument);
  EXPECT_EQ(none.idx_num, -1);
  EXPECT_EQ(plan({{2, Op::Eq, true, 0}}).code, ffi::ResultCode::InvalidArgument);  // stop only
  // Start is usable here but the step condition is marked unusable. That gets a different code
  // from a missing start: the arguments exist but cannot be supplied under this plan.
  EXPECT_EQ(plan({{1, Op::Eq, true, 0}, {3, Op::Eq, false, 0}}).code, ffi::ResultCode::ConstraintViolation);
  // Step, a condition on value, start, a later start, stop: arguments in
  // start, stop, step order, the earlier start and value left to the engine.
  ffi::IndexInfo info = plan({{3, Op::Eq, true, 0}, {0, Op::Gt, true, 0}, {1, Op::Eq, true, 0},
                              {1, Op::Eq, true, 0}, {2, Op::Eq, true, 0}, {2, Op::Lt, true, 0}});
  ASSERT_EQ(info.code, ffi::ResultCode::OK);
  // The number is a set of bits for the arguments present: 1 for start, 2 for stop and 4 for step,
  // so all three make 7. The string carries the same number, and filter below works from that
  // string.
  EXPECT_EQ(info.idx_num, 7);
  EXPECT_STREQ(info.idx_str, "7");
  EXPECT_EQ(info.estimated_cost, 1000000.0);
  EXPECT_EQ(info.estimated_rows, -1);
  ASSERT_EQ(info.constraint_usage_count, 6u);
  // Argument positions count from 1 and 0 means not passed on. The constraints were given as step,
  // value, start, start, stop, stop, which makes step 3, the later start 1 and the stop equality
  // 2.
  const uint32_t want_argv[] = {3, 0, 0, 1, 2, 0};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(info.constraint_usages[i].argv_index_present, want_argv[i] ? 1u : 0u) << i;
    EXPECT_EQ(info.constraint_usages[i].argv_index, want_argv[i]) << i;
    // Omit tells the engine that it need not check a condition again, so it may be set just for
    // those the module takes as arguments. Set on the first start or the "less than" on stop, it
    // would let wrong rows through.
    EXPECT_EQ(info.constraint_usages[i].omit, want_argv[i] != 0) << i;
  }
  release(info);

  void* c = open_GenerateSeriesVTabModule(&made, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(open_GenerateSeriesVTabModule(nullptr, nullptr), nullptr);
  // Never filtered: step 0.
  EXPECT_EQ(next_GenerateSeriesVTabModule(c), ffi::ResultCode::OK);
  EXPECT_EQ(rowid_GenerateSeriesVTabModule(c), INT64_MIN);
  ffi::Value args[] = {ffi::Value::from_integer(3), ffi::Value::from_integer(4)};
  // The index number 3 is valid, yet the missing string makes filter refuse: the string decides
  // which arguments are present.
  EXPECT_EQ(filter_GenerateSeriesVTabModule(c, 2, args, nullptr, 3), ffi::ResultCode::InvalidArgument);
  // The string "3" means start and stop without step, so the step is 1 and the series is 3, 4.
  EXPECT_EQ(filter_GenerateSeriesVTabModule(c, 2, args, "3", 3), ffi::ResultCode::OK);
  EXPECT_FALSE(eof_GenerateSeriesVTabModule(c));
  EXPECT_EQ(next_GenerateSeriesVTabModule(c), ffi::ResultCode::OK);
  // eof is already true while the cursor stands on the last value. Row 2 with value 4 can still be
  // read, and the following next reports the end, so a loop that tests eof before reading would
  // lose the last row.
  EXPECT_TRUE(eof_GenerateSeriesVTabModule(c));
  EXPECT_EQ(rowid_GenerateSeriesVTabModule(c), 2);
  EXPECT_EQ(column_GenerateSeriesVTabModule(c, 0).value.integer, 4);
  // Columns run from 0 to 3; an index past them reads as NULL and not as an error.
  EXPECT_EQ(column_GenerateSeriesVTabModule(c, 4).value_type, ffi::ValueType::Null);
  EXPECT_EQ(next_GenerateSeriesVTabModule(c), ffi::ResultCode::EOF_);
  ffi::Value blob_start[] = {ffi::Value::from_blob(std::vector<uint8_t>{1})};
  EXPECT_EQ(filter_GenerateSeriesVTabModule(c, 1, blob_start, "1", 1), ffi::ResultCode::InvalidArgument);
  // The argument still belongs to the caller after a refused filter, so the blob is freed here.
  blob_start[0].__free_internal_type();
  EXPECT_EQ(close_GenerateSeriesVTabModule(c), ffi::ResultCode::OK);

  // Null handles.
  EXPECT_EQ(close_GenerateSeriesVTabModule(nullptr), ffi::ResultCode::Error);
  EXPECT_EQ(next_GenerateSeriesVTabModule(nullptr), ffi::ResultCode::Error);
  // For a null cursor eof answers true, so a loop over it ends at once.
  EXPECT_TRUE(eof_GenerateSeriesVTabModule(nullptr));
  EXPECT_EQ(rowid_GenerateSeriesVTabModule(nullptr), -1);
  ffi::Value err = column_GenerateSeriesVTabModule(nullptr, 0);
  EXPECT_EQ(err.value_type, ffi::ValueType::Error);
  EXPECT_EQ(err.err()->code, ffi::ResultCode::Error);
  // The error value owns its record, so the code has to be read before this call.
  err.__free_internal_type();
  EXPECT_EQ(begin_GenerateSeriesVTabModule(nullptr), ffi::ResultCode::Error);
  EXPECT_EQ(rename_GenerateSeriesVTabModule(&made, "x"), ffi::ResultCode::OK);
  // The byte 0xff never occurs in UTF-8, so this name cannot be read as text.
  EXPECT_EQ(rename_GenerateSeriesVTabModule(&made, "\xff"), ffi::ResultCode::Error);
  // An insert reports rowid 0; nothing is kept either way.
  int64_t rowid = 5;
  // A null first value means there is no old row, which makes this an insert; the column value
  // comes third. The delete below gives an old rowid and a null after it.
  ffi::Value ins[] = {ffi::Value::null(), ffi::Value::null(), ffi::Value::from_integer(1)};
  EXPECT_EQ(update_GenerateSeriesVTabModule(&made, 3, ins, &rowid), ffi::ResultCode::RowID);
  // The variable held 5 before the call, so 0 proves that the insert wrote to it.
  EXPECT_EQ(rowid, 0);
  ffi::Value del[] = {ffi::Value::from_integer(1), ffi::Value::null()};
  EXPECT_EQ(update_GenerateSeriesVTabModule(&made, 2, del, &rowid), ffi::ResultCode::OK);
  EXPECT_EQ(register_GenerateSeriesVTabModule(nullptr), ffi::ResultCode::Error);
}

TEST(GenerateSeries, SameAsSqlite3OverATableOfArguments) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // A fixed seed keeps the argument table the same from run to run, so a mismatch can be repeated.
  std::mt19937 rng(5);
  std::string setup = "CREATE TABLE args(id INTEGER PRIMARY KEY, a, b, c);";
  for (int i = 0; i < 60; ++i) {
    // Start lies in -10 to 19, stop in -10 to 29 and step in 1 to 6, so some series are empty. The
    // cast to int comes before the subtraction because the generator's type is unsigned: 5 - 10
    // would wrap to a huge number.
    setup += "INSERT INTO args(a, b, c) VALUES(" + std::to_string(static_cast<int>(rng() % 30) - 10) + ", " +
             std::to_string(static_cast<int>(rng() % 40) - 10) + ", " + std::to_string(1 + rng() % 6) + ");";
  }
  SchemaDb db(setup);
  ASSERT_TRUE(db.conn);
  const std::string queries[] = {
      "SELECT args.id, s.value FROM args, generate_series(args.a, args.b, args.c) AS s ORDER BY args.id, s.value",
      "SELECT args.id, s.value FROM args, generate_series(args.a, args.b) AS s ORDER BY args.id, s.value",
      "SELECT id, (SELECT group_concat(value) FROM generate_series(a, b, c)) FROM args ORDER BY id",
      "SELECT count(*), sum(value) FROM generate_series(-5, 100000, 7)",
  };
  std::vector<std::string> ours;
  // NULL is written as an empty string here, as the sqlite3 command prints it; group_concat over
  // an empty series gives such a NULL.
  for (const auto& q : queries) ours.push_back(rows_of(db.conn, q, RowsStyle{"", true}));
  // Our connection lets go of the file before the sqlite3 command opens it by path.
  db.close();
  for (size_t i = 0; i < std::size(queries); ++i) {
    std::string theirs = sqlite3_output(queries[i] + ";", db.path);
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(ours[i], theirs) << queries[i];
    // Two empty outputs would compare equal, so this keeps a query that yields nothing on both
    // sides from passing.
    EXPECT_FALSE(ours[i].empty());
  }
}

}  // namespace
}  // namespace quarn_test

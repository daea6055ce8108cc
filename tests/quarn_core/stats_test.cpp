/*
 * Checks how index statistics are computed, stored as bytes, written as text and read back. A
 * StatAccum is fed an ordered scan, one push per row, and its counts become the text that ANALYZE
 * keeps in sqlite_stat1. In the other direction, load_sqlite_stat1_row takes one (tbl, idx, stat)
 * row, looks its names up in a schema and fills an AnalyzeStats. The last test joins both
 * directions: it loads rows the sqlite3 command wrote, then recomputes one of the texts with the
 * accumulator.
 */
#include "quarn_core/stats.h"

#include <gtest/gtest.h>

#include "quarn_core/schema.h"
#include "schema_file_harness.h"

namespace {

using namespace quarn_core::stats;
using quarn_core::Value;

TEST(StatAccum, CountsAndText) {
  auto a = StatAccum::new_(3);
  // The state is a run of little-endian 8-byte words: column count, row count, then one counter
  // per column. Three columns take 16 + 3 * 8 = 40 bytes, all zero at first except the column
  // count.
  EXPECT_EQ(a.to_bytes(), std::vector<uint8_t>(40, 0) = [] {
    std::vector<uint8_t> b(40, 0);
    b[0] = 3;
    return b;
  }());
  EXPECT_EQ(a.get_stat1(), "");
  auto ab = StatAccum::new_(2);
  // push takes the number of leading columns equal to the previous row's; every longer prefix
  // gains a distinct value. The counters go 1 1, then 1 2, then 2 3.
  for (size_t same : {0, 1, 0}) ab.push(same);  // (x,1), (x,2), (y,1)
  EXPECT_EQ(ab.distinct(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ab.get_stat1(), "3 2 1");
  auto one = StatAccum::new_(1);
  for (size_t same : {0, 1, 1, 0, 1, 0, 1, 1, 0, 1}) one.push(same);  // 10 rows, 4 values
  // Averages round up: 10 rows over 4 values is 2.5, written as 3.
  EXPECT_EQ(one.get_stat1(), "10 3");
  one.push(1);
  EXPECT_EQ(one.distinct()[0], 4u);  // a push of k changes only the row count
  auto back = StatAccum::from_bytes(ab.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_stat1(), "3 2 1");

  std::vector<uint8_t> b(15, 0);
  EXPECT_FALSE(StatAccum::from_bytes(b).has_value());
  // Two columns need 16 + 2 * 8 = 32 bytes, so 31 is one short; the 40 bytes further down load,
  // with the 8 spare ones ignored.
  std::vector<uint8_t> two(31, 0);
  two[0] = 2;
  EXPECT_FALSE(StatAccum::from_bytes(two).has_value());
  two.resize(40, 0xFF);
  two[8] = 5;
  for (size_t i = 16; i < 32; ++i) two[i] = 0;
  auto z = StatAccum::from_bytes(two);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->get_stat1(), "5 5 5");  // zero counters give the row count
  // A column count of 2^64 - 1 must not reach unchecked size arithmetic: 16 + 8 * count wraps to 8
  // in 64 bits, which would seem to fit these 16 bytes.
  std::vector<uint8_t> huge(16, 0xFF);
  EXPECT_FALSE(StatAccum::from_bytes(huge).has_value());
}

TEST(Stat1, NumbersAndRows) {
  struct Case {
    const char* text;
    bool read;
  } texts[] = {{"+7", true},      {"-7", false}, {"7x", false}, {"1e3", false},
               {"18446744073709551615", true}, {"18446744073709551616", false},
               {"10 5 unordered", false}, {"", false}, {"   ", false}, {" 10\t5 ", true}};
  // One bad token rejects the whole text, and the largest number read is 2^64 - 1.
  for (const auto& c : texts) EXPECT_EQ(parse_stat_numbers(c.text).has_value(), c.read) << c.text;

  std::vector<quarn_test::SchemaRow> rows = {
      {"table", "t", "t", 2, "CREATE TABLE t(a, b)"}, {"index", "i", "t", 3, "CREATE INDEX i ON t(a, b)"},
      {"index", "j", "t", 4, "CREATE INDEX j ON t(b)"}, {"table", "u", "u", 5, "CREATE TABLE u(a)"},
      {"index", "k", "u", 6, "CREATE INDEX k ON u(a)"}};
  auto schema = quarn_test::load_schema(rows);
  ASSERT_TRUE(schema.has_value());
  AnalyzeStats st;
  auto row = [&](Value tbl, Value idx, Value stat) {
    std::vector<Value> r{std::move(tbl), std::move(idx), std::move(stat)};
    return load_sqlite_stat1_row(r, *schema, st);
  };
  ASSERT_TRUE(row(Value::text("T"), Value::null(), Value::text("1000")));
  ASSERT_TRUE(row(Value::text("t"), Value::text("I"), Value::text("500 10 1")));
  ASSERT_TRUE(row(Value::text("u"), Value::text("k"), Value::text("40 2")));
  // Rows naming an index or table the schema lacks succeed but store nothing.
  ASSERT_TRUE(row(Value::text("u"), Value::text("nosuch"), Value::text("99")));
  ASSERT_TRUE(row(Value::text("gone"), Value::null(), Value::text("99")));
  ASSERT_TRUE(row(Value::text("t"), Value::text("j"), Value::text("10 5 unordered")));
  ASSERT_TRUE(row(Value::text("t"), Value::integer(3), Value::text("77")));  // an integer idx: a table row
  ASSERT_TRUE(row(Value::text("t"), Value::null(), Value::integer(5)));     // not text: ignored
  // A tbl that is not text is an error, whereas a non-text idx or stat is tolerated.
  auto bad = row(Value::integer(1), Value::null(), Value::text("1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Conversion error: Expected text value");
  const TableStat* t = st.table_stats("T");
  ASSERT_NE(t, nullptr);
  // The later table row's 77 replaces the 1000 loaded first.
  EXPECT_EQ(t->row_count, 77u);
  ASSERT_NE(t->index_stats_of("i"), nullptr);
  EXPECT_EQ(t->index_stats_of("i")->total_rows, 500u);
  // The text's first number is the total; the rest are the averages for one leading column, then
  // two.
  EXPECT_EQ(t->index_stats_of("i")->avg_rows_per_distinct_prefix, (std::vector<uint64_t>{10, 1}));
  EXPECT_EQ(t->index_stats_of("j"), nullptr);
  EXPECT_EQ(st.table_stats("u")->row_count, 40u);  // from the first index row
  EXPECT_EQ(st.table_stats("u")->index_stats_of("nosuch"), nullptr);
  EXPECT_EQ(st.table_stats("gone"), nullptr);

  st.remove_index("t", "I");
  EXPECT_EQ(st.table_stats("t")->row_count, 77u);
  EXPECT_EQ(st.table_stats("t")->index_stats_of("i"), nullptr);
  st.remove_table("U");
  EXPECT_EQ(st.table_stats("u"), nullptr);
  TableStat ts;
  // The entry is created on first use, and the name's case does not matter.
  ts.index_stats_mut("IDX_A").total_rows = 3;
  EXPECT_EQ(ts.index_stats_mut("idx_a").total_rows, 3u);
}

// The rows the sqlite3 command's ANALYZE writes load with its numbers.
TEST(Stat1, RowsTheSqlite3CommandWrote) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  std::string path = quarn_test::make_db(
      "stat1", "CREATE TABLE t(a, b); CREATE INDEX tab ON t(a, b); CREATE INDEX tb ON t(b);"
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
               "INSERT INTO t SELECT x % 7, x % 3 FROM c; CREATE TABLE plain(x); INSERT INTO plain VALUES(1),(2);"
               "ANALYZE;");
  auto schema = quarn_test::load_schema(*quarn_test::read_schema_rows(path));
  ASSERT_TRUE(schema.has_value());
  AnalyzeStats st;
  // ifnull keeps the output splittable at its bars; the empty idx is turned back into NULL below,
  // which marks a table row.
  auto lines = quarn_test::sqlite3_lines("SELECT tbl, ifnull(idx, ''), stat FROM sqlite_stat1;", path);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    auto p1 = l.find('|'), p2 = l.find('|', p1 + 1);
    std::string idx = l.substr(p1 + 1, p2 - p1 - 1);
    std::vector<Value> r{Value::text(l.substr(0, p1)), idx.empty() ? Value::null() : Value::text(idx),
                         Value::text(l.substr(p2 + 1))};
    ASSERT_TRUE(load_sqlite_stat1_row(r, *schema, st));
  }
  EXPECT_EQ(st.table_stats("t")->row_count, 100u);
  EXPECT_EQ(st.table_stats("t")->index_stats_of("tab")->avg_rows_per_distinct_prefix,
            (std::vector<uint64_t>{15, 5}));  // sqlite3 wrote "100 15 5"
  EXPECT_EQ(st.table_stats("t")->index_stats_of("tb")->avg_rows_per_distinct_prefix, (std::vector<uint64_t>{34}));
  EXPECT_EQ(st.table_stats("plain")->row_count, 2u);
  // The accumulator computes the same text for the same scan.
  auto acc = StatAccum::new_(2);
  std::vector<std::pair<int, int>> keys;
  for (int x = 1; x <= 100; ++x) keys.emplace_back(x % 7, x % 3);
  // Equal prefixes must be adjacent, as in an index scan, or push would count them as distinct
  // again.
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    // 0 when the first column changed, 1 when only the second did, 2 for a repeated key. That
    // gives 7 and 21 distinct prefixes, and 100 rows round up to 15 and 5.
    size_t same = i == 0 ? 0 : keys[i].first != keys[i - 1].first ? 0 : keys[i].second != keys[i - 1].second ? 1 : 2;
    acc.push(same);
  }
  EXPECT_EQ(acc.get_stat1(), "100 15 5");
  std::remove(path.c_str());
}

}  // namespace

// The pruned nearest-neighbour search of the sparse-vector index: over
// random data and random writes it answers exactly what the query without
// the index answers among the rows sharing a component with the query;
// plus the limits, NaN distances, scan order and portion, and its errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "quarn_core/schema.h"
#include "tests/quarn_core/index_method/sparse_ivf_fixture.h"

namespace quarn_test {
namespace {

using quarn_core::Value;

// Shared by rows and queries, since a distance between vectors of different dimensions is an
// error.
constexpr uint32_t kDims = 300;

// Draws 1 to `max_n` distinct components. The product of two uniform numbers leans towards 0:
// about a third of the draws fall below a tenth of `dims` (component 30 of 300), so low components
// get the long lists. The set drops duplicates and yields the indices in ascending order. `max_n`
// must not exceed `dims`, or the loop could never find enough distinct ones.
Components random_components(std::mt19937& rng, size_t max_n, uint32_t dims = kDims) {
  std::uniform_int_distribution<size_t> count(1, max_n);
  // Skewed components: some lists long, most short.
  std::uniform_real_distribution<double> u(0, 1);
  // Values stay above zero, so any shared component gives a distance below 1, which the `d < 1`
  // filter of kExact relies on.
  std::uniform_real_distribution<float> value(0.01f, 1.0f);
  std::set<uint32_t> picked;
  const size_t n = count(rng);
  while (picked.size() < n) picked.insert(static_cast<uint32_t>(u(rng) * u(rng) * dims));
  Components c;
  for (uint32_t i : picked) c.emplace_back(i, value(rng));
  return c;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    // Without a further newline find() gives npos, which min() turns into the end of the text.
    // Empty text gives no lines, and a trailing newline adds no empty one.
    const size_t nl = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// `d < 1` keeps the rows that share a component with the query, the only ones the index can find.
// The rowid in the ORDER BY fixes the order of ties.
const std::string kExact =
    "SELECT rowid, vector_distance_jaccard(v, ?1) AS d FROM t WHERE d < 1 ORDER BY d, rowid LIMIT ?2";
// Both argument orders must reach the index. Neither names rowid as a tie-break, yet the results
// are compared as text with kExact, so the index itself has to return ties in rowid order.
const std::string kIndexed[] = {
    "SELECT rowid, vector_distance_jaccard(v, ?1) AS distance FROM t ORDER BY distance LIMIT ?2",
    "SELECT rowid, vector_distance_jaccard(?1, v) AS distance FROM t ORDER BY distance LIMIT ?2",
};

TEST(SparseIvfSearch, EqualsTheExactQueryOverRandomDataAndWrites) {
  SparseDb f;
  // A fixed seed, so a failing query number can be reproduced.
  std::mt19937 rng(2024);
  f.exec("CREATE TABLE t(v BLOB, note TEXT)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  // Without this check a planner that ignored the index would have two scans compared with each
  // other, and the test could still pass.
  for (const auto& sql : kIndexed) {
    EXPECT_NE(f.rows("EXPLAIN QUERY PLAN " + sql, {sparse({{1, 1.0f}}, kDims), Value::integer(3)})
                  .find("INDEX METHOD toy_vector_sparse_ivf"),
              std::string::npos)
        << sql;
  }
  // Another shape is a scan.
  EXPECT_EQ(f.rows("EXPLAIN QUERY PLAN " + kExact, {sparse({{1, 1.0f}}, kDims), Value::integer(3)}).find("INDEX METHOD"),
            std::string::npos);
  int64_t rows = 0;
  auto insert = [&](int n) {
    f.exec("BEGIN");
    for (int i = 0; i < n; ++i) f.exec("INSERT INTO t(v) VALUES (?1)", {sparse(random_components(rng, 12), kDims)});
    f.exec("COMMIT");
    rows += n;
  };
  // The limits take turns: 60 queries use each of the four 15 times.
  auto check = [&](int queries) {
    const int64_t limits[] = {1, 3, 10, 40};
    for (int q = 0; q < queries; ++q) {
      const Value query = sparse(random_components(rng, 12), kDims);
      const Value limit = Value::integer(limits[q % 4]);
      const std::string want = f.rows(kExact, {query, limit});
      // Both queries failing with the same message would compare equal, so an error is ruled out
      // first.
      ASSERT_FALSE(want.starts_with("error")) << want;
      for (const auto& sql : kIndexed) ASSERT_EQ(f.rows(sql, {query, limit}), want) << sql << " query " << q;
    }
  };
  insert(1500);
  check(60);
  // Picks may repeat or hit a rowid already deleted; such a statement simply changes no row.
  std::uniform_int_distribution<int64_t> any(1, 1500);
  // Each round mixes 200 updates and 150 deletes in one transaction, then adds 100 rows, so the
  // searches run over lists that have lost entries as well as gained them.
  for (int round = 0; round < 3; ++round) {
    f.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      f.exec("UPDATE t SET v = ?1 WHERE rowid = ?2", {sparse(random_components(rng, 12), kDims), Value::integer(any(rng))});
    }
    for (int i = 0; i < 150; ++i) f.exec("DELETE FROM t WHERE rowid = ?1", {Value::integer(any(rng))});
    f.exec("COMMIT");
    insert(100);
    check(25);
  }
}

TEST(SparseIvfSearch, LimitsTiesAndNaNDistances) {
  SparseDb f;
  f.exec("CREATE TABLE t(v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  const std::string q = kIndexed[0];
  f.exec("INSERT INTO t(rowid, v) VALUES (1, ?1), (2, ?2), (3, ?1), (4, ?3), (5, ?1)",
         {sparse({{1, 1.0f}, {2, 1.0f}}), sparse({{1, 0.0f}}), sparse({{7, 1.0f}})});
  // The distance is 1 - sum of minima / sum of maxima. Rows 1, 3 and 5 equal the query: 1 - 2/2 =
  // 0. Row 2 stores an explicit zero for component 1, so it shares that component and is found, at
  // 1 - 0/2 = 1.
  const Value query = sparse({{1, 1.0f}, {2, 1.0f}});
  EXPECT_EQ(f.rows(q, {query, Value::integer(0)}), "");
  // Equal distances in rowid order, the smaller rowids kept.
  EXPECT_EQ(f.rows(q, {query, Value::integer(2)}), "1|0.0\n3|0.0");
  // Every row sharing a component; row 4 shares none.
  EXPECT_EQ(f.rows(q, {query, Value::integer(-1)}), "1|0.0\n3|0.0\n5|0.0\n2|1.0");
  // A query whose components nobody stores, or none at all.
  EXPECT_EQ(f.rows(q, {sparse({{99, 1.0f}}), Value::integer(5)}), "");
  EXPECT_EQ(f.rows(q, {sparse({}), Value::integer(5)}), "");
  // The sum of maxima 0: NaN, after every number, read as NULL.
  EXPECT_EQ(f.rows(q, {sparse({{1, 0.0f}}), Value::integer(10)}), "1|1.0\n3|1.0\n5|1.0\n2|NULL");
  // A row whose values sum to NaN is stored with a NULL sum and scored
  // like any other row.
  f.exec("INSERT INTO t(rowid, v) VALUES (6, ?1)", {sparse({{1, HUGE_VALF}, {3, -HUGE_VALF}})});
  // Row 6 has infinity in component 1 and minus infinity in component 3, so its distance is NaN.
  // With a limit of 3 it must not displace a real number; with 10 it comes last.
  EXPECT_EQ(f.rows(q, {query, Value::integer(3)}), "1|0.0\n3|0.0\n5|0.0");
  EXPECT_EQ(f.rows(q, {query, Value::integer(10)}), "1|0.0\n3|0.0\n5|0.0\n2|1.0\n6|NULL");
  // Rows of another dimension make the distance fail.
  EXPECT_NE(f.rows(q, {sparse({{1, 1.0f}}, 50), Value::integer(10)}).find("error"), std::string::npos);
}

TEST(SparseIvfSearch, ScanOrderAndPortionChooseTheLists) {
  struct Case {
    // Appended to CREATE INDEX; empty leaves the defaults.
    const char* with;
    const char* rows;  // the rowids found, by distance
  };
  // Component 10 is on rows 1-5, 20 on rows 6-7, 30 on rows 8-16; the
  // query weighs them 0.9, 0.1 and 0.5.
  const Case cases[] = {
      {"", "1,2,3,4,5,8,9,10,11,12"},
      {"WITH (scan_portion = 0.0)", ""},
      {"WITH (scan_portion = 0.3)", "1,2,3,4,5"},
      {"WITH (scan_portion = 0.3, scan_order = 'dataset_frequency_asc')", "6,7"},
      {"WITH (scan_portion = 0.5, scan_order = 'dataset_frequency_asc')", "1,2,3,4,5,6,7"},
      {"WITH (scan_portion = 0.5)", "1,2,3,4,5,8,9,10,11,12"},
  };
  // The query has three components, so a portion of 0.3 is 0.9 lists and reads one, and 0.5 is 1.5
  // and reads two. By default the heaviest query component goes first (10, 30, 20);
  // dataset_frequency_asc starts with the shortest list (20, 10, 30).
  for (const auto& c : cases) {
    SparseDb f;
    f.exec("CREATE TABLE t(v BLOB)");
    f.exec(fmt::format("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v) {}", c.with));
    for (int r = 1; r <= 16; ++r) {
      const uint32_t component = r <= 5 ? 10 : r <= 7 ? 20 : 30;
      f.exec("INSERT INTO t(rowid, v) VALUES (?1, ?2)", {Value::integer(r), sparse({{component, 1.0f}})});
    }
    std::string got;
    // The limit of 10 cuts into component 30. Its rows are at 1 - 0.5/2.0 = 0.75, behind those of
    // component 10 at 1 - 0.9/1.6 = 0.4375 and ahead of those of 20 at about 0.96. Output follows
    // distance, not the order in which lists were read.
    for (const auto& line : split_lines(f.rows(kIndexed[0], {sparse({{10, 0.9f}, {20, 0.1f}, {30, 0.5f}}),
                                                              Value::integer(10)}))) {
      got += (got.empty() ? "" : ",") + line.substr(0, line.find('|'));
    }
    EXPECT_EQ(got, c.rows) << c.with;
  }
}

TEST(SparseIvfSearch, Errors) {
  SparseDb f;
  // Written to only to make the transaction a writing one without touching `t` or its index.
  f.exec("CREATE TABLE anchor(x)");
  f.exec("CREATE TABLE t(v BLOB)");
  f.exec("CREATE INDEX idx ON t USING toy_vector_sparse_ivf (v)");
  f.exec("INSERT INTO t VALUES (?1)", {sparse({{1, 1.0f}})});
  auto cursor = *f.conn->schema()->get_index("t", "idx")->index_method->init();
  // The error messages count from the value after the leading integer: "first value" is element 1,
  // the vector, and "second value" element 2, the limit.
  const std::array<Value, 3> good{Value::integer(0), sparse({{1, 1.0f}}), Value::integer(3)};
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(message(cursor->query_start(good)), "Internal error: cursor must be opened");

  f.exec("BEGIN");
  f.exec("INSERT INTO anchor VALUES (1)");
  TestMethodConnection mc(f.conn);
  ASSERT_TRUE(cursor->open_read(mc, 0).has_value());
  auto& io = *(*f.conn->get_pager_from_database_index(0))->io();
  auto start = [&](std::array<Value, 3> args) {
    return message(quarn_core::io::block_on(io, [&] { return cursor->query_start(args); }));
  };
  // A valid vector blob, refused only because it is not sparse.
  const Value dense = *quarn_core::vector::vector_serialize(quarn_core::vector::Vector::from_f32({1, 2}));
  EXPECT_EQ(start({Value::integer(0), Value::null(), Value::integer(3)}),
            "Internal error: first value must be sparse vector");
  EXPECT_EQ(start({Value::integer(0), dense, Value::integer(3)}), "Internal error: first value must be sparse vector");
  EXPECT_EQ(start({Value::integer(0), good[1], Value::text("3")}),
            "Internal error: second value must be i64 limit parameter");
  // The failed starts above left no result to stand on, so reading one is an error.
  EXPECT_EQ(message(cursor->query_rowid()), "Internal error: search_result must not be empty when query_rowid is called");
  EXPECT_EQ(message(cursor->query_column(0)),
            "Internal error: search_result must not be empty when query_column is called");
  // The same cursor still works after failed starts. A successful one already stands on the first
  // result, so query_rowid needs no query_next before it.
  EXPECT_EQ(start(good), "ok");
  EXPECT_EQ(cursor->query_rowid()->value_or(0), 1);
  EXPECT_FALSE(cursor->query_next()->value());
  // Stepping past the end again keeps answering false.
  EXPECT_FALSE(cursor->query_next()->value());

  // An entry whose row the table does not have.
  auto writer = *f.conn->schema()->get_index("t", "idx")->index_method->init();
  ASSERT_TRUE(writer->open_write(mc, 0).has_value());
  // The indexed column's value, then the rowid. Only row 1 exists in `t`, and component 1 is
  // shared with the query, so the search is bound to meet rowid 42.
  const std::array<Value, 2> stray{sparse({{1, 0.5f}}), Value::integer(42)};
  ASSERT_TRUE(quarn_core::io::block_on(io, [&] { return writer->insert(stray); }).has_value());
  // Runs on the same connection inside the open transaction, so it sees the stray entry. The limit
  // of 5 exceeds the two candidates, so the entry cannot drop out before its row is looked up.
  EXPECT_EQ(f.rows(kIndexed[0], {good[1], Value::integer(5)}),
            "error: Corrupt database: vector_sparse_ivf corrupted: unable to find rowid in main table");
  (void)f.rows("ROLLBACK");
}

}  // namespace
}  // namespace quarn_test

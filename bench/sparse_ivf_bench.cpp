// The sparse-vector inverted index (toy_vector_sparse_ivf) on generated
// data: 100,000 sparse vectors of about 30 components out of 10,000, values
// in (0, 1].
//
// Writes: the same inserts, one transaction, into a table without the index
// and into one with it (the index's write overhead), and into a plain
// sqlite3 table for reference.
// Search: the 10 nearest rows by Jaccard distance for each query, by the
// index's pruned search and by the engine's exact ORDER BY over the table
// without the index (sqlite3 has no sparse-vector distance); the speed-up,
// and the recall of the index's answers against the exact ones, with the
// default delta 0 and with a larger delta.
//
//   bench_sparse_ivf [rows] [queries] [larger delta]
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/vector/vector_types.h"
#include "tests/temp_dir.h"

using namespace quarn_core;

namespace {

constexpr uint32_t kDims = 10000;

struct Sparse {
  std::vector<uint32_t> idx;
  std::vector<float> values;
};

Sparse random_sparse(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(20, 40);
  std::uniform_int_distribution<uint32_t> component(0, kDims - 1);
  std::uniform_real_distribution<float> value(0.01f, 1.0f);
  std::set<uint32_t> picked;
  const int n = count(rng);
  while (static_cast<int>(picked.size()) < n) picked.insert(component(rng));
  Sparse s;
  for (uint32_t i : picked) {
    s.idx.push_back(i);
    s.values.push_back(value(rng));
  }
  return s;
}

Value blob(const Sparse& s) {
  return bench::must(vector::vector_serialize(vector::Vector::from_f32_sparse(kDims, s.values, s.idx)));
}

void exec(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  bench::must(statement::execute(conn, sql));
}

void insert_all(const std::shared_ptr<Connection>& conn, const std::string& table, const std::vector<Value>& rows) {
  exec(conn, "BEGIN");
  auto stmt = bench::must(statement::prepare(conn, "INSERT INTO " + table + "(v) VALUES (?1)"));
  for (const Value& v : rows) {
    stmt->bind_at(1, v);
    while (bench::must(stmt->step()) != vdbe::StepResult::Done) {
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  exec(conn, "COMMIT");
}

void insert_all_sqlite(const std::string& path, const std::vector<Value>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_exec(db, "CREATE TABLE t(v BLOB); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES (?1)", -1, &st, nullptr) != SQLITE_OK) {
    bench::fail(sqlite3_errmsg(db));
  }
  for (const Value& v : rows) {
    const auto& b = v.as_blob();
    sqlite3_bind_blob(st, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// The rowids of the 10 nearest rows of each query.
std::vector<std::vector<int64_t>> search_all(const std::shared_ptr<Connection>& conn, const std::string& sql,
                                             const std::vector<Value>& queries) {
  std::vector<std::vector<int64_t>> out;
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (const Value& q : queries) {
    stmt->bind_at(1, q);
    auto rows = bench::must(stmt->run_collect_rows());
    out.emplace_back();
    for (const auto& r : rows) out.back().push_back(r[0].as_integer());
    bench::must(stmt->reset());
  }
  return out;
}

double recall(const std::vector<std::vector<int64_t>>& got, const std::vector<std::vector<int64_t>>& exact) {
  size_t hit = 0, total = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    const std::set<int64_t> want(exact[i].begin(), exact[i].end());
    for (int64_t r : got[i]) hit += want.contains(r);
    total += want.size();
  }
  return total ? static_cast<double>(hit) / static_cast<double>(total) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t n_queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const double larger_delta = argc > 3 ? std::strtod(argv[3], nullptr) : 0.1;
  std::mt19937 rng(42);
  std::vector<Value> rows, queries;
  for (size_t i = 0; i < n_rows; ++i) rows.push_back(blob(random_sparse(rng)));
  for (size_t i = 0; i < n_queries; ++i) queries.push_back(blob(random_sparse(rng)));

  quarn_test::TempDir dir;
  const std::string path = dir / "sparse.db";
  DatabaseOptions opts;
  opts.enable_index_method = 1;
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), opts,
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  exec(conn, "PRAGMA cache_size = -262144");
  exec(conn, "CREATE TABLE plain(v BLOB)");
  exec(conn, "CREATE TABLE indexed(v BLOB)");
  exec(conn, "CREATE INDEX idx ON indexed USING toy_vector_sparse_ivf (v)");

  const double plain_ms = bench::best_ms(1, [&] { insert_all(conn, "plain", rows); });
  const double indexed_ms = bench::best_ms(1, [&] { insert_all(conn, "indexed", rows); });
  const std::string sqlite_path = dir / "sqlite.db";
  const double sqlite_ms = bench::best_ms(1, [&] { insert_all_sqlite(sqlite_path, rows); });
  std::printf("insert %zu vectors: no index %.0f ms, with the index %.0f ms (overhead %.2fx), sqlite3 no index %.0f ms\n",
              n_rows, plain_ms, indexed_ms, indexed_ms / plain_ms, sqlite_ms);

  const std::string exact_sql = "SELECT rowid, vector_distance_jaccard(v, ?1) AS d FROM plain ORDER BY d, rowid LIMIT 10";
  const std::string index_sql =
      "SELECT rowid, vector_distance_jaccard(v, ?1) AS distance FROM indexed ORDER BY distance LIMIT 10";
  std::vector<std::vector<int64_t>> exact, pruned;
  const double exact_ms = bench::best_ms(1, [&] { exact = search_all(conn, exact_sql, queries); });
  const double pruned_ms = bench::best_ms(3, [&] { pruned = search_all(conn, index_sql, queries); });
  std::printf("search %zu queries, 10 nearest: exact scan %.1f ms/query, index %.2f ms/query (speed-up %.1fx), "
              "recall %.4f\n",
              n_queries, exact_ms / static_cast<double>(n_queries), pruned_ms / static_cast<double>(n_queries),
              exact_ms / pruned_ms, recall(pruned, exact));

  exec(conn, "DROP INDEX idx");
  exec(conn, fmt::format("CREATE INDEX idx ON indexed USING toy_vector_sparse_ivf (v) WITH (delta = {:.6f})",
                         larger_delta));
  const double delta_ms = bench::best_ms(3, [&] { pruned = search_all(conn, index_sql, queries); });
  std::printf("with delta %.3f: index %.2f ms/query (speed-up %.1fx), recall %.4f\n", larger_delta,
              delta_ms / static_cast<double>(n_queries), exact_ms / delta_ms, recall(pruned, exact));
  (void)conn->close();
  return 0;
}

// The sparse-vector inverted index (toy_vector_sparse_ivf) on generated
// data: 100,000 sparse vectors of 20 to 40 components out of 10,000, values
// in (0, 1].
//
// Writes, each side one transaction of single-row inserts through one
// prepared statement, the same page cache and log mode:
//  - into a table without the index, here and in sqlite3;
//  - into a table with the index (the index's write overhead is its time
//    over the line above), against sqlite3 doing the same B-tree work by
//    hand: the row, then per component an entry (component, row sum, rowid)
//    in a key-only table and an upsert of the component's count, minimum
//    and maximum.
// Both sides must hold the same rows afterwards.
// Search: the 10 nearest rows by Jaccard distance for each query, by the
// index's pruned search and by the engine's exact ORDER BY over the table
// without the index (sqlite3 has no sparse-vector distance). Each plan is
// checked (the index answers one, a scan the other); with the default
// settings the index must answer exactly what the scan answers. Then the
// speed-up and recall of a larger delta and of a scan portion below 1.
//
//   bench_sparse_ivf [rows] [queries] [larger delta]
// (0 queries: the writes alone; BENCH_SIDE=here: without sqlite3's side.)
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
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
constexpr int64_t kNearest = 10;
const char* kPragmas = "PRAGMA journal_mode = WAL; PRAGMA cache_size = -262144";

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

// The row sum the index keys its entries by: 32-bit additions from -0.
double row_sum(const Sparse& s) {
  float sum = -0.0f;
  for (float v : s.values) sum += v;
  return static_cast<double>(sum);
}

Value blob(const Sparse& s) {
  return bench::must(vector::vector_serialize(vector::Vector::from_f32_sparse(kDims, s.values, s.idx)));
}

void exec(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  bench::must(statement::execute(conn, sql));
}

std::vector<std::vector<Value>> rows_of(const std::shared_ptr<Connection>& conn, const std::string& sql,
                                        const std::vector<Value>& params = {}) {
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (size_t i = 0; i < params.size(); ++i) stmt->bind_at(i + 1, params[i]);
  return bench::must(stmt->run_collect_rows());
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

sqlite3* open_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(db, kPragmas);
  bench::sqlite_exec(db,
                     "CREATE TABLE plain(v BLOB);"
                     "CREATE TABLE indexed(v BLOB);"
                     "CREATE TABLE inverted(component INTEGER, sum REAL, row INTEGER,"
                     " PRIMARY KEY (component, sum, row)) WITHOUT ROWID;"
                     "CREATE TABLE stats(component INTEGER PRIMARY KEY, cnt INTEGER, min REAL, max REAL)");
  return db;
}

void bind_blob(sqlite3_stmt* st, int i, const Value& v) {
  const auto& b = v.as_blob();
  sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
}

void insert_plain_sqlite(sqlite3* db, const std::vector<Value>& rows) {
  bench::sqlite_exec(db, "BEGIN");
  bench::SqliteStmt ins(db, "INSERT INTO plain(v) VALUES (?1)");
  for (const Value& v : rows) {
    bind_blob(ins.st, 1, v);
    ins.run();
  }
  bench::sqlite_exec(db, "COMMIT");
}

void insert_indexed_sqlite(sqlite3* db, const std::vector<Value>& rows, const std::vector<Sparse>& sparse) {
  bench::sqlite_exec(db, "BEGIN");
  bench::SqliteStmt ins(db, "INSERT INTO indexed(v) VALUES (?1)");
  bench::SqliteStmt entry(db, "INSERT OR REPLACE INTO inverted VALUES (?1, ?2, ?3)");
  bench::SqliteStmt stat(db,
                         "INSERT INTO stats VALUES (?1, 1, ?2, ?2) ON CONFLICT (component) DO UPDATE SET"
                         " cnt = cnt + 1, min = min(min, excluded.min), max = max(max, excluded.max)");
  for (size_t r = 0; r < rows.size(); ++r) {
    bind_blob(ins.st, 1, rows[r]);
    ins.run();
    const int64_t rowid = sqlite3_last_insert_rowid(db);
    const double sum = row_sum(sparse[r]);
    for (size_t i = 0; i < sparse[r].idx.size(); ++i) {
      sqlite3_bind_int64(entry.st, 1, sparse[r].idx[i]);
      sqlite3_bind_double(entry.st, 2, sum);
      sqlite3_bind_int64(entry.st, 3, rowid);
      entry.run();
      sqlite3_bind_int64(stat.st, 1, sparse[r].idx[i]);
      sqlite3_bind_double(stat.st, 2, static_cast<double>(sparse[r].values[i]));
      stat.run();
    }
  }
  bench::sqlite_exec(db, "COMMIT");
}

// Row count and total vector bytes of a table: the two sides must agree.
const char* kCheckSql = "SELECT count(*) * 1000000000 + sum(length(v)) FROM {}";

void check_same_rows(const std::shared_ptr<Connection>& conn, sqlite3* db, const char* table) {
  const std::string sql = fmt::format(fmt::runtime(kCheckSql), table);
  const int64_t ours = rows_of(conn, sql).at(0).at(0).as_integer();
  if (ours != bench::sqlite_int(db, sql)) bench::fail(fmt::format("table {}: rows differ from sqlite3's", table));
}

void expect_plan(const std::shared_ptr<Connection>& conn, const std::string& sql, const Value& query, bool index) {
  std::string plan;
  for (const auto& r : rows_of(conn, "EXPLAIN QUERY PLAN " + sql, {query, Value::integer(kNearest)})) {
    for (const auto& v : r) {
      if (v.is_text()) plan += v.as_text().to_string() + " ";
    }
  }
  if ((plan.find("INDEX METHOD toy_vector_sparse_ivf") != std::string::npos) != index) {
    bench::fail(fmt::format("unexpected plan for {}: {}", sql, plan));
  }
}

using Answer = std::vector<std::pair<int64_t, double>>;

// The (rowid, distance) pairs of the nearest rows of each query.
std::vector<Answer> search_all(const std::shared_ptr<Connection>& conn, const std::string& sql,
                               const std::vector<Value>& queries) {
  std::vector<Answer> out;
  auto stmt = bench::must(statement::prepare(conn, sql));
  for (const Value& q : queries) {
    stmt->bind_at(1, q);
    stmt->bind_at(2, Value::integer(kNearest));
    auto rows = bench::must(stmt->run_collect_rows());
    out.emplace_back();
    for (const auto& r : rows) out.back().emplace_back(r[0].as_integer(), r[1].is_null() ? NAN : r[1].as_float());
    bench::must(stmt->reset());
  }
  return out;
}

double recall(const std::vector<Answer>& got, const std::vector<Answer>& exact) {
  size_t hit = 0, total = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    std::set<int64_t> want;
    for (const auto& [rowid, d] : exact[i]) want.insert(rowid);
    for (const auto& [rowid, d] : got[i]) hit += want.contains(rowid);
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
  std::vector<Sparse> sparse;
  std::vector<Value> rows, queries;
  for (size_t i = 0; i < n_rows; ++i) {
    sparse.push_back(random_sparse(rng));
    rows.push_back(blob(sparse.back()));
  }
  for (size_t i = 0; i < n_queries; ++i) queries.push_back(blob(random_sparse(rng)));

  quarn_test::TempDir dir;
  const std::string path = dir / "sparse.db";
  DatabaseOptions opts;
  opts.enable_index_method = 1;
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), opts,
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  exec(conn, "PRAGMA journal_mode = WAL");
  exec(conn, "PRAGMA cache_size = -262144");
  exec(conn, "CREATE TABLE plain(v BLOB)");
  exec(conn, "CREATE TABLE indexed(v BLOB)");
  exec(conn, "CREATE INDEX idx ON indexed USING toy_vector_sparse_ivf (v)");
  sqlite3* lite = open_sqlite(dir / "sqlite.db");

  // BENCH_SIDE=here runs only this engine's side (for a profiler).
  const char* side = std::getenv("BENCH_SIDE");
  const bool here_only = side && std::string_view(side) == "here";
  const double plain_ms = bench::best_ms(1, [&] { insert_all(conn, "plain", rows); });
  const double indexed_ms = bench::best_ms(1, [&] { insert_all(conn, "indexed", rows); });
  double lite_plain_ms = 0, lite_indexed_ms = 0;
  if (!here_only) {
    lite_plain_ms = bench::best_ms(1, [&] { insert_plain_sqlite(lite, rows); });
    lite_indexed_ms = bench::best_ms(1, [&] { insert_indexed_sqlite(lite, rows, sparse); });
    check_same_rows(conn, lite, "plain");
    check_same_rows(conn, lite, "indexed");
  }
  std::printf("insert %zu vectors, one transaction          here ms  sqlite3 ms  ratio\n", n_rows);
  std::printf("  table without the index                 %9.0f  %10.0f  %5.2f\n", plain_ms, lite_plain_ms,
              plain_ms / lite_plain_ms);
  std::printf("  table with the index (by hand in sqlite3)%8.0f  %10.0f  %5.2f\n", indexed_ms, lite_indexed_ms,
              indexed_ms / lite_indexed_ms);
  std::printf("  write overhead of the index: %.2fx here, %.2fx sqlite3 by hand\n", indexed_ms / plain_ms,
              lite_indexed_ms / lite_plain_ms);
  sqlite3_close(lite);
  if (n_queries == 0) return 0;

  const std::string exact_sql =
      "SELECT rowid, vector_distance_jaccard(v, ?1) AS distance FROM plain ORDER BY distance, rowid LIMIT ?2";
  const std::string index_sql =
      "SELECT rowid, vector_distance_jaccard(v, ?1) AS distance FROM indexed ORDER BY distance LIMIT ?2";
  expect_plan(conn, exact_sql, queries.at(0), false);
  expect_plan(conn, index_sql, queries.at(0), true);
  std::vector<Answer> exact, pruned;
  const double exact_ms = bench::best_ms(1, [&] { exact = search_all(conn, exact_sql, queries); });
  const auto per_query = [&](double ms) { return ms / static_cast<double>(n_queries); };
  std::printf("search %zu queries, %lld nearest      ms/query  speed-up  recall\n", n_queries,
              static_cast<long long>(kNearest));
  std::printf("  exact scan (ORDER BY distance, rowid) %9.2f\n", per_query(exact_ms));

  // The settings of the index, one line each; the first (the defaults) must
  // answer exactly.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"delta 0, scan portion 1 (defaults)", ""},
      {fmt::format("delta {:g}", larger_delta), fmt::format(" WITH (delta = {:.6f})", larger_delta)},
      {"scan portion 0.5", " WITH (scan_portion = 0.5)"},
  };
  for (size_t i = 0; i < settings.size(); ++i) {
    if (i > 0) {
      exec(conn, "DROP INDEX idx");
      exec(conn, "CREATE INDEX idx ON indexed USING toy_vector_sparse_ivf (v)" + settings[i].second);
    }
    const double ms = bench::best_ms(3, [&] { pruned = search_all(conn, index_sql, queries); });
    std::printf("  index, %-30s %9.2f  %8.1f  %.4f\n", settings[i].first.c_str(), per_query(ms), exact_ms / ms,
                recall(pruned, exact));
    if (i == 0 && pruned != exact) bench::fail("the index with its default settings does not answer exactly");
  }
  (void)conn->close();
  return 0;
}

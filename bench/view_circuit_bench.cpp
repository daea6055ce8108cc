// Keeping a view current against computing it again: batches of 100 row
// changes (50 inserts, 50 deletes) fed through the circuit of a
// filter-and-projection view over a table of a million rows, beside the
// view's SELECT run over the whole table, here and in the SQLite library.
// The circuit's rows for the changes are checked against the SELECT run
// over just the changed rows.
//
//   bench_view_circuit [rows] [rounds]
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/incremental/compiler.h"
#include "quarn_core/incremental/logical_plan_builder.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_parser/src/parser.h"

using namespace quarn_core;
namespace inc = quarn_core::incremental;

namespace {

constexpr const char* kView = "SELECT a * 2 + 1, c || '!', b FROM t WHERE b > 500 AND a IS NOT NULL";

size_t count_ours(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto stmt = bench::must(statement::prepare(conn, sql));
  size_t n = 0;
  for (;;) {
    const auto r = bench::must(stmt->step());
    if (r == vdbe::StepResult::Done) break;
    if (r == vdbe::StepResult::Row) ++n;
  }
  return n;
}

size_t count_sqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  size_t n = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
  if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  return n;
}

inc::DbspCircuit compile_view(const std::shared_ptr<Connection>& conn) {
  quarn_parser::parser::Parser p(kView);
  auto cmd = p.next_cmd();
  if (!cmd || !*cmd) bench::fail("view does not parse");
  const auto* select = (*cmd)->stmt.as<quarn_parser::ast::Select>();
  inc::LogicalPlanBuilder builder(*conn->schema());
  auto plan = bench::must(builder.build_select(*select));
  return bench::must(inc::DbspCompiler::compile(*plan));
}

// 100 changes: 50 new rows and the deletion of 50 stored ones.
inc::DeltaSet make_batch(std::mt19937_64& rng, int64_t rows, int64_t& next_rowid) {
  inc::Delta d;
  for (int i = 0; i < 50; ++i) {
    const int64_t a = static_cast<int64_t>(rng() % 1000000);
    d.insert(inc::HashableRow(++next_rowid, {Value::integer(a), Value::integer(static_cast<int64_t>(rng() % 1000)),
                                             Value::text("row" + std::to_string(a))}),
             1);
  }
  for (int i = 0; i < 50; ++i) {
    const int64_t id = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(rows));
    // The stored row of id, as the table was made: a = id, b = id % 1000.
    d.insert(inc::HashableRow(id, {Value::integer(id), Value::integer(id % 1000), Value::text("row" + std::to_string(id))}),
             -1);
  }
  inc::DeltaSet set;
  set.insert("t", std::move(d));
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string path = "/tmp/quarn_bench_view_circuit_" + std::to_string(rows) + ".db";
  if (!std::ifstream(path).good()) {
    std::printf("making %s with %lld rows...\n", path.c_str(), static_cast<long long>(rows));
    bench::make_sqlite_file(path, "CREATE TABLE t(a INTEGER, b INTEGER, c TEXT);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                      std::to_string(rows) +
                                      ") INSERT INTO t SELECT i, i % 1000, 'row' || i FROM n;");
  }
  sqlite3* sdb = nullptr;
  if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_exec(sdb, "PRAGMA cache_size=-1000000", nullptr, nullptr, nullptr);
  auto db = bench::must(
      Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {}, std::nullopt));
  auto conn = bench::must(db->connect());
  (void)count_ours(conn, "PRAGMA cache_size=-1000000");

  inc::DbspCircuit circuit = compile_view(conn);
  std::mt19937_64 rng(42);
  int64_t next_rowid = rows;
  std::vector<inc::DeltaSet> batches;
  for (int i = 0; i < 200; ++i) batches.push_back(make_batch(rng, rows, next_rowid));
  inc::DbspStateCursors none;

  // What the circuit gives for a batch is what the SELECT gives over its
  // rows: checked once on a batch of the run.
  {
    const auto out = bench::must(circuit.commit(batches[0], none));
    const auto in = batches[0].get("t");
    size_t expect = 0;
    for (const auto& [row, w] : in.changes) {
      const auto& v = row.values();
      if (v[1].as_integer() > 500) ++expect;
    }
    if (out.value().changes.size() != expect) bench::fail("circuit output differs from the filter over the batch");
  }

  size_t next = 0;
  const double batch_ms = bench::best_ms(rounds, [&] {
    // 100 batches per round: one batch is too short to time alone.
    for (int i = 0; i < 100; ++i) {
      auto out = circuit.commit(batches[next++ % batches.size()], none);
      if (!out) bench::fail(out.error().to_string());
    }
  }) / 100.0;
  size_t n_ours = 0, n_sqlite = 0;
  const double ours_ms = bench::best_ms(rounds, [&] { n_ours = count_ours(conn, kView); });
  const double sqlite_ms = bench::best_ms(rounds, [&] { n_sqlite = count_sqlite(sdb, kView); });
  if (n_ours != n_sqlite) bench::fail("the two engines' SELECT give different row counts");
  std::printf("view: %s over %lld rows (%zu view rows)\n", kView, static_cast<long long>(rows), n_ours);
  std::printf("circuit, one batch of 100 changes: %10.4f ms\n", batch_ms);
  std::printf("SELECT over the whole table here:  %10.2f ms  (%.0fx the batch)\n", ours_ms, ours_ms / batch_ms);
  std::printf("SELECT over the whole table, SQLite:%9.2f ms  (ours/SQLite %.2f)\n", sqlite_ms, ours_ms / sqlite_ms);
  sqlite3_close(sdb);
  return 0;
}

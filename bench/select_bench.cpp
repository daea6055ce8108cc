// Whole SELECT statements, compiled here and prepared in the SQLite library,
// on one file in one run: aggregates without and with GROUP BY (few and
// many groups, unindexed and over an index that delivers the groups in
// order), ORDER BY on an unindexed column (in memory and with a cache
// small enough to make both sorters spill), ORDER BY ... LIMIT 10,
// SELECT DISTINCT, and subqueries: a correlated scalar subquery per row,
// IN (SELECT ...) over a large set, EXISTS and NOT EXISTS, a UNION of two
// large scans and a CTE read twice; joins in a bad FROM order and on
// unindexed columns (a hash join here, 100,000 by 1,000,000 rows, also with a
// hash-table budget small enough to spill, and one whose build side is the
// join of the two tables before it; sqlite3 builds an automatic index), a
// FULL OUTER JOIN (on both sides an index seek per outer row and a scan
// for the unmatched rows), an OR over two indexed columns and one of an
// IN list and a range. Each side folds its rows into a checksum (reals
// rounded to 1e-6), which must agree. Time is the best of several rounds;
// memory is the peak memory (the meter) of a child process running one round
// alone.
//
//   bench_select [rows] [rounds] [only: substrings of the names to run, split by |]
//
// With SELECT_BENCH_EXPLAIN set, the cases chosen print both sides' EXPLAIN
// listings instead of being timed: the programs side by side are where a
// per-row cost shows first.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;

namespace {

uint64_t fold(uint64_t h, int64_t v) { return (h ^ static_cast<uint64_t>(v)) * 1099511628211ull; }
int64_t real_key(double d) { return std::llround(d * 1e6); }

struct Case {
  const char* name;
  const char* sql;
  int32_t cache_size;  // both sides; the sorters' memory follows it
  uint64_t hash_budget = 64 << 20;  // bytes a hash join holds before it spills
};

const Case kCases[] = {
    {"count(*) alone", "SELECT count(*) FROM big", -1000000},
    {"count/sum/avg, no GROUP BY", "SELECT count(*), sum(v), avg(v) FROM big", -1000000},
    // Each aggregate's step costs the same beside another as alone.
    {"sum alone", "SELECT sum(v) FROM big", -1000000},
    {"count and sum", "SELECT count(*), sum(v) FROM big", -1000000},
    {"GROUP BY, 10 groups", "SELECT few, count(*), sum(v), avg(v) FROM big GROUP BY few", -1000000},
    {"GROUP BY, 1000 groups", "SELECT many % 1000, count(*), sum(v) FROM big GROUP BY many % 1000", -1000000},
    {"GROUP BY, 100k groups", "SELECT many, count(*), sum(v), avg(v) FROM big GROUP BY many", -1000000},
    {"GROUP BY indexed, 10 groups", "SELECT few, count(*), sum(v), avg(v) FROM grp GROUP BY few", -1000000},
    {"GROUP BY indexed, 100k groups", "SELECT many, count(*), sum(v), avg(v) FROM grp GROUP BY many", -1000000},
    {"ORDER BY unindexed", "SELECT id, v FROM big ORDER BY v", -1000000},
    {"ORDER BY unindexed, spilling", "SELECT id, v FROM big ORDER BY v", -2048},
    {"ORDER BY ... LIMIT 10", "SELECT id, v FROM big ORDER BY v LIMIT 10", -1000000},
    {"SELECT DISTINCT", "SELECT DISTINCT many FROM big", -1000000},
    {"SELECT DISTINCT of two expressions", "SELECT DISTINCT few * 2, many % 1000 FROM big", -1000000},
    {"windowed sum over partitions", "SELECT few, sum(v) OVER (PARTITION BY few) FROM big", -1000000},
    {"running sum over partitions", "SELECT few, sum(v) OVER (PARTITION BY few ORDER BY id) FROM big", -1000000},
    // Ten rows share each ORDER BY value: peers wait together.
    {"running sum, peer groups", "SELECT few, sum(v) OVER (PARTITION BY few ORDER BY many) FROM big", -1000000},
    {"row_number over partitions", "SELECT id, row_number() OVER (PARTITION BY few ORDER BY id) FROM big", -1000000},
    {"correlated scalar per row", "SELECT id, (SELECT v FROM big AS b WHERE b.id = big.many + 1) FROM big", -1000000},
    // The WHERE keeps no row, or a CASE branch is rarely taken: the
    // subquery must not run for the rows that never need it.
    {"correlated scalar, WHERE keeps none",
     "SELECT (SELECT count(*) FROM mid AS m WHERE m.a = big.few) FROM big WHERE big.v < 0", -1000000},
    {"correlated scalar in a rare CASE branch",
     "SELECT id, CASE WHEN few = 0 AND many < 100 THEN (SELECT count(*) FROM mid AS m WHERE m.b = big.many) END "
     "FROM big",
     -1000000},
    {"IN (SELECT) large set", "SELECT count(*) FROM big WHERE many IN (SELECT v FROM big WHERE few < 5)", -1000000},
    {"NOT EXISTS", "SELECT count(*) FROM big WHERE NOT EXISTS (SELECT 1 FROM big AS b WHERE b.id = big.v)", -1000000},
    {"UNION of two scans", "SELECT many FROM big WHERE few < 5 UNION SELECT v % 100000 FROM big WHERE few >= 5",
     -1000000},
    {"CTE read twice",
     "WITH c AS (SELECT few, sum(v) AS s FROM big GROUP BY few) SELECT a.few, a.s - b.s FROM c AS a, c AS b",
     -1000000},
    {"rowid range scan", "SELECT count(*), sum(v) FROM big WHERE id BETWEEN 100000 AND 300000", -1000000},
    {"index range scan", "SELECT count(*), sum(v) FROM mid WHERE a >= 100 AND a < 150", -1000000},
    {"index equality, ORDER BY key", "SELECT id, b FROM mid WHERE a = 77 ORDER BY b", -1000000},
    {"ORDER BY indexed column LIMIT", "SELECT id, a FROM mid ORDER BY a DESC LIMIT 20", -1000000},
    {"MIN of indexed column", "SELECT min(a) FROM mid", -1000000},
    {"MAX of an indexed column", "SELECT max(a) FROM mid", -1000000},
    {"MAX of rowid", "SELECT max(id) FROM mid", -1000000},
    {"MIN and MAX of indexed column", "SELECT min(a), max(a) FROM mid", -1000000},
    {"join 2 tables, bad FROM order", "SELECT count(*), sum(m.v) FROM mid AS m, small AS s WHERE m.a = s.id AND s.g = 7",
     -1000000},
    {"join 3 tables, bad FROM order",
     "SELECT count(*), sum(m.v) FROM mid AS m, small AS s, tiny AS t WHERE m.a = s.id AND s.g = t.id AND t.name = 'n3'",
     -1000000},
    {"join 4 tables, bad FROM order",
     "SELECT count(*), sum(m2.v) FROM mid AS m2, mid AS m, small AS s, tiny AS t"
     " WHERE m2.id = m.b AND m.a = s.id AND s.g = t.id AND t.name = 'n3'",
     -1000000},
    {"equi-join on unindexed columns", "SELECT count(*), sum(m.v) FROM mid AS m JOIN big AS b ON b.many = m.b",
     -1000000},
    {"hash join 100k x 1M", "SELECT count(*), sum(h.w), sum(b.v) FROM hundred AS h JOIN big AS b ON b.many = h.k",
     -1000000},
    {"hash join 100k x 1M, spilling", "SELECT count(*), sum(h.w), sum(b.v) FROM hundred AS h JOIN big AS b ON b.many = h.k",
     -2048, 256 << 10},
    {"hash join behind two tables",
     "SELECT count(*), sum(b.v) FROM tiny AS t JOIN small AS s ON s.g = t.id JOIN big AS b ON b.many = s.id * 7"
     " WHERE t.name = 'n3'",
     -1000000},
    {"FULL OUTER JOIN 100k x 200k",
     "SELECT count(*), sum(h.w), sum(m.v) FROM hundred AS h FULL JOIN mid AS m ON m.b = h.k + 50000", -1000000},
    {"OR over two indexed columns", "SELECT count(*), sum(v) FROM mid WHERE a = 77 OR b = 1234", -1000000},
    {"OR of an IN list and a range", "SELECT count(*), sum(v) FROM mid WHERE a IN (77, 78, 500) OR b BETWEEN 1000 AND 1100",
     -1000000},
    {"EXISTS", "SELECT count(*) FROM mid WHERE EXISTS (SELECT 1 FROM big AS b WHERE b.id = mid.v)", -1000000},
    {"NOT EXISTS through an index",
     "SELECT count(*) FROM big WHERE NOT EXISTS (SELECT 1 FROM mid AS m WHERE m.a = big.few + 995)", -1000000},
};

// A chain of n joined tables c1 ... cn, keyed from c1, written from cn.
std::string chain_join(int n) {
  std::string from;
  std::string where = " WHERE c1.a = 2";
  for (int i = n; i >= 1; --i) from += (i == n ? "" : ", ") + std::string("c") + std::to_string(i);
  for (int i = 2; i <= n; ++i) where += " AND c" + std::to_string(i) + ".a = c" + std::to_string(i - 1) + ".b";
  return "SELECT count(*) FROM " + from + where;
}

uint64_t run_ours(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto stmt = bench::must(statement::prepare(conn, sql));
  uint64_t h = 14695981039346656037ull;
  for (;;) {
    const auto r = bench::must(stmt->step());
    if (r == vdbe::StepResult::Done) break;
    if (r != vdbe::StepResult::Row) continue;
    for (size_t i = 0; i < stmt->column_count(); ++i) {
      const Value v = stmt->column_value(i);
      h = fold(h, v.is_float() ? real_key(v.as_float()) : v.is_integer() ? v.as_integer() : 0);
    }
  }
  return h;
}

uint64_t run_sqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  uint64_t h = 14695981039346656037ull;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const int t = sqlite3_column_type(st, i);
      h = fold(h, t == SQLITE_FLOAT ? real_key(sqlite3_column_double(st, i))
                  : t == SQLITE_INTEGER ? sqlite3_column_int64(st, i)
                                        : 0);
    }
  }
  if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  return h;
}

std::string chain_tables() {
  std::string sql;
  for (int i = 1; i <= 63; ++i) {
    const std::string t = "c" + std::to_string(i);
    sql += "CREATE TABLE " + t + "(a INTEGER PRIMARY KEY, b INTEGER);INSERT INTO " + t + " VALUES (1, 2), (2, 3), (3, 1);";
  }
  return sql;
}

void print_row(const std::vector<std::string>& cells) {
  std::string line;
  for (const std::string& c : cells) line += c + "|";
  std::puts(line.c_str());
}

void explain_ours(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto stmt = bench::must(statement::prepare(conn, "EXPLAIN " + sql));
  for (;;) {
    const auto r = bench::must(stmt->step());
    if (r == vdbe::StepResult::Done) break;
    if (r != vdbe::StepResult::Row) continue;
    std::vector<std::string> cells;
    for (size_t i = 0; i < stmt->column_count(); ++i) {
      const Value v = stmt->column_value(i);
      cells.push_back(v.is_null() ? "" : v.is_text() ? v.as_text().to_string() : v.to_string());
    }
    print_row(cells);
  }
}

void explain_sqlite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> cells;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      cells.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    print_row(cells);
  }
  sqlite3_finalize(st);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  // A name is run when any of the '|'-separated parts of `only` is in it.
  auto chosen = [&](const std::string& name) {
    if (only.empty()) return true;
    for (size_t from = 0;;) {
      const size_t bar = only.find('|', from);
      if (name.find(only.substr(from, bar - from)) != std::string::npos) return true;
      if (bar == std::string::npos) return false;
      from = bar + 1;
    }
  };
  const std::string path = "/tmp/quarn_bench_select_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(
      path, "PRAGMA journal_mode=WAL; CREATE TABLE big(id INTEGER PRIMARY KEY, few INTEGER, many INTEGER, v INTEGER);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                std::to_string(rows) +
                ") INSERT INTO big SELECT i, i % 10, (i * 7919) % 100000, (i * 104729) % 1000003 FROM c;"
                "CREATE TABLE grp(id INTEGER PRIMARY KEY, few INTEGER, many INTEGER, v INTEGER);"
                "INSERT INTO grp SELECT * FROM big;"
                "CREATE INDEX grp_few ON grp(few, v);"
                "CREATE INDEX grp_many ON grp(many, v);"
                "CREATE TABLE mid(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, v INTEGER);"
                "INSERT INTO mid SELECT id, many % 1000, (id * 31) % " +
                std::to_string(std::max<int64_t>(rows / 5, 1)) + " + 1, v FROM big WHERE id <= " +
                std::to_string(std::max<int64_t>(rows / 5, 1)) +
                ";"
                "CREATE INDEX mid_a ON mid(a);"
                "CREATE INDEX mid_b ON mid(b);"
                "CREATE TABLE small(id INTEGER PRIMARY KEY, g INTEGER);"
                "WITH RECURSIVE c2(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c2 WHERE i < 999) "
                "INSERT INTO small SELECT i, i % 10 FROM c2;"
                "CREATE TABLE hundred(id INTEGER PRIMARY KEY, k INTEGER, w INTEGER);"
                "INSERT INTO hundred SELECT id, (id * 7919) % 100000, v FROM big WHERE id <= 100000;"
                "CREATE TABLE tiny(id INTEGER PRIMARY KEY, name TEXT);"
                "INSERT INTO tiny SELECT id, 'n' || id FROM small WHERE id < 10;" +
                chain_tables());

  for (const Case& c : kCases) {
    if (!chosen(c.name)) continue;
    sqlite3* sdb = nullptr;
    if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
    auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                         std::nullopt));
    auto conn = bench::must(db->connect());
    conn->hash_join_mem_budget = c.hash_budget;
    sqlite3_exec(sdb, ("PRAGMA cache_size=" + std::to_string(c.cache_size)).c_str(), nullptr, nullptr, nullptr);
    run_ours(conn, "PRAGMA cache_size=" + std::to_string(c.cache_size));
    if (std::getenv("SELECT_BENCH_EXPLAIN") != nullptr) {
      std::printf("== %s\n-- ours\n", c.name);
      explain_ours(conn, c.sql);
      std::printf("-- sqlite3 %s\n", sqlite3_libversion());
      explain_sqlite(sdb, c.sql);
      sqlite3_close(sdb);
      (void)conn->close();
      continue;
    }
    // A round is one statement, in its own read transaction on both sides:
    // an explicit BEGIN would change nothing.
    uint64_t h_ours = 0, h_sqlite = 0;
    const double ours = bench::best_ms(rounds, [&] { h_ours = run_ours(conn, c.sql); });
    const double theirs = bench::best_ms(rounds, [&] { h_sqlite = run_sqlite(sdb, c.sql); });
    if (h_ours != h_sqlite) bench::fail(std::string(c.name) + ": results differ");
    const long mem_ours = bench::peak_kib_of([&] { run_ours(conn, c.sql); });
    const long mem_sqlite = bench::peak_kib_of([&] { run_sqlite(sdb, c.sql); });
    std::printf("%-30s ours %8.1f ms  sqlite3 %8.1f ms  ratio %5.2f | peak ours %7ld KiB  sqlite3 %7ld KiB  ratio %5.2f\n",
                c.name, ours, theirs, ours / theirs, mem_ours, mem_sqlite,
                static_cast<double>(mem_ours) / static_cast<double>(mem_sqlite));
    std::fflush(stdout);
    sqlite3_close(sdb);
    (void)conn->close();
  }
  // Compilation alone: the join order search of a chain of n tables.
  {
    sqlite3* sdb = nullptr;
    if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
    auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                         std::nullopt));
    auto conn = bench::must(db->connect());
    for (int n : {12, 13, 63}) {
      const std::string name = "prepare " + std::to_string(n) + "-table join";
      if (!chosen(name)) continue;
      const std::string sql = chain_join(n);
      uint64_t h_ours = 0, h_sqlite = 0;
      h_ours = run_ours(conn, sql);
      h_sqlite = run_sqlite(sdb, sql);
      if (h_ours != h_sqlite) bench::fail(name + ": results differ");
      const double ours = bench::best_ms(rounds * 5, [&] { (void)bench::must(statement::prepare(conn, sql)); });
      const double theirs = bench::best_ms(rounds * 5, [&] {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(sdb, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
        sqlite3_finalize(st);
      });
      std::printf("%-30s ours %8.3f ms  sqlite3 %8.3f ms  ratio %5.2f\n", name.c_str(), ours, theirs, ours / theirs);
      std::fflush(stdout);
    }
    sqlite3_close(sdb);
    (void)conn->close();
  }
  // The log and its index too: the readers here leave them behind.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  return 0;
}

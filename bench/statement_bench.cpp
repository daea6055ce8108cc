// Prepared statements end to end, here and in the SQLite library, on one
// file in one run: rowid point lookups, rowid range scans, index equality
// and range scans, two-table joins through the rowid and an index, and
// rowid range scans of rows shaped as a store's grains (a hash, a blob of a
// few hundred bytes, a number and a text, every cell read as the column
// accessors lend it), each through one prepared SELECT with a bound
// key, reset between executions, both sides inside one read transaction.
// The sums of the values read and the row counts are checked equal; the
// peak memory of one pass is reported beside the time.
//
// Then the fixed cost of a run: "SELECT ?1" bound, stepped and reset, and
// a memory store's per-grain writes (a log row, three postings into a
// table with two indexes, a document row replaced by key), each statement
// prepared once and reset, cleared and bound again per row, in batches of
// 100 grains a transaction, each side on its own copy of an empty file.
//
// Then a trigger's writes: one prepared INSERT of 100 rows a run, each run
// its own transaction, into a table whose AFTER INSERT trigger rewrites
// the row just written and logs a count read through the table's index
// (the trigger's statements run once per row, beside the INSERT's own
// writes to the same trees).
//
// 100k single-row INSERTs through one prepared statement with bound values
// in one transaction, followed by rowid point lookups on the rows written,
// are bench_insert's first workloads.
//
//   bench_statement [rows] [rounds] [lookup SQL] [only]
//
// `only` runs just the workloads whose name contains it (for profiling one
// of them); an empty lookup SQL keeps the default.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;

namespace {

// A cell folded into a checksum: an integer as itself, text or a blob as its
// size and first byte.
int64_t fold_bytes(const void* p, size_t n) {
  return static_cast<int64_t>(n) * 257 + (n ? *static_cast<const uint8_t*>(p) : 0);
}

int64_t fold_cell(const ValueRef& v) {
  if (v.is_integer()) return v.as_integer();
  if (v.is_blob()) return fold_bytes(v.as_blob().data(), v.as_blob().size());
  if (v.is_text()) return fold_bytes(v.as_text().data(), v.as_text().size());
  return 0;
}

int64_t fold_sqlite_cell(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(st, c);
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, c);
      return fold_bytes(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_column_text(st, c);
      return fold_bytes(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    default: return 0;
  }
}

// A memory store's per-grain writes: grain g logs one row, posts three
// terms and records its document length; the same on both sides.
const char* kGrainSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE oplog(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, hash BLOB);"
    "CREATE TABLE fts_post(term INTEGER, seq INTEGER, ns INTEGER, tf INTEGER);"
    "CREATE INDEX idx_fts_post ON fts_post(term, ns);"
    "CREATE INDEX idx_fts_post_seq ON fts_post(seq);"
    "CREATE TABLE fts_doc(seq INTEGER PRIMARY KEY, len INTEGER);";
const char* kGrainSql[] = {
    "INSERT INTO oplog(op_seq,hlc,op,hash) VALUES (?1,?2,?3,?4)",
    "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)",
    "INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)",
};
const char* kGrainCheckSql =
    "SELECT (SELECT count(*) + sum(hlc) + sum(length(hash)) FROM oplog) + (SELECT sum(term * tf + seq) FROM fts_post)"
    " + (SELECT sum(len) FROM fts_doc)";
constexpr int64_t kGrainsPerBatch = 100;

// The rows of grain g, statement by statement: (statement, values).
template <class F>
void grain_rows(int64_t g, F&& row) {
  uint8_t hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(g * 31 + i * 7);
  row(0, {Value::integer(g + 1), Value::integer((g + 1) << 16), Value::integer(1), Value::blob(hash)});
  for (int64_t t = 0; t < 3; ++t)
    row(1, {Value::integer((g * 7 + t * 13) % 5000), Value::integer(g + 1), Value::integer(g % 3), Value::integer(t + 1)});
  row(2, {Value::integer(g + 1), Value::integer(g % 40 + 5)});
}

void grain_writes_ours(const std::string& path, int64_t grains) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  std::vector<std::unique_ptr<statement::Statement>> stmts;
  for (const char* sql : kGrainSql) stmts.push_back(bench::must(statement::prepare(conn, sql)));
  for (int64_t g = 0; g < grains; ++g) {
    if (g % kGrainsPerBatch == 0) bench::must(statement::execute(conn, "BEGIN"));
    grain_rows(g, [&](int k, std::initializer_list<Value> values) {
      statement::Statement& st = *stmts[k];
      size_t i = 0;
      for (const Value& v : values) st.bind_at(++i, v);
      while (bench::must(st.step()) != vdbe::StepResult::Done) {
      }
      bench::must(st.reset());
      st.clear_bindings();
    });
    if (g % kGrainsPerBatch == kGrainsPerBatch - 1 || g == grains - 1) bench::must(statement::execute(conn, "COMMIT"));
  }
  stmts.clear();
  (void)conn->close();
}

void grain_writes_sqlite(const std::string& path, int64_t grains) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  {
    std::vector<std::unique_ptr<bench::SqliteStmt>> stmts;
    for (const char* sql : kGrainSql) stmts.push_back(std::make_unique<bench::SqliteStmt>(db, sql));
    for (int64_t g = 0; g < grains; ++g) {
      if (g % kGrainsPerBatch == 0) bench::sqlite_exec(db, "BEGIN");
      grain_rows(g, [&](int k, std::initializer_list<Value> values) {
        sqlite3_stmt* st = stmts[k]->st;
        int i = 0;
        for (const Value& v : values) {
          ++i;
          if (v.is_integer()) {
            sqlite3_bind_int64(st, i, v.as_integer());
          } else {
            const auto& b = v.as_blob();
            sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
          }
        }
        stmts[k]->run();
      });
      if (g % kGrainsPerBatch == kGrainsPerBatch - 1 || g == grains - 1) bench::sqlite_exec(db, "COMMIT");
    }
  }
  sqlite3_close(db);
}

// The trigger's writes: the same on both sides.
const char* kTriggerSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE item(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v INTEGER, touched INTEGER);"
    "CREATE INDEX item_v ON item(v);"
    "CREATE TABLE item_log(id INTEGER PRIMARY KEY, item INTEGER, n INTEGER);"
    "CREATE TABLE seq(i INTEGER PRIMARY KEY);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO seq SELECT i FROM n;"
    "CREATE TRIGGER item_touch AFTER INSERT ON item BEGIN"
    " UPDATE item SET touched = touched + 1 WHERE id = new.id;"
    " INSERT INTO item_log(item, n) VALUES(new.id, (SELECT count(*) FROM item WHERE v = new.v));"
    " END;";
const char* kTriggerSql =
    "INSERT INTO item(id, k, v, touched) SELECT ?1 + i, printf('k%08d', ?1 + i), (?1 + i) % 97, 0 FROM seq";
const char* kTriggerCheckSql =
    "SELECT (SELECT sum(touched) + count(*) FROM item) + (SELECT sum(n) + count(*) FROM item_log)";
constexpr int64_t kTriggerRowsPerRun = 100;  // the rows of seq

void trigger_writes_ours(const std::string& path, int64_t runs) {
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  auto st = bench::must(statement::prepare(conn, kTriggerSql));
  for (int64_t r = 0; r < runs; ++r) {
    bench::must(statement::execute(conn, "BEGIN"));
    st->bind_at(1, Value::integer(r * kTriggerRowsPerRun));
    while (bench::must(st->step()) != vdbe::StepResult::Done) {
    }
    bench::must(st->reset());
    bench::must(statement::execute(conn, "COMMIT"));
  }
  st.reset();
  (void)conn->close();
}

void trigger_writes_sqlite(const std::string& path, int64_t runs) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  {
    bench::SqliteStmt st(db, kTriggerSql);
    for (int64_t r = 0; r < runs; ++r) {
      bench::sqlite_exec(db, "BEGIN");
      sqlite3_bind_int64(st.st, 1, r * kTriggerRowsPerRun);
      st.run();
      bench::sqlite_exec(db, "COMMIT");
    }
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string lookup_sql = argc > 3 && argv[3][0] != '\0' ? argv[3] : "SELECT v FROM t WHERE id = ?1";
  const std::string only = argc > 4 ? argv[4] : "";
  const std::string path = "/tmp/quarn_bench_statement_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);"
                                "CREATE INDEX t_v ON t(v);"
                                "CREATE TABLE u(k INTEGER PRIMARY KEY, tid INTEGER, w INTEGER);"
                                "CREATE INDEX u_tid ON u(tid);"
                                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                    std::to_string(rows) + ") INSERT INTO t SELECT i, i * 7 % 1000, 'row ' || i FROM c;"
                                "INSERT INTO u SELECT id, (id * 7919) % " + std::to_string(rows) + " + 1, id % 97 FROM t;"
                                // Rows shaped as a store's grains: a key, a
                                // 32-byte hash, a blob of 200-400 bytes, a
                                // number and a short text.
                                "CREATE TABLE g(seq INTEGER PRIMARY KEY, hash BLOB, body BLOB, n INTEGER, s TEXT);"
                                "INSERT INTO g SELECT id, randomblob(32), randomblob(200 + id % 201), id % 13, "
                                "'ns' || (id % 7) FROM t;");

  sqlite3* sdb = nullptr;
  if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());

  // Each pass runs inside one BEGIN ... COMMIT on both sides, so every
  // execution shares the pass's read transaction, as a batch of lookups in
  // an application would.

  // One workload: `count` executions of `sql` with ?1 bound to key(k),
  // every row read; the sums of the first column and the row counts of both
  // sides must agree.
  struct Work {
    const char* name;
    std::string sql;
    int64_t count;
    int64_t (*key)(int64_t k, int64_t rows);
    // Every column of each row read (sizes and first bytes folded in),
    // not only the first.
    bool all_columns = false;
  };
  const std::vector<Work> works = {
      {"rowid point lookups", lookup_sql, rows,
       [](int64_t k, int64_t n) { return (k * 7919) % n + 1; }},
      {"rowid range scans (100 rows)", "SELECT v FROM t WHERE id > ?1 AND id <= ?1 + 100", rows / 20,
       [](int64_t k, int64_t n) { return (k * 7919) % n; }},
      {"index equality scans (~100 rows)", "SELECT id, v FROM t WHERE v = ?1", 2000,
       [](int64_t k, int64_t) { return (k * 7) % 1000; }},
      {"index range scans (~500 rows)", "SELECT v, id FROM t WHERE v >= ?1 AND v < ?1 + 5", 400,
       [](int64_t k, int64_t) { return (k * 13) % 995; }},
      {"joins, rowid range then rowid lookups (50 rows)",
       "SELECT t.v FROM u JOIN t ON t.id = u.tid WHERE u.k > ?1 AND u.k <= ?1 + 50", rows / 50,
       [](int64_t k, int64_t n) { return (k * 7919) % n; }},
      {"joins, rowid range then index seeks (50 rows)",
       "SELECT u.w FROM t JOIN u ON u.tid = t.id WHERE t.id > ?1 AND t.id <= ?1 + 50", rows / 50,
       [](int64_t k, int64_t n) { return (k * 7919) % n; }},
      {"bind, step and reset of SELECT ?1", "SELECT ?1", rows, [](int64_t k, int64_t) { return k; }},
      {"rowid range scans of blob rows (1000 rows)",
       "SELECT seq, hash, body, n, s FROM g WHERE seq > ?1 AND seq <= ?1 + 1000", rows / 200,
       [](int64_t k, int64_t n) { return (k * 7919) % n; }, true},
  };
  for (const auto& w : works) {
    if (!only.empty() && std::string(w.name).find(only) == std::string::npos) continue;
    auto stmt = bench::must(statement::prepare(conn, w.sql));
    sqlite3_stmt* sst = nullptr;
    if (sqlite3_prepare_v2(sdb, w.sql.c_str(), -1, &sst, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
    int64_t sum_ours = 0, sum_sqlite = 0, rows_ours = 0, rows_sqlite = 0;
    auto run_ours = [&] {
      sum_ours = rows_ours = 0;
      bench::must(statement::execute(conn, "BEGIN"));
      for (int64_t k = 0; k < w.count; ++k) {
        stmt->bind_at(1, Value::integer(w.key(k, rows)));
        while (bench::must(stmt->step()) == vdbe::StepResult::Row) {
          if (w.all_columns) {
            // The row's cells as views, as a reader that is lent rows gets
            // them: nothing copied.
            const auto& st = stmt->state();
            for (size_t c = 0; c < st.result_row->second; ++c) {
              sum_ours += fold_cell(bench::must(st.registers[st.result_row->first + c].get_value()));
            }
          } else {
            sum_ours += stmt->column_value(0).as_integer();
          }
          ++rows_ours;
        }
        bench::must(stmt->reset());
      }
      bench::must(statement::execute(conn, "COMMIT"));
    };
    auto run_sqlite = [&] {
      sum_sqlite = rows_sqlite = 0;
      if (sqlite3_exec(sdb, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
      for (int64_t k = 0; k < w.count; ++k) {
        sqlite3_bind_int64(sst, 1, w.key(k, rows));
        int rc;
        while ((rc = sqlite3_step(sst)) == SQLITE_ROW) {
          if (w.all_columns) {
            for (int c = 0; c < sqlite3_column_count(sst); ++c) sum_sqlite += fold_sqlite_cell(sst, c);
          } else {
            sum_sqlite += sqlite3_column_int64(sst, 0);
          }
          ++rows_sqlite;
        }
        if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(sdb));
        sqlite3_reset(sst);
      }
      if (sqlite3_exec(sdb, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
    };
    const double ours = bench::best_ms(rounds, run_ours);
    const double theirs = bench::best_ms(rounds, run_sqlite);
    if (sum_ours != sum_sqlite || rows_ours != rows_sqlite) {
      bench::fail(std::string(w.name) + ": results differ: " + std::to_string(sum_ours) + "/" +
                  std::to_string(rows_ours) + " vs " + std::to_string(sum_sqlite) + "/" + std::to_string(rows_sqlite));
    }
    // Memory: the peak memory (the meter) a child running one pass reaches,
    // beyond that of a child doing nothing, after a pass of its own (the
    // parent's passes warmed both caches; see warm_peak_kib_of).
    const long base = bench::peak_kib_of([] {});
    const long mem_ours = std::max(1L, bench::warm_peak_kib_of(run_ours) - base);
    const long mem_theirs = std::max(1L, bench::warm_peak_kib_of(run_sqlite) - base);
    std::printf("%lld %s (%lld rows): ours %.1f ms, sqlite3 %.1f ms, ratio %.2f; memory +%ld KiB vs +%ld KiB\n",
                static_cast<long long>(w.count), w.name, static_cast<long long>(rows_ours), ours, theirs,
                ours / theirs, mem_ours, mem_theirs);
    sqlite3_finalize(sst);
  }

  sqlite3_close(sdb);
  (void)conn->close();
  bench::remove_copies(path);

  if (only.empty() || std::string("grain writes").find(only) != std::string::npos) {
    const std::string base = "/tmp/quarn_bench_statement_grains_" + std::to_string(getpid()) + ".db";
    bench::make_sqlite_file(base, kGrainSchema);
    const int64_t grains = rows / 5;
    bench::print_header();
    bench::compare_on_copies(("grain writes (" + std::to_string(grains) + ")").c_str(), rounds, base, kGrainCheckSql,
                             [&](const std::string& p) { grain_writes_ours(p, grains); },
                             [&](const std::string& p) { grain_writes_sqlite(p, grains); });
    bench::remove_copies(base);
  }
  if (only.empty() || std::string("trigger writes").find(only) != std::string::npos) {
    const std::string base = "/tmp/quarn_bench_statement_trigger_" + std::to_string(getpid()) + ".db";
    bench::make_sqlite_file(base, kTriggerSchema);
    const int64_t runs = rows / 5 / kTriggerRowsPerRun;
    bench::print_header();
    bench::compare_on_copies(("trigger writes (" + std::to_string(runs * kTriggerRowsPerRun) + ")").c_str(), rounds,
                             base, kTriggerCheckSql, [&](const std::string& p) { trigger_writes_ours(p, runs); },
                             [&](const std::string& p) { trigger_writes_sqlite(p, runs); });
    bench::remove_copies(base);
  }
  return 0;
}

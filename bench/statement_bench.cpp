// Prepared statements end to end, here and in the SQLite library, on one
// file in one run: 100k rowid point lookups through one prepared SELECT
// with a bound key, reset between lookups, both sides inside one read
// transaction. The sums of the values read are checked equal.
//
// 100k single-row INSERTs through one prepared statement belong here too;
// they are left out (and said so) while INSERT does not compile.
//
//   bench_statement [rows] [rounds] [lookup SQL]
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;

namespace {

// Until the VM runs the Transaction instruction itself, this stand-in opens
// the read transaction the program asks for, once for the whole run.
vdbe::InsnHandler g_real_transaction = nullptr;
std::shared_ptr<storage::Pager> g_opened;

Result<vdbe::InsnStep> transaction_stand_in(const vdbe::Program& p, vdbe::ProgramState& s, const vdbe::Insn& insn,
                                            const std::shared_ptr<storage::Pager>& pager) {
  auto r = g_real_transaction(p, s, insn, pager);
  if (r || r.error().to_string().find("is not available yet") == std::string::npos) return r;
  if (!g_opened) {
    QTRY_VOID(pager->begin_read_tx());
    g_opened = pager;
  }
  s.pc += 1;
  return vdbe::InsnStep::step();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string path = "/tmp/quarn_bench_statement_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);"
                                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                    std::to_string(rows) + ") INSERT INTO t SELECT i, i * 7 % 1000, 'row ' || i FROM c;");
  g_real_transaction = vdbe::replace_handler(vdbe::insn::Transaction::kNumber, &transaction_stand_in);

  sqlite3* sdb = nullptr;
  if (sqlite3_open_v2(path.c_str(), &sdb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());

  const std::string insert = "INSERT INTO t(id, v, s) VALUES (?1, ?2, ?3)";
  if (auto ins = statement::prepare(conn, insert); !ins) {
    std::printf("inserts left out (%s)\n", ins.error().to_string().c_str());
  }

  const std::string lookup = argc > 3 ? argv[3] : "SELECT v FROM t WHERE id = ?1";
  auto stmt = bench::must(statement::prepare(conn, lookup));
  sqlite3_stmt* sst = nullptr;
  if (sqlite3_prepare_v2(sdb, lookup.c_str(), -1, &sst, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(sdb));
  sqlite3_exec(sdb, "BEGIN", nullptr, nullptr, nullptr);

  int64_t sum_ours = 0, sum_sqlite = 0;
  const double ours = bench::best_ms(rounds, [&] {
    sum_ours = 0;
    for (int64_t k = 1; k <= rows; ++k) {
      stmt->bind_at(1, Value::integer((k * 7919) % rows + 1));
      if (bench::must(stmt->step()) != vdbe::StepResult::Row) bench::fail("no row");
      sum_ours += stmt->column_value(0).as_integer();
      if (bench::must(stmt->step()) != vdbe::StepResult::Done) bench::fail("more than one row");
      bench::must(stmt->reset());
    }
  });
  const double theirs = bench::best_ms(rounds, [&] {
    sum_sqlite = 0;
    for (int64_t k = 1; k <= rows; ++k) {
      sqlite3_bind_int64(sst, 1, (k * 7919) % rows + 1);
      if (sqlite3_step(sst) != SQLITE_ROW) bench::fail("sqlite3: no row");
      sum_sqlite += sqlite3_column_int64(sst, 0);
      if (sqlite3_step(sst) != SQLITE_DONE) bench::fail("sqlite3: more than one row");
      sqlite3_reset(sst);
    }
  });
  if (sum_ours != sum_sqlite) bench::fail("sums differ: " + std::to_string(sum_ours) + " vs " + std::to_string(sum_sqlite));
  std::printf("%lld rowid point lookups: ours %.1f ms, sqlite3 %.1f ms, ratio %.2f\n", static_cast<long long>(rows),
              ours, theirs, ours / theirs);

  stmt.reset();
  if (g_opened) g_opened->end_read_tx();
  g_opened.reset();
  sqlite3_exec(sdb, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(sst);
  sqlite3_close(sdb);
  (void)conn->close();
  std::remove(path.c_str());
  return 0;
}

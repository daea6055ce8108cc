// Opening a database after a crash-free run of many small commits: here a
// file in the multi-version mode whose logical log holds N committed
// transactions (the open replays them into the version store); there, in
// the SQLite library, a WAL-mode file whose WAL holds the same N
// transactions (the first read rebuilds the WAL index from the whole log).
// Each side then counts the rows, which must be N on both. One row of
// about 60 bytes per transaction, synchronous OFF while the files are made
// (only the open is timed). One run, same directory.
//
//   bench_mvcc_replay [transactions] [dir]   (default 100,000, /tmp)
//
// Prints the milliseconds of each open (best of three) and the bytes of
// the log each side read.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;
namespace fs = std::filesystem;

namespace {

const char* const kInsert = "INSERT INTO t(b) VALUES (?)";

std::string body(int64_t i) { return "a remembered fact of modest size, number " + std::to_string(i); }

std::shared_ptr<Database> open_ours(const std::string& path) {
  return bench::must(
      Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {}, std::nullopt));
}

int64_t count_ours(const std::shared_ptr<Connection>& conn) {
  auto rows = bench::must(bench::must(statement::prepare(conn, "SELECT count(*) FROM t"))->run_collect_rows());
  return rows.at(0).at(0).as_integer();
}

void make_ours(const std::string& path, int64_t n) {
  for (const char* suffix : {"", "-wal", "-log"}) fs::remove(path + suffix);
  bench::make_sqlite_file(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
  auto db = open_ours(path);
  auto conn = bench::must(db->connect());
  bench::must(statement::execute(conn, "PRAGMA journal_mode = 'mvcc'"));
  bench::must(statement::execute(conn, "PRAGMA synchronous = OFF"));
  // The log's threshold alone decides when the runs checkpoint: the store's
  // budget of versions would empty the log every few thousand rows, and
  // the open would replay only those.
  db->mv_store()->versions()->checkpoint_version_budget.store(SIZE_MAX);
  auto stmt = bench::must(statement::prepare(conn, kInsert));
  for (int64_t i = 0; i < n; ++i) {
    stmt->bind_at(1, Value::text(body(i)));
    while (bench::must(stmt->step()) != vdbe::StepResult::Done) {
    }
    bench::must(stmt->reset());
  }
  stmt.reset();
  (void)conn->close();
}

// The WAL sqlite3 leaves behind when the process stops before its close
// checkpoints: copied while the writer is still open.
void make_sqlite(const std::string& path, int64_t n) {
  const std::string live = path + ".live";
  for (const std::string& p : {path, path + "-wal", live, live + "-wal", live + "-shm"}) fs::remove(p);
  sqlite3* db = nullptr;
  if (sqlite3_open(live.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  for (int64_t i = 0; i < n; ++i) {
    const std::string b = body(i);
    sqlite3_bind_text(st, 1, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  fs::copy_file(live, path);
  fs::copy_file(live + "-wal", path + "-wal");
  sqlite3_close(db);
  for (const std::string& p : {live, live + "-wal", live + "-shm"}) fs::remove(p);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string ours = dir + "/bench_mvcc_replay.db";
  const std::string theirs = dir + "/bench_mvcc_replay_sqlite.db";
  (void)mvcc::install_mv_store_opener(&open_bootstrapping_mv_store);

  make_ours(ours, n);
  make_sqlite(theirs, n);
  const auto log_bytes = fs::file_size(ours + "-log");
  const auto wal_bytes = fs::file_size(theirs + "-wal");

  // The closes stay outside the clock: sqlite3's checkpoints the WAL.
  int64_t counted = 0;
  double ours_ms = 1e300;
  for (int r = 0; r < 3; ++r) {
    const double t0 = bench::now_ms();
    auto db = open_ours(ours);
    auto conn = bench::must(db->connect());
    counted = count_ours(conn);
    ours_ms = std::min(ours_ms, bench::now_ms() - t0);
    (void)conn->close();
  }
  if (counted != n) bench::fail("replay counted " + std::to_string(counted) + " rows");

  // Every round recovers the WAL afresh: the copy keeps it whole.
  const std::string round = theirs + ".round";
  double sqlite_ms = 1e300;
  for (int r = 0; r < 3; ++r) {
    for (const std::string& p : {round, round + "-wal", round + "-shm"}) fs::remove(p);
    fs::copy_file(theirs, round);
    fs::copy_file(theirs + "-wal", round + "-wal");
    const double t0 = bench::now_ms();
    sqlite3* db = nullptr;
    if (sqlite3_open(round.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
    counted = bench::sqlite_int(db, "SELECT count(*) FROM t");
    sqlite_ms = std::min(sqlite_ms, bench::now_ms() - t0);
    sqlite3_close(db);
    if (counted != n) bench::fail("sqlite3 counted " + std::to_string(counted) + " rows");
  }
  for (const std::string& p : {round, round + "-wal", round + "-shm"}) fs::remove(p);

  std::printf("open after %lld transactions: replay %.1f ms (log %llu bytes), sqlite3 WAL recovery %.1f ms "
              "(WAL %llu bytes), ratio %.2f\n",
              static_cast<long long>(n), ours_ms, static_cast<unsigned long long>(log_bytes), sqlite_ms,
              static_cast<unsigned long long>(wal_bytes), ours_ms / sqlite_ms);
  return 0;
}

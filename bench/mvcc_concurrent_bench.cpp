// Concurrent writers: 1, 2, 4 and 8 threads, each with its own connection,
// each committing small transactions (one row updated) on rows no other
// thread touches. Three sides on fresh copies of one file made by sqlite3:
//   mvcc    here, the multi-version mode, BEGIN CONCURRENT ... COMMIT (the
//           writers validate at commit instead of queueing for one lock);
//   wal     here, WAL mode, BEGIN IMMEDIATE ... COMMIT with a busy timeout;
//   sqlite3 the SQLite library, WAL mode, BEGIN IMMEDIATE ... COMMIT with a
//           busy timeout (its single writer).
// Each with synchronous OFF and FULL. Every run is a child process of its
// own: the figures are commits per second (wall time from the start
// signal to the last thread's end) and the peak resident memory the run
// adds; the sum of the updated column must equal the number of commits on
// every side.
//
//   bench_mvcc_concurrent [commits per thread, OFF] [commits per thread, FULL]
//                         [dir]   (default 2000, 200, /tmp)
// BENCH_SIDES (e.g. "mvcc"), BENCH_THREADS (e.g. "1") and BENCH_SYNC (e.g.
// "OFF") narrow the runs, for profiling one case; BENCH_HEAP=1 prints the
// heap bytes in use after each run of ours, the store still holding its rows,
// the most versions the multi-version store held at once, the checkpoints,
// the drains that ran out and the longest the reclaim epoch stood (sampled),
// and what the store and the page buffers held at the meter's peak;
// BENCH_MV_CHECKPOINT_THRESHOLD sets the multi-version side's automatic
// checkpoint threshold (log bytes; the bench's runs stay below the
// default), to see what a checkpoint among concurrent writers does;
// BENCH_MV_VERSION_BUDGET sets the store's budget of versions past which a
// lone writer's commit checkpoints (each transaction open beside adds as
// many, up to 1,024; one of 1,024 or more stands whatever is open, and a
// large one leaves it to the log's threshold);
// BENCH_HEAP_PARTS=N prints what the heap held near the peak, summed by
// the function that allocated each block (the meter's allocation trace;
// the N largest parts, at least 40), on every side run;
// BENCH_HOLD_READER=1 keeps a reader's transaction open through each run
// of ours.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "bench/trace_parts.h"
#include "quarn_core/database.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/skiplist/epoch.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kRowsPerThread = 1000;
constexpr int kMaxThreads = 8;

enum class Side { Mvcc, Wal, Sqlite };
const char* side_name(Side s) { return s == Side::Mvcc ? "mvcc" : s == Side::Wal ? "wal" : "sqlite3"; }

struct Outcome {
  double ms = 0;
  long peak_kib = -1;
  int64_t sum = -1;      // total of the updated column afterwards
  int64_t retries = 0;   // transactions begun again after a busy or lost commit
};

// The start signal: every thread waits for it, so that opening connections
// and preparing statements is not timed.
struct Gate {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  void arrive_and_wait() {
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  }
};

int64_t row_of(int thread, int64_t j) { return thread * kRowsPerThread + (j % kRowsPerThread) + 1; }

// ---- here

// What the store held when the meter last rose to its high-water mark,
// taken from inside the allocation that raised it: counters only.
struct AtPeak {
  int64_t live = 0;
  int64_t buffers = 0;
  size_t versions = 0;
  size_t chains = 0;
  size_t txs = 0;
  size_t finalized = 0;
  int phase = 0;
};
// Where the run was when the peak came: 0 the writers, 1 the final count
// (its scan takes the whole file into the checking connection's cache, as
// SQLite's does), 2 the last connection's close.
std::atomic<int> g_phase{0};
std::atomic<const mvcc::database::MvStore*> g_peak_store{nullptr};
AtPeak g_at_peak;

void note_peak() {
  const auto* store = g_peak_store.load(std::memory_order_relaxed);
  if (store == nullptr) return;
  g_at_peak = AtPeak{bench::meter_live_bytes(),
                     bench::meter_buffer_bytes(),
                     store->live_version_count_approx.load(std::memory_order_relaxed),
                     store->rows.len(),
                     store->txs.len(),
                     store->finalized_tx_states.len(),
                     g_phase.load(std::memory_order_relaxed)};
}

bool busy(const TolveError& e) { return e.is(TolveError::Kind::Busy) || e.is(TolveError::Kind::BusySnapshot); }

Result<void> run_once(statement::Statement& s) {
  auto r = s.run_collect_rows();
  auto reset = s.reset();
  if (!r) return Err(std::move(r).error());
  if (!reset) return reset;
  return {};
}

void ours_thread(const std::shared_ptr<Database>& db, Side side, const char* sync, int thread, int64_t commits,
                 Gate& gate, std::atomic<int64_t>& retries) {
  auto conn = bench::must(db->connect());
  bench::must(statement::execute(conn, std::string("PRAGMA synchronous = ") + sync));
  bench::must(statement::execute(conn, "PRAGMA busy_timeout = 20000"));
  auto begin = bench::must(statement::prepare(conn, side == Side::Mvcc ? "BEGIN CONCURRENT" : "BEGIN IMMEDIATE"));
  auto update = bench::must(statement::prepare(conn, "UPDATE t SET c = c + 1, b = ?1 WHERE a = ?2"));
  auto commit = bench::must(statement::prepare(conn, "COMMIT"));
  auto rollback = bench::must(statement::prepare(conn, "ROLLBACK"));
  gate.arrive_and_wait();
  for (int64_t j = 0; j < commits;) {
    bench::must(run_once(*begin));
    update->bind_at(1, Value::text("value " + std::to_string(j)));
    update->bind_at(2, Value::integer(row_of(thread, j)));
    if (auto u = run_once(*update); !u) {
      if (!busy(u.error())) bench::fail("update: " + u.error().to_string());
      if (!conn->auto_commit.load()) bench::must(run_once(*rollback));
      retries.fetch_add(1);
      continue;
    }
    // A commit that finds the commit lock held waits its turn; one whose
    // transaction the store ended starts over.
    for (;;) {
      auto c = run_once(*commit);
      if (c) {
        ++j;
        break;
      }
      if (!busy(c.error()) && !c.error().is(TolveError::Kind::Conflict))
        bench::fail("commit: " + c.error().to_string());
      retries.fetch_add(1);
      if (conn->auto_commit.load()) break;
      std::this_thread::yield();
    }
  }
  (void)conn->close();
}

Outcome run_ours(const std::string& path, Side side, const char* sync, int threads, int64_t commits) {
  auto db = bench::must(
      Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {}, std::nullopt));
  {
    auto setup = bench::must(db->connect());
    if (side == Side::Mvcc) bench::must(statement::execute(setup, "PRAGMA journal_mode = 'mvcc'"));
    if (const char* t = std::getenv("BENCH_MV_CHECKPOINT_THRESHOLD"); side == Side::Mvcc && t != nullptr && *t != 0)
      bench::must(statement::execute(setup, std::string("PRAGMA mvcc_checkpoint_threshold = ") + t));
    (void)setup->close();
  }
  if (const char* b = std::getenv("BENCH_MV_VERSION_BUDGET"); side == Side::Mvcc && b != nullptr && *b != 0)
    db->mv_store()->versions()->checkpoint_version_budget.store(std::strtoull(b, nullptr, 10));
  // A reader whose transaction stays open through the run: no blocking
  // checkpoint can run, and each one that comes due waits its drain out.
  std::shared_ptr<Connection> reader;
  if (std::getenv("BENCH_HOLD_READER") != nullptr) {
    reader = bench::must(db->connect());
    bench::must(statement::execute(reader, "BEGIN"));
    bench::must(bench::must(statement::prepare(reader, "SELECT count(*) FROM t"))->run_collect_rows());
  }
  if (std::getenv("BENCH_HEAP") != nullptr) {
    // What one more connection costs the heap once it is ready to write:
    // each writer's own share of the peak.
    const size_t before = mallinfo2().uordblks;
    auto conn = bench::must(db->connect());
    bench::must(statement::execute(conn, std::string("PRAGMA synchronous = ") + sync));
    bench::must(statement::execute(conn, "PRAGMA busy_timeout = 20000"));
    std::vector<std::unique_ptr<statement::Statement>> held;
    for (const char* sql : {side == Side::Mvcc ? "BEGIN CONCURRENT" : "BEGIN IMMEDIATE",
                            "UPDATE t SET c = c + 1, b = ?1 WHERE a = ?2", "COMMIT", "ROLLBACK"})
      held.push_back(bench::must(statement::prepare(conn, sql)));
    bench::must(statement::execute(conn, side == Side::Mvcc ? "BEGIN CONCURRENT" : "BEGIN"));
    (void)bench::must(bench::must(statement::prepare(conn, "SELECT c FROM t WHERE a = 1"))->run_collect_rows());
    bench::must(statement::execute(conn, "COMMIT"));
    std::fprintf(stderr, "%s %d threads: a connection ready to write holds %zu heap bytes\n", side_name(side),
                 threads, mallinfo2().uordblks - before);
    held.clear();
    (void)conn->close();
  }
  if (std::getenv("BENCH_HEAP") != nullptr && side == Side::Mvcc && bench::meter_hooked()) {
    g_peak_store.store(db->mv_store()->versions().get(), std::memory_order_relaxed);
    bench::meter_on_high(&note_peak);
  }
  Gate gate;
  std::atomic<int64_t> retries{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] { ours_thread(db, side, sync, i, commits, gate, retries); });
  }
  // With BENCH_HEAP, the most versions the store held at once, sampled.
  std::atomic<bool> running{true};
  size_t most_versions = 0;
  // Checkpoints that ran (the durable mark moved) and drains that ran out
  // (the pause after one moved), as the sampler saw them change.
  size_t checkpoints_seen = 0;
  size_t drains_out = 0;
  // The longest the reclaim epoch stood still: every node retired meanwhile
  // (a finished transaction's entry each commit) waits for it to move.
  double longest_epoch_ms = 0;
  std::thread sampler;
  if (std::getenv("BENCH_HEAP") != nullptr && side == Side::Mvcc) {
    sampler = std::thread([&] {
      const auto& versions = db->mv_store()->versions();
      uint64_t durable = versions->durable_txid_max.load(std::memory_order_relaxed);
      int64_t paused = versions->checkpoint_drain_not_before.load(std::memory_order_relaxed);
      uint64_t epoch = skiplist::Collector::global().epoch();
      double epoch_since = bench::now_ms();
      while (running.load(std::memory_order_acquire)) {
        if (const uint64_t e = skiplist::Collector::global().epoch(); e != epoch) {
          epoch = e;
          epoch_since = bench::now_ms();
        } else {
          longest_epoch_ms = std::max(longest_epoch_ms, bench::now_ms() - epoch_since);
        }
        most_versions = std::max(most_versions, versions->live_version_count_approx.load(std::memory_order_relaxed));
        if (const uint64_t d = versions->durable_txid_max.load(std::memory_order_relaxed); d != durable) {
          durable = d;
          ++checkpoints_seen;
        }
        if (const int64_t p = versions->checkpoint_drain_not_before.load(std::memory_order_relaxed); p != paused) {
          paused = p;
          ++drains_out;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  while (gate.ready.load() < threads) std::this_thread::yield();
  const double t0 = bench::now_ms();
  gate.go.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  Outcome o;
  o.ms = bench::now_ms() - t0;
  o.retries = retries.load();
  running.store(false, std::memory_order_release);
  if (sampler.joinable()) {
    sampler.join();
    std::fprintf(stderr,
                 "%s %d threads: at most %zu versions held; %zu checkpoints, %zu drains that ran out; the reclaim "
                 "epoch stood still %.1f ms at most\n",
                 side_name(side), threads, most_versions, checkpoints_seen, drains_out, longest_epoch_ms);
  }
  if (reader) {
    bench::must(statement::execute(reader, "COMMIT"));
    (void)reader->close();
  }
  // The writers' own high-water mark, before the final count adds its pages.
  const long writers_peak_kib = bench::meter_hooked() ? bench::meter_peak_kib() : -1;
  auto check = bench::must(db->connect());
  g_phase.store(1, std::memory_order_relaxed);
  auto rows = bench::must(bench::must(statement::prepare(check, "SELECT CAST(total(c) AS INTEGER) FROM t"))->run_collect_rows());
  o.sum = rows.at(0).at(0).as_integer();
  if (std::getenv("BENCH_HEAP") != nullptr) {
    // Every row the writers versioned is still held: with the figure of a
    // run of a few commits this gives the bytes a row costs, which the
    // resident peak blurs (the child reuses memory its parent freed).
    std::fprintf(stderr, "%s %d threads: heap in use %zu bytes\n", side_name(side), threads, mallinfo2().uordblks);
  }
  g_phase.store(2, std::memory_order_relaxed);
  (void)check->close();
  if (g_peak_store.load(std::memory_order_relaxed) != nullptr) {
    // The last connection's close is counted too: its checkpoint may be
    // the peak.
    bench::meter_on_high(nullptr);
    g_peak_store.store(nullptr, std::memory_order_relaxed);
    const AtPeak& p = g_at_peak;
    std::fprintf(stderr,
                 "%s %d threads: at the peak %lld bytes, %lld of them page buffers; the store held %zu versions in "
                 "%zu chains, %zu transactions, %zu final states (%s)\n",
                 side_name(side), threads, static_cast<long long>(p.live), static_cast<long long>(p.buffers),
                 p.versions, p.chains, p.txs, p.finalized,
                 p.phase == 0 ? "writers" : p.phase == 1 ? "final count" : "last close");
    std::fprintf(stderr, "%s %d threads: the writers' own peak %ld KiB\n", side_name(side), threads, writers_peak_kib);
  }
  return o;
}

// ---- sqlite3

void sqlite_thread(const std::string& path, const char* sync, int thread, int64_t commits, Gate& gate) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    bench::fail("sqlite3_open");
  sqlite3_busy_timeout(db, 20000);
  bench::sqlite_exec(db, (std::string("PRAGMA synchronous = ") + sync).c_str());
  {
    bench::SqliteStmt begin(db, "BEGIN IMMEDIATE");
    bench::SqliteStmt update(db, "UPDATE t SET c = c + 1, b = ?1 WHERE a = ?2");
    bench::SqliteStmt commit(db, "COMMIT");
    gate.arrive_and_wait();
    for (int64_t j = 0; j < commits; ++j) {
      begin.run();
      const std::string b = "value " + std::to_string(j);
      sqlite3_bind_text(update.st, 1, b.c_str(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(update.st, 2, row_of(thread, j));
      update.run();
      commit.run();
    }
  }
  sqlite3_close(db);
}

Outcome run_sqlite(const std::string& path, const char* sync, int threads, int64_t commits) {
  Gate gate;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { sqlite_thread(path, sync, i, commits, gate); });
  while (gate.ready.load() < threads) std::this_thread::yield();
  const double t0 = bench::now_ms();
  gate.go.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  Outcome o;
  o.ms = bench::now_ms() - t0;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  o.sum = bench::sqlite_int(db, "SELECT CAST(total(c) AS INTEGER) FROM t");
  sqlite3_close(db);
  return o;
}

// One run in a child process of its own, on a fresh copy of `base`; its
// outcome and the peak resident memory it added come back through a pipe.
Outcome measured(const std::string& base, Side side, const char* sync, int threads, int64_t commits) {
  const std::string path = bench::fresh_copy(base, side_name(side));
  fs::remove(path + "-log");
  Outcome o = bench::in_child<Outcome>(
      [&] {
        const long base = bench::reset_peak_kib();
        // Either side: the blocks SQLite's library holds at its peak tell
        // what ours holds that it does not.
        const char* parts_env = std::getenv("BENCH_HEAP_PARTS");
        const bool parts = parts_env != nullptr;
        if (parts) {
          bench::meter_trace(true);
          bench::meter_trace_peaks(1024);
        }
        // On a thread of its own: a profiler's main thread may report stack
        // bounds the engine's depth check cannot use.
        Outcome out;
        std::thread([&] {
          out = side == Side::Sqlite ? run_sqlite(path, sync, threads, commits)
                                     : run_ours(path, side, sync, threads, commits);
        }).join();
        out.peak_kib = bench::peak_growth_kib(base);
        if (parts) {
          static bench::TracedBlock blocks[bench::kTracedBlocks];
          const size_t live = std::min(bench::meter_traced_at_peak(blocks, bench::kTracedBlocks), bench::kTracedBlocks);
          bench::meter_trace(false);
          std::fprintf(stderr, "%s %d threads: our heap blocks near the peak%s, by allocator\n", side_name(side),
                       threads, bench::meter_trace_lost() ? " (some lost)" : "");
          bench::print_traced_parts(blocks, live, "  ", std::max(40, std::atoi(parts_env)), stderr);
        }
        return out;
      },
      std::string("run failed: ") + side_name(side));
  for (const char* suffix : {"", "-wal", "-shm", "-qshm", "-log"}) fs::remove(path + suffix);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t commits_off = argc > 1 ? std::atoll(argv[1]) : 2000;
  const int64_t commits_full = argc > 2 ? std::atoll(argv[2]) : 200;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const std::string base = dir + "/bench_mvcc_concurrent.db";
  (void)mvcc::install_mv_store_opener(&open_bootstrapping_mv_store);
  bench::make_sqlite_file(base, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER);"
                                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                                    std::to_string(kRowsPerThread * kMaxThreads) +
                                    ") INSERT INTO t SELECT i, 'a remembered fact of modest size ' || i, 0 FROM s;");

  std::printf("%-5s %7s %-8s %12s %9s %8s %6s\n", "sync", "threads", "side", "commits/s", "peak MiB", "retries",
              "vs sqlite");
  const auto chosen = [](const char* env, const std::string& what) {
    const char* v = std::getenv(env);
    if (v == nullptr || *v == 0) return true;
    const std::string list = std::string(",") + v + ",";
    return list.find("," + what + ",") != std::string::npos;
  };
  for (const char* sync : {"OFF", "FULL"}) {
    if (!chosen("BENCH_SYNC", sync)) continue;
    const int64_t commits = std::string(sync) == "OFF" ? commits_off : commits_full;
    for (int threads : {1, 2, 4, 8}) {
      if (!chosen("BENCH_THREADS", std::to_string(threads))) continue;
      Outcome out[3];
      for (Side side : {Side::Sqlite, Side::Wal, Side::Mvcc}) {
        if (!chosen("BENCH_SIDES", side_name(side))) {
          out[static_cast<int>(side)].ms = 1;
          out[static_cast<int>(side)].sum = threads * commits;
          continue;
        }
        Outcome o = measured(base, side, sync, threads, commits);
        if (o.sum != threads * commits)
          bench::fail(std::string(side_name(side)) + ": sum " + std::to_string(o.sum) + ", expected " +
                      std::to_string(threads * commits));
        out[static_cast<int>(side)] = o;
      }
      const double sqlite_rate = threads * commits * 1000.0 / out[static_cast<int>(Side::Sqlite)].ms;
      for (Side side : {Side::Sqlite, Side::Wal, Side::Mvcc}) {
        if (!chosen("BENCH_SIDES", side_name(side))) continue;
        const Outcome& o = out[static_cast<int>(side)];
        const double rate = threads * commits * 1000.0 / o.ms;
        std::printf("%-5s %7d %-8s %12.0f %9.2f %8lld %6.2fx\n", sync, threads, side_name(side), rate,
                    o.peak_kib / 1024.0, static_cast<long long>(o.retries), rate / sqlite_rate);
      }
      std::fflush(stdout);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(base + suffix);
  return 0;
}

// The checkpoint after a burst of changes: here a one-million-row table in
// the multi-version mode whose store holds 100,000 changed rows (one
// UPDATE of every tenth row), copied into the B-trees by PRAGMA
// wal_checkpoint(TRUNCATE) (rows written through the pager into the WAL,
// the WAL copied into the file, both logs emptied); there, in the SQLite
// library, the same table whose WAL holds the same UPDATE, copied by the
// same PRAGMA. Both sides start from one file made by sqlite3, run with
// synchronous NORMAL and their default page caches, and must end with
// equal rows. Only the checkpoint is timed; best of three rounds, each on
// fresh copies.
//
//   bench_mvcc_checkpoint [rows] [changed every nth row] [dir] [ours|sqlite]
//                          (default 1,000,000, 10, /tmp)
//
// With a side named, only that side's checkpoint runs, once, for an
// instruction count: callgrind --collect-atstart=no with
// --toggle-collect='*MvCheckpoint::step()' (ours) or
// --toggle-collect=sqlite3_wal_checkpoint_v2 (sqlite3, which that side then
// calls in place of the PRAGMA: the same checkpoint).
//
// Prints both times, their ratio, the peak memory each checkpoint adds
// over what its side held right before it, and each side's whole peak
// through it (the bench meter in a child process, from its start; the
// store's versions of the update are held before, as the WAL's frames are
// on the other side).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "quarn_core/database.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;
namespace fs = std::filesystem;

namespace {

std::string update_sql(int64_t every) {
  return "UPDATE t SET b = 'changed ' || a || ' ' || b WHERE a % " + std::to_string(every) + " = 0";
}
const char* const kCheck = "SELECT count(*) || ':' || total(length(b)) || ':' || total(a) FROM t WHERE b LIKE 'changed%'";

std::shared_ptr<Database> open_ours(const std::string& path) {
  return bench::must(
      Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {}, std::nullopt));
}

std::string text_of(const std::shared_ptr<Connection>& conn, const char* sql) {
  auto rows = bench::must(bench::must(statement::prepare(conn, sql))->run_collect_rows());
  return std::string(rows.at(0).at(0).as_text().as_str());
}

struct Ours {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
};

// A copy of `base` in the mode, its store holding the update.
Ours prepare_ours(const std::string& base, int64_t every) {
  const std::string path = bench::fresh_copy(base, "ours");
  fs::remove(path + "-log");
  Ours o{open_ours(path), nullptr};
  o.conn = bench::must(o.db->connect());
  bench::must(statement::execute(o.conn, "PRAGMA journal_mode = 'mvcc'"));
  bench::must(statement::execute(o.conn, "PRAGMA mvcc_checkpoint_threshold = -1"));
  bench::must(statement::execute(o.conn, "PRAGMA synchronous = NORMAL"));
  bench::must(statement::execute(o.conn, update_sql(every)));
  return o;
}

sqlite3* prepare_sqlite(const std::string& base, int64_t every) {
  const std::string path = bench::fresh_copy(base, "sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;");
  bench::sqlite_exec(db, update_sql(every).c_str());
  return db;
}

std::string sqlite_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Memory in KiB through the checkpoint, in a child process: what
// it adds above the side's memory at its start, and the whole side's peak
// (its page cache, and here the store's versions, which sqlite3 keeps in
// its WAL file instead). `work` prepares its side, calls `mark` right
// before the checkpoint (which resets the high-water mark), then
// checkpoints.
struct CheckpointMemory {
  long added_kib;
  long peak_kib;
  long before_kib;
};
CheckpointMemory checkpoint_memory(const std::function<void(const std::function<void()>& mark)>& work) {
  return bench::in_child<CheckpointMemory>([&] {
    long base = -1;
    if (!bench::meter_hooked()) {
      work([&] { base = bench::reset_peak_kib(); });
      return CheckpointMemory{bench::peak_growth_kib(base), bench::proc_status_kib("VmHWM"), base};
    }
    // The meter from the child's start: the side's whole peak is what its
    // opening, its changes and the checkpoint allocated.
    (void)bench::reset_peak_kib();
    long peak_before = 0;
    work([&] {
      peak_before = bench::meter_peak_kib();
      base = bench::meter_mark_kib();
    });
    const long peak = bench::meter_peak_kib();
    return CheckpointMemory{peak - base, std::max(peak_before, peak), base};
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t every = argc > 2 ? std::atoll(argv[2]) : 10;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const std::string side = argc > 4 ? argv[4] : "";
  const std::string base = dir + "/bench_mvcc_checkpoint.db";
  (void)mvcc::install_mv_store_opener(&open_bootstrapping_mv_store);

  bench::make_sqlite_file(base, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                                    std::to_string(n) +
                                    ") INSERT INTO t SELECT i, 'a remembered fact of modest size ' || i FROM s;");

  if (side == "ours") {
    Ours o = prepare_ours(base, every);
    bench::must(statement::execute(o.conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
    std::printf("%s\n", text_of(o.conn, kCheck).c_str());
    (void)o.conn->close();
    bench::remove_copies(base);
    return 0;
  }
  if (side == "sqlite") {
    sqlite3* db = prepare_sqlite(base, every);
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
      bench::fail(sqlite3_errmsg(db));
    std::printf("%s\n", sqlite_text(db, kCheck).c_str());
    sqlite3_close(db);
    bench::remove_copies(base);
    return 0;
  }

  double ours_ms = 1e300;
  double sqlite_ms = 1e300;
  std::string ours_check;
  std::string sqlite_check;
  std::string ours_pages;
  std::string sqlite_pages;
  for (int r = 0; r < 3; ++r) {
    {
      Ours o = prepare_ours(base, every);
      const double t0 = bench::now_ms();
      auto row = bench::must(bench::must(statement::prepare(o.conn, "PRAGMA wal_checkpoint(TRUNCATE)"))->run_collect_rows());
      ours_ms = std::min(ours_ms, bench::now_ms() - t0);
      if (row.at(0).at(0).as_integer() != 0) bench::fail("checkpoint busy");
      ours_check = text_of(o.conn, kCheck);
      ours_pages = text_of(o.conn, "SELECT CAST(page_count AS TEXT) FROM pragma_page_count");
      (void)o.conn->close();
    }
    {
      sqlite3* db = prepare_sqlite(base, every);
      const double t0 = bench::now_ms();
      bench::sqlite_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      sqlite_ms = std::min(sqlite_ms, bench::now_ms() - t0);
      sqlite_check = sqlite_text(db, kCheck);
      sqlite_pages = sqlite_text(db, "SELECT CAST(page_count AS TEXT) FROM pragma_page_count");
      sqlite3_close(db);
    }
  }
  if (ours_check != sqlite_check) bench::fail("rows differ: " + ours_check + " vs " + sqlite_check);

  const CheckpointMemory ours_mem = checkpoint_memory([&](const std::function<void()>& mark) {
    Ours o = prepare_ours(base, every);
    mark();
    bench::must(statement::execute(o.conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
  });
  const CheckpointMemory sqlite_mem = checkpoint_memory([&](const std::function<void()>& mark) {
    sqlite3* db = prepare_sqlite(base, every);
    mark();
    bench::sqlite_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  });

  std::printf("checkpoint of %lld changed rows of %lld (%s)\n", static_cast<long long>(n / every),
              static_cast<long long>(n), ours_check.c_str());
  bench::print_header();
  bench::print_line("checkpoint(TRUNCATE)", ours_ms, sqlite_ms, ours_mem.peak_kib, sqlite_mem.peak_kib);
  std::printf("peak memory added by the checkpoint: here %ld KiB, sqlite3 %ld KiB\n", ours_mem.added_kib,
              sqlite_mem.added_kib);
  std::printf("peak memory through it: here %ld KiB, sqlite3 %ld KiB (%ld and %ld KiB before it)\n",
              ours_mem.peak_kib, sqlite_mem.peak_kib, ours_mem.before_kib, sqlite_mem.before_kib);
  std::printf("pages in the file after it: here %s, sqlite3 %s\n", ours_pages.c_str(), sqlite_pages.c_str());
  bench::remove_copies(base);
  return 0;
}

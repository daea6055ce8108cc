// B-tree write side against sqlite3 (its C library, a prepared INSERT): one
// transaction inserting N rows with sorted rowids and one with random
// rowids, each into a fresh table, timed here (cursor inserts, commit through
// the log) and in sqlite3 (BEGIN, inserts, COMMIT), in one run. Both sides
// use 4 KiB pages, the same cache size, synchronous FULL and no automatic
// checkpoint, so the timed work ends with the committed log on both sides.
// Every file written is then checked by sqlite3's integrity check, and the
// two tables' contents must agree. Peak memory is measured per side by
// running that side alone in a child process.
//
//   bench_btree_write [rows] [dir] [only]    (default 1,000,000 rows, /tmp)
//
// `only` runs just the work whose name contains it, without the memory
// measurement (for profiling).
//
// Prints milliseconds for each side and the ratio (ours / sqlite3; below 1
// means faster here).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quarn_core/connection.h"
#include "bench_support.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_scan.h"
#include "quarn_core/value.h"

using namespace quarn_core;
using namespace quarn_core::storage;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_btree_write: %s\n", what.c_str());
  std::exit(1);
}

using quarn_core::io::drive;
template <class F>
auto block(io::IO& io, F&& step) -> decltype(step()) {
  return drive(io, std::forward<F>(step));
}
template <class R>
auto must(R&& r) {
  if (!r) fail(r.error().to_string());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

std::string run_sqlite(const std::string& path, const std::string& sql) {
  std::string cmd = "sqlite3 -batch '" + path + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string text_of(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "row%012lld", static_cast<long long>(i));
  return buf;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int64_t kCachePages = 262144;  // 1 GiB of 4 KiB pages

void fresh(const std::string& path) {
  for (const char* s : {"", "-wal", "-shm", "-qshm"}) std::remove((path + s).c_str());
}

double ours(const std::string& path, const std::vector<int64_t>& keys, bool sorted) {
  fresh(path);
  if (run_sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);") != "wal") fail("schema");
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  PagerSetup setup;
  setup.io = io;
  setup.file = must(io->open_file(path, io::OpenFlags::Create() | io::OpenFlags::NoLock(), false));
  setup.shared_wal = must(open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create() | io::OpenFlags::NoLock()));
  setup.arena_bytes = size_t{1} << 24;
  setup.cache_pages = kCachePages;
  auto pager = must(open_pager(std::move(setup)));
  quarn_core::Connection conn;
  conn.sync_mode.store(static_cast<uint8_t>(SyncMode::Full));
  conn.auto_checkpoint.store(false);
  auto t0 = std::chrono::steady_clock::now();
  must(pager->begin_read_tx());
  must(pager->begin_write_tx());
  conn.set_tx_state(TransactionState::write());
  auto cursor = must(BTreeCursor::new_(pager, 2));
  for (int64_t k : keys) {
    std::vector<Value> v{Value::integer(k), Value::text(text_of(k))};
    auto rec = must(ImmutableRecord::from_values(v));
    if (sorted) must(block(*io, [&] { return cursor->seek_end(); }));
    else must(block(*io, [&] { return cursor->seek(SeekKey::table_rowid(k), SeekOp::ge(true)); }));
    must(block(*io, [&] { return cursor->insert(BTreeKey::table(k, rec)); }));
  }
  must(block(*io, [&] { return pager->commit_tx(conn, true); }));
  const double ms = ms_since(t0);
  cursor.reset();
  must(pager->checkpoint_shutdown(true, SyncMode::Full));
  return ms;
}

double theirs(const std::string& path, const std::vector<int64_t>& keys) {
  fresh(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
  const std::string setup = "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            "PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-" +
                            std::to_string(kCachePages * 4) + "; CREATE TABLE t(a INTEGER, b TEXT);";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)", -1, &st, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int64_t k : keys) {
    std::string s = text_of(k);
    sqlite3_bind_int64(st, 1, k);
    sqlite3_bind_int64(st, 2, k);
    sqlite3_bind_text(st, 3, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double ms = ms_since(t0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string path = dir + "/bench_btree_write.db";
  std::vector<int64_t> sorted(static_cast<size_t>(rows));
  std::iota(sorted.begin(), sorted.end(), 1);
  std::vector<int64_t> random = sorted;
  std::shuffle(random.begin(), random.end(), std::mt19937_64(42));
  std::printf("%lld rows in one transaction, page size 4096\n", static_cast<long long>(rows));
  std::printf("%-22s %12s %12s %8s\n", "", "here ms", "sqlite3 ms", "ratio");
  struct {
    const char* what;
    const std::vector<int64_t>& keys;
    bool sorted;
  } work[] = {{"sorted rowids", sorted, true}, {"random rowids", random, false}};
  // What both tables must hold, and the file's soundness, as sqlite3 sees it.
  const std::string check_sql = "PRAGMA integrity_check; SELECT count(*), sum(a), sum(length(b)), "
                                "sum(rowid * 31 + a) FROM t WHERE b = printf('row%012d', a);";
  // Memory first, while this process is still small: a child starts with
  // its parent's resident pages.
  const std::string only = argc > 3 ? argv[3] : "";
  long ours_kib[2] = {0, 0}, theirs_kib[2] = {1, 1};
  for (size_t i = 0; i < 2 && only.empty(); ++i) {
    ours_kib[i] = bench::peak_kib_of([&] { ours(path, work[i].keys, work[i].sorted); });
    theirs_kib[i] = bench::peak_kib_of([&] { theirs(path, work[i].keys); });
  }
  for (size_t i = 0; i < 2; ++i) {
    auto& w = work[i];
    if (!only.empty() && std::string(w.what).find(only) == std::string::npos) continue;
    const double a = ours(path, w.keys, w.sorted);
    const std::string ours_check = run_sqlite(path, check_sql);
    if (!ours_check.starts_with("ok\n" + std::to_string(rows) + "|"))
      fail(std::string(w.what) + ": sqlite3 finds " + ours_check);
    const double b = theirs(path, w.keys);
    const std::string theirs_check = run_sqlite(path, check_sql);
    if (ours_check != theirs_check) fail(std::string(w.what) + ": contents differ: " + ours_check + " / " + theirs_check);
    std::printf("%-22s %12.1f %12.1f %8.2f\n", w.what, a, b, a / b);
    if (only.empty())
      std::printf("%-22s %12.1f %12.1f %8.2f   (MiB)\n", "  peak memory", ours_kib[i] / 1024.0, theirs_kib[i] / 1024.0,
                static_cast<double>(ours_kib[i]) / static_cast<double>(theirs_kib[i]));
  }
  fresh(path);
  return 0;
}

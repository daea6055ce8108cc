// Opening a database whose log holds 100,000 frames: the log state taken
// over from the coordination file (header, last frame and the published
// state), the full scan of the log, and sqlite3 opening the same database
// and log (its own recovery of the log, its "-shm" file removed first), in
// the same run. Prints milliseconds of each (best of 5).
//
// Usage: bench_wal_authority_reuse [frames, default 100000]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/shm_wal_coordination.h"
#include "quarn_core/storage/wal_authority_reuse.h"
#include "quarn_core/storage/wal_scan.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::storage;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_wal_authority_reuse: %s\n", what.c_str());
  std::exit(1);
}

// Keeps the shortest round on a monotonic clock, so a round slowed by other work does not count:
// 5.0, 4.2 and 4.6 give 4.2. Anything set up outside f is not timed.
double best_ms(int rounds, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(err ? err : "sqlite3_exec");
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const fs::path dir = fs::temp_directory_path() / ("quarn_reuse_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "b.db").string();
  const std::string wal = path + "-wal";

  // The log: single-row commits, never checkpointed, until it holds the
  // frames asked for.
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
    // Closing the last connection would normally checkpoint the log and delete it; this switch
    // keeps it for the measurements below.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The page size must be set before WAL mode, which fixes it, and the frame arithmetic below
    // relies on 1024. With automatic checkpoints on, a later commit could start the log over from
    // its beginning and the file would stop growing.
    exec(db, "PRAGMA page_size=1024; PRAGMA journal_mode=wal; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF;"
             "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(hex(randomblob(40)))", -1, &ins, nullptr);
    // A log is a 32-byte header followed by frames of a 24-byte header and one page, 1048 bytes
    // each here: a file of 104,800,032 bytes gives 100,000.
    auto logged = [&] { return fs::exists(wal) ? (fs::file_size(wal) - 32) / (1024 + 24) : 0; };
    // Each insert is its own commit of at least one frame. A page split logs several pages, so the
    // final count can pass the number asked for.
    while (logged() < frames) {
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  const uint64_t in_log = (fs::file_size(wal) - 32) / (1024 + 24);
  auto io = io::UnixIO::new_();
  const std::string qshm = coordination_path_for_wal_path(wal);

  // The coordination file, as the first process to open the log leaves it.
  {
    // Scans the log once and reconciles the result with the mapped file; the reuse rounds below
    // depend on the state this leaves there. The handles go out of scope with the block, so each
    // round opens its own.
    auto scanned = open_shared_if_exists(*io, wal, io::OpenFlags::Create() | io::OpenFlags::NoLock());
    if (!scanned) fail(scanned.error().to_string());
    auto m = MappedSharedWalCoordination::create_or_open(*io, qshm);
    if (!m) fail(m.error().to_string());
    ShmWalCoordination c(*scanned, *m, io);
    if (auto r = c.reconcile_at_open(); !r) fail(r.error().to_string());
  }

  auto db_file = io->open_file(path, io::OpenFlags::NoLock(), false);
  if (!db_file) fail(db_file.error().to_string());
  DatabaseFile storage(*db_file);
  uint64_t reused_frames = 0, scanned_frames = 0;
  const double reuse = best_ms(5, [&] {
    auto m = MappedSharedWalCoordination::create_or_open(*io, qshm);
    if (!m) fail(m.error().to_string());
    auto s = open_shared_from_authority_if_exists(*io, wal, io::OpenFlags::NoLock(), **m, storage);
    // A state built by scanning would make this figure time the same work as the next one, so it
    // ends the run.
    if (!s || (*s)->built_from_scan.load()) fail("the published state was not reused");
    reused_frames = (*s)->max_frame.load();
  });
  const double scan = best_ms(5, [&] {
    auto s = open_shared_if_exists(*io, wal, io::OpenFlags::NoLock());
    if (!s) fail(s.error().to_string());
    scanned_frames = (*s)->max_frame.load();
  });
  const double sqlite = best_ms(5, [&] {
    // Without its shared-memory index SQLite has to rebuild it from the log, which is the recovery
    // being timed. If the file is absent, fs::remove just returns false.
    fs::remove(path + "-shm");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("sqlite3_open");
    // Needed in every round: otherwise the first close would delete the log and leave later rounds
    // nothing to recover.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // SQLite opens files lazily, so this read is what makes it go through the log.
    exec(db, "PRAGMA schema_version");
    sqlite3_close(db);
  });
  if (reused_frames != scanned_frames) fail("reused and scanned states differ");
  std::printf("log of %llu frames (%llu committed)\n", static_cast<unsigned long long>(in_log),
              static_cast<unsigned long long>(scanned_frames));
  std::printf("reuse of the published state %9.3f ms\n", reuse);
  std::printf("full scan of the log         %9.3f ms\n", scan);
  std::printf("sqlite3 open with recovery   %9.3f ms\n", sqlite);
  fs::remove_all(dir);
  return 0;
}

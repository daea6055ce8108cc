#pragma once
// One process's view of a database shared through the coordination file, for
// the tests that run several processes on one log: its own scan of the log,
// its own mapping of "-qshm", and connections over ShmWalCoordination.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/shm_wal_coordination.h"
#include "quarn_core/storage/wal_authority_reuse.h"
#include "shared_wal_test_util.h"
#include "wal_test_harness.h"

namespace shm_wal_test {

using namespace wal_test;

inline constexpr uint32_t kPs = 4096;

// A failed check inside a child ends it with a code that names the line.
#define CK(x)                                                          \
  do {                                                                 \
    if (!(x)) {                                                        \
      std::fprintf(stderr, "child check failed, line %d: %s\n", __LINE__, #x); \
      return 100 + __LINE__ % 100;                                     \
    }                                                                  \
  } while (0)

// One process's view of the database: its own scan of the log, its own
// mapping of the coordination file, any number of connections.
struct Node {
  fs::path dir;
  Env env{kPs};
  WalFileSharedRef shared;
  std::shared_ptr<MappedSharedWalCoordination> map;
  io::FileRef db;
  std::unique_ptr<FilePager> pager;
  bool ok = false;

  // With `reuse`, the log state is taken from the coordination file when it
  // proves true (as a process joining a live database does), else scanned.
  explicit Node(const fs::path& d, bool reuse = false) : dir(d) {
    auto m = MappedSharedWalCoordination::create_or_open(*env.io, (dir / "d.db-qshm").string());
    if (!m) {
      ADD_FAILURE() << m.error().to_string();
      return;
    }
    map = *m;
    db = env.open(dir / "d.db");
    if (reuse) {
      DatabaseFile storage(db);
      auto s = open_shared_from_authority_if_exists(
          *env.io, (dir / "d.db-wal").string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), *map, storage);
      if (!s) {
        ADD_FAILURE() << s.error().to_string();
        return;
      }
      shared = *s;
    } else {
      shared = env.scan(dir / "d.db-wal");
    }
    auto c = coordination();
    if (auto r = c->reconcile_at_open(); !r) {
      ADD_FAILURE() << r.error().to_string();
      return;
    }
    pager = std::make_unique<FilePager>(db, kPs);
    ok = true;
  }
  std::shared_ptr<ShmWalCoordination> coordination() {
    return std::make_shared<ShmWalCoordination>(shared, map, env.io);
  }
  std::shared_ptr<WalFile> conn() {
    auto c = coordination();
    const WalSnapshot s = c->load_snapshot();
    return WalFile::new_with_coordination(env.io, c, {s.last_checksum, s.max_frame}, env.pool);
  }
  ShmWalCoordination& coord_of(WalFile& w) { return static_cast<ShmWalCoordination&>(*w.coordination()); }
  // Pages first..first+n-1, page p filled with fill + p.
  bool commit(WalFile& w, uint64_t first, uint64_t n, uint8_t fill) {
    std::map<uint64_t, std::vector<uint8_t>> imgs;
    for (uint64_t p = first; p < first + n; ++p) imgs[p] = image(kPs, static_cast<uint8_t>(fill + p));
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto r = wal_test::commit(env, w, imgs, static_cast<uint32_t>(first + n));
      if (r) return true;
      if (!r.error().is(TolveError::Kind::Busy) && !r.error().is(TolveError::Kind::BusySnapshot)) {
        std::fprintf(stderr, "commit failed: %s\n", r.error().to_string().c_str());
        return false;
      }
      ::usleep(1000);
    }
    return false;
  }
  Result<CheckpointResult> checkpoint(WalFile& w, CheckpointMode m) { return run_checkpoint(env, w, *pager, db, m); }
  // The first byte of `page` as the connection's read transaction sees it:
  // from its frame, or from the database file (0 when the file lacks it).
  int read_byte(WalFile& w, uint64_t page) {
    auto f = w.find_frame(page);
    if (!f) return -1;
    if (!*f) {
      uint8_t b = 0;
      int fd = ::open((dir / "d.db").c_str(), O_RDONLY);
      const ssize_t n = ::pread(fd, &b, 1, static_cast<off_t>((page - 1) * kPs));
      ::close(fd);
      return n == 1 ? b : 0;
    }
    auto pg = Page::new_(static_cast<int64_t>(page));
    auto c = w.read_frame(**f, pg, *env.pool);
    if (!c || !env.io->wait_for_completion(*c)) return -1;
    return bytes_of(pg).at(0);
  }
  // Reads `page` in a fresh read transaction.
  int read_now(WalFile& w, uint64_t page) {
    if (!w.begin_read_tx()) return -1;
    const int b = read_byte(w, page);
    w.end_read_tx();
    return b;
  }
  bool local_locks_free() const {
    for (const auto& l : shared->read_locks)
      if (!l.is_free()) return false;
    return shared->write_lock.is_free() && shared->checkpoint_lock.is_free();
  }
};

}  // namespace shm_wal_test

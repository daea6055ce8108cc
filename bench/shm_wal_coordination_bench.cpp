// The coordination of one database's readers and writer through the
// coordination file (ShmWalCoordination) beside the in-process coordination,
// in the same run: the begin and end of a read transaction (on a read mark
// and on read lock 0), the publication of a commit, and a frame look-up at
// the newest snapshot. Each is timed in this process alone and again while a
// second process runs read transactions on the same file in a loop.
// Prints nanoseconds per operation for both and their ratio.
//
// Usage: bench_shm_wal_coordination [operations per round, default 200000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/shm_wal_coordination.h"
#include "quarn_core/storage/wal_coordination.h"
#include "quarn_core/storage/wal_file_shared.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::storage;

constexpr uint64_t kFrames = 20000;
constexpr uint64_t kPages = 4000;

using bench::best_ns_per_op;

struct Side {
  WalFileSharedRef shared = std::make_shared<WalFileShared>();
  std::shared_ptr<WalCoordination> coord;
};

// A log of kFrames frames over kPages pages, committed through `c`.
void fill(WalCoordination& c, io::IO& io) {
  (void)c.prepare_wal_header(io, 4096);
  c.mark_initialized();
  std::mt19937_64 rng(7);
  for (uint64_t f = 1; f <= kFrames; ++f) c.cache_frame(1 + rng() % kPages, f);
  c.publish_commit(kFrames, {1, 2}, 1);
}

int read_loop(const std::string& path, io::IO& io) {
  auto m = MappedSharedWalCoordination::create_or_open(io, path);
  if (!m) return 1;
  auto shared = std::make_shared<WalFileShared>();
  ShmWalCoordination c(shared, *m, nullptr);
  c.adopt_authority_into_local();
  for (;;) {
    const WalSnapshot s = c.load_snapshot();
    auto g = c.try_begin_read_tx(s);
    if (g && *g) c.end_read_tx(**g);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t ops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string path = dir + "/quarn_shm_coord_bench_" + std::to_string(::getpid()) + "-qshm";
  std::filesystem::remove(path);
  auto io = std::make_shared<io::UnixIO>();

  Side local;
  local.coord = std::make_shared<InProcessWalCoordination>(local.shared);
  fill(*local.coord, *io);

  auto opened = MappedSharedWalCoordination::create_or_open(*io, path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  Side shm;
  auto shm_coord = std::make_shared<ShmWalCoordination>(shm.shared, *opened, io);
  shm.coord = shm_coord;
  if (!shm_coord->reconcile_at_open()) return 1;
  fill(*shm.coord, *io);

  std::mt19937_64 rng(11);
  std::vector<uint64_t> pages(4096);
  for (auto& p : pages) p = 1 + rng() % kPages;

  auto read_tx = [&](WalCoordination& c) {
    return [&c, ops] {
      for (size_t i = 0; i < ops; ++i) {
        const WalSnapshot s = c.load_snapshot();
        auto g = c.try_begin_read_tx(s);
        if (g && *g) c.end_read_tx(**g);
      }
    };
  };
  auto commit = [&](WalCoordination& c) {
    return [&c, ops] {
      const WalSnapshot s = c.load_snapshot();
      for (size_t i = 0; i < ops; ++i) c.publish_commit(s.max_frame, {1, 2}, s.transaction_count + i);
    };
  };
  auto lookup = [&](WalCoordination& c) {
    return [&c, &pages, ops] {
      uint64_t sum = 0;
      for (size_t i = 0; i < ops; ++i) sum += c.find_frame(pages[i % pages.size()], 1, kFrames, std::nullopt).value_or(0);
      if (sum == 1) std::puts("");
    };
  };
  auto row = [&](const char* what, auto make) {
    const double a = best_ns_per_op(ops, 5, make(*local.coord));
    const double b = best_ns_per_op(ops, 5, make(*shm.coord));
    std::printf("%-34s in-process %8.1f ns   shm %8.1f ns   ratio %5.2f\n", what, a, b, b / a);
  };
  for (int phase = 0; phase < 2; ++phase) {
    pid_t child = -1;
    if (phase == 1) {
      child = ::fork();
      if (child == 0) ::_exit(read_loop(path, *io));
      ::usleep(100000);
      std::puts("-- with a second process running read transactions");
    } else {
      std::puts("-- one process");
    }
    row("read tx, read mark (begin+end)", read_tx);
    row("publish_commit", commit);
    row("find_frame, newest snapshot", lookup);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  // The same look-ups through the mapped index, as a process whose own
  // cache does not reach the snapshot makes them.
  {
    const FrameCacheCoverage saved = shm.shared->coverage_copy();
    {
      std::lock_guard g(shm.shared->coverage_lock);
      shm.shared->frame_cache_coverage = FrameCacheCoverage{};
    }
    const double b = best_ns_per_op(ops, 5, lookup(*shm.coord));
    std::printf("%-34s %8.1f ns\n", "find_frame, mapped index (shm)", b);
    std::lock_guard g(shm.shared->coverage_lock);
    shm.shared->frame_cache_coverage = saved;
  }
  // Read lock 0: a fully backfilled log.
  local.coord->publish_backfill(kFrames);
  shm.coord->publish_backfill(kFrames);
  row("read tx, read lock 0 (begin+end)", read_tx);
  std::filesystem::remove(path);
  return 0;
}

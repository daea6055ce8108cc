// Frame look-ups of multi-process readers, which find every page through the
// coordination file's index, beside the in-process frame index of a single
// process: one log of 100,000 frames over 20,000 pages, recorded into both;
// then random pages looked up at the newest snapshot and at random older
// ones. Prints nanoseconds per look-up for both and their ratio, per kind.
//
// Usage: bench_shared_wal_find_frame [look-ups per round, default 1000000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/wal_file_shared.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::storage;

constexpr uint64_t kFrames = 100000;
constexpr uint64_t kPages = 20000;

using bench::best_ns_per_op;

}  // namespace

int main(int argc, char** argv) {
  const size_t lookups = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string path = dir + "/quarn_find_frame_bench_" + std::to_string(::getpid()) + "-qshm";
  std::filesystem::remove(path);
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  MappedSharedWalCoordination& mapped = **opened;
  WalFrameIndex local;
  std::mt19937_64 rng(42);
  for (uint64_t f = 1; f <= kFrames; ++f) {
    const uint64_t page = 1 + rng() % kPages;
    if (!mapped.record_frame(page, f)) return 1;
    local.add(page, f);
  }
  // At the newest snapshot, then at random older ones.
  for (const bool older : {false, true}) {
    std::vector<std::pair<uint64_t, uint64_t>> queries(lookups);
    for (auto& [page, hi] : queries) {
      page = 1 + rng() % kPages;
      hi = older ? 1 + rng() % kFrames : kFrames;
    }
    uint64_t sink_mapped = 0, sink_local = 0;
    const double ns_mapped = best_ns_per_op(lookups, 5, [&] {
      for (const auto& [page, hi] : queries) sink_mapped += mapped.find_latest_frame(page, 0, hi)->value_or(0);
    });
    const double ns_local = best_ns_per_op(lookups, 5, [&] {
      for (const auto& [page, hi] : queries) sink_local += local.find(page, hi);
    });
    if (sink_mapped != sink_local) {
      std::fprintf(stderr, "the two indexes disagree\n");
      return 1;
    }
    std::printf("find_frame over %llu frames of %llu pages, %zu look-ups at %s (best of 5):\n",
                static_cast<unsigned long long>(kFrames), static_cast<unsigned long long>(kPages), lookups,
                older ? "random older snapshots" : "the newest snapshot");
    std::printf("  mapped coordination index  %8.1f ns/look-up\n", ns_mapped);
    std::printf("  in-process WalFrameIndex   %8.1f ns/look-up\n", ns_local);
    std::printf("  ratio mapped/in-process    %8.2f\n", ns_mapped / ns_local);
  }
  opened->reset();
  std::filesystem::remove(path);
  return 0;
}

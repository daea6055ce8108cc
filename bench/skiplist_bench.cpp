// The skip-list map against a mutex-guarded std::map on the same work: 1, 2,
// 4 and 8 threads each running a mix of lookups (80%), inserts (10%) and
// removals (10%) over random keys of a map half full. Prints operations per
// second for both and their ratio.
//
// Usage: bench_skiplist [seconds per run, default 1]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "quarn_core/skiplist/map.h"

namespace {
using namespace quarn_core::skiplist;

constexpr uint64_t kKeys = 1 << 17;

struct Mix {
  // 0-7 lookup, 8 insert, 9 remove.
  static int pick(std::mt19937_64& rng) { return static_cast<int>(rng() % 10); }
};

// Lookups add the values they find here, so that no compiler drops them.
thread_local uint64_t t_sink = 0;
std::atomic<uint64_t> g_sink{0};

template <class Work>
double run(int threads, double seconds, Work work) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      while (!go.load(std::memory_order_acquire)) {
      }
      uint64_t ops = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; ++i) work(rng);
        ops += 256;
      }
      total.fetch_add(ops);
      g_sink.fetch_add(t_sink);
    });
  }
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

double bench_skipmap(int threads, double seconds) {
  SkipMap<uint64_t, uint64_t> m(NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource()));
  for (uint64_t k = 0; k < kKeys; k += 2) (void)m.insert(k, k);
  return run(threads, seconds, [&](std::mt19937_64& rng) {
    uint64_t k = rng() % kKeys;
    switch (Mix::pick(rng)) {
      case 8:
        (void)m.insert(k, k);
        break;
      case 9:
        (void)m.remove(k);
        break;
      default:
        if (auto e = m.get(k)) t_sink += e->value();
    }
  });
}

double bench_locked_map(int threads, double seconds) {
  std::map<uint64_t, uint64_t> m;
  std::mutex mu;
  for (uint64_t k = 0; k < kKeys; k += 2) m.emplace(k, k);
  return run(threads, seconds, [&](std::mt19937_64& rng) {
    uint64_t k = rng() % kKeys;
    std::lock_guard lock(mu);
    switch (Mix::pick(rng)) {
      case 8:
        m.insert_or_assign(k, k);
        break;
      case 9:
        m.erase(k);
        break;
      default: {
        auto it = m.find(k);
        if (it != m.end()) t_sink += it->second;
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  std::printf("%-8s %16s %16s %8s\n", "threads", "skipmap ops/s", "mutex map ops/s", "ratio");
  for (int threads : {1, 2, 4, 8}) {
    double skip = bench_skipmap(threads, seconds);
    double locked = bench_locked_map(threads, seconds);
    std::printf("%-8d %16.0f %16.0f %8.2f\n", threads, skip, locked, skip / locked);
  }
  return g_sink.load() == 42 ? 1 : 0;
}

// The epoch collector: nested pins, deferral until every thread pinned at the
// time has unpinned, immediate work without a pin, the refresh of a sole pin,
// the periodic collection of a thread that retires little.
#include "quarn_core/skiplist/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "skiplist_test_util.h"

namespace {
using quarn_core::skiplist::Collector;
using quarn_core::skiplist::Guard;
using skiplist_test::drain_collector;

// A thread that pins and holds the pin until told to let go.
class PinnedThread {
 public:
  explicit PinnedThread(int depth = 1) {
    thread_ = std::thread([this, depth] {
      Guard outer = Collector::global().pin();
      std::optional<Guard> inner;
      if (depth > 1) inner.emplace(Collector::global().pin());
      {
        std::unique_lock lock(mu_);
        pinned_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return step_ > 0; });
      }
      if (inner) {
        inner.reset();  // the outer pin still holds
        std::unique_lock lock(mu_);
        inner_released_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return step_ > 1; });
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pinned_; });
  }
  void release_inner() {
    std::unique_lock lock(mu_);
    step_ = 1;
    cv_.notify_all();
    cv_.wait(lock, [this] { return inner_released_; });
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      step_ = 2;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pinned_ = false;
  bool inner_released_ = false;
  int step_ = 0;
};

TEST(EpochCollector, DeferredWorkWaitsForEveryThreadPinnedAtDeferral) {
  drain_collector();
  PinnedThread reader;
  std::atomic<bool> ran{false};
  {
    Guard guard = Collector::global().pin();
    guard.defer([&ran] { ran = true; });
  }
  for (int i = 0; i < 10; ++i) Collector::global().collect();
  EXPECT_FALSE(ran) << "ran while a thread pinned at deferral still held its pin";
  reader.finish();
  drain_collector();
  EXPECT_TRUE(ran);
}

// A run of retirements that fills bag after bag, each larger than the one
// before, then a few more after a collection started the sizes over: every
// piece waits for the reader and then runs exactly once.
TEST(EpochCollector, EveryPieceOfALongRunWaitsAndRunsOnce) {
  drain_collector();
  PinnedThread reader;
  constexpr int kPieces = 700;
  std::vector<std::atomic<int>> runs(kPieces);
  for (int i = 0; i < kPieces; ++i) {
    if (i == kPieces - 20) Collector::global().collect();
    Guard guard = Collector::global().pin();
    guard.defer([&runs, i] { runs[i].fetch_add(1); });
  }
  for (int i = 0; i < 10; ++i) Collector::global().collect();
  for (int i = 0; i < kPieces; ++i) ASSERT_EQ(runs[i].load(), 0) << "piece " << i << " ran under the reader's pin";
  reader.finish();
  drain_collector();
  for (int i = 0; i < kPieces; ++i) ASSERT_EQ(runs[i].load(), 1) << "piece " << i;
}

TEST(EpochCollector, NestedPinsHoldUntilTheOutermostEnds) {
  drain_collector();
  PinnedThread reader(2);
  std::atomic<bool> ran{false};
  {
    Guard guard = Collector::global().pin();
    guard.defer([&ran] { ran = true; });
  }
  reader.release_inner();
  for (int i = 0; i < 10; ++i) Collector::global().collect();
  EXPECT_FALSE(ran) << "the inner unpin ended the outer pin";
  reader.finish();
  drain_collector();
  EXPECT_TRUE(ran);
}

// A thread that retires a little and then only reads: its own pins run the
// work, not a later bag of retirements that may never fill.
TEST(EpochCollector, ABagThatNeverFillsRunsThroughTheThreadsPins) {
  drain_collector();
  std::atomic<bool> ran{false};
  std::thread([&ran] {
    {
      Guard guard = Collector::global().pin();
      guard.defer([&ran] { ran = true; });
    }
    for (int i = 0; i < 1024 && !ran; ++i) Guard read = Collector::global().pin();
  }).join();
  EXPECT_TRUE(ran) << "a partly filled bag waited for more retirements";
}

TEST(EpochCollector, WorkDeferredWithoutAPinRunsAtOnce) {
  bool ran = false;
  Guard guard = Guard::unprotected();
  EXPECT_FALSE(guard.is_pinned());
  guard.defer([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(EpochCollector, ThePinnedThreadsOwnDeferralsWaitForItsPin) {
  drain_collector();
  std::atomic<bool> ran{false};
  {
    Guard outer = Collector::global().pin();
    {
      Guard inner = Collector::global().pin();
      inner.defer([&ran] { ran = true; });
    }
    for (int i = 0; i < 10; ++i) Collector::global().collect();
    EXPECT_FALSE(ran);
  }
  drain_collector();
  EXPECT_TRUE(ran);
}

TEST(EpochCollector, RefreshOfASolePinLetsTheEpochAdvance) {
  drain_collector();
  Guard guard = Collector::global().pin();
  uint64_t start = Collector::global().epoch();
  for (int i = 0; i < 5; ++i) Collector::global().collect();
  // Pinned at `start`: the epoch can move one step past it, not two.
  EXPECT_LE(Collector::global().epoch(), start + 1);
  for (int i = 0; i < 5; ++i) {
    guard.refresh();
    Collector::global().collect();
  }
  EXPECT_GE(Collector::global().epoch(), start + 4);

  // A refresh under a nested pin changes nothing: the outer pin still holds.
  Guard inner = Collector::global().pin();
  uint64_t held = Collector::global().epoch();
  for (int i = 0; i < 5; ++i) {
    inner.refresh();
    Collector::global().collect();
  }
  EXPECT_LE(Collector::global().epoch(), held + 1);
}

TEST(EpochCollector, WorkOfAThreadThatEndedRunsElsewhere) {
  drain_collector();
  std::atomic<bool> ran{false};
  std::thread([&ran] {
    Guard guard = Collector::global().pin();
    guard.defer([&ran] { ran = true; });
  }).join();
  drain_collector();
  EXPECT_TRUE(ran);
}

// A thread-local object built before the thread's first pin is destroyed
// after the thread gave its record back; a pin from its destructor must hold
// a record of its own, not the given-back one that the next new thread
// claims (that thread's end would then clear this pin).
struct LatePinner {
  std::atomic<bool>* ran_while_pinned = nullptr;
  ~LatePinner() {
    if (ran_while_pinned == nullptr) return;
    Guard late = Collector::global().pin();
    std::atomic<bool> ran{false};
    std::thread([&ran] {
      Guard guard = Collector::global().pin();
      guard.defer([&ran] { ran = true; });
    }).join();
    std::thread([] {
      for (int i = 0; i < 10; ++i) Collector::global().collect();
    }).join();
    *ran_while_pinned = ran.load();
  }
};

TEST(EpochCollector, APinFromALateThreadLocalDestructorHoldsItsOwnRecord) {
  drain_collector();
  std::atomic<bool> ran_while_pinned{false};
  std::thread([&ran_while_pinned] {
    thread_local LatePinner late;
    late.ran_while_pinned = &ran_while_pinned;
    Guard guard = Collector::global().pin();
  }).join();
  EXPECT_FALSE(ran_while_pinned) << "work ran while a late destructor's pin was held";
  drain_collector();
}

}  // namespace

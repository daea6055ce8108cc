// The blocking wrapper: a loop without a reactor that polls again when the
// operation's waker has been woken, waits on a back end when one is given,
// and fails instead of hanging when nothing can wake the operation.
#include <gtest/gtest.h>

#include <deque>

#include "quarn/src/block_on.h"
#include "tests/quarn/src/sdk_test_util.h"
#include "quarn_core/io/io.h"
#include "quarn_core/tolve_error.h"

namespace {

using quarn::Poll;
using quarn::Result;
using quarn::Waker;
namespace qio = quarn_core::io;

// Pending `n` times, each time with the waker woken at once (as a busy
// back-off does), then ready with the number of polls.
struct WakesAtOnce {
  using Output = Result<int>;
  int n;
  int polls = 0;
  Poll<Output> poll(const Waker& w) {
    if (++polls > n) return Output(polls);
    w.wake();
    return std::nullopt;
  }
};

// Pending until its completion has finished; the waker sits in the
// completion, as the engine leaves it for an outstanding read.
struct WaitsOnCompletion {
  using Output = Result<int>;
  qio::Completion c;
  int polls = 0;
  Poll<Output> poll(const Waker& w) {
    ++polls;
    auto r = c.poll(w);
    if (!r) return std::nullopt;
    if (!*r) return Output(quarn::Err(quarn::Error::general(r->error().to_string())));
    return Output(polls);
  }
};

// A back end whose step finishes one queued completion per pass.
class QueueIO final : public qio::IO {
 public:
  quarn_core::Result<qio::FileRef> open_file(std::string_view, qio::OpenFlags, bool) override {
    return quarn_core::Err(quarn_core::TolveError::internal("no files"));
  }
  quarn_core::Result<void> remove_file(std::string_view) override { return {}; }
  bool supports_shared_wal_coordination() const override { return false; }
  quarn_core::Result<void> step() override {
    ++steps;
    if (!queue.empty()) {
      queue.front().complete(0);
      queue.pop_front();
    }
    return {};
  }
  std::deque<qio::Completion> queue;
  int steps = 0;
};

TEST(SdkBlockOn, PollsAgainAfterEveryImmediateWake) {
  auto r = quarn::block_on(WakesAtOnce{1000});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 1001);
}

TEST(SdkBlockOn, WaitsOnTheBackEndItIsGiven) {
  QueueIO io;
  auto c = qio::Completion::new_read(nullptr, [](qio::ReadOutcome) { return std::nullopt; });
  // Two unrelated completions ahead of ours: the wait steps until ours.
  io.queue = {qio::Completion::new_write([](qio::WriteOutcome) {}),
              qio::Completion::new_write([](qio::WriteOutcome) {}), c};
  auto r = quarn::block_on(io, WaitsOnCompletion{c});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(io.steps, 3);
}

// Ready at once, keeping a copy of the waker it was polled with, as a
// completion left behind by an operation keeps it.
struct KeepsWaker {
  using Output = Result<int>;
  Waker* kept;
  Poll<Output> poll(const Waker& w) {
    *kept = w;
    return Output(1);
  }
};

// The wake-up of one call never reaches a later one: not when an earlier
// operation kept its waker and wakes it late, and not from a call nested
// in a poll. Each stray wake would make the waiting operation poll again
// before its completion finished.
TEST(SdkBlockOn, AWakeOfAnotherCallDoesNotPollAgain) {
  Waker stale;
  ASSERT_TRUE(quarn::block_on(KeepsWaker{&stale}));
  struct StaleWakeIO final : qio::IO {
    quarn_core::Result<qio::FileRef> open_file(std::string_view, qio::OpenFlags, bool) override {
      return quarn_core::Err(quarn_core::TolveError::internal("no files"));
    }
    quarn_core::Result<void> remove_file(std::string_view) override { return {}; }
    bool supports_shared_wal_coordination() const override { return false; }
    quarn_core::Result<void> step() override {
      stale->wake();
      if (nested) {
        EXPECT_TRUE(quarn::block_on(KeepsWaker{stale}));
      }
      queue.front().complete(0);
      queue.pop_front();
      return {};
    }
    Waker* stale = nullptr;
    bool nested = false;
    std::deque<qio::Completion> queue;
  };
  for (const bool nested : {false, true}) {
    StaleWakeIO io;
    io.stale = &stale;
    io.nested = nested;
    auto c = qio::Completion::new_read(nullptr, [](qio::ReadOutcome) { return std::nullopt; });
    io.queue = {qio::Completion::new_write([](qio::WriteOutcome) {}),
                qio::Completion::new_write([](qio::WriteOutcome) {}), c};
    auto r = quarn::block_on(io, WaitsOnCompletion{c});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 2) << "nested " << nested;
  }
}

TEST(SdkBlockOn, PendingWithNothingToWakeItFailsInsteadOfHanging) {
  auto c = qio::Completion::new_write([](qio::WriteOutcome) {});
  auto r = quarn::block_on(WaitsOnCompletion{c});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), quarn::Error::Kind::Error);
  EXPECT_NE(r.error().to_string().find("nothing will wake it"), std::string::npos) << r.error().to_string();
}

}  // namespace

// The busy handler's schedule, read off a fake monotonic clock, and the
// state-machine driver.
#include "quarn_core/busy_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "quarn_core/io/clock.h"
#include "quarn_core/state_machine.h"

namespace {

using quarn_core::BusyHandler;
using quarn_core::BusyHandlerState;

// Nanoseconds in one millisecond, in the 128-bit type of the clock's instants, so sums and
// comparisons need no casts.
constexpr unsigned __int128 kMs = 1'000'000;

// A monotonic clock that moves only when told to.
class FakeClock final : public quarn_core::io::Clock {
 public:
  quarn_core::io::MonotonicInstant current_time_monotonic() const override { return {now}; }
  quarn_core::io::WallClockInstant current_time_wall_clock() const override { return {}; }
  // Starting at 5 ms instead of zero shows that wake-ups are absolute instants: the first wait of
  // 1 ms gives a wake-up at 6 ms, not at 1 ms.
  unsigned __int128 now = 5 * kMs;
};

// The waits (ms) granted in one busy episode, waking exactly on time, until
// the handler gives up (at most `limit` waits).
std::vector<uint64_t> episode(const BusyHandler& h, size_t limit = 100) {
  FakeClock clock;
  auto state = BusyHandlerState::started_at(clock.current_time_monotonic().nanos);
  std::vector<uint64_t> waits;
  // The size is checked first, so at the limit the handler is not asked once more.
  while (waits.size() < limit && state.invoke(h, clock.current_time_monotonic().nanos)) {
    EXPECT_GE(state.wake_up_nanos, clock.now);
    waits.push_back(static_cast<uint64_t>((state.wake_up_nanos - clock.now) / kMs));
    // Jumping straight to the wake-up makes the elapsed time equal the sum of the waits, which the
    // schedules below rely on.
    clock.now = state.wake_up_nanos;
  }
  return waits;
}

TEST(BusyHandler, TimeoutSchedules) {
  struct Case {
    uint64_t ms;
    std::vector<uint64_t> waits;
  };
  // The last wait is cut to what the budget has left: for 100 ms the first seven waits sum to 78,
  // leaving 22; for 400 ms the first twelve sum to 328, leaving 72. A budget of 0 grants nothing.
  const Case cases[] = {
      {100, {1, 2, 5, 10, 15, 20, 25, 22}},
      {1, {1}},
      {0, {}},
      {3, {1, 2}},
      {400, {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100, 72}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(episode(BusyHandler::timeout(c.ms / 1000, static_cast<uint32_t>(c.ms % 1000 * 1'000'000))), c.waits);
  }
  // A long timeout keeps granting 100 ms after the twelfth wait.
  auto waits = episode(BusyHandler::timeout(3600, 0), 20);
  ASSERT_EQ(waits.size(), 20u);
  for (size_t i = 11; i < 20; ++i) EXPECT_EQ(waits[i], 100u) << i;
}

TEST(BusyHandler, BudgetStaysSpentUntilANewEpisode) {
  const auto h = BusyHandler::timeout(0, 1'000'000);
  auto state = BusyHandlerState::started_at(0);
  EXPECT_TRUE(state.invoke(h, 0));
  EXPECT_EQ(state.wake_up_nanos, kMs);
  // Elapsed time equal to the budget already counts as spent, and a refusal leaves attempt at 1.
  EXPECT_FALSE(state.invoke(h, kMs));
  EXPECT_FALSE(state.invoke(h, 10 * kMs));
  EXPECT_EQ(state.attempt, 1u);
  EXPECT_FALSE(BusyHandlerState::started_at(0).invoke(BusyHandler{}, 0));
}

TEST(BusyHandler, CallbackIsAskedWithItsCount) {
  std::vector<int32_t> seen;
  // Zero ends the episode: counts 0, 1 and 2 are granted and 3 is refused, hence three waits but
  // four recorded counts.
  const auto h = BusyHandler::callback([&](int32_t n) {
    seen.push_back(n);
    return n < 3 ? 1 : 0;
  });
  EXPECT_EQ(episode(h), (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3}));
}

// Counts down, asking to continue, then for I/O once, then finishes.
struct Countdown {
  using Value = int;
  int left = 3;
  bool waited = false;
  bool finished = false;
  quarn_core::Result<quarn_core::TransitionResult<int>> step(int& context) {
    using R = quarn_core::TransitionResult<int>;
    ++context;
    if (left > 0) {
      --left;
      return R::cont();
    }
    if (!waited) {
      waited = true;
      return R::io(quarn_core::io::Completion());
    }
    finished = true;
    return R::done(42);
  }
  bool is_finalized() const { return finished; }
  std::string debug() const { return "Countdown"; }
};

TEST(StateMachine, FollowsContinuesAndStopsForIo) {
  quarn_core::StateMachine<Countdown> m(Countdown{});
  int steps = 0;
  auto first = m.step(steps);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_io());
  // Three continues and the I/O request are taken inside one call of the driver: 3 + 1 steps.
  EXPECT_EQ(steps, 4);
  EXPECT_FALSE(m.is_finalized());
  auto second = m.step(steps);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->is_done());
  EXPECT_EQ(second->value(), 42);
  EXPECT_TRUE(m.is_finalized());
  EXPECT_EQ(m.debug(), "StateMachine { state: Countdown, is_finalized: true }");
  EXPECT_FALSE(m.step(steps).has_value());
}

}  // namespace

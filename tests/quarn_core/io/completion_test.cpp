/*
 * Exercises completions, groups of them, and the step results that carry pending I/O up through
 * callers. A completion settles once, runs its callback and passes the outcome to the group it is
 * linked to; a group links its members when it is built, so the state of each member at that
 * moment decides whether the group is already finished. The tests settle completions by hand, so
 * no real I/O takes place.
 */
#include <gtest/gtest.h>

#include "quarn_core/io/io_result.h"

using namespace quarn_core;
using namespace quarn_core::io;

namespace {

TEST(Completion, FirstOutcomeWinsAndCallbackRunsOnce) {
  int calls = 0;
  std::optional<WriteOutcome> seen;
  auto c = Completion::new_write([&](WriteOutcome o) {
    ++calls;
    seen = o;
  });
  EXPECT_FALSE(c.finished());
  c.complete(10);
  // Arrives after the completion has settled, so it neither runs the callback again nor replaces
  // the result.
  c.error(CompletionError::short_write());
  EXPECT_EQ(calls, 1);
  // The first star opens the optional, the second the outcome, which holds the byte count.
  EXPECT_EQ(**seen, 10);
  EXPECT_TRUE(c.succeeded());
  EXPECT_FALSE(c.get_error());
}

TEST(Completion, ReadCallbackErrorReplacesSuccess) {
  auto c = Completion::new_read(nullptr, [](ReadOutcome o) -> std::optional<CompletionError> {
    EXPECT_TRUE(o.has_value());
    // The read itself succeeded with 4096 bytes, but an error returned by the callback becomes the
    // final result.
    return CompletionError::decryption(7);
  });
  c.complete(4096);
  EXPECT_TRUE(c.finished());
  EXPECT_FALSE(c.succeeded());
  EXPECT_EQ(c.get_error()->to_string(), "Decryption failed for page=7");
}

TEST(CompletionGroup, EmptyAndAllFinishedGroupsCompleteInBuild) {
  int calls = 0;
  // Adds 1 only for a successful outcome, so the counter shows both that the callback ran and that
  // it saw success.
  CompletionGroup empty([&](WriteOutcome o) { calls += o.has_value(); });
  Completion g = std::move(empty).build();
  EXPECT_TRUE(g.is_empty());
  EXPECT_TRUE(g.finished() && g.succeeded());
  EXPECT_EQ(calls, 1);

  CompletionGroup three([&](WriteOutcome o) { calls += o.has_value(); });
  for (int i = 0; i < 3; ++i) {
    auto c = Completion::new_write(nullptr);
    c.complete(1);
    three.add(c);
  }
  g = std::move(three).build();
  // One call came from the empty group and one from this group; three finished members still give
  // a single callback.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(g.finished() && g.succeeded());
}

TEST(CompletionGroup, AlreadyFailedMemberStopsLinking) {
  std::optional<WriteOutcome> seen;
  CompletionGroup grp([&](WriteOutcome o) { seen = o; });
  auto a = Completion::new_write(nullptr);
  a.complete(1);
  auto b = Completion::new_write(nullptr);
  b.error(CompletionError::short_write());
  auto c = Completion::new_write(nullptr);
  grp.add(a);
  grp.add(b);
  grp.add(c);
  Completion g = std::move(grp).build();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->has_value());
  EXPECT_TRUE(g.finished());
  EXPECT_EQ(g.get_error()->kind(), CompletionError::Kind::ShortWrite);
  // Linking stopped at b, so c was never attached and still reports no parent, although it had
  // been added.
  EXPECT_EQ(c.debug(), "Completion { inner: Some(CompletionInner { completion_type: Write, parent: false }) }");
}

TEST(CompletionGroup, PendingMembersFirstErrorWins) {
  std::optional<WriteOutcome> seen;
  CompletionGroup grp([&](WriteOutcome o) { seen = o; });
  auto a = Completion::new_write(nullptr);
  auto b = Completion::new_write(nullptr);
  grp.add(a);
  grp.add(b);
  Completion g = std::move(grp).build();
  EXPECT_FALSE(g.finished());
  a.error(CompletionError::aborted());
  // An error in one pending member does not finish the group; it waits for b as well, then reports
  // the error it kept from a.
  EXPECT_FALSE(g.finished());
  b.complete(5);
  EXPECT_TRUE(g.finished());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->error().kind(), CompletionError::Kind::Aborted);
  EXPECT_FALSE(g.succeeded());
}

TEST(CompletionGroup, PendingThenFailedFinishesAtOnce) {
  int calls = 0;
  CompletionGroup grp([&](WriteOutcome) { ++calls; });
  auto a = Completion::new_write(nullptr);
  auto b = Completion::new_write(nullptr);
  b.error(CompletionError::short_write());
  grp.add(a);
  grp.add(b);
  Completion g = std::move(grp).build();
  // Here the failure is older than the group, so build finishes it without waiting for a, which
  // was linked first and is still pending.
  EXPECT_TRUE(g.finished());
  a.complete(1);
  // The late success of a must not run the group's callback a second time.
  EXPECT_EQ(calls, 1);
}

// Members are linked in build, not in add, so it is the second build that aborts the process.
TEST(CompletionDeathTest, LinkingTwiceStops) {
  EXPECT_DEATH(
      {
        auto a = Completion::new_write(nullptr);
        CompletionGroup g1(nullptr);
        g1.add(a);
        auto x = std::move(g1).build();
        CompletionGroup g2(nullptr);
        g2.add(a);
        auto y = std::move(g2).build();
      },
      "completion can only be linked once");
}

TEST(Completion, PollRegistersAndWakes) {
  int wakes_a = 0, wakes_b = 0;
  int task_a = 0, task_b = 0;
  // The address identifies the task, so the two wakers count as different tasks.
  Waker wa{[&] { ++wakes_a; }, &task_a};
  Waker wb{[&] { ++wakes_b; }, &task_b};
  auto c = Completion::new_write(nullptr);
  EXPECT_FALSE(c.poll(wa).has_value());
  EXPECT_FALSE(c.poll(wb).has_value());  // a different task: the first is woken
  EXPECT_EQ(wakes_a, 1);
  c.error(CompletionError::short_write());
  // Only the waker registered last is left to be woken when the completion settles.
  EXPECT_EQ(wakes_b, 1);
  auto r = c.poll(wb);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().kind(), TolveError::Kind::CompletionError);
  EXPECT_TRUE(Completion().poll(wa).has_value());
}

IOStep<int> inner_step(bool pending) {
  if (pending) return IOResult<int>::io(Completion::new_yield());
  return 21;
}
IOStep<int> outer_step(bool pending) {
  // On pending I/O the macro returns from this function at once, so the doubling is skipped;
  // otherwise it unwraps the value, and 21 becomes 42.
  int v = QTRY_IO(inner_step(pending));
  return v * 2;
}

TEST(IOResult, PropagatesPendingAndValues) {
  auto done = outer_step(false);
  ASSERT_TRUE(done && done->is_done());
  EXPECT_EQ(done->value(), 42);
  auto io = outer_step(true);
  ASSERT_TRUE(io && io->is_io());
  EXPECT_EQ(io->completions().debug(),
            "Single(Completion { inner: Some(CompletionInner { completion_type: Yield, parent: false }) })");
}

}  // namespace

// One pager used from two threads at once. A connection keeps to one
// thread at a time, but the pager's locks are there for the case where it
// does not: they are taken in one order whichever thread takes them, so two
// threads never wait for each other.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "pager_test_harness.h"

namespace pager_test {
namespace {

// An allocation and a free hold their own state's lock while they mark
// pages dirty, which looks at the savepoint list; a statement's rollback
// resets their state. Had the rollback done so while holding the list's
// lock, each thread would wait for the lock the other holds: here that
// hangs within a few hundred rounds, and ThreadSanitizer reports the
// inversion as soon as it has seen both orders once.
TEST(PagerThreads, AllocationsRaceStatementRollbacksWithoutDeadlock) {
  TempDir dir;
  Db db(dir / "t.db", 512);
  db.begin();
  // Without a sub-journal the rollbacks restore no page: the other thread's
  // pages stay as it left them, and both threads' results can be checked.
  const uint32_t size = db.header().database_size();
  constexpr int kRounds = 4000;
  auto allocations = [&](int rounds) -> std::string {
    for (int i = 0; i < rounds; ++i) {
      auto p = run(*db.io, [&] { return db.pager->allocate_page(); });
      if (!p) return "allocate: " + p.error().to_string();
      const auto n = static_cast<uint32_t>(p->value()->get_id());
      if (auto f = db.free(n); !f) return "free: " + f.error().to_string();
    }
    return "";
  };
  auto open_statement = [&]() -> std::string {
    auto o = db.pager->open_savepoint_with_kind(SavepointKind::statement(), size, 0);
    return o ? "" : "open: " + o.error().to_string();
  };
  auto rollback_statement = [&]() -> std::string {
    auto r = db.pager->rollback_to_newest_savepoint();
    if (!r) return "rollback: " + r.error().to_string();
    return *r ? "" : "rollback: no statement savepoint";
  };
  // One round on this thread first, the allocation inside the statement:
  // ThreadSanitizer has then seen both threads' pairs of locks before they
  // race, and reports an inversion whether or not the race below hangs.
  ASSERT_EQ(open_statement(), "");
  ASSERT_EQ(allocations(1), "");
  ASSERT_EQ(rollback_statement(), "");
  auto writer = std::async(std::launch::async, [&] { return allocations(kRounds); });
  auto statements = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < kRounds; ++i) {
      if (auto e = open_statement(); !e.empty()) return e;
      if (auto e = rollback_statement(); !e.empty()) return e;
    }
    return "";
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (writer.wait_until(deadline) != std::future_status::ready ||
      statements.wait_until(deadline) != std::future_status::ready) {
    // Deadlocked threads never return: nothing can be unwound.
    std::fprintf(stderr, "pager threads deadlocked: allocation against savepoint rollback\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  EXPECT_EQ(writer.get(), "");
  EXPECT_EQ(statements.get(), "");
  EXPECT_EQ(db.pager->savepoint_count(), 0u);
  // One page in use past the start, on the free list.
  const DatabaseHeader h = db.header();
  EXPECT_EQ(h.database_size(), size + 1);
  EXPECT_EQ(h.freelist_pages(), 1u);
  EXPECT_EQ(h.freelist_trunk_page(), size + 1);
  db.rollback();
}

}  // namespace
}  // namespace pager_test

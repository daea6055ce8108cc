// Visibility of a version to a transaction, as one table of cases over every
// kind of begin and end, and the commit dependencies of speculative reads.
#include "quarn_core/mvcc/database/visibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
using namespace quarn_core;
using namespace quarn_core::mvcc::database;

// The reader's own id and begin timestamp. Every other stamp in the fixture lies on one side of
// 100, so a case is decided by which side it falls on.
constexpr uint64_t kReader = 10;
constexpr uint64_t kBegin = 100;
// A transaction id that is put in neither map. It is used as an id, so its closeness to kBegin has
// no bearing.
constexpr uint64_t kNowhere = 99;

// The new/delete resource lives for the whole process, so the allocator can be given an empty
// owner pointer.
skiplist::NodeAllocator handle() {
  return skiplist::NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource());
}

class Visibility : public ::testing::Test {
 protected:
  // Ids 11 to 17 go only into txs and 20 to 23 only into finalized, so a case with a given id also
  // fixes which map has to answer. Each test gets its own fixture and may add or spoil entries
  // freely.
  void SetUp() override {
    add(11, TransactionState::active());
    add(12, TransactionState::preparing(50));   // preparing below the reader's begin
    add(13, TransactionState::preparing(150));  // preparing above it
    add(14, TransactionState::committed(50));
    add(15, TransactionState::committed(150));
    add(16, TransactionState::aborted());
    add(17, TransactionState::terminated());
    ASSERT_TRUE(finalized.insert(20, TransactionState::committed(60)));
    ASSERT_TRUE(finalized.insert(21, TransactionState::committed(160)));
    ASSERT_TRUE(finalized.insert(22, TransactionState::aborted()));
    ASSERT_TRUE(finalized.insert(23, TransactionState::terminated()));
  }
  // Adding an id again must give a new Transaction in place of the old one: reader() adds kReader
  // for each case and the cases expect its counter to start at zero.
  void add(uint64_t id, TransactionState s, uint64_t begin = 1) {
    auto e = txs.insert_with(id, [&] { return Transaction(id, begin, WalPos{}, 0, mvcc::HeaderBytes{}); });
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->value().state.store(s));
  }
  // A fresh reader: no dependencies yet, on either side.
  TxMap::Entry reader() {
    add(kReader, TransactionState::active(), kBegin);
    // The dependency is recorded on both sides, and the previous reader had the same id 10. If
    // that id stayed in the set of 12 or 13, finding it there after the next case would prove
    // nothing.
    for (uint64_t preparing : {uint64_t{12}, uint64_t{13}}) {
      const Transaction& p = txs.get(preparing)->value();
      std::lock_guard lock(p.commit_dep_mutex);
      p.commit_dep_set.clear();
    }
    return *txs.get(kReader);
  }
  // Only the two stamps are set; id and row keep their defaults, so cases differ in nothing but
  // begin and end.
  static RowVersion version(std::optional<TxTimestampOrID> begin, std::optional<TxTimestampOrID> end) {
    RowVersion v;
    v.begin = *PackedTs::pack(begin);
    v.end = *PackedTs::pack(end);
    return v;
  }

  TxMap txs{handle()};
  FinalizedTxMap finalized{handle()};
};

using T = TxTimestampOrID;

TEST_F(Visibility, TableOfBeginsAndEnds) {
  struct Case {
    const char* what;
    std::optional<T> begin, end;
    bool visible;
    // A dependency can come with either answer. With begin 12, preparing at 50, the version is
    // visible on the assumption that 12 commits; with end 12 it is hidden on the same assumption.
    // Both leave a count of 1.
    uint64_t deps;  // commit dependencies the reader has afterwards
  };
  const auto ts = [](uint64_t v) { return std::optional<T>(T::timestamp(v)); };
  const auto id = [](uint64_t v) { return std::optional<T>(T::tx_id(v)); };
  const std::optional<T> none;
  std::vector<Case> cases = {
      // begin, with no end
      {"begin none", none, none, false, 0},
      {"begin timestamp one below", ts(kBegin - 1), none, true, 0},
      {"begin timestamp above", ts(kBegin + 1), none, false, 0},
      {"begin by the reader itself", id(kReader), none, true, 0},
      {"begin by another active", id(11), none, false, 0},
      {"begin preparing below: speculative", id(12), none, true, 1},
      {"begin preparing above", id(13), none, false, 0},
      {"begin committed below", id(14), none, true, 0},
      {"begin committed above", id(15), none, false, 0},
      {"begin aborted", id(16), none, false, 0},
      {"begin terminated", id(17), none, false, 0},
      {"begin finalized committed below", id(20), none, true, 0},
      {"begin finalized committed above", id(21), none, false, 0},
      {"begin finalized aborted", id(22), none, false, 0},
      {"begin finalized terminated", id(23), none, false, 0},
      {"begin in neither map", id(kNowhere), none, false, 0},
      // end, under a visible begin
      {"end timestamp above", ts(1), ts(kBegin + 1), true, 0},
      {"end timestamp below", ts(1), ts(kBegin - 1), false, 0},
      {"end by the reader itself", ts(1), id(kReader), false, 0},
      {"inserted and deleted by the reader", id(kReader), id(kReader), false, 0},
      {"end by another active", ts(1), id(11), true, 0},
      {"end preparing below: speculatively deleted", ts(1), id(12), false, 1},
      {"end preparing above", ts(1), id(13), true, 0},
      {"end committed below", ts(1), id(14), false, 0},
      {"end committed above", ts(1), id(15), true, 0},
      {"end aborted", ts(1), id(16), true, 0},
      {"end terminated", ts(1), id(17), true, 0},
      {"end finalized committed below", ts(1), id(20), false, 0},
      {"end finalized committed above", ts(1), id(21), true, 0},
      {"end finalized aborted", ts(1), id(22), true, 0},
      {"end finalized terminated", ts(1), id(23), true, 0},
      {"end in neither map", ts(1), id(kNowhere), true, 0},
      {"end of an invisible begin is not judged", ts(kBegin + 1), id(12), false, 0},
  };
  for (const Case& c : cases) {
    auto r = reader();
    const Transaction& tx = r.value();
    RowVersion v = version(c.begin, c.end);
    // Repeating the check on one reader shows that the answer is stable and that a dependency
    // already registered does not raise the counter again.
    for (int again = 0; again < 3; ++again) {
      auto visible = is_visible_to(v, tx, txs, finalized);
      ASSERT_TRUE(visible) << c.what << ": " << visible.error().debug();
      EXPECT_EQ(*visible, c.visible) << c.what;
    }
    EXPECT_EQ(tx.commit_dep_counter.load(), c.deps) << c.what << " (checked three times, counted once)";
    EXPECT_FALSE(tx.abort_now.load()) << c.what;
    // The counter is the reader's side; this is the other side, where transaction 12 must hold the
    // reader's id in its set, read under the mutex that guards it.
    if (c.deps > 0) {
      const Transaction& dep = txs.get(uint64_t{12})->value();
      std::lock_guard lock(dep.commit_dep_mutex);
      EXPECT_EQ(dep.commit_dep_set.count(kReader), 1u) << c.what;
    }
  }
}

// A stamp equal to the reader's begin is neither before nor after it, so it must come back as an
// error and not as a visibility answer. The four cases reach 100 by a plain begin, a committed
// begin, a plain end and a preparing end.
TEST_F(Visibility, BrokenInvariantsAreInternalErrors) {
  auto r = reader();
  const Transaction& tx = r.value();
  struct Case {
    std::optional<T> begin, end;
  };
  add(30, TransactionState::committed(kBegin));
  add(31, TransactionState::preparing(kBegin));
  std::vector<Case> cases = {
      {T::timestamp(kBegin), std::nullopt},
      {T::tx_id(30), std::nullopt},
      {T::timestamp(1), T::timestamp(kBegin)},
      {T::timestamp(1), T::tx_id(31)},
  };
  for (const Case& c : cases) {
    auto v = is_visible_to(version(c.begin, c.end), tx, txs, finalized);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(TolveError::Kind::InternalError));
    EXPECT_NE(v.error().to_string().find("cannot be equal"), std::string::npos) << v.error().to_string();
  }
  // The finalized map may hold only final states, so an Active entry there is reported with its id
  // and state.
  ASSERT_TRUE(finalized.insert(40, TransactionState::active()));
  auto v = is_visible_to(version(T::tx_id(40), std::nullopt), tx, txs, finalized);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "Internal error: finalized_tx_states contains non-final state for tx 40: Active");

  // The reader's own versions while it prepares.
  ASSERT_TRUE(tx.state.store(TransactionState::preparing(kBegin + 5)));
  EXPECT_EQ(is_visible_to(version(T::tx_id(kReader), std::nullopt), tx, txs, finalized).error().to_string(),
            "Internal error: a txn cannot read its own row versions during prepare");
  // The begin of 1 is visible, so the check goes on to the end stamp and gives the message for
  // that side.
  EXPECT_EQ(is_visible_to(version(T::timestamp(1), T::tx_id(kReader)), tx, txs, finalized).error().to_string(),
            "Internal error: a txn is reading itself while preparing");
}

// Calls the registration directly, without the timestamp comparison that is_visible_to makes
// first. That is why 13, preparing at 150 and above the reader's begin, is counted here but adds
// nothing in the table of cases.
TEST_F(Visibility, RegisteringCommitDependencies) {
  auto r = reader();
  const Transaction& tx = r.value();
  EXPECT_EQ(register_commit_dependency(txs, tx, kReader).error().to_string(),
            "Internal error: transaction cannot depend on itself");
  EXPECT_EQ(register_commit_dependency(txs, tx, 11).error().to_string(),
            "Internal error: a txn found dependent on active txn");
  // A transaction found in neither state of doubt, being absent or already committed, leaves
  // nothing to wait for: the call succeeds and the counter stays at 0.
  ASSERT_TRUE(register_commit_dependency(txs, tx, kNowhere));
  ASSERT_TRUE(register_commit_dependency(txs, tx, 14));
  EXPECT_EQ(tx.commit_dep_counter.load(), 0u);
  EXPECT_FALSE(tx.abort_now.load());
  ASSERT_TRUE(register_commit_dependency(txs, tx, 12));
  ASSERT_TRUE(register_commit_dependency(txs, tx, 12));
  ASSERT_TRUE(register_commit_dependency(txs, tx, 13));
  // Three calls, for 12, 12 and 13, give 2.
  EXPECT_EQ(tx.commit_dep_counter.load(), 2u) << "each preparing transaction counted once";
  // Depending on a transaction that has already failed is no error of the call; it marks the
  // reader to abort and counts nothing. A fresh reader for each id keeps the mark set by 16 from
  // passing for that of 17.
  for (uint64_t aborted : {uint64_t{16}, uint64_t{17}}) {
    auto fresh = reader();
    ASSERT_TRUE(register_commit_dependency(txs, fresh.value(), aborted));
    EXPECT_TRUE(fresh.value().abort_now.load()) << aborted;
    EXPECT_EQ(fresh.value().commit_dep_counter.load(), 0u);
  }
  // A state word no state encodes.
  txs.get(uint64_t{13})->value().state.word().store(7);
  // The raw word was stored past the state's own encoding, so decoding must fail with an error
  // value. This comes last because 13 is of no use afterwards.
  EXPECT_EQ(register_commit_dependency(txs, tx, 13).error().to_string(), "Internal error: Invalid transaction state");
}

// Four threads check the same version for the same eight readers, 200 rounds each. Every reader is
// thus checked 800 times, with threads competing to register its single dependency on 12.
TEST_F(Visibility, ConcurrentSpeculativeReadsCountEachDependencyOnce) {
  constexpr int kReaders = 8, kThreads = 4;
  for (uint64_t r = 0; r < kReaders; ++r) add(200 + r, TransactionState::active(), kBegin);
  RowVersion v = version(T::tx_id(12), std::nullopt);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        for (uint64_t r = 0; r < kReaders; ++r) {
          auto e = txs.get(200 + r);
          auto visible = is_visible_to(v, e->value(), txs, finalized);
          // The error is tested before the value is read. Failures are gathered in an atomic and
          // judged once, after the threads are joined.
          if (!visible || !*visible) ++failures;
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Both sides must agree after the race: a count of 1 in each reader, and eight ids in the set of
  // 12.
  for (uint64_t r = 0; r < kReaders; ++r) EXPECT_EQ(txs.get(200 + r)->value().commit_dep_counter.load(), 1u);
  const Transaction& dep = txs.get(uint64_t{12})->value();
  std::lock_guard lock(dep.commit_dep_mutex);
  EXPECT_EQ(dep.commit_dep_set.size(), static_cast<size_t>(kReaders));
}

// The outer dereference opens the result and the inner one the optional state. An unknown id is a
// successful lookup with an empty optional, not an error, hence the single dereference in the last
// check.
TEST_F(Visibility, LookupTxState) {
  EXPECT_EQ(**lookup_tx_state(txs, finalized, 12), TransactionState::preparing(50));
  EXPECT_EQ(**lookup_tx_state(txs, finalized, 20), TransactionState::committed(60));
  EXPECT_FALSE(*lookup_tx_state(txs, finalized, kNowhere));
}

}  // namespace

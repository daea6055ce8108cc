// Whole-transaction rollback, the statement savepoint and the named
// savepoints of SAVEPOINT, RELEASE and ROLLBACK TO.
#include <gtest/gtest.h>

#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace {
using namespace mvcc_test;

constexpr MVTableId kTable{-2};
constexpr MVTableId kIndex{-3};
constexpr MVTableId kNone{0};

// Short forms of the store calls for one table. An ASSERT that fails inside a void helper leaves
// that helper only, and the test goes on.
struct Db : StoreDb {
  MvStore& s() { return *store; }
  void insert(uint64_t tx, int64_t r, uint8_t v) {
    ASSERT_TRUE(s().insert_to_table_or_index(tx, table_row(kTable.value, r, v), false, kNone));
  }
  void erase(uint64_t tx, int64_t r) {
    auto d = s().delete_from_table_or_index(tx, RowID{kTable, r}, false, kNone);
    // Demands that a row was really deleted, so erase and update may be used only on a row the
    // transaction can see.
    ASSERT_TRUE(d && *d);
  }
  // A delete followed by an insert, not one update call, so it records an ended and a created
  // version in the row's chain.
  void update(uint64_t tx, int64_t r, uint8_t v) {
    erase(tx, r);
    insert(tx, r, v);
  }
  // The value tx sees in row r; -1 for none.
  int read(uint64_t tx, int64_t r) {
    auto row = s().read_from_table_or_index(tx, RowID{kTable, r}, false, kNone);
    EXPECT_TRUE(row);
    // Payload bytes run from 0 to 255, so -1 cannot be mistaken for a stored value.
    return row && *row ? (**row).data->data()[0] : -1;
  }
  size_t versions(int64_t r) {
    auto e = s().rows.get(RowID{kTable, r});
    // Zero means either no chain or an emptied one; a test that needs to tell them apart looks the
    // row up in the map.
    return e ? e->value()->versions.size() : 0;
  }
  // Gives the entries in the order they stand in the write set. A table row shows as its rowid and
  // an index entry as its negated table id, so an entry of kIndex shows as 3.
  std::vector<int64_t> write_set(uint64_t tx) {
    std::vector<int64_t> out;
    // The parameter hides the member function of the same name, hence the explicit this.
    std::lock_guard lock(this->tx(tx).write_set_mutex);
    for (const auto& [id, chain] : this->tx(tx).write_set.chains)
      out.push_back(id.row_id.index() == 0 ? std::get<0>(id.row_id) : -id.table_id.value);
    return out;
  }
  size_t depth(uint64_t tx) {
    std::lock_guard lock(this->tx(tx).savepoint_stack_lock);
    return this->tx(tx).savepoint_stack.size();
  }
  // Rows 1..n holding 10+r, committed.
  void committed_rows(int n) {
    const uint64_t t = begin();
    for (int r = 1; r <= n; ++r) insert(t, r, static_cast<uint8_t>(10 + r));
    ASSERT_TRUE(commit(t));
  }
};

TEST(Savepoints, StatementRollbackUndoesItsInsertsUpdatesAndDeletes) {
  Db db;
  db.committed_rows(2);
  const size_t live_before = db.s().live_version_count_approx.load();
  const uint64_t t = db.begin();
  // An update before the statement stays: its write-set entry too.
  db.update(t, 1, 21);
  ASSERT_TRUE(db.s().begin_savepoint(t));
  // Row 1 now has 11 and 21 ended and 31 live; the rollback must remove 31 and reopen 21, not 11.
  db.update(t, 1, 31);
  db.update(t, 2, 32);
  db.insert(t, 3, 33);
  // Inserted and deleted in the statement: both records undone, the
  // restore finds the removed version no more.
  db.insert(t, 4, 34);
  db.erase(t, 4);
  // Row 1 was written before and during the statement but is listed once, at its first place.
  EXPECT_EQ(db.write_set(t), (std::vector<int64_t>{1, 2, 3, 4}));
  auto undone = db.s().rollback_first_savepoint(t);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(*undone);
  EXPECT_EQ(db.depth(t), 0u);

  EXPECT_EQ(db.read(t, 1), 21);
  EXPECT_EQ(db.read(t, 2), 12);
  EXPECT_EQ(db.read(t, 3), -1);
  EXPECT_EQ(db.read(t, 4), -1);
  EXPECT_EQ(db.versions(1), 2u);  // committed 11 ended by t, t's 21
  EXPECT_EQ(db.versions(2), 1u);
  // Emptied chains stay in the map until a full collection.
  ASSERT_TRUE(db.s().rows.get(RowID{kTable, 3}));
  EXPECT_EQ(db.versions(3), 0u);
  EXPECT_EQ(db.versions(4), 0u);
  // Rows 2, 3 and 4 were first written in the statement and drop out; row 1 was in the write set
  // before it and stays.
  EXPECT_EQ(db.write_set(t), (std::vector<int64_t>{1}));
  // The one version added is t's 21. The committed 11 still counts although t ended it, so the
  // total goes from 2 to 3.
  EXPECT_EQ(db.s().live_version_count_approx.load(), live_before + 1);
  // The committed row 2 is live again for others too.
  const uint64_t other = db.begin();
  EXPECT_EQ(db.read(other, 2), 12);
  EXPECT_EQ(db.read(other, 1), 11);
}

TEST(Savepoints, ALongWriteSetHoldsEachChainOnceAcrossARollback) {
  // Past a few chains the write set is indexed: rewrites, a statement
  // rollback that drops entries and new writes after it must agree.
  Db db;
  auto rows = [](int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t r = from; r <= to; ++r) out.push_back(r);
    return out;
  };
  const uint64_t t = db.begin();
  for (int64_t r = 1; r <= 30; ++r) db.insert(t, r, 1);
  // Thirty rewrites must find their existing entries and add none.
  for (int64_t r = 1; r <= 30; ++r) db.update(t, r, 2);
  EXPECT_EQ(db.write_set(t), rows(1, 30));
  ASSERT_TRUE(db.s().begin_savepoint(t));
  for (int64_t r = 31; r <= 40; ++r) db.insert(t, r, 3);
  // Row 5 already has an entry from before the savepoint, so the rollback must undo the value 3
  // but keep the entry, while 31 to 40 go.
  db.update(t, 5, 3);
  EXPECT_EQ(db.write_set(t), rows(1, 40));
  auto undone = db.s().rollback_first_savepoint(t);
  ASSERT_TRUE(undone && *undone);
  EXPECT_EQ(db.write_set(t), rows(1, 30));
  // The rollback dropped row 35, so this write must add it again, at the end, and the update after
  // it must not add it twice. A stale index over the write set would break one or the other.
  db.insert(t, 35, 4);
  db.update(t, 35, 5);
  db.update(t, 7, 5);
  auto expected = rows(1, 30);
  expected.push_back(35);
  EXPECT_EQ(db.write_set(t), expected);
  ASSERT_TRUE(db.commit(t));
  const uint64_t reader = db.begin();
  EXPECT_EQ(db.read(reader, 5), 2);
  EXPECT_EQ(db.read(reader, 7), 5);
  EXPECT_EQ(db.read(reader, 35), 5);
  // Row 36 was written in the undone statement and not again, so nothing of it reaches the commit.
  EXPECT_EQ(db.read(reader, 36), -1);
}

TEST(Savepoints, IndexEntriesComeBackAndGoAway) {
  Db db;
  const auto k1 = index_key({Value::integer(1), Value::integer(1)}, false);
  const auto k2 = index_key({Value::integer(2), Value::integer(1)}, false);
  const uint64_t setup = db.begin();
  ASSERT_TRUE(db.s().insert_to_table_or_index(setup, index_row(kIndex.value, k1), true, kIndex));
  ASSERT_TRUE(db.commit(setup));
  const uint64_t t = db.begin();
  ASSERT_TRUE(db.s().begin_savepoint(t));
  // Ends an entry that another transaction committed; the rollback has to reopen that version and
  // remove the one for k2.
  ASSERT_TRUE(db.s().delete_from_table_or_index(t, RowID{kIndex, k1}, true, kIndex));
  ASSERT_TRUE(db.s().insert_to_table_or_index(t, index_row(kIndex.value, k2), true, kIndex));
  ASSERT_TRUE(db.s().rollback_first_savepoint(t));
  auto seen = [&](const SharedIndexKey& k) {
    auto r = db.s().read_from_table_or_index(t, RowID{kIndex, k}, true, kIndex);
    return r && r->has_value();
  };
  EXPECT_TRUE(seen(k1));
  EXPECT_FALSE(seen(k2));
  // Both chains were first written inside the savepoint, so undoing it leaves the transaction with
  // no writes.
  EXPECT_TRUE(db.write_set(t).empty());
}

TEST(Savepoints, NamedTopStopsStatementReleaseAndRollback) {
  Db db;
  const uint64_t t = db.begin();
  // The flag tells whether this savepoint began the transaction, and the last argument is the
  // counter that a rollback to the savepoint hands back.
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "a", false, 0));
  db.insert(t, 1, 1);
  // A statement release touches nothing when a named savepoint is on top, so the depth stays at 1.
  ASSERT_TRUE(db.s().release_savepoint(t));
  EXPECT_EQ(db.depth(t), 1u);
  auto r = db.s().rollback_first_savepoint(t);
  ASSERT_TRUE(r);
  // The call succeeds but reports that there was nothing to undo, and so row 1 survives.
  EXPECT_FALSE(*r);
  EXPECT_EQ(db.read(t, 1), 1);
  // An empty stack: nothing either.
  const uint64_t u = db.begin();
  ASSERT_TRUE(db.s().release_savepoint(u));
  EXPECT_FALSE(*db.s().rollback_first_savepoint(u));
  // An unknown transaction: release is quiet, rollback an internal error.
  EXPECT_TRUE(db.s().release_savepoint(999));
  // Here the result itself is an error, unlike the successful false of the two cases above.
  EXPECT_FALSE(db.s().rollback_first_savepoint(999));
}

TEST(Savepoints, ReleasedStatementPassesItsChangesToTheEnclosingSavepoint) {
  Db db;
  const uint64_t t = db.begin();
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "a", false, 0));
  db.insert(t, 1, 1);
  ASSERT_TRUE(db.s().begin_savepoint(t));
  db.insert(t, 2, 2);
  ASSERT_TRUE(db.s().release_savepoint(t));
  ASSERT_EQ(db.depth(t), 1u);
  {
    // The block limits the reference into the stack, which the rollback below modifies. The counts
    // are 2 because the record for row 1 was joined by the one for row 2.
    const Savepoint& a = db.tx(t).savepoint_stack.back();
    EXPECT_EQ(a.created_table_versions.size(), 2u);
    EXPECT_EQ(a.written_chains.size(), 2u);
    ASSERT_TRUE(a.named);
    EXPECT_EQ(a.named->name, "a");
  }
  auto counter = db.s().rollback_to_named_savepoint(t, "a");
  ASSERT_TRUE(counter);
  // A counter of 0 still means that the name was found; an unknown name gives an empty optional.
  EXPECT_EQ(*counter, std::optional<int64_t>(0));
  EXPECT_EQ(db.read(t, 1), -1);
  EXPECT_EQ(db.read(t, 2), -1);
  EXPECT_TRUE(db.write_set(t).empty());
  // The last statement savepoint released: its changes are plain ones.
  ASSERT_TRUE(db.s().release_named_savepoint(t, "a"));
  ASSERT_TRUE(db.s().begin_savepoint(t));
  db.insert(t, 3, 3);
  ASSERT_TRUE(db.s().release_savepoint(t));
  EXPECT_EQ(db.depth(t), 0u);
  EXPECT_EQ(db.read(t, 3), 3);
}

TEST(Savepoints, ReleaseNamed) {
  Db db;
  using R = NamedSavepointRelease;
  // The savepoint that began the transaction: the caller commits; nothing
  // changes here.
  const uint64_t t = db.begin();
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "outer", true, 0));
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "inner", false, 0));
  EXPECT_EQ(*db.s().release_named_savepoint(t, "outer"), R::CommitTransaction);
  // The savepoint above the named one is left alone as well, since the whole transaction is about
  // to be committed by the caller.
  EXPECT_EQ(db.depth(t), 2u);
  // Byte for byte: another letter case is another name.
  EXPECT_EQ(*db.s().release_named_savepoint(t, "INNER"), R::NotFound);
  EXPECT_EQ(*db.s().release_named_savepoint(t, "inner"), R::Released);
  EXPECT_EQ(db.depth(t), 1u);

  // Opened inside an explicit transaction: released, the stack empties.
  const uint64_t u = db.begin();
  ASSERT_TRUE(db.s().begin_named_savepoint(u, "x", false, 0));
  db.insert(u, 1, 1);
  EXPECT_EQ(*db.s().release_named_savepoint(u, "x"), R::Released);
  EXPECT_EQ(db.depth(u), 0u);
  EXPECT_EQ(db.read(u, 1), 1);
  EXPECT_EQ(*db.s().release_named_savepoint(u, "x"), R::NotFound);

  // Two of one name: the innermost goes, with everything above it, its
  // changes passing to the savepoint below, oldest first.
  const uint64_t v = db.begin();
  ASSERT_TRUE(db.s().begin_named_savepoint(v, "s", false, 0));
  ASSERT_TRUE(db.s().begin_named_savepoint(v, "s", false, 0));
  db.insert(v, 2, 2);
  ASSERT_TRUE(db.s().begin_savepoint(v));
  db.insert(v, 3, 3);
  // The stack is s, s, statement. The release takes the upper s and the statement, and the lower s
  // receives rows 2 and 3 in the order they were written.
  EXPECT_EQ(*db.s().release_named_savepoint(v, "s"), R::Released);
  ASSERT_EQ(db.depth(v), 1u);
  const auto& created = db.tx(v).savepoint_stack[0].created_table_versions;
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(std::get<0>(created[0].first.row_id), 2);
  EXPECT_EQ(std::get<0>(created[1].first.row_id), 3);
  // An unknown transaction is an error, while an unknown name is the ordinary result NotFound.
  EXPECT_FALSE(db.s().release_named_savepoint(999, "s"));
}

TEST(Savepoints, RollbackToUndoesNewerSavepointsAndKeepsTheNamedOneOpen) {
  Db db;
  db.committed_rows(1);
  const uint64_t t = db.begin();
  // A copy, since the header is changed in place below.
  const mvcc::HeaderBytes original = db.tx(t).header;
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "a", false, 7));
  db.update(t, 1, 21);
  db.tx(t).header[60] = 0x11;
  // The test writes the header bytes directly, so it sets the flag by hand too.
  db.tx(t).header_dirty.store(true);
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "b", false, 9));
  db.insert(t, 2, 22);
  db.tx(t).header[61] = 0x22;
  ASSERT_TRUE(db.s().begin_savepoint(t));
  db.insert(t, 3, 23);

  // An unknown name is found out before anything is undone: all three savepoints are still there.
  EXPECT_EQ(*db.s().rollback_to_named_savepoint(t, "nope"), std::nullopt);
  EXPECT_EQ(db.depth(t), 3u);
  auto counter = db.s().rollback_to_named_savepoint(t, "a");
  ASSERT_TRUE(counter);
  EXPECT_EQ(*counter, std::optional<int64_t>(7));
  EXPECT_EQ(db.read(t, 1), 11);
  EXPECT_EQ(db.read(t, 2), -1);
  EXPECT_EQ(db.read(t, 3), -1);
  // The header returns to its state when a was opened. Going back only to b would have left 0x11
  // in byte 60 and the dirty flag set.
  EXPECT_EQ(db.tx(t).header, original);
  EXPECT_FALSE(db.tx(t).header_dirty.load());
  EXPECT_TRUE(db.write_set(t).empty());
  ASSERT_EQ(db.depth(t), 1u);
  const Savepoint& a = db.tx(t).savepoint_stack[0];
  ASSERT_TRUE(a.named);
  EXPECT_EQ(a.named->name, "a");
  EXPECT_EQ(a.deferred_fk_violations, 7);
  // The savepoint keeps its name and counter but starts again with empty records, so the next
  // rollback undoes only what came after this one.
  EXPECT_TRUE(a.created_table_versions.empty() && a.deleted_table_versions.empty() && a.written_chains.empty());
  // Still open: a second rollback to it works, a change after it goes too.
  db.insert(t, 4, 24);
  EXPECT_EQ(*db.s().rollback_to_named_savepoint(t, "a"), std::optional<int64_t>(7));
  EXPECT_EQ(db.read(t, 4), -1);
  EXPECT_FALSE(db.s().rollback_to_named_savepoint(999, "a"));
}

TEST(Savepoints, UndoSkipsChainsAlreadyCollected) {
  Db db;
  const uint64_t t = db.begin();
  ASSERT_TRUE(db.s().begin_savepoint(t));
  db.insert(t, 1, 1);
  // Takes the chain out of the map while the savepoint still has records for it. The undo must
  // pass over the missing chain, succeed, and still clear the write-set entry.
  ASSERT_TRUE(db.s().rows.remove(RowID{kTable, 1}));
  auto r = db.s().rollback_first_savepoint(t);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(db.write_set(t).empty());
}

TEST(Rollback, RestoresEndedVersionsNeutralisesCreatedOnesAndLeavesNoFinalState) {
  Db db;
  db.committed_rows(2);
  const uint64_t t = db.begin();
  // Row 1 is replaced, row 2 deleted and row 3 created, so the rollback has ended versions to
  // restore and created ones to kill.
  db.update(t, 1, 21);
  db.erase(t, 2);
  db.insert(t, 3, 23);
  // A savepoint still open must not stand in the way of rolling back the whole transaction.
  ASSERT_TRUE(db.s().begin_named_savepoint(t, "a", false, 0));
  EXPECT_TRUE(db.s().is_tx_rollbackable(t));
  ASSERT_TRUE(db.s().rollback_tx_versions(t));
  EXPECT_FALSE(db.s().is_tx_rollbackable(t));
  EXPECT_FALSE(db.s().txs.get(t));
  // The state need not be kept because no version refers to the transaction any longer: the checks
  // below find begin and end of its version cleared.
  EXPECT_FALSE(db.s().finalized_tx_states.get(t));
  const uint64_t other = db.begin();
  EXPECT_EQ(db.read(other, 1), 11);
  EXPECT_EQ(db.read(other, 2), 12);
  EXPECT_EQ(db.read(other, 3), -1);
  // Created versions stay, dead to all, for the collector.
  auto chain = db.s().rows.get(RowID{kTable, 3});
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->value()->versions.size(), 1u);
  EXPECT_TRUE(chain->value()->versions[0].begin.is_none());
  EXPECT_TRUE(chain->value()->versions[0].end.is_none());
  // Only a live transaction can be rolled back.
  EXPECT_FALSE(db.s().rollback_tx_versions(t));
}

TEST(Rollback, OfAPreparingTransactionAbortsItsDependents) {
  Db db;
  const uint64_t p = db.begin();
  db.insert(p, 1, 1);
  db.prepare(p);
  const uint64_t d1 = db.begin();
  const uint64_t d2 = db.begin();
  // Both read the preparing insert speculatively.
  EXPECT_EQ(db.read(d1, 1), 1);
  EXPECT_EQ(db.read(d2, 1), 1);
  // Reading the insert of a preparing transaction made d1 depend on p's outcome, which is counted
  // here.
  EXPECT_EQ(db.tx(d1).commit_dep_counter.load(), 1u);
  EXPECT_TRUE(db.s().is_tx_rollbackable(p));
  ASSERT_TRUE(db.s().rollback_tx_versions(p));
  for (uint64_t d : {d1, d2}) {
    EXPECT_TRUE(db.tx(d).abort_now.load());
    // Besides being told to abort, each dependent has its counter brought back to 0, so it is not
    // left waiting for a transaction that is gone.
    EXPECT_EQ(db.tx(d).commit_dep_counter.load(), 0u);
    // The value 1 read before was speculative; after p's rollback the same read finds nothing.
    EXPECT_EQ(db.read(d, 1), -1);
  }
  EXPECT_TRUE(db.s().finalized_tx_states.is_empty());
}

TEST(Rollback, OfTheExclusiveTransactionFreesTheSlotAndTheCommitLock) {
  Db db;
  auto t = db.s().begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt);
  ASSERT_TRUE(t) << t.error().to_string();
  // The slot holds the id of the exclusive transaction, and 0 when there is none.
  EXPECT_EQ(db.s().exclusive_tx.load(), *t);
  // The pager's commit lock is held from the begin on, so the rollback has to release it as well
  // as empty the slot.
  EXPECT_TRUE(db.s().commit_coordinator->pager_commit_lock->held_exclusive());
  ASSERT_TRUE(db.s().rollback_tx_versions(*t));
  EXPECT_EQ(db.s().exclusive_tx.load(), 0u);
  EXPECT_TRUE(db.s().commit_coordinator->pager_commit_lock->is_free());
  // The checkpoint lock has to be free too, or later users of it would be blocked by a transaction
  // that no longer exists.
  EXPECT_TRUE(db.s().blocking_checkpoint_lock->is_free());
}

}  // namespace

// Reading, inserting and deleting row and index versions for transactions;
// tombstones, seeks and the validity of B-tree rows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarn_core/mvcc/database/visibility.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"
#include "tests/quarn_core/skiplist/skiplist_test_util.h"

namespace {
using namespace mvcc_test;
using mvcc::database::TransactionState;

// Calls on table rows pass this id beside a false index flag; calls on index entries pass true and
// the index's own id.
constexpr MVTableId kNoIndex{0};

// An absent row and a failed read both come back as nullopt, but the failed read is also recorded
// as a test failure, so a comparison with nullopt cannot hide an error. Just the first payload
// byte is read, so a visible row must have non-null data of at least one byte.
std::optional<uint8_t> value_of(const Result<std::optional<Row>>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r || !*r) return std::nullopt;
  return (**r).data->data()[0];
}

// Returns a shared pointer, so the chain outlives its map entry if that is removed. It is null
// when the row has no entry, and callers that dereference the result directly rely on an earlier
// write having made the chain.
SharedVersionChain chain_of(MvStore& s, int64_t table, int64_t rowid) {
  auto e = s.rows.get(RowID{MVTableId{table}, rowid});
  return e ? SharedVersionChain(e->value()) : nullptr;
}

TEST(RowOps, AnInsertIsSeenByItsWriterAndAfterItsCommitByLaterSnapshots) {
  StoreDb db;
  MvStore& s = *db.store;
  const RowID r{MVTableId{-2}, int64_t{5}};
  const uint64_t writer = db.begin();
  // Begun before the writer commits, so this snapshot must go on missing the row after the commit
  // as well.
  const uint64_t early = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(writer, table_row(-2, 5, 1), false, kNoIndex));
  // A second insert of the same row by the same transaction is accepted and adds a version to the
  // same chain. The live count becomes 2, the write set keeps one entry, and the writer reads the
  // later value, 2.
  ASSERT_TRUE(s.insert_to_table_or_index(writer, table_row(-2, 5, 2), false, kNoIndex));
  EXPECT_EQ(value_of(s.read_from_table_or_index(writer, r, false, kNoIndex)), 2);
  EXPECT_EQ(value_of(s.read_from_table_or_index(early, r, false, kNoIndex)), std::nullopt);
  EXPECT_EQ(db.tx(writer).write_set.chains.size(), 1u);  // one chain, recorded once
  EXPECT_EQ(s.live_version_count_approx.load(), 2u);
  // The test never asks the allocator for a rowid: inserting row 5 is what raised its maximum to
  // 5.
  EXPECT_EQ(s.get_rowid_allocator(MVTableId{-2}).value()->max_rowid.load(), 5);

  ASSERT_TRUE(db.commit(writer));
  const uint64_t late = db.begin();
  EXPECT_EQ(value_of(s.read_from_table_or_index(late, r, false, kNoIndex)), 2);
  EXPECT_EQ(value_of(s.read_from_table_or_index(early, r, false, kNoIndex)), std::nullopt);
  EXPECT_FALSE(s.finalized_tx_states.get(writer));  // no version names it any more

  // An id that was never begun is an error, which is distinct from a successful read that finds no
  // row.
  auto missing = s.read_from_table_or_index(999, r, false, kNoIndex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such transaction ID: 999");
  // The kind of key has to agree with the index flag. A record key with the flag false is refused
  // by the key check, which is the error asserted here, so the null payload plays no part in the
  // expectation.
  auto wrong_key = s.insert_to_table_or_index(late, Row{RowID{MVTableId{-2}, index_key({Value::integer(1), Value::integer(1)}, false)}, nullptr, 2}, false, kNoIndex);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().to_string(), "Internal error: RowKey is not an integer");
}

TEST(RowOps, DeletingOnesOwnInsertOnceSucceeds) {
  StoreDb db;
  MvStore& s = *db.store;
  const RowID r{MVTableId{-2}, int64_t{1}};
  const uint64_t t = db.begin();
  EXPECT_FALSE(s.delete_from_table_or_index(t, r, false, kNoIndex).value());  // no chain
  ASSERT_TRUE(s.insert_to_table_or_index(t, table_row(-2, 1, 7), false, kNoIndex));
  // The first delete ends the version the transaction inserted. That version is then invisible to
  // its own deleter, so the repeat finds nothing to delete and returns false, not a conflict.
  EXPECT_TRUE(s.delete_from_table_or_index(t, r, false, kNoIndex).value());
  EXPECT_FALSE(s.delete_from_table_or_index(t, r, false, kNoIndex).value());
  EXPECT_EQ(value_of(s.read_from_table_or_index(t, r, false, kNoIndex)), std::nullopt);
  // A chain with nothing visible: false, nothing changed.
  const uint64_t other = db.begin();
  EXPECT_FALSE(s.delete_from_table_or_index(other, r, false, kNoIndex).value());
  // A delete that returned false must not put the chain into the write set, or this transaction
  // would count as having written a row it never touched.
  EXPECT_EQ(db.tx(other).write_set.chains.size(), 0u);
}

// A second deleter of a committed row conflicts at once while the first is
// active, preparing or committed, and succeeds once the first aborted.
TEST(RowOps, TheSecondDeleterOfACommittedRowConflictsUnlessTheFirstAborted) {
  enum class First { Active, Preparing, Committed, Aborted };
  // Each state gets a fresh store, so neither versions nor transaction states carry over from one
  // round to the next.
  for (First first : {First::Active, First::Preparing, First::Committed, First::Aborted}) {
    StoreDb db;
    MvStore& s = *db.store;
    const RowID r{MVTableId{-2}, int64_t{1}};
    // The row is committed before a and b begin, so both snapshots see it and the outcome for b
    // depends on what became of a's delete.
    const uint64_t setup = db.begin();
    ASSERT_TRUE(s.insert_to_table_or_index(setup, table_row(-2, 1, 7), false, kNoIndex));
    ASSERT_TRUE(db.commit(setup));
    const uint64_t a = db.begin();
    const uint64_t b = db.begin();
    ASSERT_TRUE(s.delete_from_table_or_index(a, r, false, kNoIndex).value());
    switch (first) {
      case First::Active: break;
      case First::Preparing: (void)db.prepare(a); break;
      case First::Committed: ASSERT_TRUE(db.commit(a)); break;
      case First::Aborted: db.rollback(a); break;
    }
    // Counted after a's outcome, so the comparison below covers b's attempt alone. It holds on
    // success too, because a delete marks the existing version as ended and adds none.
    const auto before = chain_of(s, -2, 1)->versions.size();
    auto second = s.delete_from_table_or_index(b, r, false, kNoIndex);
    if (first == First::Aborted) {
      ASSERT_TRUE(second);
      EXPECT_TRUE(*second);
    } else {
      // The four rounds share these assertions, so the number tells which state failed: 0 is
      // Active, 1 Preparing, 2 Committed.
      ASSERT_FALSE(second) << static_cast<int>(first);
      EXPECT_EQ(second.error().to_string(), "Write-write conflict");
      // The refused delete must leave b without a write-set entry, as if it had not been tried.
      EXPECT_EQ(db.tx(b).write_set.chains.size(), 0u);
    }
    EXPECT_EQ(chain_of(s, -2, 1)->versions.size(), before);
  }
}

// An update ends the visible version and puts its successor into the same
// chain; a savepoint rollback, a conflict or no visible version leave
// nothing of it, and the row handed in stays the caller's when it was not
// used.
TEST(RowOps, AnUpdateReplacesTheVisibleVersionInItsChain) {
  StoreDb db;
  MvStore& s = *db.store;
  const RowID r{MVTableId{-2}, int64_t{1}};
  const uint64_t setup = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(setup, table_row(-2, 1, 1), false, kNoIndex));
  ASSERT_TRUE(db.commit(setup));
  // The begin order matters: early must keep reading value 1 through t's updates and its commit,
  // and rival must overlap t to run into its uncommitted change.
  const uint64_t early = db.begin();
  const uint64_t t = db.begin();
  const uint64_t rival = db.begin();

  Row absent = table_row(-2, 2, 9);
  EXPECT_FALSE(s.update_visible_version(t, absent, false, kNoIndex).value());  // no chain
  // The row goes in by name and is looked at again afterwards: a false result must leave its
  // payload with the caller.
  EXPECT_TRUE(absent.data);
  // Opened before the first update, so the later rollback takes back the values 2 and 3 together.
  ASSERT_TRUE(s.begin_savepoint(t));
  Row two = table_row(-2, 1, 2);
  ASSERT_TRUE(s.update_visible_version(t, two, false, kNoIndex).value());
  // Held as a shared pointer for the rest of the test, so the size checks after the conflict and
  // the rollback look at this same chain.
  auto chain = chain_of(s, -2, 1);
  ASSERT_EQ(chain->versions.size(), 2u);
  EXPECT_EQ(value_of(s.read_from_table_or_index(t, r, false, kNoIndex)), 2);
  EXPECT_EQ(value_of(s.read_from_table_or_index(early, r, false, kNoIndex)), 1);
  // One update leaves two records, the version it ended and the one it created, but a single chain
  // in the write set. The reference points into the stack, so it may be used only until the
  // rollback below changes that stack.
  const Savepoint& sp = db.tx(t).savepoint_stack.back();
  EXPECT_EQ(sp.deleted_table_versions.size(), 1u);
  EXPECT_EQ(sp.created_table_versions.size(), 1u);
  EXPECT_EQ(db.tx(t).write_set.chains.size(), 1u);

  // Another writer of the row conflicts at once and changes nothing.
  Row rivals = table_row(-2, 1, 3);
  // To rival the visible version is still value 1, but t has already marked it as ended, and that
  // is enough for a conflict although t has not committed.
  auto conflict = s.update_visible_version(rival, rivals, false, kNoIndex);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "Write-write conflict");
  EXPECT_TRUE(rivals.data);
  EXPECT_EQ(chain->versions.size(), 2u);
  EXPECT_EQ(db.tx(rival).write_set.chains.size(), 0u);

  // The writer's own successor is what it updates next.
  Row three = table_row(-2, 1, 3);
  // This time the version being ended is t's own uncommitted value 2, not the committed one.
  ASSERT_TRUE(s.update_visible_version(t, three, false, kNoIndex).value());
  EXPECT_EQ(value_of(s.read_from_table_or_index(t, r, false, kNoIndex)), 3);
  // Undoing both updates removes the versions holding 2 and 3 and reopens the committed one, so
  // the chain is back to one version and t reads 1.
  ASSERT_TRUE(s.rollback_first_savepoint(t).value());
  EXPECT_EQ(value_of(s.read_from_table_or_index(t, r, false, kNoIndex)), 1);
  EXPECT_EQ(chain->versions.size(), 1u);

  Row four = table_row(-2, 1, 4);
  // This depends on the rollback having lifted the end mark from value 1; without that there would
  // be no visible version to update.
  ASSERT_TRUE(s.update_visible_version(t, four, false, kNoIndex).value());
  ASSERT_TRUE(db.commit(t));
  const uint64_t late = db.begin();
  EXPECT_EQ(value_of(s.read_from_table_or_index(late, r, false, kNoIndex)), 4);
  // The chain now serves two snapshots: the ended value 1 for early and the committed value 4 for
  // late.
  EXPECT_EQ(value_of(s.read_from_table_or_index(early, r, false, kNoIndex)), 1);

  // An index entry the transaction sees is replaced the same way.
  auto key = index_key({Value::integer(3), Value::integer(1)}, false);
  Row again = index_row(-5, key);
  // No entry exists yet, so the call returns false and again keeps its row. The same object is
  // handed in once more after the insert.
  EXPECT_FALSE(s.update_visible_version(late, again, true, MVTableId{-5}).value());
  ASSERT_TRUE(s.insert_to_table_or_index(late, index_row(-5, key), true, MVTableId{-5}));
  ASSERT_TRUE(s.update_visible_version(late, again, true, MVTableId{-5}).value());
  // The insert and the update each put one version under the same key.
  EXPECT_EQ(s.index_rows.get(MVTableId{-5})->value().get(key)->value()->versions.size(), 2u);
  EXPECT_TRUE(s.read_from_table_or_index(late, RowID{MVTableId{-5}, key}, true, MVTableId{-5}).value());
}

// The chain handed out for an insert is the one the map holds, locked; once
// garbage collection took an emptied chain out, the next one is new.
TEST(RowOps, AChainLockedForAnInsertIsTheOneItsMapHolds) {
  StoreDb db;
  MvStore& s = *db.store;
  // The result carries the chain and its held lock together, so other inserters of this row wait
  // until the lock is released below.
  auto first = s.lock_chain_for_insert(MVTableId{-2}, int64_t{1});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->lock.owns_lock());
  EXPECT_EQ(chain_of(s, -2, 1), first->chain);
  EXPECT_TRUE(s.may_have_row_chain(MVTableId{-2}, 1));
  const SharedVersionChain old = first->chain;
  // A second inserter finds the same chain and waits for its lock; the
  // chain is taken out of the map meanwhile (empty, under its lock, as
  // garbage collection does), so the waiter goes on to a new one.
  SharedVersionChain got;
  std::thread waiter([&] {
    // The lock ends with this scope, so just the chain pointer is handed out. The main thread
    // reads it after join, which orders the two accesses.
    auto held = s.lock_chain_for_insert(MVTableId{-2}, int64_t{1});
    if (held) got = held->chain;
  });
  // Gives the waiter time to block on the old chain. Should it start later, it finds no entry and
  // makes a new chain, so the expectations hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Removal has to come before the unlock. In the other order the waiter could take the lock while
  // the old chain is still in the map and rightly return that one.
  ASSERT_TRUE(s.rows.get(RowID{MVTableId{-2}, int64_t{1}})->remove());
  first->lock.unlock();
  waiter.join();
  ASSERT_TRUE(got);
  // The old chain is still referenced here, so its address cannot have been reused and different
  // pointers do mean different chains.
  EXPECT_NE(got, old);
  EXPECT_EQ(chain_of(s, -2, 1), got);

  auto key = index_key({Value::integer(3), Value::integer(1)}, false);
  // A record key leads to the index map, which is looked up by index id first and by key second.
  auto index = s.lock_chain_for_insert(MVTableId{-5}, key);
  ASSERT_TRUE(index);
  EXPECT_EQ(s.index_rows.get(MVTableId{-5})->value().get(key)->value(), index->chain);
}

TEST(RowOps, VersionsStandInOrderOfEffectiveBeginTime) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t older = db.begin();
  const uint64_t newer = db.begin();
  // The newer transaction writes first on purpose: the older one's version must still land in slot
  // 0, so a version's place follows its begin and not the order of arrival.
  ASSERT_TRUE(s.insert_to_table_or_index(newer, table_row(-2, 1, 2), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(older, table_row(-2, 1, 1), false, kNoIndex));
  auto chain = chain_of(s, -2, 1);
  ASSERT_EQ(chain->versions.size(), 2u);
  EXPECT_EQ(chain->versions[0].row.data()->data()[0], 1);
  EXPECT_EQ(chain->versions[1].row.data()->data()[0], 2);

  // A committed version inserted again (as recovery replays it) replaces
  // the one with the same begin.
  RowVersion committed;
  committed.id = 77;
  // Built by hand with a timestamp as its begin, so no transaction is needed to insert it.
  committed.begin = *PackedTs::pack(TxTimestampOrID::timestamp(0));
  committed.row = table_row(-2, 3, 5);
  const RowID key{MVTableId{-2}, int64_t{3}};
  ASSERT_TRUE(s.insert_version(key, committed));
  // Taken after the first insert, because the replacement has to leave the count as it is: one
  // version goes and one comes.
  const size_t live = s.live_version_count_approx.load();
  // The payload changes from 5 to 6 while the begin stays at timestamp 0, and the equal begin is
  // what makes this a replacement.
  committed.row = table_row(-2, 3, 6);
  auto again = s.insert_version(key, committed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->versions.size(), 1u);
  EXPECT_EQ(again->versions[0].row.data()->data()[0], 6);
  EXPECT_EQ(s.live_version_count_approx.load(), live);
}

TEST(RowOps, EveryChangeIsRecordedInTheInnermostSavepoint) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t t = db.begin();
  const RowID r{MVTableId{-2}, int64_t{1}};
  ASSERT_TRUE(s.insert_to_table_or_index(t, table_row(-2, 1, 1), false, kNoIndex));  // before any savepoint
  // Two savepoints are pushed directly so that there is an outer one to check: it must stay empty
  // while the inner one takes every record.
  db.tx(t).savepoint_stack.emplace_back();
  db.tx(t).savepoint_stack.emplace_back();
  ASSERT_TRUE(s.delete_from_table_or_index(t, r, false, kNoIndex).value());
  ASSERT_TRUE(s.insert_to_table_or_index(t, table_row(-2, 1, 2), false, kNoIndex));
  auto key = index_key({Value::integer(3), Value::integer(1)}, false);
  ASSERT_TRUE(s.insert_to_table_or_index(t, index_row(-5, key), true, MVTableId{-5}));
  ASSERT_TRUE(s.delete_from_table_or_index(t, RowID{MVTableId{-5}, key}, true, MVTableId{-5}).value());

  const Savepoint& outer = db.tx(t).savepoint_stack[0];
  const Savepoint& inner = db.tx(t).savepoint_stack[1];
  EXPECT_TRUE(outer.written_chains.empty() && outer.created_table_versions.empty());
  ASSERT_EQ(inner.deleted_table_versions.size(), 1u);
  ASSERT_EQ(inner.created_table_versions.size(), 1u);
  EXPECT_EQ(inner.created_table_versions[0].first, r);
  // The delete ended the version made before the savepoints and the insert then made another, so
  // the two records on row 1 carry different version ids.
  EXPECT_NE(inner.created_table_versions[0].second, inner.deleted_table_versions[0].second);
  EXPECT_EQ(inner.created_index_versions.size(), 1u);
  EXPECT_EQ(inner.deleted_index_versions.size(), 1u);
  // Two calls on the table row and two on the index entry make four records here, against two
  // distinct chains in the write set.
  EXPECT_EQ(inner.written_chains.size(), 4u);  // every call, repeats too
  EXPECT_EQ(db.tx(t).write_set.chains.size(), 2u);  // each chain once
}

TEST(RowOps, OutOfMemoryLeavesNothingRecorded) {
  auto res = skiplist_test::counting_resource();
  StoreDb db;
  auto args = open_args(db.io, "oom.db");
  auto store = open_version_store(args, nullptr, res);
  ASSERT_TRUE(store);
  // Replaces the fixture's own store with one that allocates from the resource the test can make
  // fail.
  db.store = *store;
  const uint64_t t = db.begin();
  // An open savepoint is needed so that the test can show that a failed insert leaves no record in
  // it either.
  db.tx(t).savepoint_stack.emplace_back();
  // Set after the store is open and the transaction has begun, so the failure hits the two inserts
  // and not the setup.
  res->fail = true;
  auto r = db.store->insert_to_table_or_index(t, table_row(-2, 1, 1), false, kNoIndex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Out of memory");
  auto key = index_key({Value::integer(3), Value::integer(1)}, false);
  auto ri = db.store->insert_to_table_or_index(t, index_row(-5, key), true, MVTableId{-5});
  ASSERT_FALSE(ri);
  EXPECT_TRUE(ri.error().is(TolveError::Kind::OutOfMemory));
  // Switched back before the state is examined and the store is torn down.
  res->fail = false;
  EXPECT_EQ(db.tx(t).write_set.chains.size(), 0u);
  EXPECT_TRUE(db.tx(t).savepoint_stack[0].created_table_versions.empty());
  EXPECT_TRUE(db.tx(t).savepoint_stack[0].written_chains.empty());
  EXPECT_EQ(db.store->live_version_count_approx.load(), 0u);
}

TEST(RowOps, SeekFindsVisibleRowsOfOneTableOnly) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t w = db.begin();
  // Table -3 sorts directly before table -2, so a forward seek running off its end meets row 9 of
  // table -2, and a backward seek in table -2 meets these rows.
  for (int64_t id : {1, 3, 5}) ASSERT_TRUE(s.insert_to_table_or_index(w, table_row(-3, id, 1), false, kNoIndex));
  ASSERT_TRUE(s.insert_to_table_or_index(w, table_row(-2, 9, 1), false, kNoIndex));
  ASSERT_TRUE(db.commit(w));
  // Left uncommitted to the end, so row 7 has a chain that t must pass over.
  const uint64_t hidden = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(hidden, table_row(-3, 7, 1), false, kNoIndex));
  const uint64_t t = db.begin();
  // The caller owns the cursor slot and hands the same one to every seek; the last assertion shows
  // that it was filled.
  std::unique_ptr<MvStore::RowsCursor> slot;
  auto seek = [&](int64_t table, int64_t from, bool inclusive, bool exact, bool backward) {
    auto r = s.seek_rowid(RowID{MVTableId{table}, from}, inclusive, exact, backward, t, slot);
    EXPECT_TRUE(r);
    // The value -1 stands for no row, which is unambiguous since the rowids here are positive.
    // Table ids are not compared, but the two tables use different rowids, so a row of the wrong
    // table would show.
    return r && *r ? std::get<0>((**r).row_id) : int64_t{-1};
  };
  EXPECT_EQ(seek(-3, 3, true, false, false), 3);
  EXPECT_EQ(seek(-3, 3, false, false, false), 5);
  EXPECT_EQ(seek(-3, 5, false, false, false), -1);  // 7 is invisible; -2's rows are another table
  // An exact seek for a row that exists but is invisible gives nothing and does not move on to
  // another row.
  EXPECT_EQ(seek(-3, 7, true, true, false), -1);
  EXPECT_EQ(seek(-3, 5, true, true, false), 5);
  EXPECT_EQ(seek(-3, 5, false, false, true), 3);
  // Row 100 does not exist: a backward seek may start beyond the last row and still finds row 9.
  EXPECT_EQ(seek(-2, 100, true, false, true), 9);
  EXPECT_EQ(seek(-2, 1, true, false, true), -1);  // stops at table -3's rows
  ASSERT_TRUE(slot);
}

TEST(RowOps, BTreeRowsAreShadowedByVersionsAndTombstones) {
  StoreDb db;
  MvStore& s = *db.store;
  const uint64_t reader = db.begin();
  const uint64_t other = db.begin();
  // With no chain in the store, nothing shadows the B-tree row, so it is valid.
  EXPECT_TRUE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{1}, reader).value());
  // Each transaction deletes a different B-tree row. The reader's own tombstone hides row 1 from
  // it at once, while the other's uncommitted one must not hide row 2 from the reader.
  ASSERT_TRUE(s.insert_tombstone_to_table_or_index(reader, RowID{MVTableId{-2}, int64_t{1}}, table_row(-2, 1, 0), false, kNoIndex));
  ASSERT_TRUE(s.insert_tombstone_to_table_or_index(other, RowID{MVTableId{-2}, int64_t{2}}, table_row(-2, 2, 0), false, kNoIndex));
  EXPECT_FALSE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{1}, reader).value());
  EXPECT_TRUE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{2}, reader).value());
  EXPECT_TRUE(chain_of(s, -2, 1)->versions[0].btree_resident());
  EXPECT_EQ(db.tx(reader).write_set.chains.size(), 1u);

  // The other deleter commits: a snapshot begun later sees the row gone,
  // the reader's older snapshot still sees it.
  ASSERT_TRUE(db.commit(other));
  const uint64_t later = db.begin();
  EXPECT_FALSE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{2}, later).value());
  EXPECT_TRUE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{2}, reader).value());
  // A version visible to the reader shadows the B-tree row too.
  ASSERT_TRUE(s.insert_to_table_or_index(reader, table_row(-2, 3, 1), false, kNoIndex));
  EXPECT_FALSE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{3}, reader).value());
  // The version in row 3 is uncommitted, so it hides the B-tree row from its writer and leaves it
  // valid for everyone else, such as this transaction.
  EXPECT_TRUE(s.query_btree_version_is_valid(MVTableId{-2}, false, int64_t{3}, later).value());
}

TEST(RowOps, IndexEntriesReadSeekAndShadowLikeRows) {
  StoreDb db;
  MvStore& s = *db.store;
  const MVTableId idx{-5};
  auto k1 = index_key({Value::integer(1), Value::integer(10)}, false);
  auto k2 = index_key({Value::integer(2), Value::integer(20)}, false);
  auto k3 = index_key({Value::integer(3), Value::integer(30)}, false);
  const uint64_t w = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(w, index_row(-5, k1), true, idx));
  // The keys 1 and 3 leave a gap that the other transaction fills with 2, so the walk below has an
  // invisible entry in the middle and not at an end.
  ASSERT_TRUE(s.insert_to_table_or_index(w, index_row(-5, k3), true, idx));
  const uint64_t other = db.begin();
  ASSERT_TRUE(s.insert_to_table_or_index(other, index_row(-5, k2), true, idx));
  // Three index inserts have been made so far, and each raised the epoch by one.
  EXPECT_EQ(s.index_rows_epoch.load(), 3u);

  auto read = s.read_from_table_or_index(w, RowID{idx, k1}, true, idx);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((**read).id, (RowID{idx, k1}));
  EXPECT_FALSE(s.read_from_table_or_index(w, RowID{idx, k2}, true, idx).value());
  // The mirror of the table check: an integer key with the index flag true is an internal error,
  // not an entry that was not found.
  auto int_key = s.read_from_table_or_index(w, RowID{idx, int64_t{1}}, true, idx);
  ASSERT_FALSE(int_key);
  EXPECT_EQ(int_key.error().to_string(), "Internal error: Index reads must have a record row_id");

  // The walk skips the other transaction's entry.
  auto it = s.index_rows.get(idx)->value().iter();
  std::vector<int64_t> seen;
  // Each call moves the iterator on to the next entry visible to w, and the empty result at the
  // end of the map stops the loop.
  while (auto found = s.find_next_visible_index_row(db.tx(w), it).value()) {
    auto values = ValueIterator::create((*found)->payload());
    // Collects the first value of each entry's key, so the keys (1, 10) and (3, 30) give 1 and 3.
    seen.push_back((*values->next())->as_integer());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3}));

  // B-tree entries: none in the store, one deleted by a tombstone of the
  // reader, one of another index map that does not exist.
  auto k4 = index_key({Value::integer(4), Value::integer(40)}, false);
  EXPECT_TRUE(s.query_btree_version_is_valid(idx, true, k4, w).value());
  EXPECT_TRUE(s.query_btree_version_is_valid(MVTableId{-9}, true, k4, w).value());
  ASSERT_TRUE(s.insert_tombstone_to_table_or_index(w, RowID{idx, k4}, index_row(-5, k4), true, idx));
  EXPECT_FALSE(s.query_btree_version_is_valid(idx, true, k4, w).value());
  EXPECT_TRUE(s.query_btree_version_is_valid(idx, true, k4, other).value());
  EXPECT_FALSE(s.query_btree_version_is_valid(idx, true, k1, w).value());  // its own version shadows it
}

}  // namespace

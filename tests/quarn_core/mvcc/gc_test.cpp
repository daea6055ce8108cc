// Garbage collection of row versions: the chain rule in both modes, the
// incremental sweep in slices, the full pass and when a commit starts one.
#include <gtest/gtest.h>

#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace {
using namespace mvcc_test;

constexpr uint64_t kNone = 0;
constexpr uint64_t kTx = uint64_t{1} << 40;  // marks a TxID in the table below

// One plain number covers the three kinds of mark a version can carry: 0 becomes none, 5 becomes
// timestamp 5, and 7 + kTx becomes the TxID 7. Timestamps written in these tests must therefore
// stay above 0 and below kTx.
PackedTs ts(uint64_t v) {
  if (v == kNone) return PackedTs::none();
  if (v >= kTx) return *PackedTs::pack(TxTimestampOrID::tx_id(v - kTx));
  return *PackedTs::pack(TxTimestampOrID::timestamp(v));
}

// A version in the tests' shorthand. With the last two members left out it is not B-tree resident
// and counts as never materialized.
struct V {
  uint64_t begin;
  uint64_t end;
  bool resident = false;
  WalPos at{};
};

// Ids start at 1 on every call and follow list order, so a test can name a version by its place:
// in {{2, 5}, {5, kNone}} the ended version is 1 and the current one 2.
VersionList chain_of(const std::vector<V>& vs) {
  VersionList out;
  uint64_t id = 1;
  for (const V& v : vs) {
    RowVersion rv;
    rv.id = id++;
    rv.begin = ts(v.begin);
    rv.end = ts(v.end);
    rv.set_btree_resident(v.resident);
    rv.materialized_at = v.at;
    out.push_back(rv);
  }
  return out;
}

TEST(GcVersionChain, RuleOfBothModes) {
  // The passive cases lie around this position: an ended version materialized exactly at {1, 3}
  // goes, one at {1, 4} stays. The bound is inclusive.
  const WalPos floor{1, 3};
  struct Case {
    const char* what;
    std::vector<V> chain;
    // The two bounds differ: an ended version goes when its end is at or below the LWM, a sole
    // current one only when its begin is strictly below it. For {{2, 5}, {5, kNone}}, durable up
    // to 10, an LWM of 4 keeps both, 5 drops the first and 6 drops both.
    uint64_t lwm;
    // Decides the note when {{2, 5}, {5, kNone}} loses its first version. At 1 the row never
    // reached the B-tree, so there is no note; at 3 the begin is durable but the end is not, so
    // the B-tree still holds the row and the note is set. Once the end is durable as well, an
    // earlier note is cleared.
    uint64_t durable;
    bool passive;
    std::vector<uint64_t> kept;  // version ids, in order
    // After the ended version is dropped, the current one alone does not show that an older row
    // still lies in the B-tree. The note keeps that fact, so each case checks it along with the
    // versions.
    bool underneath = false;     // the chain's note of a B-tree row afterwards
    bool underneath_before = false;
    // An ordinary table unless a case says otherwise. With -1, sqlite_schema, a B-tree resident
    // version stays even though a current one shadows it.
    int64_t table = -2;
  };
  const std::vector<Case> cases = {
      {"rolled back: begin and end none", {{kNone, kNone}, {2, kNone}}, 1, 0, false, {2}},
      {"ended exactly at the LWM goes; a sole current one that began at it stays",
       {{2, 5}, {5, kNone}}, 5, 10, false, {2}},
      {"a sole current one that began below the LWM and is durable goes", {{2, 5}, {5, kNone}}, 6, 10, false, {}},
      {"ended after the LWM stays", {{2, 5}, {5, kNone}}, 4, 10, false, {1, 2}},
      {"a TxID end never goes", {{2, 7 + kTx}}, kAllOnes, kAllOnes, false, {1}},
      {"not durable, shadowed by a current version: goes", {{2, 5}, {5, kNone}}, kAllOnes, 1, false, {2}},
      {"not durable and B-tree resident, shadowed: goes, noting the B-tree row", {{2, 5, true}, {5, kNone}}, kAllOnes,
       1, false, {2}, true},
      {"B-tree resident, no current version: stays", {{2, 5, true}}, kAllOnes, 1, false, {1}},
      {"... and in sqlite_schema stays", {{2, 5, true}, {5, kNone}}, kAllOnes, 1, false, {1, 2}, false, false, -1},
      {"one the last checkpoint wrote, shadowed: goes, noting the B-tree row", {{2, 5}, {5, kNone}}, kAllOnes, 3,
       false, {2}, true},
      {"a deletion the last checkpoint wrote ends the note", {{2, 5}, {7, kNone}}, kAllOnes, 5, false, {2}, false,
       true},
      {"a note outlives collections that drop nothing", {{2, 5}, {5, kNone}}, 4, 1, false, {1, 2}, true, true},
      {"an emptied chain has no note", {{5, kNone}}, kAllOnes, 6, false, {}, false, true},
      {"not durable, no current version: stays", {{2, 5}}, kAllOnes, 1, false, {1}},
      {"a current version still named by its writer does not shadow", {{2, 5}, {5 + kTx, kNone}}, kAllOnes, 1, false,
       {1, 2}},
      {"a deleted row ended durably goes", {{2, 5}}, kAllOnes, 10, false, {}},
      {"one committed version not yet durable stays", {{5, kNone}}, kAllOnes, 4, false, {1}},
      {"a sole current version that began at the LWM stays, its note too", {{5, kNone}}, 5, 10, false, {1}, true,
       true},
      {"a sole version its writer still names stays", {{5 + kTx, kNone}}, kAllOnes, kAllOnes, false, {1}},
      {"a sole rolled-back version goes", {{kNone, kNone}}, 1, 0, false, {}, false, true},
      {"passive: never materialized, never removed", {{2, 5}, {5, kNone}}, kAllOnes, kAllOnes, true, {1, 2}},
      {"passive: materialized at the floor goes, after it stays",
       {{2, 5, false, {1, 3}}, {5, 8, false, {1, 4}}, {8, kNone, false, {2, 0}}}, kAllOnes, 0, true, {2, 3}},
      {"passive: a sole current version materialized before the floor goes",
       {{2, kNone, false, {1, 2}}}, kAllOnes, 0, true, {}},
      {"passive: ... unless it began at the LWM", {{2, kNone, false, {1, 2}}}, 2, 0, true, {1}},
  };
  for (const Case& c : cases) {
    VersionChain chain;
    chain.versions = chain_of(c.chain);
    chain.set_btree_row_underneath(c.underneath_before);
    const size_t removed = gc_version_chain(chain, MVTableId{c.table}, c.lwm, c.durable, c.passive, floor);
    std::vector<uint64_t> kept;
    for (const auto& v : chain.versions) kept.push_back(v.id);
    EXPECT_EQ(kept, c.kept) << c.what;
    // The returned count is checked on its own: two versions given and one kept must report 1.
    EXPECT_EQ(removed, c.chain.size() - c.kept.size()) << c.what;
    EXPECT_EQ(chain.btree_row_underneath(), c.underneath) << c.what;
  }
}

TEST(GcVersionChain, ShrinksStorageOnlyWhenMostlyEmpty) {
  // TxID ends: nothing is collectable, only the storage changes.
  auto fill = [](size_t capacity, size_t n) {
    // The block is reserved before the versions are added, so capacity and count can be chosen
    // independently of how the list grows.
    VersionList vs;
    vs.reserve(capacity);
    for (size_t i = 0; i < n; ++i) vs.push_back(chain_of({{2, 9 + kTx}})[0]);
    return vs;
  };
  struct Case {
    size_t capacity, versions, after;
  };
  // A version goes back into the chain whatever block it had.
  for (const Case c : {Case{64, 15, 16}, Case{64, 16, 64}, Case{16, 3, 16}, Case{100, 3, 25}, Case{16, 1, 1},
                       Case{3, 1, 1}, Case{3, 2, 3}}) {
    VersionChain chain;
    chain.versions = fill(c.capacity, c.versions);
    auto& vs = chain.versions;
    // fill() gives every version the id 1. Distinct ids let the last loop show that moving to
    // another block neither lost nor reordered a version.
    for (size_t i = 0; i < vs.size(); ++i) vs[i].id = i + 1;
    // If the reserved block did not survive the assignment, the shrinking expected below would
    // prove nothing.
    ASSERT_EQ(vs.capacity(), c.capacity);
    EXPECT_EQ(gc_version_chain(chain, MVTableId{-2}, kAllOnes, kAllOnes, false, WalPos{}), 0u);
    EXPECT_EQ(vs.capacity(), c.after) << c.capacity << "/" << c.versions;
    ASSERT_EQ(vs.size(), c.versions);
    for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(vs[i].id, i + 1);
  }
  // A collected update leaves its current version in the chain's own slot,
  // whatever block the two had.
  for (size_t capacity : {2, 64}) {
    VersionChain chain;
    chain.versions.reserve(capacity);
    // Adding the versions one at a time keeps the block reserved above, whereas assigning the
    // whole list could replace it.
    for (const RowVersion& v : chain_of({{2, 5}, {5, kNone}})) chain.versions.push_back(v);
    // With durability at 1 the version ended at 5 goes because the current one shadows it, and the
    // current one stays because its begin, 5, is not durable yet.
    EXPECT_EQ(gc_version_chain(chain, MVTableId{-2}, kAllOnes, 1, false, WalPos{}), 1u) << capacity;
    ASSERT_EQ(chain.versions.size(), 1u);
    EXPECT_EQ(chain.versions.capacity(), 1u) << capacity;
    EXPECT_EQ(chain.versions[0].id, 2u);
    EXPECT_TRUE(chain.versions[0].end.is_none());
  }
}

struct GcDb : StoreDb {
  // The versions below carry made-up timestamps; the clock stands past them.
  explicit GcDb(bool passive = false) : StoreDb(passive) { store->clock.reset(100); }
  MvStore& s() { return *store; }
  // A table chain holding one committed version that began at `begin`.
  void put_row(MVTableId table, int64_t r, uint64_t begin) {
    auto chain = s().get_or_create_table_row_versions(RowID{table, r});
    std::unique_lock lock(chain->lock);
    chain->versions = chain_of({{begin, kNone}});
    // The chain is written directly, without a commit, so the live count has to be raised by hand;
    // the passes subtract what they remove. Calling this again for the same row replaces its
    // version but still adds one.
    s().live_version_count_approx.fetch_add(1);
  }
  void put_index_entry(MVTableId index, int64_t k, uint64_t begin) {
    auto e = s().get_or_create_index_rows(index);
    auto key = index_key({Value::integer(k), Value::integer(k)}, false);
    auto chain = e->mutable_value().find_or_insert(key, [] { return ChainSlot(); });
    std::unique_lock lock(chain->value()->lock);
    chain->value()->versions = chain_of({{begin, kNone}});
    s().live_version_count_approx.fetch_add(1);
  }
  // Counts chains that have lost their versions but are still in the map. A chain taken out of the
  // map is not counted, so after a pass that removes empty chains this falls rather than rises.
  size_t empty_table_chains() {
    size_t n = 0;
    auto it = s().rows.iter();
    while (auto e = it.next()) n += e->value()->versions.empty() ? 1 : 0;
    return n;
  }
  size_t empty_index_chains(MVTableId index) {
    size_t n = 0;
    auto e = s().index_rows.get(index);
    // An index without an entry in the outer map counts as having no empty chains.
    if (!e) return 0;
    auto it = e->value().iter();
    while (auto c = it.next()) n += c->value()->versions.empty() ? 1 : 0;
    return n;
  }
};

constexpr MVTableId kTable{-2};
constexpr MVTableId kIndex{-3};

TEST(GcIncremental, SweepsInSlicesAndResumesAtItsCursors) {
  GcDb db;
  ASSERT_TRUE(db.s().get_new_transaction_database_header(*db.pager));
  for (int64_t r = 1; r <= 5000; ++r) db.put_row(kTable, r, 1);
  for (int64_t k = 1; k <= 5000; ++k) db.put_index_entry(kIndex, k, 1);
  // Durability and the clock are set before the reader begins, because its begin fixes the LWM at
  // 10. All the versions began at 1, below that and durable, so each one is collectable and only
  // the slice size limits the first pass.
  db.s().durable_txid_max.store(5);
  db.s().clock.reset(10);
  const uint64_t reader = db.begin();  // the LWM: 10

  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.empty_table_chains(), 4096u);
  EXPECT_EQ(db.empty_index_chains(kIndex), 4096u);
  ASSERT_TRUE(db.s().gc_table_cursor);
  // The cursor names the last chain visited, not the next one. Tables and index entries each have
  // their own slice of 4096, which leaves 5000 - 4096 = 904 live versions on either side.
  EXPECT_EQ(std::get<0>(db.s().gc_table_cursor->row_id), 4096);
  ASSERT_TRUE(db.s().gc_index_cursor);
  EXPECT_EQ(db.s().live_version_count_approx.load(), 2 * 904u);
  EXPECT_EQ(db.s().live_versions_at_last_gc.load(), 2 * 904u);
  EXPECT_EQ(db.s().gc_last_lwm.load(), kAllOnes);  // the sweep is not finished

  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.empty_table_chains(), 5000u);
  EXPECT_EQ(db.empty_index_chains(kIndex), 5000u);
  EXPECT_FALSE(db.s().gc_table_cursor);
  EXPECT_FALSE(db.s().gc_index_cursor);
  EXPECT_EQ(db.s().gc_last_lwm.load(), 10u);
  EXPECT_EQ(db.s().live_version_count_approx.load(), 0u);

  // The LWM has not moved: the next pass visits nothing.
  db.put_row(kTable, 6000, 2);
  // Row 6000 began at 2, which is below the LWM and durable, so a visit would collect it. That it
  // survives shows the sweep was skipped; the baseline of live versions is renewed all the same.
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.s().rows.get(RowID{kTable, 6000})->value()->versions.size(), 1u);
  EXPECT_EQ(db.s().live_versions_at_last_gc.load(), 1u);
  // It moves once the reader ends: a new sweep, again of two slices (5001
  // chains now).
  db.rollback(reader);
  ASSERT_TRUE(db.s().gc_incremental());
  // Chains emptied earlier still take up room in a slice: 4096 of the 5001 are visited now, and
  // row 6000, the last, is reached only by the second call.
  EXPECT_TRUE(db.s().gc_table_cursor);
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_TRUE(db.s().rows.get(RowID{kTable, 6000})->value()->versions.empty());
  EXPECT_EQ(db.s().live_version_count_approx.load(), 0u);
  // Chains emptied by the sweep stay in the maps.
  EXPECT_EQ(db.s().rows.len(), 5001u);
}

TEST(GcIncremental, NeverBesideAnotherPassOrABlockingCheckpoint) {
  GcDb db;
  db.s().durable_txid_max.store(5);
  db.put_row(kTable, 1, 1);
  // Stands for another pass at work. The call must succeed without collecting, and must not clear
  // a flag it did not set itself.
  db.s().gc_in_progress.store(true);
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.empty_table_chains(), 0u);
  EXPECT_TRUE(db.s().gc_in_progress.load());
  EXPECT_TRUE(db.s().blocking_checkpoint_lock->is_free());
  db.s().gc_in_progress.store(false);

  // Stands for a blocking checkpoint. The pass gives way instead of waiting or failing.
  ASSERT_TRUE(db.s().blocking_checkpoint_lock->try_exclusive());
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.empty_table_chains(), 0u);
  ASSERT_TRUE(db.s().blocking_checkpoint_lock->unlock());

  // With both obstacles gone the same row is collected, so they alone held it back. The pass must
  // also leave the flag and the lock free for the next one.
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.empty_table_chains(), 1u);
  EXPECT_FALSE(db.s().gc_in_progress.load());
  EXPECT_TRUE(db.s().blocking_checkpoint_lock->is_free());
}

// With no transaction live, a commit that ends a version while the pass
// runs stands at or above the clock's value the pass read: a transaction
// begun meanwhile may still see the ended version, so it stays. (The clock
// stands at 100; the commit at 150 is one made during the pass.)
TEST(GcIncremental, AVersionEndedAfterThePassBeganStays) {
  for (bool full : {false, true}) {
    GcDb db;
    // Everything here is durable, so only the LWM can keep a version. The end at 90 lies below the
    // clock's 100 and goes; the end at 150 lies above it and stays.
    db.s().durable_txid_max.store(500);
    auto chain = db.s().get_or_create_table_row_versions(RowID{kTable, 1});
    chain->versions = chain_of({{1, 90}, {90, 150}, {150, kNone}});
    ASSERT_TRUE(full ? db.s().drop_unused_row_versions_inner(false) : db.s().gc_incremental());
    ASSERT_EQ(chain->versions.size(), 2u) << full;
    EXPECT_EQ(chain->versions[0].id, 2u);
  }
}

TEST(GcIncremental, PassiveModeNeedsMaterializedVersions) {
  GcDb db(true);
  db.put_row(kTable, 1, 1);
  {
    auto chain = db.s().get_or_create_table_row_versions(RowID{kTable, 2});
    std::unique_lock lock(chain->lock);
    chain->versions = chain_of({{1, kNone, false, WalPos{1, 2}}});
  }
  // The floor now equals the position where row 2 was materialized, which is enough to collect it.
  // Row 1 has no such position, so its version stays however far the floor moves.
  db.s().backfill_floor->pos = WalPos{1, 2};
  const uint64_t clock_before = db.s().clock.peek();
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_EQ(db.s().rows.get(RowID{kTable, 1})->value()->versions.size(), 1u);
  EXPECT_TRUE(db.s().rows.get(RowID{kTable, 2})->value()->versions.empty());
  // One tick for the pass, one per chain visited.
  EXPECT_EQ(db.s().clock.peek(), clock_before + 3);
}

TEST(Gc, TablesAndIndexesPastTheReaderFloorWait) {
  GcDb db;
  db.s().durable_txid_max.store(5);
  constexpr MVTableId kNew{-7};
  constexpr MVTableId kNewIndex{-8};
  // Both ids get a root page entry tied to a position that the floor must reach. kTable gets none
  // here, so its row serves as the control: it is collected while the others wait.
  for (MVTableId id : {kNew, kNewIndex})
    ASSERT_TRUE(db.s().table_id_to_rootpage.insert(id, RootEntry{static_cast<uint64_t>(-id.value), 0, kAllOnes, 5, 1}));
  db.put_row(kNew, 1, 1);
  db.put_row(kTable, 1, 1);
  db.put_index_entry(kNewIndex, 1, 1);
  db.s().backfill_floor->pos = WalPos{1, 4};
  ASSERT_TRUE(db.s().gc_incremental());
  // The full pass has to respect the floor too. Since it removes empty chains when given true,
  // finding the new index's chain still in the map also shows that it was not emptied.
  ASSERT_TRUE(db.s().drop_unused_row_versions_inner(true));
  EXPECT_EQ(db.s().rows.get(RowID{kNew, 1})->value()->versions.size(), 1u);
  EXPECT_EQ(db.s().index_rows.get(kNewIndex)->value().len(), 1u);
  EXPECT_FALSE(db.s().rows.get(RowID{kTable, 1}));

  // One step further, the floor reaches the position and the same versions are collected. The
  // incremental pass leaves their chains in the maps, so they can still be looked up.
  db.s().backfill_floor->pos = WalPos{1, 5};
  ASSERT_TRUE(db.s().gc_incremental());
  EXPECT_TRUE(db.s().rows.get(RowID{kNew, 1})->value()->versions.empty());
  EXPECT_EQ(db.empty_index_chains(kNewIndex), 1u);
}

TEST(GcFull, RemovesEmptyChainsOnRequestAndForgetsUnnamedFinalStates) {
  GcDb db;
  db.s().durable_txid_max.store(5);
  db.put_row(kTable, 1, 1);
  db.put_index_entry(kIndex, 1, 1);
  {
    // A delete committed by transaction 50 but not yet rewritten.
    auto chain = db.s().get_or_create_table_row_versions(RowID{kTable, 2});
    std::unique_lock lock(chain->lock);
    chain->versions = chain_of({{1, 50 + kTx}});
  }
  using State = mvcc::database::TransactionState;
  // Row 2 still names transaction 50 as its end, so that final state has to outlast the pass. No
  // version names 51, so its state can be forgotten.
  ASSERT_TRUE(db.s().finalized_tx_states.insert(uint64_t{50}, State::committed(4)));
  ASSERT_TRUE(db.s().finalized_tx_states.insert(uint64_t{51}, State::committed(3)));
  // A made-up cursor, set only to show at the end that the full pass does not touch it.
  db.s().gc_table_cursor = RowID{kTable, 1};

  ASSERT_TRUE(db.s().drop_unused_row_versions_inner(false));
  EXPECT_EQ(db.s().rows.len(), 2u);
  EXPECT_EQ(db.empty_table_chains(), 1u);
  EXPECT_EQ(db.s().index_rows.get(kIndex)->value().len(), 1u);
  EXPECT_TRUE(db.s().finalized_tx_states.get(uint64_t{50}));
  EXPECT_FALSE(db.s().finalized_tx_states.get(uint64_t{51}));

  ASSERT_TRUE(db.s().drop_unused_row_versions_inner(true));
  EXPECT_EQ(db.s().rows.len(), 1u);
  EXPECT_TRUE(db.s().rows.get(RowID{kTable, 2}));
  // The inner map of an index stays, empty.
  ASSERT_TRUE(db.s().index_rows.get(kIndex));
  EXPECT_EQ(db.s().index_rows.get(kIndex)->value().len(), 0u);
  // Only the two put_ helpers raised the count, and their versions are the two collected. Row 2
  // was written directly and never counted, so the total returns to 0.
  EXPECT_EQ(db.s().live_version_count_approx.load(), 0u);
  // The full pass leaves the incremental sweep's state alone.
  EXPECT_TRUE(db.s().gc_table_cursor);
  EXPECT_EQ(db.s().gc_last_lwm.load(), kAllOnes);
}

TEST(GcTrigger, ThresholdDecidesWhetherACommitStartsAPass) {
  GcDb db;
  db.s().durable_txid_max.store(5);
  // Puts the row back before each call, as an earlier one may have emptied its chain, and reports
  // whether the pass ran by looking at that chain.
  auto collected_after_commit = [&](bool checkpoint_requested) {
    db.put_row(kTable, 1, 1);
    EXPECT_TRUE(db.s().gc_after_commit(checkpoint_requested));
    return db.s().rows.get(RowID{kTable, 1})->value()->versions.empty();
  };
  // 16384 by default: one new version is not enough.
  EXPECT_FALSE(collected_after_commit(false));
  // A negative threshold turns the trigger off, even with a million live versions.
  db.s().gc_version_threshold.store(-1);
  db.s().live_version_count_approx.store(1'000'000);
  EXPECT_FALSE(db.s().gc_due());
  EXPECT_FALSE(collected_after_commit(false));
  db.s().gc_version_threshold.store(0);
  EXPECT_TRUE(db.s().gc_due());
  EXPECT_FALSE(collected_after_commit(true));  // the checkpoint collects instead
  EXPECT_TRUE(collected_after_commit(false));
  // 0: every commit, even with nothing new.
  EXPECT_TRUE(db.s().gc_due());
  // What counts is the growth since the last pass, and reaching the threshold is enough: 5 - 2 = 3
  // is due, 5 - 3 = 2 is not.
  db.s().gc_version_threshold.store(3);
  db.s().live_version_count_approx.store(5);
  db.s().live_versions_at_last_gc.store(2);
  EXPECT_TRUE(db.s().gc_due());
  db.s().live_versions_at_last_gc.store(3);
  EXPECT_FALSE(db.s().gc_due());
  // Here the live count, 5, is below the baseline. This must read as no growth; an unsigned
  // difference would wrap to a huge number and start a pass.
  db.s().live_versions_at_last_gc.store(9);  // collected past the baseline
  EXPECT_FALSE(db.s().gc_due());
}

}  // namespace

// The store's fields as they stand at open.
#include "quarn_core/mvcc/database/store.h"

#include <gtest/gtest.h>

#include "tests/quarn_core/skiplist/skiplist_test_util.h"

namespace {
using namespace quarn_core;
using namespace quarn_core::mvcc::database;

TEST(MvStore, ValuesAtOpen) {
  auto store = MvStore::create(skiplist::NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource()),
                               nullptr, false);
  ASSERT_TRUE(store);
  MvStore& s = **store;
  EXPECT_EQ(s.rows.len(), 0u);
  EXPECT_EQ(s.index_rows.len(), 0u);
  EXPECT_EQ(s.txs.len(), 0u);
  EXPECT_EQ(s.finalized_tx_states.len(), 0u);
  ASSERT_EQ(s.table_id_to_rootpage.len(), 1u);
  EXPECT_EQ(s.table_id_to_rootpage.get(MVTableId{-1})->value(), (RootEntry{1, 0, kAllOnes, 0, 0}));
  EXPECT_EQ(s.tx_ids.load(), 1u);
  EXPECT_EQ(s.version_id_counter.load(), 1u);
  EXPECT_EQ(s.next_rowid.load(), 0u);
  EXPECT_EQ(s.next_table_id.load(), -2);
  EXPECT_EQ(s.clock.peek(), 0u);
  EXPECT_EQ(s.exclusive_tx.load(), 0u);
  EXPECT_TRUE(s.commit_coordinator->pager_commit_lock->is_free());
  EXPECT_FALSE(s.global_header->header);
  EXPECT_TRUE(s.blocking_checkpoint_lock->is_free());
  EXPECT_EQ(s.gc_version_threshold.load(), 16384);
  EXPECT_EQ(s.gc_last_lwm.load(), kAllOnes);
  EXPECT_FALSE(s.gc_table_cursor);
  EXPECT_FALSE(s.experimental_mvcc_passive_checkpoint);
  EXPECT_EQ(s.backfill_floor->pos, WalPos{});
  EXPECT_TRUE(s.debug().starts_with("MvStore { rows: SkipMap { .. }, table_id_to_rootpage: SkipMap { .. }"));
}

// The six maps of the store with their own key and value types; every node
// goes through the store's allocator and comes back once the store is gone.
TEST(MvStore, TheSixMapsAllocateThroughTheStoresHandle) {
  auto res = skiplist_test::counting_resource();
  {
    auto store = MvStore::create(res, nullptr, false);
    ASSERT_TRUE(store);
    MvStore& s = **store;
    auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
    auto key = SortableIndexKey::create(*ImmutableRecord::from_values(std::vector<Value>{Value::integer(3), Value::integer(1)}), info);
    ASSERT_TRUE(key);

    ASSERT_TRUE(s.rows.find_or_insert(TableRowKey{MVTableId{-2}, 1}, [] { return ChainSlot(); }));
    ASSERT_TRUE(s.table_id_to_rootpage.insert(MVTableId{-2}, RootEntry{2, 0, kAllOnes, 0, 0}));
    auto index = s.index_rows.find_or_insert(MVTableId{-3}, [&] { return IndexMap(s.alloc); });
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->mutable_value().find_or_insert(*key, [] { return ChainSlot(); }));
    EXPECT_TRUE(s.index_rows.get(MVTableId{-3})->value().get(**key));
    ASSERT_TRUE(s.txs.insert_with(1, [] { return Transaction(1, 0, WalPos{}, 0, mvcc::HeaderBytes{}); }));
    ASSERT_TRUE(s.finalized_tx_states.try_insert(1, TransactionState::committed(4)));
    EXPECT_EQ(s.txs.len(), 1u);
    EXPECT_GE(res->blocks.load(), 6);
  }
  skiplist_test::drain_collector();
  EXPECT_EQ(res->blocks.load(), 0);
}

// A chain lives in its map node's block: the block goes with the node when
// nothing else holds the chain, and otherwise waits for the chain's last
// handle, past the node's removal and the store's end, freed through the
// store's allocator.
TEST(MvStore, AChainHeldPastItsNodeKeepsTheNodesBlock) {
  auto res = skiplist_test::counting_resource();
  SharedVersionChain held;
  {
    auto store = MvStore::create(res, nullptr, false);
    ASSERT_TRUE(store);
    MvStore& s = **store;
    skiplist_test::drain_collector();
    const long at_open = res->blocks.load();
    const auto version = [](uint64_t id) {
      RowVersion v;
      v.id = id;
      v.row = Row{RowID{MVTableId{-2}, int64_t{1}}, *RecordBytes::copy_of(std::vector<uint8_t>{2, 1, 7}), 1};
      return v;
    };

    // Nothing holds the first chain: its node's removal frees the one block.
    ASSERT_TRUE(s.rows.find_or_insert(TableRowKey{MVTableId{-2}, 1}, [] { return ChainSlot(); }));
    EXPECT_EQ(res->blocks.load(), at_open + 1);
    ASSERT_TRUE(s.rows.remove(TableRowKey{MVTableId{-2}, 1}));
    skiplist_test::drain_collector();
    EXPECT_EQ(res->blocks.load(), at_open);

    // A handle outlives the second one's node, then the store.
    {
      auto e = s.rows.find_or_insert(TableRowKey{MVTableId{-2}, 2}, [] { return ChainSlot(); });
      ASSERT_TRUE(e);
      held = e->value();
      held->versions.push_back(version(1));
    }
    ASSERT_TRUE(s.rows.remove(TableRowKey{MVTableId{-2}, 2}));
    skiplist_test::drain_collector();
    EXPECT_EQ(res->blocks.load(), at_open + 1);
    held->versions.push_back(version(2));
    ASSERT_EQ(held->versions.size(), 2u);
    EXPECT_EQ(held->versions.back().id, 2u);

    // The third stays in the map until the store goes.
    auto e = s.rows.find_or_insert(TableRowKey{MVTableId{-2}, 3}, [] { return ChainSlot(); });
    ASSERT_TRUE(e);
    SharedVersionChain copy = e->value();
    EXPECT_TRUE(e->value() == copy);
    held = copy;
  }
  skiplist_test::drain_collector();
  EXPECT_EQ(res->blocks.load(), 1);
  held->versions.push_back(RowVersion{});
  held.reset();
  EXPECT_EQ(res->blocks.load(), 0);
}

TEST(MvStore, OpeningWithoutMemoryIsOutOfMemory) {
  auto res = skiplist_test::counting_resource();
  res->fail = true;
  auto store = MvStore::create(res, nullptr, true);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is(TolveError::Kind::OutOfMemory));
}

}  // namespace

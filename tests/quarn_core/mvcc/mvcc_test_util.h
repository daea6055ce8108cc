#pragma once
// A version store over an in-memory database file with its own pager, for
// the tests of beginning transactions and of the row operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/value.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

namespace mvcc_test {

using namespace quarn_core;
using namespace quarn_core::mvcc::database;

inline mvcc::MvStoreOpenArgs open_args(std::shared_ptr<io::IO> io, std::string path, bool passive = false) {
  mvcc::MvStoreOpenArgs args;
  args.io = std::move(io);
  args.path = std::move(path);
  args.flags = io::OpenFlags::Create();
  args.passive_checkpoint = passive;
  return args;
}

struct StoreDb {
  std::shared_ptr<io::MemoryIO> io = io::MemoryIO::new_();
  std::shared_ptr<storage::Pager> pager;
  std::shared_ptr<MvStore> store;

  explicit StoreDb(bool passive = false) {
    auto file = io->open_file("test.db", io::OpenFlags::Create(), false);
    EXPECT_TRUE(file);
    storage::PagerSetup setup;
    setup.io = io;
    setup.file = *file;
    auto opened = storage::open_pager(std::move(setup));
    EXPECT_TRUE(opened) << opened.error().to_string();
    pager = *opened;
    auto s = open_version_store(open_args(io, "test.db", passive));
    EXPECT_TRUE(s) << s.error().to_string();
    store = *s;
  }

  // The commit helpers over a store and pager made elsewhere.
  StoreDb(std::shared_ptr<storage::Pager> p, std::shared_ptr<MvStore> s) : pager(std::move(p)), store(std::move(s)) {}

  uint64_t begin() {
    auto id = store->begin_tx_with_schema_generation(*pager, std::nullopt);
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  const Transaction& tx(uint64_t id) const { return store->txs.get(id)->value(); }
  void set_state(uint64_t id, mvcc::database::TransactionState s) { ASSERT_TRUE(tx(id).state.store(s)); }

  // The commit reduced to what the row operations rely on: a commit
  // timestamp taken with the move to Preparing, the wait for dependencies,
  // validation, versions rewritten to the timestamp, dependents released,
  // removal. The rollback is the store's own.
  uint64_t prepare(uint64_t id) {
    return store->clock.locked([&](uint64_t& counter) {
      const uint64_t end_ts = counter++;
      EXPECT_TRUE(tx(id).state.store(TransactionState::preparing(end_ts)));
      return end_ts;
    });
  }
  Result<void> commit(uint64_t id) {
    const uint64_t end_ts = prepare(id);
    return finish_commit(id, end_ts);
  }
  Result<void> finish_commit(uint64_t id, uint64_t end_ts) {
    const Transaction& t = tx(id);
    // The transactions this one read from speculatively finish first (they
    // never wait for this one: they prepared before it began).
    while (t.commit_dep_counter.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    if (t.abort_now.load(std::memory_order_acquire)) {
      rollback(id);
      return Err(TolveError(TolveError::Kind::CommitDependencyAborted));
    }
    if (auto v = store->validate_write_set(end_ts, t); !v) {
      rollback(id);
      return v;
    }
    rewrite(id, [&](RowVersion& v, bool begin) {
      (begin ? v.begin : v.end) = *PackedTs::pack(TxTimestampOrID::timestamp(end_ts));
    });
    EXPECT_TRUE(t.state.store(TransactionState::committed(end_ts)));
    uint64_t last = store->last_committed_tx_ts.load();
    while (last < end_ts && !store->last_committed_tx_ts.compare_exchange_weak(last, end_ts)) {
    }
    store->resolve_commit_dependents(t, false);
    finish(id);
    return {};
  }
  void rollback(uint64_t id) { EXPECT_TRUE(store->rollback_tx_versions(id)); }

 private:
  using TransactionState = mvcc::database::TransactionState;
  template <class F>
  void rewrite(uint64_t id, F&& f) {
    const Transaction& t = tx(id);
    std::lock_guard ws(t.write_set_mutex);
    const auto mine = *PackedTs::pack(TxTimestampOrID::tx_id(id));
    for (auto& [rid, chain] : t.write_set.chains) {
      std::unique_lock lock(chain->lock);
      for (auto& v : chain->versions) {
        if (v.begin == mine) f(v, true);
        if (v.end == mine) f(v, false);
      }
    }
  }
  void finish(uint64_t id) {
    const Transaction& t = tx(id);
    EXPECT_TRUE(store->unlock_commit_lock_if_held(t));
    if (store->exclusive_tx.load() == id) {
      EXPECT_TRUE(store->release_exclusive_tx(id));
    }
    EXPECT_TRUE(store->remove_tx(id));
  }
};

inline Row table_row(int64_t table, int64_t rowid, uint8_t value) {
  return *Row::new_table_row_in(RowID{MVTableId{table}, rowid}, std::vector<uint8_t>{value}, 1);
}

// A key of a one-column index whose entries end with the rowid.
inline SharedIndexKey index_key(std::vector<Value> values, bool unique) {
  static const std::vector<IndexColumnKey> one_column{{}};
  auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(one_column, true, unique));
  return *SortableIndexKey::create(*ImmutableRecord::from_values(values), info);
}
inline Row index_row(int64_t index, SharedIndexKey key) { return Row{RowID{MVTableId{index}, std::move(key)}, nullptr, 2}; }

}  // namespace mvcc_test

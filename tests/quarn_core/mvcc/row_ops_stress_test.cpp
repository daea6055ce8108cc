// Threads run transactions that update overlapping rows and the entries of
// a unique index on their value, and finish them by commit (with
// validation) or rollback. Afterwards every chain is walked: each version
// appears once, no version still names a transaction, committed versions
// stand in begin order with ends after begins, every row has at most one
// live version, and every unique value at most one live entry, the one of
// the row that holds it. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace {
using namespace mvcc_test;

constexpr MVTableId kTable{-2};
constexpr MVTableId kIndex{-5};
constexpr MVTableId kNoIndex{0};
constexpr int kRows = 6;
constexpr int kValues = 4;

SharedIndexKey key_of(uint8_t value, int64_t rowid) { return index_key({Value::integer(value), Value::integer(rowid)}, true); }

// One update of row r to value v; false when the transaction ended early
// (a write-write conflict, rolled back).
bool run_one(StoreDb& db, std::mt19937& rng, std::atomic<int>& committed) {
  MvStore& s = *db.store;
  auto id = s.begin_tx_with_schema_generation(*db.pager, std::nullopt);
  if (!id) {
    ADD_FAILURE() << id.error().to_string();
    return false;
  }
  const int64_t r = 1 + static_cast<int64_t>(rng() % kRows);
  const uint8_t v = static_cast<uint8_t>(1 + rng() % kValues);
  auto old = s.read_from_table_or_index(*id, RowID{kTable, r}, false, kNoIndex);
  if (!old) {
    ADD_FAILURE() << old.error().to_string();
    return false;
  }
  auto give_up = [&](const TolveError& e) {
    EXPECT_TRUE(e.is(TolveError::Kind::WriteWriteConflict)) << e.to_string();
    db.rollback(*id);
    return false;
  };
  // A version read from a transaction still preparing vanishes when that
  // one rolls back; this transaction then depends on it and cannot commit.
  bool vanished = false;
  if (*old) {
    auto del = s.delete_from_table_or_index(*id, RowID{kTable, r}, false, kNoIndex);
    if (!del) return give_up(del.error());
    vanished = vanished || !*del;
    const uint8_t was = (**old).data->data()[0];
    auto del_index = s.delete_from_table_or_index(*id, RowID{kIndex, key_of(was, r)}, true, kIndex);
    if (!del_index) return give_up(del_index.error());
    vanished = vanished || !*del_index;
  }
  EXPECT_TRUE(s.insert_to_table_or_index(*id, table_row(kTable.value, r, v), false, kNoIndex));
  EXPECT_TRUE(s.insert_to_table_or_index(*id, index_row(kIndex.value, key_of(v, r)), true, kIndex));
  auto c = db.commit(*id);
  if (vanished) {
    EXPECT_FALSE(c) << "a commit over a vanished read";
    if (!c) {
      EXPECT_TRUE(c.error().is(TolveError::Kind::CommitDependencyAborted)) << c.error().to_string();
    }
    return false;
  }
  if (c) {
    committed.fetch_add(1);
    return true;
  }
  EXPECT_TRUE(c.error().is(TolveError::Kind::WriteWriteConflict) ||
              c.error().is(TolveError::Kind::CommitDependencyAborted))
      << c.error().to_string();
  return false;
}

struct Checked {
  std::set<uint64_t> version_ids;
  size_t versions = 0;
};

// The chain's invariants; the live version, if any.
const RowVersion* check_chain(const VersionChain& chain, Checked& seen) {
  const RowVersion* live = nullptr;
  uint64_t last_begin = 0;
  for (const RowVersion& v : chain.versions) {
    ++seen.versions;
    EXPECT_TRUE(seen.version_ids.insert(v.id).second) << "version " << v.id << " appears twice";
    auto b = v.begin.get();
    auto e = v.end.get();
    EXPECT_FALSE(b && b->kind == TxTimestampOrID::Kind::TxID) << "begin still names " << v.begin.debug();
    EXPECT_FALSE(e && e->kind == TxTimestampOrID::Kind::TxID) << "end still names " << v.end.debug();
    if (!b) {
      EXPECT_FALSE(e) << "a rolled-back version keeps its end";
      continue;
    }
    EXPECT_GE(b->value, last_begin);
    last_begin = b->value;
    if (e) {
      EXPECT_LT(b->value, e->value);
    } else {
      EXPECT_EQ(live, nullptr) << "two live versions of one row";
      live = &v;
    }
  }
  return live;
}

TEST(RowOpsStress, ConcurrentUpdatersLeaveConsistentChainsAndUniqueKeys) {
  StoreDb db;
  // One pager stands for every thread's connection: the committed header is
  // loaded before they start, so that none of them reads page 1 through it.
  ASSERT_TRUE(db.store->get_new_transaction_database_header(*db.pager));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kPerThread; ++i) (void)run_one(db, rng, committed);
    });
  }
  for (auto& th : threads) th.join();
  MvStore& s = *db.store;
  EXPECT_EQ(s.txs.len(), 0u);
  EXPECT_TRUE(s.blocking_checkpoint_lock->is_free());
  EXPECT_GT(committed.load(), kRows);

  Checked seen;
  std::map<int64_t, uint8_t> live_rows;
  auto rows = s.rows.iter();
  while (auto e = rows.next()) {
    if (const RowVersion* live = check_chain(*e->value(), seen)) live_rows[e->key().rowid] = live->row.data()->data()[0];
  }
  std::map<int64_t, std::vector<int64_t>> live_by_value;  // value -> rowids with a live entry
  auto index = s.index_rows.get(kIndex);
  ASSERT_TRUE(index);
  auto entries = index->value().iter();
  while (auto e = entries.next()) {
    if (check_chain(*e->value(), seen)) {
      std::vector<ValueRef> cols;
      auto it = ValueIterator::create(e->key()->payload());
      ASSERT_TRUE(it);
      while (auto c = it->next()) cols.push_back(**c);
      live_by_value[cols[0].as_integer()].push_back(cols[1].as_integer());
    }
  }
  for (const auto& [value, rowids] : live_by_value) {
    ASSERT_EQ(rowids.size(), 1u) << "unique value " << value << " is live under " << rowids.size() << " rows";
    auto row = live_rows.find(rowids[0]);
    ASSERT_NE(row, live_rows.end()) << "entry of a row with no live version";
    EXPECT_EQ(row->second, value);
  }
  // Each live row has its entry, unless another row took its value first
  // (then its commit failed and it holds its older value with that entry).
  for (const auto& [rowid, value] : live_rows) {
    auto it = live_by_value.find(value);
    ASSERT_NE(it, live_by_value.end()) << "row " << rowid << " holds " << int(value) << " without an entry";
    EXPECT_EQ(it->second[0], rowid);
  }
  EXPECT_EQ(seen.version_ids.size(), seen.versions);
}

}  // namespace

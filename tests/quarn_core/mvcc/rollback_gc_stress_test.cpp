// Writers update overlapping rows and the entries of an index on their
// value inside statement and named savepoints, rolling back statements,
// savepoints and whole transactions at random, while incremental
// collections run beside them and readers hold snapshots. Afterwards the
// chains hold exactly the versions of committed work that a live snapshot
// may still need, each once, with the commit timestamps as begin and end,
// and every reader read the same rows at its end as at its start. Short
// enough for the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace {
using namespace mvcc_test;

constexpr MVTableId kTable{-2};
constexpr MVTableId kIndex{-3};
constexpr MVTableId kNoIndex{0};
constexpr int64_t kRows = 8;
constexpr uint64_t kValues = 5;

uint64_t tag_of(const SharedRecord& data) {
  uint64_t tag = 0;
  std::memcpy(&tag, data->data(), sizeof tag);
  return tag;
}
Row row_with(int64_t r, uint64_t tag) {
  uint8_t bytes[sizeof tag];
  std::memcpy(bytes, &tag, sizeof tag);
  return *Row::new_table_row_in(RowID{kTable, r}, bytes, 1);
}
// The index entry of row r holding `tag`: (tag mod kValues, r).
std::pair<int64_t, int64_t> entry_of(int64_t r, uint64_t tag) { return {static_cast<int64_t>(tag % kValues), r}; }
SharedIndexKey key_of(int64_t r, uint64_t tag) {
  auto [v, rowid] = entry_of(r, tag);
  return index_key({Value::integer(v), Value::integer(rowid)}, false);
}

struct Write {
  int64_t row;
  uint64_t tag;
};
struct Committed {
  uint64_t ts;
  std::vector<Write> writes;  // in the order made
};

// What a snapshot sees: every row's tag and every index entry.
struct View {
  std::map<int64_t, uint64_t> rows;
  std::set<std::pair<int64_t, int64_t>> entries;
  friend bool operator==(const View&, const View&) = default;
};

View read_view(MvStore& s, uint64_t tx) {
  View v;
  for (int64_t r = 1; r <= kRows; ++r) {
    auto row = s.read_from_table_or_index(tx, RowID{kTable, r}, false, kNoIndex);
    EXPECT_TRUE(row);
    if (row && *row) v.rows[r] = tag_of((**row).data);
  }
  auto index = s.index_rows.get(kIndex);
  if (!index) return v;
  auto it = index->value().iter();
  while (auto e = it.next()) {
    auto entry = s.read_from_table_or_index(tx, RowID{kIndex, e->key()}, true, kIndex);
    EXPECT_TRUE(entry);
    if (!entry || !*entry) continue;
    std::vector<ValueRef> cols;
    auto values = ValueIterator::create(e->key()->payload());
    while (auto c = values->next()) cols.push_back(**c);
    v.entries.emplace(cols[0].as_integer(), cols[1].as_integer());
  }
  return v;
}

// A consistent view: one entry per row, the one of its value.
void expect_consistent(const View& v) {
  EXPECT_EQ(v.rows.size(), static_cast<size_t>(kRows));
  std::set<std::pair<int64_t, int64_t>> expected;
  for (const auto& [r, tag] : v.rows) expected.insert(entry_of(r, tag));
  EXPECT_EQ(v.entries, expected);
}

class Writer {
 public:
  Writer(StoreDb& db, int id) : db_(db), s_(*db.store), rng_(977 * id + 5), next_tag_((uint64_t(id) + 1) << 32) {}

  // One transaction to its end.
  void run_one() {
    auto begun = s_.begin_tx_with_schema_generation(*db_.pager, std::nullopt);
    ASSERT_TRUE(begun) << begun.error().to_string();
    tx_ = *begun;
    scopes_.assign(1, {});
    const bool named = coin(3);
    if (named) {
      ASSERT_TRUE(s_.begin_named_savepoint(tx_, "sp", false, 5));
      scopes_.emplace_back();
    }
    const int statements = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < statements; ++i) {
      ASSERT_TRUE(s_.begin_savepoint(tx_));
      scopes_.emplace_back();
      const int updates = 1 + static_cast<int>(rng_() % 2);
      for (int u = 0; u < updates; ++u) {
        if (!update(1 + static_cast<int64_t>(rng_() % kRows))) {
          // A conflict ends the transaction, as the engine ends it.
          db_.rollback(tx_);
          return;
        }
      }
      if (coin(4)) {
        auto undone = s_.rollback_first_savepoint(tx_);
        ASSERT_TRUE(undone && *undone);
        scopes_.pop_back();
      } else {
        ASSERT_TRUE(s_.release_savepoint(tx_));
        merge_top();
      }
    }
    if (named) {
      if (coin(3)) {
        auto counter = s_.rollback_to_named_savepoint(tx_, "sp");
        ASSERT_TRUE(counter && *counter == std::optional<int64_t>(5));
        scopes_.back().clear();
      }
      auto released = s_.release_named_savepoint(tx_, "sp");
      ASSERT_TRUE(released && *released == NamedSavepointRelease::Released);
      merge_top();
    }
    if (coin(5)) {
      db_.rollback(tx_);
      return;
    }
    const uint64_t ts = db_.prepare(tx_);
    if (db_.finish_commit(tx_, ts)) committed.push_back({ts, std::move(scopes_[0])});
  }

  std::vector<Committed> committed;

 private:
  bool coin(unsigned one_in) { return rng_() % one_in == 0; }
  void merge_top() {
    auto top = std::move(scopes_.back());
    scopes_.pop_back();
    scopes_.back().insert(scopes_.back().end(), top.begin(), top.end());
  }
  // Row r gets a new tag, its index entry follows; false on a conflict, or
  // when what was read vanished (a writer it read from rolled back).
  bool update(int64_t r) {
    auto old = s_.read_from_table_or_index(tx_, RowID{kTable, r}, false, kNoIndex);
    if (!old || !*old) return false;
    const uint64_t was = tag_of((**old).data);
    auto del = s_.delete_from_table_or_index(tx_, RowID{kTable, r}, false, kNoIndex);
    if (!del || !*del) return false;
    auto del_entry = s_.delete_from_table_or_index(tx_, RowID{kIndex, key_of(r, was)}, true, kIndex);
    if (!del_entry || !*del_entry) return false;
    const uint64_t tag = next_tag_++;
    EXPECT_TRUE(s_.insert_to_table_or_index(tx_, row_with(r, tag), false, kNoIndex));
    EXPECT_TRUE(s_.insert_to_table_or_index(tx_, index_row(kIndex.value, key_of(r, tag)), true, kIndex));
    scopes_.back().push_back({r, tag});
    return true;
  }

  StoreDb& db_;
  MvStore& s_;
  std::mt19937 rng_;
  uint64_t next_tag_;
  uint64_t tx_ = 0;
  std::vector<std::vector<Write>> scopes_;
};

// Whether a reader read from a commit that failed. As a commit would, it
// first waits for the commits it read from to decide.
bool must_abort(StoreDb& db, uint64_t tx) {
  const Transaction& t = db.tx(tx);
  while (t.commit_dep_counter.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  return t.abort_now.load(std::memory_order_acquire);
}

// A snapshot held across some of the others' work reads the same view at
// its end (unless it read from a commit that then failed: it must abort).
void hold_snapshot(StoreDb& db, const std::atomic<bool>& stop) {
  MvStore& s = *db.store;
  auto tx = s.begin_tx_with_schema_generation(*db.pager, std::nullopt);
  ASSERT_TRUE(tx);
  const View first = read_view(s, *tx);
  for (int i = 0; i < 200 && !stop.load(); ++i) std::this_thread::yield();
  const View last = read_view(s, *tx);
  if (!must_abort(db, *tx)) {
    expect_consistent(first);
    EXPECT_EQ(first, last);
  }
  db.rollback(*tx);
}

struct Expected {
  uint64_t begin;
  std::optional<uint64_t> end;
  friend auto operator<=>(const Expected&, const Expected&) = default;
};

std::optional<uint64_t> timestamp(PackedTs p) {
  auto v = p.get();
  EXPECT_FALSE(v && v->kind == TxTimestampOrID::Kind::TxID) << "still names its writer: " << p.debug();
  if (!v) return std::nullopt;
  return v->value;
}

TEST(RollbackGcStress, ChainsKeepExactlyTheCommittedVersionsSnapshotsNeed) {
  StoreDb db;
  MvStore& s = *db.store;
  ASSERT_TRUE(s.get_new_transaction_database_header(*db.pager));
  std::vector<Committed> history;
  {
    const uint64_t setup = db.begin();
    Committed c;
    for (int64_t r = 1; r <= kRows; ++r) {
      ASSERT_TRUE(s.insert_to_table_or_index(setup, row_with(r, r), false, kNoIndex));
      ASSERT_TRUE(s.insert_to_table_or_index(setup, index_row(kIndex.value, key_of(r, r)), true, kIndex));
      c.writes.push_back({r, static_cast<uint64_t>(r)});
    }
    c.ts = db.prepare(setup);
    ASSERT_TRUE(db.finish_commit(setup, c.ts));
    history.push_back(std::move(c));
  }

  constexpr int kWriters = 3;
  constexpr int kTxPerWriter = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> writers_done{0};
  std::vector<Writer> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(db, w);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kTxPerWriter; ++i) writers[w].run_one();
      writers_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    while (writers_done.load() < kWriters) hold_snapshot(db, stop);
  });
  threads.emplace_back([&] {
    while (writers_done.load() < kWriters) EXPECT_TRUE(s.gc_incremental());
  });
  // One snapshot from the middle of the run to the checks at the end.
  while (writers_done.load() == 0 && s.last_committed_tx_ts.load() < 100) std::this_thread::yield();
  auto held = s.begin_tx_with_schema_generation(*db.pager, std::nullopt);
  View held_view;
  if (held) held_view = read_view(s, *held);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(s.txs.len(), 1u);
  if (!must_abort(db, *held)) {
    EXPECT_EQ(read_view(s, *held), held_view);
  }

  ASSERT_TRUE(s.drop_unused_row_versions_inner(false));
  const uint64_t lwm = db.tx(*held).begin_ts;
  ASSERT_EQ(*s.compute_lwm(), lwm);
  for (auto& w : writers) history.insert(history.end(), w.committed.begin(), w.committed.end());
  std::sort(history.begin(), history.end(), [](const Committed& a, const Committed& b) { return a.ts < b.ts; });
  ASSERT_GT(history.size(), 50u);

  // Every committed version: its begin and end; a row's versions end where
  // the next commit to it begins, and one a transaction replaced itself
  // ends at its own commit.
  std::map<uint64_t, Expected> versions;  // by tag
  std::map<std::pair<int64_t, int64_t>, std::multiset<Expected>> entries;
  std::map<int64_t, uint64_t> current;  // row -> tag
  for (const Committed& c : history) {
    for (const Write& w : c.writes) {
      if (auto it = current.find(w.row); it != current.end()) versions[it->second].end = c.ts;
      versions[w.tag] = Expected{c.ts, std::nullopt};
      current[w.row] = w.tag;
    }
  }
  std::map<uint64_t, int64_t> row_of_tag;
  for (const Committed& c : history) {
    for (const Write& w : c.writes) row_of_tag[w.tag] = w.row;
  }
  for (const auto& [tag, e] : versions) entries[entry_of(row_of_tag[tag], tag)].insert(e);
  auto needed = [&](const Expected& e) { return !e.end || *e.end > lwm; };

  // Rows: exactly the needed versions, each once.
  std::set<uint64_t> version_ids;
  std::map<uint64_t, Expected> found;
  auto rows = s.rows.iter();
  while (auto e = rows.next()) {
    std::shared_lock lock(e->value()->lock);
    for (const RowVersion& v : e->value()->versions) {
      EXPECT_TRUE(version_ids.insert(v.id).second) << "version " << v.id << " twice";
      auto b = timestamp(v.begin);
      ASSERT_TRUE(b) << "a rolled-back version outlived the collection";
      EXPECT_TRUE(found.emplace(tag_of(v.row.data()), Expected{*b, timestamp(v.end)}).second);
    }
  }
  std::map<uint64_t, Expected> want;
  for (const auto& [tag, e] : versions) {
    if (needed(e)) want.emplace(tag, e);
  }
  EXPECT_EQ(found.size(), want.size());
  for (const auto& [tag, e] : want) {
    auto it = found.find(tag);
    ASSERT_NE(it, found.end()) << "needed version of tag " << tag << " is gone";
    EXPECT_EQ(it->second.begin, e.begin);
    EXPECT_EQ(it->second.end, e.end);
  }
  for (const auto& [tag, e] : found) EXPECT_TRUE(want.contains(tag)) << "tag " << tag << " should be collected";

  // Index entries: nothing but committed versions, each once; every needed
  // one is there. (An index chain without a current version keeps ended
  // versions a pass could not drop while it had none.)
  auto index = s.index_rows.get(kIndex);
  ASSERT_TRUE(index);
  auto chains = index->value().iter();
  while (auto e = chains.next()) {
    std::vector<ValueRef> cols;
    auto values = ValueIterator::create(e->key()->payload());
    while (auto c = values->next()) cols.push_back(**c);
    auto& expected = entries[{cols[0].as_integer(), cols[1].as_integer()}];
    std::shared_lock lock(e->value()->lock);
    for (const RowVersion& v : e->value()->versions) {
      EXPECT_TRUE(version_ids.insert(v.id).second) << "version " << v.id << " twice";
      auto b = timestamp(v.begin);
      ASSERT_TRUE(b) << "a rolled-back index version outlived the collection";
      auto it = expected.find(Expected{*b, timestamp(v.end)});
      ASSERT_NE(it, expected.end()) << "an index version no commit made";
      expected.erase(it);
    }
  }
  for (const auto& [key, rest] : entries) {
    for (const Expected& e : rest) EXPECT_FALSE(needed(e)) << "a needed index version is gone";
  }

  db.rollback(*held);
  EXPECT_TRUE(s.txs.is_empty());
  EXPECT_TRUE(s.blocking_checkpoint_lock->is_free());
}

}  // namespace

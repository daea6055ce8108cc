// The merged cursor against a sorted model of the transaction's view:
// random B-tree contents, random changes by a transaction committed before
// the snapshot, one committed after it, one never committed and the
// cursor's own; random scans in both directions and seeks with every
// operator on the table and its index, with page reads left pending and a
// page cache small enough that walks read pages again.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quarn_core/storage/btree_key.h"
#include "tests/quarn_core/mvcc/mvcc_cursor_fixture.h"

namespace mvcc_cursor_test {
namespace {

std::string random_text(std::mt19937_64& rng) {
  std::string s(1 + rng() % 12, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 4);
  return s;
}
RowVal random_row(std::mt19937_64& rng) { return RowVal{static_cast<int64_t>(rng() % 40), random_text(rng)}; }

// Random inserts, updates and deletes by `tx` on rows nobody else claimed,
// applied to `view` (what tx sees). Claimed rows are added to `claimed`.
void random_changes(std::mt19937_64& rng, Fixture& f, uint64_t tx, Rows& view, std::set<int64_t>& claimed,
                    std::set<int64_t>& mine, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int64_t id = static_cast<int64_t>(rng() % 700);
    if (claimed.contains(id) && !mine.contains(id)) continue;
    claimed.insert(id);
    mine.insert(id);
    auto at = view.find(id);
    if (at == view.end()) {
      const RowVal r = random_row(rng);
      ASSERT_TRUE(f.insert(tx, id, r)) << "insert " << id;
      view[id] = r;
    } else if (rng() % 2 == 0) {
      const RowVal r = random_row(rng);
      ASSERT_TRUE(f.update(tx, id, at->second, r)) << "update " << id;
      at->second = r;
    } else {
      ASSERT_TRUE(f.remove(tx, id, at->second)) << "delete " << id;
      view.erase(at);
    }
  }
}

// The same through the cursors' own writes, as the interpreter makes them:
// a table cursor positioned on the row by a seek (or checked with exists)
// and an index cursor positioned on the old entry; every existence check
// answered against the model on the way.
void cursor_changes(std::mt19937_64& rng, Fixture& f, uint64_t tx, Rows& view, std::set<int64_t>& claimed,
                    std::set<int64_t>& mine, size_t n) {
  auto table = f.mvcc(tx, false);
  auto index = f.mvcc(tx, true);
  auto seek_table = [&](int64_t id) {
    auto r = f.run([&] { return table->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); });
    return r && r->value() == SeekResult::Found;
  };
  auto seek_entry = [&](int64_t id, const RowVal& r) {
    const ImmutableRecord key = index_seek_record(IndexEntry{r.v, r.s, id}, 3);
    auto found = f.run([&] { return index->seek(SeekKey::index_key(key), SeekOp::ge(true)); });
    return found && found->value() == SeekResult::Found;
  };
  auto put_entry = [&](int64_t id, const RowVal& r) {
    const ImmutableRecord key = index_seek_record(IndexEntry{r.v, r.s, id}, 3);
    return bool(f.run([&] { return index->insert(storage::BTreeKey::index(key)); }));
  };
  for (size_t i = 0; i < n; ++i) {
    const int64_t id = static_cast<int64_t>(rng() % 700);
    auto there = f.run([&] { return table->exists(id); });
    ASSERT_TRUE(there) << there.error().to_string();
    ASSERT_EQ(there->value(), view.contains(id)) << "exists " << id;
    if (claimed.contains(id) && !mine.contains(id)) continue;
    claimed.insert(id);
    mine.insert(id);
    auto at = view.find(id);
    if (at == view.end()) {
      const RowVal r = random_row(rng);
      const ImmutableRecord rec = index_record({Value::integer(r.v), Value::text(r.s)});
      ASSERT_TRUE(f.run([&] { return table->insert(storage::BTreeKey::table(id, rec)); })) << "insert " << id;
      ASSERT_TRUE(put_entry(id, r));
      view[id] = r;
      continue;
    }
    // Stand on the row (exists already does, half the time a seek does).
    if (rng() % 2 == 0) {
      ASSERT_TRUE(seek_table(id)) << "seek " << id;
    }
    ASSERT_TRUE(seek_entry(id, at->second)) << "seek entry " << id;
    ASSERT_TRUE(f.run([&] { return index->delete_entry(); }));
    if (rng() % 2 == 0) {
      const RowVal r = random_row(rng);
      const ImmutableRecord rec = index_record({Value::integer(r.v), Value::text(r.s)});
      ASSERT_TRUE(f.run([&] { return table->insert(storage::BTreeKey::table(id, rec)); })) << "update " << id;
      ASSERT_TRUE(put_entry(id, r));
      at->second = r;
    } else {
      ASSERT_TRUE(f.run([&] { return table->delete_entry(); })) << "delete " << id;
      view.erase(at);
    }
  }
}

class MvccCursorModel : public ::testing::TestWithParam<int> {};

TEST_P(MvccCursorModel, MatchesTheSortedModel) {
  const int seed = GetParam();
  // Odd seeds make the transaction's own changes through its cursors.
  const bool through_cursors = seed % 2 == 1;
  std::mt19937_64 rng(static_cast<uint64_t>(seed) * 7919 + 17);
  Rows btree;
  const size_t n_rows = rng() % 350;
  while (btree.size() < n_rows) btree[static_cast<int64_t>(rng() % 700)] = random_row(rng);
  const bool delayed = seed % 4 != 3;
  Fixture f(btree, delayed, /*cache_pages=*/8 + rng() % 24);

  std::set<int64_t> claimed;
  // A: committed before the snapshot; its changes are part of every later view.
  Rows committed = btree;
  {
    const uint64_t a = f.txs->begin();
    std::set<int64_t> mine;
    random_changes(rng, f, a, committed, claimed, mine, rng() % 60);
    ASSERT_TRUE(f.txs->commit(a));
  }
  claimed.clear();
  // B begins before or after T and commits after T began; C never commits.
  const bool b_first = rng() % 2 == 0;
  uint64_t b = b_first ? f.txs->begin() : 0;
  const uint64_t t = f.txs->begin();
  if (!b_first) b = f.txs->begin();
  Rows b_view = committed;
  Rows view = committed;
  std::set<int64_t> b_rows;
  std::set<int64_t> c_rows;
  std::set<int64_t> t_rows;
  random_changes(rng, f, b, b_view, claimed, b_rows, rng() % 40);
  ASSERT_TRUE(f.txs->commit(b));
  // C begins after B's commit and sees it.
  const uint64_t c = f.txs->begin();
  Rows c_view = b_view;
  random_changes(rng, f, c, c_view, claimed, c_rows, rng() % 40);
  if (through_cursors) {
    cursor_changes(rng, f, t, view, claimed, t_rows, rng() % 80);
  } else {
    random_changes(rng, f, t, view, claimed, t_rows, rng() % 80);
  }
  if (HasFatalFailure()) return;

  for (bool index : {false, true}) {
    SCOPED_TRACE(index ? "index" : "table");
    auto cur = f.mvcc(t, index);
    for (bool backward : {false, true}) EXPECT_EQ(scan(f, *cur, index, backward), expected_scan(view, index, backward));
    auto n = f.run([&] { return cur->count(); });
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->value(), view.size());

    // Seeks on the same cursor, one after another: keys of rows that are
    // there, were there, never were, at the edges.
    if (!index) {
      std::vector<int64_t> keys{-1, 0, 699, 700};
      for (int i = 0; i < 12; ++i) keys.push_back(static_cast<int64_t>(rng() % 701));
      for (int64_t id : t_rows) {
        keys.push_back(id);
        if (keys.size() > 30) break;
      }
      check_table_seeks(f, *cur, view, keys);
    } else {
      std::vector<std::pair<IndexEntry, size_t>> keys;
      const auto entries = index_of(view);
      for (int i = 0; i < 14; ++i) {
        const size_t cols = 1 + rng() % 3;
        IndexEntry k{static_cast<int64_t>(rng() % 42) - 1, random_text(rng), static_cast<int64_t>(rng() % 700)};
        if (!entries.empty() && rng() % 2 == 0) k = entries[rng() % entries.size()];
        keys.push_back({k, cols});
      }
      check_index_seeks(f, *cur, view, keys);
    }
  }
  if (delayed && !btree.empty()) {
    EXPECT_GT(f.suspensions, 0u);
  }
  // A transaction begun now sees B's changes but neither T's nor C's; C
  // sees its own.
  const uint64_t later = f.txs->begin();
  Rows later_view = committed;
  for (int64_t id : b_rows) {
    if (auto it = b_view.find(id); it != b_view.end()) {
      later_view[id] = it->second;
    } else {
      later_view.erase(id);
    }
  }
  for (bool index : {false, true}) {
    auto cur = f.mvcc(later, index);
    EXPECT_EQ(scan(f, *cur, index, false), expected_scan(later_view, index, false));
    auto mine = f.mvcc(c, index);
    EXPECT_EQ(scan(f, *mine, index, true), expected_scan(c_view, index, true));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MvccCursorModel, ::testing::Range(0, 24));

}  // namespace
}  // namespace mvcc_cursor_test

// The merged cursor's writes, existence checks and rowid handshake, on the
// table t(v, s) of ten B-tree rows and its index.
#include <gtest/gtest.h>

#include "quarn_core/storage/btree_key.h"
#include "quarn_core/tolve_error.h"
#include "tests/quarn_core/mvcc/mvcc_cursor_fixture.h"

namespace mvcc_cursor_test {
namespace {

Rows ten_rows() {
  Rows rows;
  for (int64_t id = 1; id <= 10; ++id) rows[id] = RowVal{id * 10, "r" + std::to_string(id)};
  return rows;
}

ImmutableRecord table_record(const RowVal& r) { return index_record({Value::integer(r.v), Value::text(r.s)}); }

struct Writes : ::testing::Test {
  Rows rows = ten_rows();
  Fixture f{rows, /*delayed=*/true, /*cache_pages=*/16};
  uint64_t t = f.txs->begin();

  // The versions of a table row's chain: (begin is the transaction,
  // ended, B-tree resident) each.
  std::vector<std::tuple<bool, bool, bool>> chain(int64_t rowid) {
    std::vector<std::tuple<bool, bool, bool>> out;
    auto e = f.store->rows.get(RowID{f.table_id(), rowid});
    if (!e) return out;
    const auto mine = *PackedTs::pack(TxTimestampOrID::tx_id(t));
    for (const auto& v : e->value()->versions) out.emplace_back(v.begin == mine, !v.end.is_none(), v.btree_resident());
    return out;
  }
  Result<void> put(MvccLazyCursor& c, int64_t rowid, const RowVal& r) {
    const ImmutableRecord rec = table_record(r);
    auto done = f.run([&] { return c.insert(storage::BTreeKey::table(rowid, rec)); });
    if (!done) return Err(done.error());
    return {};
  }
  bool seek_to(MvccLazyCursor& c, int64_t rowid) {
    auto r = f.run([&] { return c.seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); });
    return r && r->value() == SeekResult::Found;
  }
};

TEST_F(Writes, InsertOverTheBTreeRowUnderTheCursorWritesABTreeResidentVersion) {
  auto c = f.mvcc(t, false);
  ASSERT_TRUE(seek_to(*c, 4));
  ASSERT_TRUE(c->current_pos().in_btree);
  ASSERT_TRUE(put(*c, 4, RowVal{44, "new"}));
  EXPECT_EQ((chain(4)), (std::vector<std::tuple<bool, bool, bool>>{{true, false, true}}));
  // Standing elsewhere, the same kind of write is an ordinary new version.
  ASSERT_TRUE(put(*c, 6, RowVal{66, "six"}));
  EXPECT_EQ((chain(6)), (std::vector<std::tuple<bool, bool, bool>>{{true, false, false}}));
  // Writing a row the transaction wrote before replaces its version.
  ASSERT_TRUE(put(*c, 6, RowVal{67, "again"}));
  EXPECT_EQ((chain(6)), (std::vector<std::tuple<bool, bool, bool>>{{true, true, false}, {true, false, false}}));
  // A new row.
  ASSERT_TRUE(put(*c, 11, RowVal{110, "eleven"}));
  EXPECT_EQ(current(f, *c, false), "11:110:eleven");
  Rows view = rows;
  view[4] = RowVal{44, "new"};
  view[6] = RowVal{67, "again"};
  view[11] = RowVal{110, "eleven"};
  auto scanner = f.mvcc(t, false);
  EXPECT_EQ(scan(f, *scanner, false, false), expected_scan(view, false, false));
  EXPECT_EQ(scan(f, *scanner, false, true), expected_scan(view, false, true));
}

// An update takes the chain the cursor stands on without a search; when
// that chain left the map meanwhile (collection emptied it) and the row got
// a chain again, the update goes to the map's chain as a search would have
// found it: the row keeps one live version.
TEST_F(Writes, AnUpdateWhoseChainLeftTheMapWritesTheMapsChain) {
  auto c = f.mvcc(t, false);
  ASSERT_TRUE(put(*c, 5, RowVal{51, "one"}));
  ASSERT_TRUE(seek_to(*c, 5));
  ASSERT_FALSE(c->current_pos().in_btree);
  {
    auto e = f.store->rows.remove(RowID{f.table_id(), 5});
    ASSERT_TRUE(e);
    std::unique_lock lock(e->value()->lock);
    e->value()->versions.clear();
  }
  auto other = f.mvcc(t, false);
  ASSERT_TRUE(put(*other, 5, RowVal{52, "two"}));
  ASSERT_TRUE(put(*c, 5, RowVal{53, "three"}));
  EXPECT_EQ((chain(5)), (std::vector<std::tuple<bool, bool, bool>>{{true, true, false}, {true, false, false}}));
  Rows view = rows;
  view[5] = RowVal{53, "three"};
  auto scanner = f.mvcc(t, false);
  EXPECT_EQ(scan(f, *scanner, false, false), expected_scan(view, false, false));
}

TEST_F(Writes, DeleteByTombstoneOrThroughTheStore) {
  auto c = f.mvcc(t, false);
  ASSERT_TRUE(put(*c, 12, RowVal{120, "mine"}));
  ASSERT_TRUE(seek_to(*c, 3));
  ASSERT_TRUE(f.run([&] { return c->delete_entry(); }));
  // The B-tree row got a tombstone: no begin, ended by the transaction.
  EXPECT_EQ((chain(3)), (std::vector<std::tuple<bool, bool, bool>>{{false, true, true}}));
  ASSERT_TRUE(seek_to(*c, 12));
  ASSERT_TRUE(f.run([&] { return c->delete_entry(); }));
  // The transaction's own row just ends.
  EXPECT_EQ((chain(12)), (std::vector<std::tuple<bool, bool, bool>>{{true, true, false}}));
  Rows view = rows;
  view.erase(3);
  auto mine = f.mvcc(t, false);
  EXPECT_EQ(scan(f, *mine, false, false), expected_scan(view, false, false));
  // A concurrent transaction still sees row 3.
  const uint64_t other = f.txs->begin();
  auto theirs = f.mvcc(other, false);
  EXPECT_EQ(scan(f, *theirs, false, false), expected_scan(rows, false, false));

  // Off a row there is nothing to delete.
  for (bool backward : {false, true}) {
    auto d = f.mvcc(t, false);
    ASSERT_TRUE(f.run([&] { return backward ? d->last() : d->rewind(); }));
    while (d->has_record()) ASSERT_TRUE(f.run([&] { return backward ? d->prev() : d->next(); }));
    auto r = f.run([&] { return d->delete_entry(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), TolveError::internal("Cannot delete: no current row").to_string());
  }
}

TEST_F(Writes, IndexEntriesAreWrittenAndDeletedAsVersions) {
  auto c = f.mvcc(t, true);
  const ImmutableRecord key = index_record({Value::integer(15), Value::text("x"), Value::integer(42)});
  ASSERT_TRUE(f.run([&] { return c->insert(storage::BTreeKey::index(key)); }));
  const ImmutableRecord first = index_seek_record(IndexEntry{10, "r1", 1}, 3);
  auto found = f.run([&] { return c->seek(SeekKey::index_key(first), SeekOp::ge(true)); });
  ASSERT_TRUE(found);
  ASSERT_EQ(found->value(), SeekResult::Found);
  ASSERT_TRUE(f.run([&] { return c->delete_entry(); }));
  std::vector<std::string> expected{describe(IndexEntry{15, "x", 42})};
  for (int64_t id = 2; id <= 10; ++id) expected.push_back(describe(IndexEntry{id * 10, "r" + std::to_string(id), id}));
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a) < std::stoll(b);
  });
  auto scanner = f.mvcc(t, true);
  EXPECT_EQ(scan(f, *scanner, true, false), expected);
}

TEST_F(Writes, ExistsFromEitherSide) {
  auto c = f.mvcc(t, false);
  auto exists = [&](int64_t id) {
    auto r = f.run([&] { return c->exists(id); });
    EXPECT_TRUE(r) << r.error().to_string();
    return r && r->value();
  };
  // Only in the B-tree: true, standing on it.
  EXPECT_TRUE(exists(5));
  EXPECT_TRUE(c->current_pos().in_btree);
  EXPECT_EQ(current(f, *c, false), "5:50:r5");
  EXPECT_FALSE(exists(11));
  // Deleted by the transaction: false, and the cursor stays.
  ASSERT_TRUE(seek_to(*c, 7));
  ASSERT_TRUE(f.run([&] { return c->delete_entry(); }));
  EXPECT_FALSE(exists(7));
  EXPECT_EQ(std::get<0>(c->current_pos().row_id.row_id), 7);
  // In both (updated by the transaction): from the store, no page read.
  ASSERT_TRUE(put(*c, 2, RowVal{22, "upd"}));
  ASSERT_TRUE(f.pager->clear_page_cache(false));
  f.suspensions = 0;
  EXPECT_TRUE(exists(2));
  EXPECT_EQ(f.suspensions, 0u);
  EXPECT_FALSE(c->current_pos().in_btree);
  // A probe of the B-tree that waits for its read resumes and answers.
  EXPECT_TRUE(exists(9));
  EXPECT_GT(f.suspensions, 0u);
  EXPECT_EQ(c->state_debug(), "");
}

TEST_F(Writes, RowidHandshake) {
  auto a = f.mvcc(t, false);
  const uint64_t other = f.txs->begin();
  auto b = f.mvcc(other, false);
  // Giving back what was never taken does nothing.
  EXPECT_TRUE(b->end_new_rowid());
  ASSERT_TRUE(a->start_new_rowid());
  EXPECT_TRUE(*a->start_new_rowid());
  EXPECT_TRUE(a->creating_new_rowid());
  // Held by a: b must try again later.
  EXPECT_FALSE(*b->start_new_rowid());
  ASSERT_TRUE(a->end_new_rowid());
  EXPECT_FALSE(a->creating_new_rowid());
  EXPECT_TRUE(*b->start_new_rowid());
  // A cursor dropped while holding the allocator gives it back.
  b.reset();
  EXPECT_TRUE(*a->start_new_rowid());
  EXPECT_TRUE(a->end_new_rowid());
}

TEST_F(Writes, MisusedKeysAreInternalErrors) {
  auto table = f.mvcc(t, false);
  auto index = f.mvcc(t, true);
  const ImmutableRecord rec = table_record(RowVal{1, "a"});
  auto wrong_kind = f.run([&] { return table->insert(storage::BTreeKey::index(rec)); });
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().kind(), TolveError::Kind::InternalError);
  auto no_key = f.run([&] { return index->insert(storage::BTreeKey::table(3, rec)); });
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), TolveError::internal("Index cursor requires an IndexKey").to_string());
  storage::BTreeKey bare{storage::BTreeKey::TableRowId{3, nullptr}};
  auto no_record = f.run([&] { return table->insert(bare); });
  ASSERT_FALSE(no_record);
  EXPECT_EQ(no_record.error().to_string(), TolveError::internal("TableRowId should have a record").to_string());
}

// A write over a B-tree row by a transaction that is no longer active is
// an error the statement gets back, never a stop of the process; the
// cursor is left off any row.
TEST_F(Writes, AWriteOfATransactionNoLongerActiveIsAnError) {
  auto c = f.mvcc(t, false);
  ASSERT_TRUE(seek_to(*c, 4));
  f.txs->set_state(t, mvcc::database::TransactionState::preparing(1000));
  auto r = put(*c, 4, RowVal{1, "late"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError) << r.error().to_string();
  EXPECT_FALSE(c->current_pos().loaded());
  EXPECT_TRUE(chain(4).empty()) << "nothing was written";
  f.txs->set_state(t, mvcc::database::TransactionState::active());
}

}  // namespace
}  // namespace mvcc_cursor_test

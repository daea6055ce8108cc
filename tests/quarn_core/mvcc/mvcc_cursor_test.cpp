// The merged cursor on a small table whose rows were changed by
// transactions committed before the snapshot, after it, not at all, and by
// the cursor's own transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "quarn_core/tolve_error.h"
#include "tests/quarn_core/mvcc/mvcc_cursor_fixture.h"

namespace mvcc_cursor_test {
namespace {

Rows ten_rows() {
  Rows rows;
  for (int64_t id = 1; id <= 10; ++id) rows[id] = RowVal{id * 10, "r" + std::to_string(id)};
  return rows;
}

// rows 1..10 in the B-tree, then:
//   A, committed before T began: deletes 2, updates 3;
//   B, committed after T began: updates 4, inserts 20;
//   C, never committed: inserts 15, writes a version of 6;
//   T (the cursor's): updates 7, deletes 8, inserts 0 and 12, updates 12.
struct Scenario : ::testing::Test {
  Rows btree = ten_rows();
  Fixture f{btree, /*delayed=*/true, /*cache_pages=*/16};
  uint64_t t = 0;
  Rows view;

  void SetUp() override {
    const uint64_t a = f.txs->begin();
    ASSERT_TRUE(f.remove(a, 2, btree.at(2)));
    ASSERT_TRUE(f.update(a, 3, btree.at(3), RowVal{31, "a3"}));
    ASSERT_TRUE(f.txs->commit(a));
    const uint64_t b = f.txs->begin();
    t = f.txs->begin();
    ASSERT_TRUE(f.update(b, 4, btree.at(4), RowVal{41, "b4"}));
    ASSERT_TRUE(f.insert(b, 20, RowVal{200, "b20"}));
    ASSERT_TRUE(f.txs->commit(b));
    const uint64_t c = f.txs->begin();
    ASSERT_TRUE(f.insert(c, 15, RowVal{150, "c15"}));
    ASSERT_TRUE(f.insert(c, 6, RowVal{61, "c6"}));
    ASSERT_TRUE(f.update(t, 7, btree.at(7), RowVal{5, "t7"}));
    ASSERT_TRUE(f.remove(t, 8, btree.at(8)));
    ASSERT_TRUE(f.insert(t, 0, RowVal{0, "t0"}));
    ASSERT_TRUE(f.insert(t, 12, RowVal{120, "t12"}));
    ASSERT_TRUE(f.update(t, 12, RowVal{120, "t12"}, RowVal{121, "t12b"}));
    view = btree;
    view.erase(2);
    view[3] = RowVal{31, "a3"};
    view[7] = RowVal{5, "t7"};
    view.erase(8);
    view[0] = RowVal{0, "t0"};
    view[12] = RowVal{121, "t12b"};
  }
};

TEST_F(Scenario, ScansShowTheTransactionsViewOnceInKeyOrder) {
  for (bool index : {false, true}) {
    for (bool backward : {false, true}) {
      auto c = f.mvcc(t, index);
      EXPECT_EQ(scan(f, *c, index, backward), expected_scan(view, index, backward))
          << "index " << index << " backward " << backward;
    }
  }
  // Another transaction, begun now, sees A's and B's changes but not T's
  // or C's.
  const uint64_t later = f.txs->begin();
  Rows theirs = btree;
  theirs.erase(2);
  theirs[3] = RowVal{31, "a3"};
  theirs[4] = RowVal{41, "b4"};
  theirs[20] = RowVal{200, "b20"};
  for (bool index : {false, true}) {
    auto c = f.mvcc(later, index);
    EXPECT_EQ(scan(f, *c, index, false), expected_scan(theirs, index, false));
  }
}

TEST_F(Scenario, CountsAreTheSameWithAndWithoutPendingReads) {
  for (bool index : {false, true}) {
    auto c = f.mvcc(t, index);
    f.suspensions = 0;
    auto n = f.run([&] { return c->count(); });
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->value(), view.size());
    EXPECT_GT(f.suspensions, 0u);
    EXPECT_EQ(c->current_pos().kind, mvcc::cursor::CursorPosition::Kind::End);
    // Driven to completion without a single suspension (the pages are
    // cached now), the count is the same.
    f.suspensions = 0;
    n = f.run([&] { return c->count(); });
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value(), view.size());
  }
}

TEST_F(Scenario, NextOnAFreshCursorRewindsAndEndsStay) {
  auto c = f.mvcc(t, false);
  EXPECT_TRUE(c->is_empty());
  ASSERT_TRUE(f.run([&] { return c->next(); }));
  EXPECT_EQ(current(f, *c, false), "0:0:t0");
  // prev on a fresh cursor standing at its start stays before the first row.
  auto d = f.mvcc(t, false);
  ASSERT_TRUE(f.run([&] { return d->prev(); }));
  EXPECT_FALSE(d->has_record());
  EXPECT_EQ(d->current_pos().kind, mvcc::cursor::CursorPosition::Kind::BeforeFirst);
  ASSERT_TRUE(f.run([&] { return d->last(); }));
  while (d->has_record()) ASSERT_TRUE(f.run([&] { return d->prev(); }));
  ASSERT_TRUE(f.run([&] { return d->prev(); }));
  EXPECT_EQ(d->current_pos().kind, mvcc::cursor::CursorPosition::Kind::BeforeFirst);
}

TEST_F(Scenario, SeeksWithEveryOperator) {
  auto table = f.mvcc(t, false);
  check_table_seeks(f, *table, view, {-1, 0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 15, 20, 21});
  auto index = f.mvcc(t, true);
  std::vector<std::pair<IndexEntry, size_t>> keys;
  for (int64_t v : {0, 5, 10, 20, 30, 31, 40, 41, 60, 61, 70, 80, 121, 150, 200}) keys.push_back({IndexEntry{v, "", 0}, 1});
  keys.push_back({IndexEntry{5, "t7", 7}, 3});
  keys.push_back({IndexEntry{70, "r7", 7}, 3});
  keys.push_back({IndexEntry{31, "a3", 0}, 2});
  check_index_seeks(f, *index, view, keys);
}

TEST_F(Scenario, EqualitySeekCases) {
  auto c = f.mvcc(t, false);
  auto seek = [&](int64_t k) {
    auto r = f.run([&] { return c->seek(SeekKey::table_rowid(k), SeekOp::ge(true)); });
    EXPECT_TRUE(r);
    return r ? r->value() : SeekResult::TryAdvance;
  };
  // Only in the B-tree: found there.
  EXPECT_EQ(seek(5), SeekResult::Found);
  EXPECT_TRUE(c->current_pos().in_btree);
  // Deleted by the transaction: not found.
  EXPECT_EQ(seek(8), SeekResult::NotFound);
  // Inserted by the transaction: found in the store.
  EXPECT_EQ(seek(12), SeekResult::Found);
  EXPECT_FALSE(c->current_pos().in_btree);
  EXPECT_EQ(current(f, *c, false), "12:121:t12b");
  // Seeking the row the cursor stands on answers from the store without
  // the B-tree, and the row reads the same.
  f.suspensions = 0;
  EXPECT_EQ(seek(12), SeekResult::Found);
  EXPECT_EQ(current(f, *c, false), "12:121:t12b");
  EXPECT_EQ(seek(5), SeekResult::Found);
  EXPECT_EQ(current(f, *c, false), "5:50:r5");
  // The last row the transaction sees.
  ASSERT_TRUE(f.run([&] { return c->seek_to_last(); }));
  EXPECT_EQ(current(f, *c, false), "12:121:t12b");
  // GT past the largest and LT below the smallest.
  auto gt = f.run([&] { return c->seek(SeekKey::table_rowid(12), SeekOp::gt()); });
  ASSERT_TRUE(gt);
  EXPECT_EQ(gt->value(), SeekResult::NotFound);
  EXPECT_EQ(c->current_pos().kind, mvcc::cursor::CursorPosition::Kind::End);
  auto lt = f.run([&] { return c->seek(SeekKey::table_rowid(0), SeekOp::lt()); });
  ASSERT_TRUE(lt);
  EXPECT_EQ(lt->value(), SeekResult::NotFound);
  EXPECT_EQ(c->current_pos().kind, mvcc::cursor::CursorPosition::Kind::BeforeFirst);
  // The shortcut leaves the B-tree alone: with the page cache emptied, a
  // seek that went to it would have to wait for a read.
  EXPECT_EQ(seek(9), SeekResult::Found);
  ASSERT_TRUE(f.pager->clear_page_cache(false));
  f.suspensions = 0;
  EXPECT_EQ(seek(9), SeekResult::Found);
  EXPECT_EQ(f.suspensions, 0u);
  EXPECT_EQ(std::get<0>(c->current_pos().row_id.row_id), 9);
}

// An equality seek's store side holds only its key: steps from the row it
// found (in the B-tree or only in the store) must still show the rest of the
// view, the store's versions included, as a scan does. The pages are read
// again and again (a small cache), so the seeks past the row wait too.
TEST_F(Scenario, StepsAfterAnEqualitySeekShowTheRestOfTheView) {
  const std::vector<std::string> all = expected_scan(view, false, false);
  for (bool backward : {false, true}) {
    for (const auto& [k, row] : view) {
      auto c = f.mvcc(t, false);
      auto r = f.run([&] { return c->seek(SeekKey::table_rowid(k), SeekOp::ge(true)); });
      ASSERT_TRUE(r && r->value() == SeekResult::Found) << k;
      std::vector<std::string> walked;
      while (c->has_record() && walked.size() < 100) {
        walked.push_back(current(f, *c, false));
        ASSERT_TRUE(f.run([&] { return backward ? c->prev() : c->next(); })) << k;
      }
      const auto at = std::find(all.begin(), all.end(), describe(k, row));
      ASSERT_NE(at, all.end());
      const std::vector<std::string> want =
          backward ? std::vector<std::string>(std::make_reverse_iterator(at + 1), all.rend())
                   : std::vector<std::string>(at, all.end());
      EXPECT_EQ(walked, want) << "from " << k << (backward ? " backward" : " forward");
    }
  }
}

// A fresh cursor's equality seek onto a row the transaction sees a version
// of answers from the store without a page (the cache emptied, a read
// would have to wait), and the step from the row reads on as a scan does.
TEST_F(Scenario, AnEqualitySeekOntoAVersionReadsNoPage) {
  const std::vector<std::string> all = expected_scan(view, false, false);
  // 3: a committed update; 7: the transaction's own update; 12: its insert
  // of a row the B-tree never held; 0: its insert before every row.
  for (int64_t k : {3, 7, 12, 0}) {
    SCOPED_TRACE(k);
    auto c = f.mvcc(t, false);
    ASSERT_TRUE(f.pager->clear_page_cache(false));
    f.suspensions = 0;
    auto r = f.run([&] { return c->seek(SeekKey::table_rowid(k), SeekOp::ge(true)); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->value(), SeekResult::Found);
    EXPECT_EQ(f.suspensions, 0u);
    EXPECT_FALSE(c->current_pos().in_btree);
    const auto at = std::find(all.begin(), all.end(), current(f, *c, false));
    ASSERT_NE(at, all.end());
    ASSERT_TRUE(f.run([&] { return c->next(); }));
    if (at + 1 == all.end()) {
      EXPECT_FALSE(c->has_record());
    } else {
      EXPECT_EQ(current(f, *c, false), *(at + 1));
    }
  }
}

TEST(MvccCursor, ASeekWaitingForTheBTreeResumesWithTheBTreeStepOnly) {
  Rows rows;
  for (int64_t id = 1; id <= 400; ++id) rows[id] = RowVal{id, std::string(30, 'q')};
  Fixture f(rows, /*delayed=*/true, /*cache_pages=*/16);
  const uint64_t t = f.txs->begin();
  ASSERT_TRUE(f.update(t, 250, rows.at(250), RowVal{-1, "t"}));
  auto c = f.mvcc(t, false);
  auto first = c->seek(SeekKey::table_rowid(200), SeekOp::ge(false));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->is_io());
  EXPECT_EQ(c->state_debug(), "Seek(SeekBtree(SeekBtree), Forwards)");
  // The store side found its row before the B-tree had to wait ...
  ASSERT_TRUE(c->dual_peek().mvcc_peek.is_candidate());
  EXPECT_EQ(std::get<0>(c->dual_peek().mvcc_peek.key), 250);
  // ... and is not searched again: a row the transaction adds meanwhile
  // within the range does not move it.
  ASSERT_TRUE(f.insert(t, 1000, RowVal{7, "late"}));
  ASSERT_TRUE(f.update(t, 220, rows.at(220), RowVal{-2, "t"}));
  auto done = f.run([&] { return c->seek(SeekKey::table_rowid(200), SeekOp::ge(false)); });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->value(), SeekResult::Found);
  EXPECT_EQ(c->state_debug(), "");
  EXPECT_EQ(std::get<0>(c->dual_peek().mvcc_peek.key), 250);
  EXPECT_EQ(current(f, *c, false), "200:200:" + std::string(30, 'q'));
}

// A seek onto a row the store shadows stops there: the B-tree side is not
// walked over the updated rows after it (an UPDATE by rowid on a table
// whose rows all have versions walked them all), and a step from the row
// still finds the B-tree's next unshadowed row.
TEST(MvccCursor, ASeekOntoAnUpdatedRowLeavesTheBTreeWhereItIs) {
  const Rows rows = ten_rows();
  Fixture f(rows, false);
  const uint64_t a = f.txs->begin();
  Rows view = rows;
  for (int64_t id = 3; id <= 8; ++id) {
    view[id] = RowVal{-id, "a" + std::to_string(id)};
    ASSERT_TRUE(f.update(a, id, rows.at(id), view[id]));
  }
  ASSERT_TRUE(f.txs->commit(a));
  const uint64_t t = f.txs->begin();
  for (SeekOp op : {SeekOp::ge(true), SeekOp::ge(false)}) {
    SCOPED_TRACE(op.debug());
    auto c = f.mvcc(t, false);
    auto r = f.run([&] { return c->seek(SeekKey::table_rowid(3), op); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->value(), SeekResult::Found);
    EXPECT_EQ(current(f, *c, false), describe(3, view.at(3)));
    // An equality seek does not search the B-tree at all: the version it
    // found shadows whatever row the B-tree holds there.
    int64_t at = 0;
    EXPECT_EQ(c->btree_cursor().stored_rowid(at), !op.eq_only);
    if (op.eq_only) continue;
    EXPECT_EQ(at, 3);
    std::vector<std::string> rest;
    for (;;) {
      ASSERT_TRUE(f.run([&] { return c->next(); }));
      if (!c->has_record()) break;
      rest.push_back(current(f, *c, false));
    }
    const auto all = expected_scan(view, false, false);
    EXPECT_EQ(rest, std::vector<std::string>(all.begin() + 3, all.end()));
  }
}

// The forward shadow test remembers its place among the store's entries; a
// row the transaction deletes ahead of the scan must still be skipped.
TEST(MvccCursor, ARowDeletedAheadOfAForwardScanDoesNotShow) {
  const Rows rows = ten_rows();
  Fixture f(rows, false);
  const uint64_t t = f.txs->begin();
  for (bool index : {false, true}) {
    auto c = f.mvcc(t, index);
    ASSERT_TRUE(f.run([&] { return c->rewind(); }));
    ASSERT_TRUE(f.run([&] { return c->next(); }));
    const int64_t victim = index ? 9 : 7;
    ASSERT_TRUE(f.remove(t, victim, rows.at(victim)));
    std::vector<std::string> rest;
    for (;;) {
      ASSERT_TRUE(f.run([&] { return c->next(); }));
      if (!c->has_record()) break;
      rest.push_back(current(f, *c, index));
    }
    const auto all = expected_scan(rows, index, false);
    std::vector<std::string> expected(all.begin() + 2, all.end());
    // (Row 7, deleted in the table's round, has left the index too.)
    for (int64_t gone : {int64_t{7}, victim}) {
      std::erase(expected, index ? describe(IndexEntry{gone * 10, "r" + std::to_string(gone), gone})
                                 : describe(gone, rows.at(gone)));
    }
    EXPECT_EQ(rest, expected) << "index " << index;
  }
}

// Collection frees a version that every live transaction sees once their
// B-trees hold it, and it may do so while a cursor rests between calls. The
// rows must still show once each with their columns, whichever side of the
// merge had decided on them: here each row's versions (and those of the two
// after it) go right after the cursor steps onto it, in walks both ways, a
// rowid lookup and an index seek.
TEST(MvccCursor, RowsStayWhileCollectionFreesTheirVersions) {
  const Rows rows = ten_rows();
  for (int round = 0; round < 5; ++round) {
    const bool index = round % 2 == 1;
    const bool backward = round >= 2 && round < 4;
    SCOPED_TRACE("index " + std::to_string(index) + " backward " + std::to_string(backward));
    Fixture f(rows, false);
    // What a checkpoint copied: versions with the B-tree's own rows.
    const uint64_t w = f.txs->begin();
    for (int64_t id = 2; id <= 9; ++id) ASSERT_TRUE(f.update(w, id, rows.at(id), rows.at(id)));
    ASSERT_TRUE(f.txs->commit(w));
    const uint64_t t = f.txs->begin();
    auto free_row = [&](int64_t id) {
      if (!rows.contains(id)) return;
      std::vector<SharedVersionChain> chains;
      if (auto e = f.store->rows.get(RowID{f.table_id(), id})) chains.push_back(e->value());
      if (auto map = f.store->index_rows.get(f.index_id())) {
        if (auto e = map->value().get(f.key(rows.at(id).v, rows.at(id).s, id))) chains.push_back(e->value());
      }
      for (const SharedVersionChain& chain : chains) {
        std::unique_lock lock(chain->lock);
        chain->versions.clear();
      }
    };
    auto c = f.mvcc(t, index);
    if (round == 4) {
      // A lookup by rowid, then a seek of one index entry.
      auto found = f.run([&] { return c->exists(5); });
      ASSERT_TRUE(found && found->value());
      free_row(5);
      EXPECT_EQ(current(f, *c, false), describe(5, rows.at(5)));
      auto ic = f.mvcc(t, true);
      const ImmutableRecord key = index_record({Value::integer(60), Value::text("r6"), Value::integer(6)});
      auto sought = f.run([&] { return ic->seek(SeekKey::index_key(key), SeekOp::ge(true)); });
      ASSERT_TRUE(sought && sought->value() == SeekResult::Found);
      free_row(6);
      EXPECT_EQ(current(f, *ic, true), describe(IndexEntry{60, "r6", 6}));
      continue;
    }
    std::vector<std::string> seen;
    auto r = f.run([&] { return backward ? c->last() : c->rewind(); });
    ASSERT_TRUE(r) << r.error().to_string();
    while (c->has_record() && seen.size() < 100) {
      auto id = f.run([&] { return c->rowid(); });
      ASSERT_TRUE(id && id->value());
      const int64_t at = *id->value();
      for (int64_t d : {0, 1, 2}) free_row(backward ? at - d : at + d);
      seen.push_back(current(f, *c, index));
      r = f.run([&] { return backward ? c->prev() : c->next(); });
      ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(seen, expected_scan(rows, index, backward));
  }
}

TEST(MvccCursor, TableCreatedInThisModeIsReadFromTheStoreAlone) {
  Fixture f(ten_rows(), false);
  const MVTableId fresh = f.store->allocate_table_id();
  ASSERT_TRUE(f.store->insert_table_id_to_rootpage(fresh));
  const uint64_t t = f.txs->begin();
  for (int64_t id : {3, 1, 2})
    ASSERT_TRUE(f.store->insert_to_table_or_index(
        t, *Row::new_table_row_in(RowID{fresh, id}, row_payload(RowVal{id, "n"}), 2), false, fresh));
  // The B-tree cursor handed in is over t's tree: were it read, t's rows
  // would show.
  auto c = MvccLazyCursor::new_(f.store, t, fresh.value, nullptr, f.btree(false));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ((*c)->root_page(), fresh.value);
  EXPECT_FALSE((*c)->is_btree_allocated());
  Rows rows{{1, {1, "n"}}, {2, {2, "n"}}, {3, {3, "n"}}};
  EXPECT_EQ(scan(f, **c, false, false), expected_scan(rows, false, false));
  EXPECT_EQ(scan(f, **c, false, true), expected_scan(rows, false, true));
  ASSERT_TRUE(f.run([&] { return (*c)->seek_end(); }));
  EXPECT_FALSE((*c)->btree_cursor().has_record());
}

TEST(MvccCursor, SmallOperations) {
  Fixture f(ten_rows(), false);
  const uint64_t t = f.txs->begin();
  auto table = f.mvcc(t, false);
  EXPECT_EQ(table->root_page(), -static_cast<int64_t>(f.table_root));
  EXPECT_TRUE(table->is_mvcc());
  EXPECT_TRUE(table->has_rowid());
  auto info = table->get_index_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().to_string(), TolveError::internal("get_index_info called on table cursor").to_string());
  // Clearing, destroying and the B-tree's own flags are refused, not run.
  for (auto r : {table->clear_btree(), table->btree_destroy()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError);
  }
  EXPECT_FALSE(table->set_has_record(true));
  EXPECT_FALSE(table->get_skip_advance());
  auto saved = table->try_save_position_for_external_balance();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->value());
  EXPECT_EQ(table->get_pager(), f.pager);

  // The null row: nothing to read, and the cursor stays where it was.
  ASSERT_TRUE(f.run([&] { return table->rewind(); }));
  table->set_null_flag(true);
  EXPECT_EQ(table->record()->value(), nullptr);
  EXPECT_FALSE(table->rowid()->value());
  table->set_null_flag(false);
  EXPECT_EQ(current(f, *table, false), "1:10:r1");

  // An index whose entries carry no rowid cannot name one.
  static const std::vector<IndexColumnKey> cols{{}, {}};
  auto no_rowid = std::make_shared<const IndexInfo>(IndexInfo::from_columns(cols, false, true));
  auto ix = MvccLazyCursor::new_(f.store, t, f.index_root, no_rowid, f.btree(true));
  ASSERT_TRUE(ix);
  ASSERT_TRUE(f.run([&] { return (*ix)->rewind(); }));
  ASSERT_TRUE((*ix)->has_record());
  auto id = (*ix)->rowid();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), TolveError::Kind::ParseError);
  EXPECT_NE(id.error().to_string().find("Indexes without rowid are not supported in MVCC"), std::string::npos);
}

// Broken invariants end the statement with an internal error; the process
// goes on.
TEST(MvccCursor, InvariantBreachesAreInternalErrors) {
  Fixture f(ten_rows(), false);
  const uint64_t t = f.txs->begin();
  // A root page that names no table.
  auto unmapped = MvccLazyCursor::new_(f.store, t, 999, nullptr, f.btree(false));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().kind(), TolveError::Kind::InternalError);

  // The transaction gone from under the cursor.
  ASSERT_TRUE(f.insert(t, 11, RowVal{110, "x"}));
  auto c = f.mvcc(t, false);
  auto ix = f.mvcc(t, true);
  ASSERT_TRUE(f.run([&] { return c->rewind(); }));
  f.txs->rollback(t);
  auto r = f.run([&] { return c->next(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError);
  EXPECT_NE(r.error().to_string().find("transaction should exist in txs map"), std::string::npos);
  const ImmutableRecord three = index_seek_record(IndexEntry{30, "", 0}, 1);
  auto s = f.run([&] { return ix->seek(SeekKey::index_key(three), SeekOp::ge(true)); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TolveError::Kind::InternalError);

  // Keys of two kinds that cannot be compared.
  mvcc::cursor::DualCursorPeek peek;
  auto bad = SharedIndexKey::make(ImmutableRecord::from_payload({0x7f}), f.index_info);
  peek.mvcc_peek = mvcc::cursor::CursorPeek::candidate(bad);
  peek.btree_peek = mvcc::cursor::CursorPeek::candidate(f.key(1, "a", 1));
  auto w = peek.get_next(mvcc::cursor::IterationDirection::Forwards);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), TolveError::internal("Failed to compare IndexKeys").to_string());

  // Equal keys on both sides: the store's wins, either way.
  peek.mvcc_peek = mvcc::cursor::CursorPeek::candidate(int64_t{4});
  peek.btree_peek = mvcc::cursor::CursorPeek::candidate(int64_t{4});
  for (auto dir : {mvcc::cursor::IterationDirection::Forwards, mvcc::cursor::IterationDirection::Backwards}) {
    auto eq = peek.get_next(dir);
    ASSERT_TRUE(eq && *eq);
    EXPECT_FALSE((*eq)->in_btree);
  }
}

}  // namespace
}  // namespace mvcc_cursor_test

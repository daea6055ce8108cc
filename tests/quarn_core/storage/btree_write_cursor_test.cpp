// Single behaviours of the write side: overwrites in place and by drop and
// insert, deleting the last row, appends filling their leaves, clearing and
// destroying trees, and a scan that goes on while another cursor on the same
// tree inserts and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "btree_write_test_harness.h"
#include "quarn_core/storage/btree_integrity.h"
#include "quarn_core/storage/btree_cell_edit.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/database_header.h"

namespace btree_write_test {
namespace {

class WriteFixture : public ::testing::Test {
 protected:
  void make(uint32_t page_size, const std::string& fill_sql) {
    path = dir / "c.db";
    ASSERT_EQ(sqlite(path, fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; CREATE TABLE s(a, b); {}",
                                       page_size, fill_sql)),
              "wal");
    root = roots(path).at("s");
    db = std::make_unique<Db>(path);
    db->begin();
  }
  std::unique_ptr<BTreeCursor> cursor() { return *BTreeCursor::new_(db->pager, root); }
  void put(BTreeCursor& c, int64_t rowid, const std::string& b) {
    auto rec = row_record(rowid, b);
    ASSERT_TRUE(run(*db->io, [&] { return c.seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
    auto r = run(*db->io, [&] { return c.insert(BTreeKey::table(rowid, rec)); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void del(BTreeCursor& c, int64_t rowid) {
    auto s = run(*db->io, [&] { return c.seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); });
    ASSERT_TRUE(s);
    ASSERT_EQ(s->value(), SeekResult::Found) << rowid;
    auto r = run(*db->io, [&] { return c.delete_entry(); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  size_t count(BTreeCursor& c) { return run(*db->io, [&] { return c.count(); })->value(); }
  // A cursor over index `name` of one text column, and the (text, rowid)
  // entry it stands on, or an empty pair.
  std::unique_ptr<BTreeCursor> text_index(const std::string& name) {
    auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
    return *BTreeCursor::new_index(db->pager, roots(path).at(name), info);
  }
  std::pair<std::string, int64_t> entry(BTreeCursor& index) {
    const ImmutableRecord* rec = run(*db->io, [&] { return index.record(); })->value();
    if (!rec) return {};
    auto vals = *rec->get_values();
    return {std::string(vals[0].as_text()), vals[1].as_integer()};
  }
  int64_t at(BTreeCursor& c) { return *run(*db->io, [&] { return c.rowid(); })->value(); }
  void seek(BTreeCursor& c, int64_t r) {
    ASSERT_EQ(run(*db->io, [&] { return c.seek(SeekKey::table_rowid(r), SeekOp::ge(true)); })->value(), SeekResult::Found);
  }
  // A peer that is not a B-tree cursor: it counts the writes that told it to
  // drop its pages.
  struct Foreign final : RegisteredCursor {
    int dropped = 0;
    void invalidate_btree_cache(CursorPositions p) override { dropped += p == CursorPositions::Drop; }
  };
  std::vector<std::string> own_check(std::vector<int64_t> roots) {
    auto r = integrity_check(*db->pager, roots, 100);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e.to_string());
    return out;
  }
  // Commits, closes and asks sqlite3.
  std::string finish() {
    EXPECT_TRUE(db->commit());
    db->close();
    db.reset();
    return sqlite(path, "PRAGMA integrity_check;");
  }
  uint32_t header_u32(size_t at) {
    auto h = db->header();
    (void)h;
    auto r = run(*db->io, [&] { return db->pager->read_header_page(); });
    auto b = r->value()->get_contents();
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  }

  TempDir dir;
  fs::path path;
  uint32_t root = 0;
  std::unique_ptr<Db> db;
};

TEST_F(WriteFixture, OverwritesKeepTheRowCountAndFreeReplacedChains) {
  make(1024, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200)"
             " INSERT INTO s(rowid, a, b) SELECT x, x, printf('%030d', x) FROM c;");
  auto c = cursor();
  const uint32_t pages = header_u32(28);
  // Same size: in place, nothing else moves.
  put(*c, 50, std::string(30, 'x'));
  EXPECT_EQ(header_u32(28), pages);
  // Longer, then spilling onto two overflow pages, then short again: the
  // chain goes back to the free list, and nothing else does (the leaf that
  // the short row leaves mostly free is not balanced, as in SQLite, which
  // ends the same script with two free pages).
  put(*c, 60, std::string(200, 'y'));
  put(*c, 70, std::string(3000, 'z'));
  const uint32_t free_before = header_u32(36);
  put(*c, 70, "short");
  EXPECT_EQ(header_u32(36), free_before + 2);
  EXPECT_EQ(count(*c), 200u);
  EXPECT_EQ(own_check({1, root}), std::vector<std::string>{});
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT count(*), length(b) FROM s WHERE rowid IN (50, 60, 70) GROUP BY length(b) ORDER BY 2;"),
            "1|5\n1|30\n1|200");
}

// Only a delete balances a page that it leaves mostly free; an overwrite
// balances a page it made overflow. The right-most leaf of a table filled
// in order holds two rows: overwriting them (same size, shorter, longer)
// leaves it so, and the file as SQLite leaves it after the same UPDATEs.
TEST_F(WriteFixture, AnOverwriteBalancesOnlyAPageItMadeOverflow) {
  make(4096, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1986)"
             " INSERT INTO s(rowid, a, b) SELECT x, x, printf('%0100d', x) FROM c;");
  const fs::path theirs = dir / "theirs.db";
  fs::copy_file(path, theirs);
  auto c = cursor();
  put(*c, 1985, std::string(100, 'x'));
  put(*c, 1986, std::string(90, 'y'));
  put(*c, 1985, std::string(110, 'z'));
  c.reset();
  EXPECT_EQ(finish(), "ok");
  (void)sqlite(theirs, "PRAGMA secure_delete=OFF; UPDATE s SET b = printf('%.100c', 'x') WHERE rowid = 1985;"
                       " UPDATE s SET b = printf('%.90c', 'y') WHERE rowid = 1986;"
                       " UPDATE s SET b = printf('%.110c', 'z') WHERE rowid = 1985; PRAGMA wal_checkpoint(TRUNCATE);");
  (void)sqlite(path, "PRAGMA wal_checkpoint(TRUNCATE);");
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM s;"), "1986");
  EXPECT_TRUE(bytes(path) == bytes(theirs));
}

TEST_F(WriteFixture, DeletingTheOnlyRowLeavesAnEmptyRoot) {
  make(4096, "INSERT INTO s VALUES (1, 'one');");
  auto c = cursor();
  del(*c, 1);
  ASSERT_TRUE(run(*db->io, [&] { return c->next(); }));
  EXPECT_FALSE(c->has_record());
  ASSERT_TRUE(run(*db->io, [&] { return c->rewind(); }));
  EXPECT_FALSE(c->has_record());
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM s;"), "0");
}

TEST_F(WriteFixture, DeleteInTheMiddleThenNextYieldsTheFollowingRow) {
  make(4096, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<20)"
             " INSERT INTO s(rowid, a, b) SELECT x, x, 'v' FROM c;");
  auto c = cursor();
  for (int64_t victim : {7, 8, 20, 1}) {
    del(*c, victim);
    ASSERT_TRUE(run(*db->io, [&] { return c->next(); }));
    const int64_t want = victim == 7 ? 8 : victim == 8 ? 9 : victim == 20 ? -1 : 2;
    if (want < 0) {
      EXPECT_FALSE(c->has_record());
    } else {
      ASSERT_TRUE(c->has_record());
      EXPECT_EQ(*run(*db->io, [&] { return c->rowid(); })->value(), want) << "after deleting " << victim;
    }
  }
  EXPECT_EQ(finish(), "ok");
}

TEST_F(WriteFixture, AscendingAppendsLeaveEveryLeafButTheLastFull) {
  make(1024, "");
  auto c = cursor();
  for (int64_t i = 1; i <= 2000; ++i) {
    auto rec = row_record(i, "payload-of-twenty-by");
    ASSERT_TRUE(run(*db->io, [&] { return c->seek_end(); }));
    ASSERT_TRUE(run(*db->io, [&] { return c->insert(BTreeKey::table(i, rec)); }));
  }
  // Walk the tree level by level; every leaf but the right-most must lack
  // room for one more such cell.
  std::vector<uint32_t> level{root};
  std::vector<uint32_t> leaves;
  while (!level.empty()) {
    std::vector<uint32_t> next;
    for (uint32_t p : level) {
      PageRef page = db->read(p);
      BTreePage v(page->get_contents(), p);
      if (v.is_leaf()) {
        leaves.push_back(p);
        continue;
      }
      for (size_t i = 0; i < v.cell_count(); ++i) next.push_back(*v.cell_left_child(i, 1024));
      next.push_back(**v.rightmost_pointer());
    }
    level = next;
  }
  ASSERT_GT(leaves.size(), 10u);
  const auto rec = row_record(1, "payload-of-twenty-by");
  const size_t cell = 1 + 2 + rec.get_payload().size();
  for (size_t i = 0; i + 1 < leaves.size(); ++i) {
    PageRef page = db->read(leaves[i]);
    BTreePage v(page->get_contents(), leaves[i]);
    EXPECT_LT(*compute_free_space(v, 1024), cell + 2 + 2) << "leaf " << leaves[i];
  }
  EXPECT_EQ(count(*c), 2000u);
  EXPECT_EQ(finish(), "ok");
}

TEST_F(WriteFixture, ClearLeavesAnEmptyRootAndDestroyFreesEveryPage) {
  make(512, "CREATE TABLE u(a, b);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<400)"
            " INSERT INTO s SELECT x, printf('%0800d', x) FROM c;"
            "INSERT INTO u SELECT * FROM s;");
  const uint32_t u_root = roots(path).at("u");
  auto c = cursor();
  ASSERT_TRUE(run(*db->io, [&] { return c->clear_btree(); }));
  EXPECT_EQ(count(*c), 0u);
  PageRef r = db->read(root);
  EXPECT_EQ(r->get_contents()[0], kTableLeafType);
  auto u = *BTreeCursor::new_(db->pager, u_root);
  ASSERT_TRUE(run(*db->io, [&] { return u->btree_destroy(); }));
  // Every page of u is now on the free list: u's root is no longer a tree
  // and the walk of the rest accounts for the whole file.
  EXPECT_EQ(own_check({1, root}), std::vector<std::string>{});
  u.reset();
  c.reset();
  ASSERT_TRUE(db->commit());
  db->close();
  db.reset();
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM s; PRAGMA freelist_count;").substr(0, 2), "0\n");
}

// A scan on one cursor while a second cursor on the same table inserts rows
// ahead of and behind the scan (splitting its leaf) and deletes the scan's
// current row: every row ahead is seen once, in order.
TEST_F(WriteFixture, ScanWithAWriterOnTheSameTreeNeitherSkipsNorRepeats) {
  make(512, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)"
            " INSERT INTO s(rowid, a, b) SELECT x * 10, x, printf('%030d', x) FROM c;");
  auto scan = cursor();
  auto writer = cursor();
  scan->register_with_pager();
  writer->register_with_pager();
  std::vector<int64_t> seen;
  std::set<int64_t> expected;
  for (int64_t i = 1; i <= 300; ++i) expected.insert(i * 10);
  ASSERT_TRUE(run(*db->io, [&] { return scan->rewind(); }));
  while (scan->has_record()) {
    const int64_t r = *run(*db->io, [&] { return scan->rowid(); })->value();
    seen.push_back(r);
    if (r % 10 == 0) {
      for (int64_t k = 1; k <= 3; ++k) {
        put(*writer, r + k, std::string(60, 'n'));
        expected.insert(r + k);
      }
      if (r % 20 == 0) put(*writer, r - 5, std::string(60, 'b'));  // behind: not seen
      if (r % 30 == 0) del(*writer, r);
    }
    ASSERT_TRUE(run(*db->io, [&] { return scan->next(); }));
  }
  EXPECT_EQ(seen, std::vector<int64_t>(expected.begin(), expected.end()));
  scan.reset();
  writer.reset();
  EXPECT_EQ(finish(), "ok");
}


// The peers a writer tells before it changes a tree, of every kind: a
// cursor that stays on its row, one parked while the writes go on (nothing
// to save, and it finds its row again once it wakes and seeks), and a peer
// that is not a B-tree cursor, told to drop its pages on every write.
TEST_F(WriteFixture, AWriterTellsEveryKindOfPeerOnItsTree) {
  make(512, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200)"
            " INSERT INTO s(rowid, a, b) SELECT x * 10, x, printf('%030d', x) FROM c;");
  auto stay = cursor();
  auto sleeper = cursor();
  auto foreign = std::make_shared<Foreign>();
  stay->register_with_pager();
  sleeper->register_with_pager();
  db->pager->register_cursor(root, foreign);
  auto writer = cursor();
  writer->register_with_pager();
  seek(*stay, 1000);
  ASSERT_TRUE(sleeper->park());
  int writes = 0;
  // Rows in front of both positions, enough to split the leaves under them.
  for (int64_t r = 1001; r < 1010; ++r, ++writes) put(*writer, r, std::string(80, 'w'));
  EXPECT_EQ(at(*stay), 1000);
  sleeper->register_with_pager();
  seek(*sleeper, 1500);
  for (int64_t r = 1491; r < 1500; ++r, ++writes) put(*writer, r, std::string(80, 'v'));
  del(*writer, 1490);
  ++writes;
  EXPECT_EQ(at(*stay), 1000);
  EXPECT_EQ(at(*sleeper), 1500);
  ASSERT_TRUE(run(*db->io, [&] { return stay->next(); }));
  EXPECT_EQ(at(*stay), 1001);
  ASSERT_TRUE(run(*db->io, [&] { return sleeper->prev(); }));
  EXPECT_EQ(at(*sleeper), 1499);
  EXPECT_EQ(foreign->dropped, writes);
  db->pager->unregister_cursor(root, foreign.get());
  stay.reset();
  sleeper.reset();
  writer.reset();
  EXPECT_EQ(finish(), "ok");
}

// Two cursors on one tree parked and woken round after round, as a
// statement run once per row does with its own, in either order: whichever
// wakes second finds the other awake and both learn of each other, so the
// reader keeps its row while the writer splits the leaf under it. The same
// after a third cursor joined while both slept (it writes too) and after it
// closed again.
TEST_F(WriteFixture, CursorsWokenRoundAfterRoundLearnOfEachOther) {
  make(512, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200)"
            " INSERT INTO s(rowid, a, b) SELECT x * 10, x, printf('%030d', x) FROM c;");
  auto writer = cursor();
  auto reader = cursor();
  writer->register_with_pager();
  reader->register_with_pager();
  std::unique_ptr<BTreeCursor> late;
  int64_t at_row = 100;
  auto round = [&](bool writer_first) {
    SCOPED_TRACE(::testing::Message() << "row " << at_row << (writer_first ? ", writer woken first" : ""));
    ASSERT_TRUE(writer->park());
    ASSERT_TRUE(reader->park());
    if (writer_first) writer->register_with_pager();
    reader->register_with_pager();
    if (!writer_first) writer->register_with_pager();
    BTreeCursor& w = late ? *late : *writer;
    seek(*reader, at_row);
    // Rows right behind the reader's, enough to split its leaf.
    for (int64_t r = at_row + 1; r < at_row + 10; ++r) put(w, r, std::string(80, 'w'));
    EXPECT_EQ(at(*reader), at_row);
    ASSERT_TRUE(run(*db->io, [&] { return reader->next(); }));
    EXPECT_EQ(at(*reader), at_row + 1);
    at_row += 70;
  };
  for (int i = 0; i < 6; ++i) round(i % 2 == 0);
  ASSERT_TRUE(writer->park());
  ASSERT_TRUE(reader->park());
  late = cursor();
  late->register_with_pager();
  for (int i = 0; i < 4; ++i) round(i % 2 == 1);
  late.reset();
  for (int i = 0; i < 4; ++i) round(i % 2 == 0);
  reader.reset();
  writer.reset();
  EXPECT_EQ(finish(), "ok");
}

// A writer keeps the list of peers it told from one write to the next: a
// cursor that joins the tree afterwards, of either kind, is told from the
// next write on, and one that closed meanwhile is passed by.
TEST_F(WriteFixture, PeersJoiningBetweenTwoWritesAreToldByTheNext) {
  make(512, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200)"
            " INSERT INTO s(rowid, a, b) SELECT x * 10, x, printf('%030d', x) FROM c;");
  auto writer = cursor();
  auto first = cursor();
  writer->register_with_pager();
  first->register_with_pager();
  seek(*first, 500);
  put(*writer, 501, std::string(80, 'w'));  // lists `first`
  first.reset();                             // closed: passed by from now on
  auto late = cursor();
  late->register_with_pager();
  auto foreign = std::make_shared<Foreign>();
  db->pager->register_cursor(root, foreign);
  seek(*late, 1000);
  // Rows in front of `late`, enough to split the leaf under it.
  for (int64_t r = 1001; r < 1010; ++r) put(*writer, r, std::string(80, 'w'));
  EXPECT_EQ(at(*late), 1000);
  ASSERT_TRUE(run(*db->io, [&] { return late->next(); }));
  EXPECT_EQ(at(*late), 1001);
  EXPECT_EQ(foreign->dropped, 9);
  db->pager->unregister_cursor(root, foreign.get());
  late.reset();
  writer.reset();
  EXPECT_EQ(finish(), "ok");
}

// The same on an index, whose entries also sit in interior pages: saved
// positions there are found again by a seek that ends beside the entry and
// one step.
TEST_F(WriteFixture, IndexScanWithAWriterOnTheSameIndex) {
  make(512, "CREATE INDEX i ON s(b);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<400)"
            " INSERT INTO s(rowid, a, b) SELECT x, x, printf('%040d', x * 10) FROM c;");
  const uint32_t iroot = roots(path).at("i");
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
  auto scan = *BTreeCursor::new_index(db->pager, iroot, info);
  auto writer = *BTreeCursor::new_index(db->pager, iroot, info);
  scan->register_with_pager();
  writer->register_with_pager();
  std::set<std::pair<std::string, int64_t>> expected;
  for (int64_t x = 1; x <= 400; ++x) expected.emplace(fmt::format("{:040d}", x * 10), x);
  std::vector<std::pair<std::string, int64_t>> seen;
  auto insert = [&](const std::string& b, int64_t rowid) {
    auto k = index_record(b, rowid);
    ASSERT_TRUE(run(*db->io, [&] { return writer->seek(SeekKey::index_key(k), SeekOp::ge(true)); }));
    auto r = run(*db->io, [&] { return writer->insert(BTreeKey::index(k)); });
    ASSERT_TRUE(r) << r.error().to_string();
  };
  ASSERT_TRUE(run(*db->io, [&] { return scan->rewind(); }));
  int64_t fresh = 100000;
  while (scan->has_record()) {
    const ImmutableRecord* rec = run(*db->io, [&] { return scan->record(); })->value();
    auto vals = *rec->get_values();
    std::pair<std::string, int64_t> cur{std::string(vals[0].as_text()), vals[1].as_integer()};
    seen.push_back(cur);
    if (cur.second < 100000) {
      // Ahead of the scan (seen later), and behind it (never seen).
      for (int k = 0; k < 2; ++k) {
        insert(cur.first + std::string(30 + k, 'n'), fresh);
        expected.emplace(cur.first + std::string(30 + k, 'n'), fresh++);
      }
      if (cur.second % 3 == 0) insert(cur.first.substr(0, 39), fresh++);
      if (cur.second % 4 == 0) {
        // Delete the scan's own entry through the writer.
        auto k = index_record(cur.first, cur.second);
        auto r = run(*db->io, [&] { return writer->seek(SeekKey::index_key(k), SeekOp::ge(true)); })->value();
        if (r == SeekResult::TryAdvance) {
      ASSERT_TRUE(run(*db->io, [&] { return writer->next(); }));
    }
        ASSERT_TRUE(run(*db->io, [&] { return writer->delete_entry(); }));
      }
    }
    ASSERT_TRUE(run(*db->io, [&] { return scan->next(); }));
  }
  using Entries = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(seen, Entries(expected.begin(), expected.end()));
  EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
}


// After an index insert, balancing or not, the cursor stands on the new
// entry for whatever comes next without a seek: its record, a step either
// way, or its own delete.
TEST_F(WriteFixture, IndexInsertLeavesTheCursorOnTheNewEntry) {
  make(512, "CREATE INDEX i ON s(b);");
  const uint32_t iroot = roots(path).at("i");
  auto table = cursor();
  auto index = text_index("i");
  std::vector<int64_t> order(700);
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int64_t>(k) + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
  auto text = [](int64_t x) { return fmt::format("{:040d}", x * 7); };
  std::set<std::pair<std::string, int64_t>> model;
  for (size_t n = 0; n < order.size(); ++n) {
    const int64_t x = order[n];
    put(*table, x, text(x));
    const std::pair<std::string, int64_t> e{text(x), x};
    auto k = index_record(e.first, x);
    ASSERT_TRUE(run(*db->io, [&] { return index->seek(SeekKey::index_key(k), SeekOp::ge(true)); }));
    ASSERT_TRUE(run(*db->io, [&] { return index->insert(BTreeKey::index(k)); }));
    model.insert(e);
    auto at = model.find(e);
    switch (n % 4) {
      case 0: ASSERT_EQ(entry(*index), e) << x; break;
      case 1:
        ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
        if (std::next(at) == model.end()) ASSERT_FALSE(index->has_record()) << x;
        else ASSERT_EQ(entry(*index), *std::next(at)) << x;
        break;
      case 2:
        ASSERT_TRUE(run(*db->io, [&] { return index->prev(); }));
        if (at == model.begin()) ASSERT_FALSE(index->has_record()) << x;
        else ASSERT_EQ(entry(*index), *std::prev(at)) << x;
        break;
      default:
        ASSERT_TRUE(run(*db->io, [&] { return index->delete_entry(); }));
        model.erase(at);
        del(*table, x);
    }
  }
  EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
  std::string want;
  for (const auto& [b, rowid] : model) want += fmt::format("{}|{}\n", b, rowid);
  want.pop_back();
  table.reset();
  index.reset();
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT b, rowid FROM s INDEXED BY i ORDER BY b;"), want);
}

// An index delete finds its place again from the freed cell's bytes when it
// balances or steps back before the first cell of its leaf: every entry of a
// tree of small pages is deleted in random order, and the step after each
// delete must reach the entry that follows it. The keys differ in the first
// bytes of their records (text and rowid sizes), which the freed cell's
// header overwrites.
TEST_F(WriteFixture, IndexDeleteThenNextReachesTheFollowingEntry) {
  make(512, "CREATE INDEX i ON s(b);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<900)"
            " INSERT INTO s(rowid, a, b) SELECT x * 97, x, printf('%0*d', x % 40 + 1, x) FROM c;");
  const uint32_t iroot = roots(path).at("i");
  auto table = cursor();
  auto index = text_index("i");
  std::set<std::pair<std::string, int64_t>> model;
  std::vector<int64_t> order;
  for (int64_t x = 1; x <= 900; ++x) {
    model.emplace(fmt::format("{:0{}d}", x, x % 40 + 1), x * 97);
    order.push_back(x);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  for (const int64_t x : order) {
    const std::pair<std::string, int64_t> e{fmt::format("{:0{}d}", x, x % 40 + 1), x * 97};
    auto k = index_record(e.first, e.second);
    // An entry on an interior page is reached by the step after the seek.
    const SeekResult found = run(*db->io, [&] { return index->seek(SeekKey::index_key(k), SeekOp::ge(true)); })->value();
    if (found == SeekResult::TryAdvance) ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
    else ASSERT_EQ(found, SeekResult::Found) << x;
    ASSERT_EQ(entry(*index), e) << x;
    auto d = run(*db->io, [&] { return index->delete_entry(); });
    ASSERT_TRUE(d) << d.error().to_string();
    auto at = model.erase(model.find(e));
    del(*table, e.second);
    ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
    if (at == model.end()) {
      ASSERT_FALSE(index->has_record()) << x;
      continue;
    }
    ASSERT_TRUE(index->has_record()) << x;
    ASSERT_EQ(entry(*index), *at) << "after deleting " << x;
  }
  EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
  table.reset();
  index.reset();
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM s INDEXED BY i WHERE b > '';"), "0");
}

// An index cursor whose last write went in as the tree's last entry asks
// that entry first when it seeks forward, on a root leaf too, parked
// between writes as a statement's cursor is: every seek, past the end or
// inside, must still land where the whole search lands.
TEST_F(WriteFixture, SeeksAfterWritesAtTheEndOfARootLeaf) {
  make(4096, "CREATE INDEX i ON s(b);");
  auto table = cursor();
  auto index = text_index("i");
  index->register_with_pager();
  auto text = [](int64_t x) { return fmt::format("{:06d}", x * 2); };
  std::set<std::pair<std::string, int64_t>> model;
  for (int64_t x = 1; x <= 60; ++x) {
    put(*table, x, text(x));
    auto k = index_record(text(x), x);
    ASSERT_TRUE(run(*db->io, [&] { return index->seek(SeekKey::index_key(k), SeekOp::ge(true)); }));
    ASSERT_TRUE(run(*db->io, [&] { return index->insert(BTreeKey::index(k)); }));
    index->note_insert_at_end();
    model.emplace(text(x), x);
    ASSERT_TRUE(index->park());
    index->register_with_pager();
    ASSERT_EQ(index->stack().depth(), 0);
    // By the text alone: past every entry, on the last one, between two
    // and before the first.
    for (const int64_t y : {2 * x + 1, 2 * x, x | 1, int64_t{0}}) {
      const std::string t = fmt::format("{:06d}", y);
      auto probe = *ImmutableRecord::from_values(std::vector<Value>{Value::text(t)});
      for (const SeekOp op : {SeekOp::ge(false), SeekOp::gt()}) {
        const SeekResult r = run(*db->io, [&] { return index->seek(SeekKey::index_key(probe), op); })->value();
        if (r == SeekResult::TryAdvance) {
          ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
        }
        const auto want = model.lower_bound({t, op.kind == SeekOp::Kind::GT ? INT64_MAX : INT64_MIN});
        if (want == model.end()) {
          ASSERT_FALSE(index->has_record()) << x << " " << y;
          continue;
        }
        ASSERT_TRUE(index->has_record()) << x << " " << y;
        ASSERT_EQ(entry(*index), *want) << x << " " << y;
      }
    }
  }
  ASSERT_EQ(index->stack().depth(), 1);
  table.reset();
  index.reset();
  EXPECT_EQ(finish(), "ok");
}

// A tree deeper than the levels the page stack holds inline: the stack
// moves to its own block on the way down, and seeks, inserts, deletes,
// balances and walks in both directions go on as on a shallow tree. Long
// keys on small pages give an index of six or more levels.
TEST_F(WriteFixture, AnIndexDeeperThanTheInlineStackLevels) {
  make(512, "CREATE INDEX i ON s(b);");
  const uint32_t iroot = roots(path).at("i");
  auto table = cursor();
  auto index = text_index("i");
  auto text = [](int64_t x) { return fmt::format("{:080d}", x * 13); };
  std::vector<int64_t> order(2500);
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int64_t>(k) + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  std::set<std::pair<std::string, int64_t>> model;
  int32_t deepest = 0;
  for (const int64_t x : order) {
    put(*table, x, text(x));
    const std::pair<std::string, int64_t> e{text(x), x};
    auto k = index_record(e.first, x);
    ASSERT_TRUE(run(*db->io, [&] { return index->seek(SeekKey::index_key(k), SeekOp::ge(true)); }));
    deepest = std::max(deepest, index->stack().depth());
    ASSERT_TRUE(run(*db->io, [&] { return index->insert(BTreeKey::index(k)); }));
    model.insert(e);
    ASSERT_EQ(entry(*index), e) << x;
  }
  ASSERT_GT(deepest, PageStack::kInlineLevels);
  // Half of the entries go again, each delete followed by the step to the
  // entry after it.
  for (size_t n = 0; n < order.size(); n += 2) {
    const std::pair<std::string, int64_t> e{text(order[n]), order[n]};
    auto k = index_record(e.first, e.second);
    const SeekResult found = run(*db->io, [&] { return index->seek(SeekKey::index_key(k), SeekOp::ge(true)); })->value();
    if (found == SeekResult::TryAdvance) ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
    else ASSERT_EQ(found, SeekResult::Found);
    ASSERT_EQ(entry(*index), e);
    ASSERT_TRUE(run(*db->io, [&] { return index->delete_entry(); }));
    auto after = model.erase(model.find(e));
    del(*table, e.second);
    ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
    if (after == model.end()) ASSERT_FALSE(index->has_record());
    else ASSERT_EQ(entry(*index), *after) << "after deleting " << e.second;
  }
  std::vector<std::pair<std::string, int64_t>> forward, backward;
  ASSERT_TRUE(run(*db->io, [&] { return index->rewind(); }));
  while (index->has_record()) {
    forward.push_back(entry(*index));
    ASSERT_TRUE(run(*db->io, [&] { return index->next(); }));
  }
  ASSERT_TRUE(run(*db->io, [&] { return index->last(); }));
  while (index->has_record()) {
    backward.push_back(entry(*index));
    ASSERT_TRUE(run(*db->io, [&] { return index->prev(); }));
  }
  std::reverse(backward.begin(), backward.end());
  const std::vector<std::pair<std::string, int64_t>> want(model.begin(), model.end());
  EXPECT_EQ(forward, want);
  EXPECT_EQ(backward, want);
  EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
  table.reset();
  index.reset();
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT count(*), sum(rowid) FROM s INDEXED BY i WHERE b > '';"),
            fmt::format("{}|{}", want.size(), [&] {
              int64_t sum = 0;
              for (const auto& e : want) sum += e.second;
              return sum;
            }()));
}

// Page 1 keeps its 100-byte header when its tree grows a level and when it
// shrinks back into page 1.
TEST_F(WriteFixture, TheTreeOnPageOneGrowsAndShrinksAroundTheHeader) {
  make(512, "INSERT INTO s VALUES (1, 2);");
  auto c = *BTreeCursor::new_(db->pager, 1);
  for (int64_t rowid = 2; rowid <= 300; ++rowid) put(*c, rowid, std::string(static_cast<size_t>(rowid % 90), 'p'));
  PageRef p1 = db->read(1);
  EXPECT_EQ(p1->get_contents()[100], kTableInteriorType);
  EXPECT_EQ(own_check({1, root}), std::vector<std::string>{});
  for (int64_t rowid = 300; rowid >= 2; --rowid) del(*c, rowid);
  EXPECT_EQ(p1->get_contents()[100], kTableLeafType);
  EXPECT_EQ(own_check({1, root}), std::vector<std::string>{});
  c.reset();
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT a, b FROM s;"), "1|2");
}


// A table without rowid is an index tree whose key is its primary key:
// inserting an existing key replaces the rest of the row.
TEST_F(WriteFixture, TableWithoutRowidOverwritesByPrimaryKey) {
  make(1024, "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;");
  const uint32_t wroot = roots(path).at("w");
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, false, true));
  auto c = *BTreeCursor::new_index(db->pager, wroot, info);
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string k = fmt::format("k{:05d}", rng() % 1500);
    const int dice = static_cast<int>(rng() % 10);
    if (dice < 2 && model.count(k)) {
      std::vector<Value> key{Value::text(k)};
      auto kr = *ImmutableRecord::from_values(key);
      auto s = run(*db->io, [&] { return c->seek(SeekKey::index_key(kr), SeekOp::ge(true)); })->value();
      if (s == SeekResult::TryAdvance) {
      ASSERT_TRUE(run(*db->io, [&] { return c->next(); }));
    }
      ASSERT_TRUE(run(*db->io, [&] { return c->delete_entry(); }));
      model.erase(k);
      continue;
    }
    std::string v = make_text(rng, rng() % 2 ? 10 : 700);
    std::vector<Value> vals{Value::text(k), Value::text(v)};
    auto rec = *ImmutableRecord::from_values(vals);
    auto s = run(*db->io, [&] { return c->seek(SeekKey::index_key(rec), SeekOp::ge(true)); })->value();
    // A key held by an interior page is reached by one step.
    if (s == SeekResult::TryAdvance) {
      ASSERT_TRUE(run(*db->io, [&] { return c->next(); }));
    }
    auto r = run(*db->io, [&] { return c->insert(BTreeKey::index(rec)); });
    ASSERT_TRUE(r) << r.error().to_string();
    model[k] = v;
  }
  EXPECT_EQ(own_check({1, root, wroot}), std::vector<std::string>{});
  c.reset();
  EXPECT_EQ(finish(), "ok");
  std::string want;
  for (const auto& [k, v] : model) want += k + "|" + v + "\n";
  if (!want.empty()) want.pop_back();
  EXPECT_EQ(sqlite(path, "SELECT k, v FROM w ORDER BY k;"), want);
}


// A payload of exactly the local limit stays on the page; one byte more
// spills onto one overflow page.
TEST_F(WriteFixture, PayloadAtTheLocalLimitNeedsNoOverflowPage) {
  make(1024, "");
  auto c = cursor();
  const size_t max_local = 1024 - 35;
  auto text_for = [&](size_t payload) {
    std::string b(payload, 'm');
    while (row_record(1, b).get_payload().size() > payload) b.pop_back();
    EXPECT_EQ(row_record(1, b).get_payload().size(), payload);
    return b;
  };
  const uint32_t pages = header_u32(28);
  put(*c, 1, text_for(max_local));
  EXPECT_EQ(header_u32(28), pages);
  put(*c, 1, text_for(max_local + 1));
  EXPECT_EQ(header_u32(28), pages + 1);
  EXPECT_EQ(own_check({1, root}), std::vector<std::string>{});
  c.reset();
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT length(b) FROM s;"), std::to_string(text_for(max_local + 1).size()));
}


// A cell is built in a buffer the cursor keeps from write to write: bytes of
// an earlier, longer cell must not show through, in the padding of a cell
// shorter than the smallest free block least of all.
TEST_F(WriteFixture, ACellBuiltInAReusedBufferHoldsOnlyItsOwnBytes) {
  make(1024, "");
  struct Case {
    uint8_t type;
    int64_t rowid;
    std::vector<uint8_t> payload, cell;
  };
  const Case cases[] = {
      // A record of no columns: size, rowid, payload, one byte of padding.
      {kTableLeafType, 5, {0x01}, {0x01, 0x05, 0x01, 0x00}},
      {kIndexLeafType, 0, {0x02, 0x00}, {0x02, 0x02, 0x00, 0x00}},
      {kTableLeafType, 300, {0x02, 0x01, 0x07}, {0x03, 0x82, 0x2c, 0x02, 0x01, 0x07}},
      // A negative rowid takes the nine-byte form, its last byte whole.
      {kTableLeafType, -2, {0x01}, {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x01}},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> buf(64, 0xab);
    auto spilled = fill_cell_payload(*db->pager, k.type, k.rowid, k.payload, 1024, buf);
    ASSERT_TRUE(spilled) << spilled.error().to_string();
    EXPECT_FALSE(*spilled);
    EXPECT_EQ(buf, k.cell) << "type " << int{k.type} << ", rowid " << k.rowid;
  }
}

// Deleting while scanning, the way a DELETE without a condition runs, on a
// table and on an index: every entry is reached once and the trees end
// empty.
TEST_F(WriteFixture, DeleteAsYouScanEmptiesTheTree) {
  make(512, "CREATE INDEX i ON s(b);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1500)"
            " INSERT INTO s(rowid, a, b) SELECT x, x, printf('%050d', (x * 7919) % 1500) FROM c;");
  const uint32_t iroot = roots(path).at("i");
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
  auto idx = *BTreeCursor::new_index(db->pager, iroot, info);
  auto c = cursor();
  for (BTreeCursor* cur : {c.get(), idx.get()}) {
    ASSERT_TRUE(run(*db->io, [&] { return cur->rewind(); }));
    size_t deleted = 0;
    while (cur->has_record()) {
      auto r = run(*db->io, [&] { return cur->delete_entry(); });
      ASSERT_TRUE(r) << r.error().to_string();
      ++deleted;
      ASSERT_TRUE(run(*db->io, [&] { return cur->next(); }));
    }
    EXPECT_EQ(deleted, 1500u);
    EXPECT_EQ(count(*cur), 0u);
  }
  EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
  idx.reset();
  c.reset();
  EXPECT_EQ(finish(), "ok");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM s;"), "0");
}


// Deletes keep a page's count of free bytes instead of walking its
// freeblock chain again. Scattered deletes of cells of mixed sizes (long
// chains, merges with neighbours and fragments, pages emptied and
// balanced) leave every kept count equal to a recount of the page, and the
// file the same bytes as the same deletes made with every count forgotten
// before each of them.
TEST_F(WriteFixture, DeletesKeepingFreeCountsWriteTheBytesOfRecounts) {
  make(512, "CREATE INDEX i ON s(b);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1200)"
            " INSERT INTO s(rowid, a, b) SELECT x, x, printf('%.*d', 5 + (x * 37) % 60, x) FROM c;");
  const uint32_t iroot = roots(path).at("i");
  db->rollback();
  db->close();
  db.reset();
  const fs::path other = dir / "d.db";
  fs::copy_file(path, other);
  std::vector<int64_t> order;
  for (int64_t x = 1; x <= 1200; ++x)
    if (x % 5 != 0) order.push_back(x);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(125));
  const size_t usable = 512;
  for (const bool forget : {false, true}) {
    db = std::make_unique<Db>(forget ? other : path);
    db->begin();
    const uint32_t pages = [&] {
      auto r = run(*db->io, [&] { return db->pager->read_header_page(); });
      auto b = r->value()->read_bytes();
      return uint32_t(b[28]) << 24 | uint32_t(b[29]) << 16 | uint32_t(b[30]) << 8 | b[31];
    }();
    auto w = std::make_unique<Writer>(*db, root, iroot);
    for (int64_t x = 1; x <= 1200; ++x) w->model[x] = {x, fmt::format("{:0{}}", x, 5 + (x * 37) % 60)};
    size_t kept = 0;
    for (int64_t x : order) {
      if (forget) {
        for (uint32_t n = 1; n <= pages; ++n)
          if (PageRef p = db->pager->cached_page(n)) p->forget_free();
      }
      auto r = w->erase(x);
      ASSERT_TRUE(r) << r.error().to_string();
      for (uint32_t n = 2; n <= pages && !forget; ++n) {
        PageRef p = db->pager->cached_page(n);
        if (!p) continue;
        const BTreePage v = BTreePage::for_reading(p->read_bytes(), n);
        if (auto known = p->known_free(v.cell_count())) {
          ++kept;
          ASSERT_EQ(*known, *compute_free_space(v, usable)) << "page " << n << " after deleting " << x;
        }
      }
    }
    EXPECT_TRUE(forget || kept > 0);
    auto same = w->check_against_model();
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, "");
    w.reset();
    EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
    ASSERT_TRUE(db->commit());
    db->close();
    db.reset();
  }
  for (const fs::path& f : {path, other}) EXPECT_EQ(sqlite(f, "PRAGMA integrity_check;"), "ok");
  std::ifstream a(path, std::ios::binary), b(other, std::ios::binary);
  const std::string ab((std::istreambuf_iterator<char>(a)), {}), bb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(ab.size(), bb.size());
  EXPECT_TRUE(ab == bb) << "the files differ";
}

// A cursor deleting as it scans while a second cursor on the same table
// inserts between its delete and its next step, both ahead of it (the next
// rows it must reach) and at the end: every row is reached and deleted once,
// whether the delete left the cursor on a row, before the first cell of its
// leaf, or on the following row with the step held back.
TEST_F(WriteFixture, DeletingScanBesideAWriterReachesEveryRowOnce) {
  make(512, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<600)"
            " INSERT INTO s(rowid, a, b) SELECT x * 10, x, printf('%030d', x) FROM c;");
  auto scan = cursor();
  auto writer = cursor();
  scan->register_with_pager();
  writer->register_with_pager();
  std::set<int64_t> expected;
  for (int64_t i = 1; i <= 600; ++i) expected.insert(i * 10);
  std::vector<int64_t> seen;
  int64_t tail = 100000;
  ASSERT_TRUE(run(*db->io, [&] { return scan->rewind(); }));
  while (scan->has_record()) {
    const int64_t r = *run(*db->io, [&] { return scan->rowid(); })->value();
    seen.push_back(r);
    auto d = run(*db->io, [&] { return scan->delete_entry(); });
    ASSERT_TRUE(d) << d.error().to_string();
    if (r % 10 == 0 && r < 100000) {
      put(*writer, r + 3, std::string(r % 20 == 0 ? 300 : 70, 'a'));
      expected.insert(r + 3);
      if (r % 30 == 0) {
        put(*writer, tail, std::string(70, 't'));
        expected.insert(tail++);
      }
    }
    ASSERT_TRUE(run(*db->io, [&] { return scan->next(); }));
  }
  EXPECT_EQ(seen, std::vector<int64_t>(expected.begin(), expected.end()));
  EXPECT_EQ(count(*writer), 0u);
  scan.reset();
  writer.reset();
  EXPECT_EQ(finish(), "ok");
}


// The same on an index, where deleting an entry of an interior page leaves
// the cursor on the entry that replaced it.
TEST_F(WriteFixture, DeletingIndexScanBesideAWriterReachesEveryEntryOnce) {
  make(512, "CREATE INDEX i ON s(b);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<500)"
            " INSERT INTO s(rowid, a, b) SELECT x, x, printf('%040d', x * 10) FROM c;");
  const uint32_t iroot = roots(path).at("i");
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
  auto scan = *BTreeCursor::new_index(db->pager, iroot, info);
  auto writer = *BTreeCursor::new_index(db->pager, iroot, info);
  scan->register_with_pager();
  writer->register_with_pager();
  using Entry = std::pair<std::string, int64_t>;
  std::set<Entry> expected;
  for (int64_t x = 1; x <= 500; ++x) expected.emplace(fmt::format("{:040d}", x * 10), x);
  std::vector<Entry> seen;
  int64_t fresh = 100000;
  ASSERT_TRUE(run(*db->io, [&] { return scan->rewind(); }));
  while (scan->has_record()) {
    const ImmutableRecord* rec = run(*db->io, [&] { return scan->record(); })->value();
    auto vals = *rec->get_values();
    Entry cur{std::string(vals[0].as_text()), vals[1].as_integer()};
    seen.push_back(cur);
    auto d = run(*db->io, [&] { return scan->delete_entry(); });
    ASSERT_TRUE(d) << d.error().to_string();
    if (cur.second < 100000) {
      Entry ahead{cur.first + std::string(cur.second % 4 == 0 ? 200 : 20, 'n'), fresh++};
      auto k = index_record(ahead.first, ahead.second);
      ASSERT_TRUE(run(*db->io, [&] { return writer->seek(SeekKey::index_key(k), SeekOp::ge(true)); }));
      auto r = run(*db->io, [&] { return writer->insert(BTreeKey::index(k)); });
      ASSERT_TRUE(r) << r.error().to_string();
      expected.insert(ahead);
    }
    ASSERT_TRUE(run(*db->io, [&] { return scan->next(); }));
  }
  EXPECT_EQ(seen, std::vector<Entry>(expected.begin(), expected.end()));
  EXPECT_EQ(count(*writer), 0u);
  EXPECT_EQ(own_check({1, root, iroot}), std::vector<std::string>{});
}

}  // namespace
}  // namespace btree_write_test

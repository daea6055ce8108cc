// Page allocation, the free list and the pointer map, checked page by page
// and against sqlite3 on files whose pages the test lays out itself.
#include "pager_test_harness.h"

namespace pager_test {
namespace {

// Free-list layout against sqlite3: pages freed into trunks and leaves, then
// partly reused, across several transactions and a reopen.
struct FreeListCase {
  // The layout depends on this: a trunk holds two 4-byte words, the next trunk and its leaf count,
  // and then leaf numbers, so 512 bytes give 512 / 4 - 2 = 126 leaves.
  uint32_t page_size;
  uint32_t freed;   // pages allocated and then freed in the first transaction
  // Must not exceed freed: the test expects freed - reused pages left in the list, and that
  // subtraction is unsigned.
  uint32_t reused;  // of those, taken back in the second for new tables
};

class FreeListInterop : public ::testing::TestWithParam<FreeListCase> {};

TEST_P(FreeListInterop, SqliteAgreesOnFreeListAndIntegrity) {
  const auto c = GetParam();
  TempDir dir;
  const fs::path path = dir / "f.db";
  std::vector<std::pair<std::string, uint32_t>> tables;
  {
    // The inner scope ends the connection before sqlite3 opens the same path below.
    Db db(path, c.page_size);
    db.begin();
    // The root of t0 takes page 2, so the pages allocated next start at 3 and the file ends up
    // with 2 + freed pages.
    tables.push_back({"t0", db.create_table()});
    std::vector<uint32_t> pages;
    for (uint32_t i = 0; i < c.freed; ++i) pages.push_back(static_cast<uint32_t>(db.allocate()->get_id()));
    // Freed in an order unlike allocation: trunks fill, spill into new trunks.
    for (size_t i = 0; i < pages.size(); i += 2) ASSERT_TRUE(db.free(pages[i]));
    // The second pass frees the odd positions. With three pages 3, 4, 5 the order is 3, 5, 4, and
    // 3 becomes the trunk.
    for (size_t i = 1; i < pages.size(); i += 2) ASSERT_TRUE(db.free(pages[i]));
    auto hm = db.header_mut();
    // sqlite3 finds a table's root only through the schema on page 1. Without this entry
    // integrity_check would report t0's root as a page that is never used.
    write_schema(hm.page(), tables, c.page_size);
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(db.pager->freepage_list().value(), c.freed);
    // As after a crash: the commit (all of it, or what the automatic
    // checkpoint left) lives in the log, which sqlite3 must recover.
    const fs::path crashed = dir / "crashed.db";
    // Copied while the connection is still open, because closing it would move the log into the
    // database file. The log copy needs the same base name plus "-wal", or sqlite3 would not look
    // at it.
    fs::copy_file(path, crashed);
    fs::copy_file(path.string() + "-wal", crashed.string() + "-wal");
    EXPECT_EQ(sqlite(crashed, "PRAGMA integrity_check; PRAGMA freelist_count;"), "ok\n" + std::to_string(c.freed));
    db.close();
  }
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite(path, "PRAGMA freelist_count;"), std::to_string(c.freed));
  // Page 1, the root of t0 and the freed pages: freeing moves pages to the list and does not
  // shorten the file.
  EXPECT_EQ(sqlite(path, "PRAGMA page_count;"), std::to_string(2 + c.freed));
  {
    Db db(path, c.page_size);
    db.begin();
    // Read before the first new table, so the comparison below is against the size the first
    // transaction left.
    const uint32_t before = db.header().database_size();
    for (uint32_t i = 0; i < c.reused; ++i) tables.push_back({"r" + std::to_string(i), db.create_table()});
    // Index 0 is t0 from the first transaction; the roots made here start at 1.
    for (size_t i = 1; i < tables.size(); ++i) EXPECT_LE(tables[i].second, before) << "reuse must not grow the file";
    auto hm = db.header_mut();
    // The schema gets the old and the new tables together, since tables still holds t0 from the
    // first block.
    write_schema(hm.page(), tables, c.page_size);
    ASSERT_TRUE(db.commit());
    db.close();
  }
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite(path, "PRAGMA freelist_count;"), std::to_string(c.freed - c.reused));
  // Same count as before the reuse: each new root came out of the list, so the end of the file did
  // not move.
  EXPECT_EQ(sqlite(path, "PRAGMA page_count;"), std::to_string(2 + c.freed));
  // sqlite3 itself can take pages from the list we built and stays consistent.
  EXPECT_EQ(sqlite(path, "CREATE TABLE z(a); INSERT INTO z SELECT randomblob(3000) FROM generate_series(1, 40);"
                         "PRAGMA integrity_check; SELECT count(*) FROM z;"),
            "ok\n40");
}

// The cases differ in the number of trunks. 3 pages fit one trunk. 1500 pages at 4096 bytes need
// two: 1 + 1022, then 1 + 476. 400 at 512 bytes need four, since three take 3 * 127 = 381. 600 at
// 1024 bytes need three, since two take 2 * 255 = 510.
INSTANTIATE_TEST_SUITE_P(Layouts, FreeListInterop,
                         ::testing::Values(FreeListCase{4096, 3, 2}, FreeListCase{4096, 1500, 7},
                                           FreeListCase{512, 400, 5}, FreeListCase{1024, 600, 12}));

// A free list that sqlite3 built is read, taken from and given back here,
// and sqlite3 still agrees with it afterwards.
TEST(PagerAllocation, FreeListBuiltBySqlite) {
  TempDir dir;
  const fs::path path = dir / "s.db";
  ASSERT_EQ(sqlite(path, "PRAGMA page_size=1024; PRAGMA journal_mode=wal; CREATE TABLE t(x); CREATE TABLE keep(y);"
                         "INSERT INTO keep VALUES (1);"
                         "INSERT INTO t SELECT randomblob(2000) FROM generate_series(1, 200); DELETE FROM t;"
                         "PRAGMA wal_checkpoint(TRUNCATE);"),
            "wal\n0|0|0");
  const std::string free_before = sqlite(path, "PRAGMA freelist_count;");
  const std::string pages_before = sqlite(path, "PRAGMA page_count;");
  // Guards the loop below: with fewer than 250 free pages, allocation would grow the file and the
  // size checks would fail for the wrong reason.
  ASSERT_GT(std::stoi(free_before), 300);
  {
    Db db(path, 1024);
    ASSERT_TRUE(db.pager->begin_read_tx());
    EXPECT_EQ(std::to_string(db.pager->freepage_list().value()), free_before);
    // The read transaction covers the count alone and ends before the write transaction begins.
    db.pager->end_read_tx();
    db.begin();
    std::vector<uint32_t> taken;
    for (int i = 0; i < 250; ++i) taken.push_back(static_cast<uint32_t>(db.allocate()->get_id()));
    for (uint32_t n : taken) EXPECT_LE(n, static_cast<uint32_t>(std::stoi(pages_before)));
    // A second view of the same rule: the header's size would have moved if an allocation had gone
    // past the end.
    EXPECT_EQ(db.header().database_size(), static_cast<uint32_t>(std::stoi(pages_before)));
    // Everything taken goes back, so the free count must return to free_before although the order
    // within the list may differ.
    for (uint32_t n : taken) ASSERT_TRUE(db.free(n));
    ASSERT_TRUE(db.commit());
    db.close();
  }
  // The row in keep shows that no page still in use was handed out and overwritten.
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check; PRAGMA freelist_count; PRAGMA page_count; SELECT y FROM keep;"),
            "ok\n" + free_before + "\n" + pages_before + "\n1");
}

TEST(PagerAllocation, TrunkLeavesAreTakenInOrderThenTheTrunkItself) {
  TempDir dir;
  Db db(dir / "a.db");
  db.begin();
  std::vector<uint32_t> p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint32_t>(db.allocate()->get_id()));
  EXPECT_EQ(p, (std::vector<uint32_t>{2, 3, 4, 5}));
  // The first freed page becomes the trunk; the others its leaves.
  for (uint32_t n : p) ASSERT_TRUE(db.free(n));
  EXPECT_EQ(db.header().freelist_trunk_page(), 2u);
  // The count includes the trunk itself: page 2 plus the leaves 3, 4 and 5.
  EXPECT_EQ(db.header().freelist_pages(), 4u);
  auto trunk = db.read(2);
  // The word at offset 4 of a trunk is its leaf count, which leaves out the trunk: 3 here against
  // 4 in the header.
  EXPECT_EQ(be32(trunk->get().as_slice(), 4), 3u);
  // The trunk comes last because it stores the numbers of its leaves; handing it out earlier would
  // lose them.
  for (uint32_t want : {3u, 4u, 5u, 2u}) {
    auto got = db.allocate();
    EXPECT_EQ(got->get_id(), want);
    // Page 2 is the telling case, as it held the leaf count and leaf numbers until it was reused.
    auto b = got->get().as_slice();
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) << "reused page is zeroed";
  }
  EXPECT_EQ(db.header().freelist_pages(), 0u);
  EXPECT_EQ(db.header().freelist_trunk_page(), 0u);
  // With the list empty, allocation falls back to extending the file, from 5 pages to 6.
  EXPECT_EQ(db.allocate()->get_id(), 6u);
  EXPECT_EQ(db.header().database_size(), 6u);
}

// Pages added at the end of the file are cleared by the buffer pool alone:
// buffers that held scribbled pages (dropped by a rollback, or written out
// by spills of a small cache) must come back all zero, for plain and
// overflow pages alike.
TEST(PagerAllocation, PagesPastTheEndStartZeroedOnRecycledBuffers) {
  TempDir dir;
  // Sixteen cached pages against 64 allocated per round force spills, so buffers are recycled
  // within a round as well as between rounds.
  Db db(dir / "a.db", 4096, {}, 16);
  auto all_zero = [](const PageRef& p) {
    auto b = p->get().as_slice();
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  };
  for (int round = 0; round < 3; ++round) {
    db.begin();
    // Each round expects the same numbers 2 to 65, which holds only if the rollback also restored
    // the database size.
    for (uint32_t want = 2; want < 66; ++want) {
      PageRef p;
      if (want % 2 == 0) {
        p = db.allocate();
      } else {
        auto r = run(*db.io, [&] { return db.pager->allocate_overflow_page(); });
        ASSERT_TRUE(r) << r.error().to_string();
        p = std::move(*r).value();
      }
      ASSERT_TRUE(p);
      ASSERT_EQ(p->get_id(), want) << "round " << round;
      EXPECT_TRUE(all_zero(p)) << "page " << want << ", round " << round;
      // Marked dirty before the bytes change, so the pager knows the page was modified when it
      // needs room.
      ASSERT_TRUE(db.pager->add_dirty(p));
      // The nonzero pattern makes a buffer that was recycled without clearing visible to the
      // all-zero check of a later allocation.
      std::memset(p->get_contents().data(), 0xA5, p->get_contents().size());
    }
    db.rollback();
  }
}

TEST(PagerAllocation, FullTrunkGetsANewTrunkInFront) {
  TempDir dir;
  Db db(dir / "a.db", 512);  // 126 leaves per trunk
  db.begin();
  std::vector<uint32_t> p;
  // Pages 2 to 129. Freed in this order, 2 becomes the trunk, 3 to 128 fill its 126 places, and
  // 129 finds it full.
  for (int i = 0; i < 128; ++i) p.push_back(static_cast<uint32_t>(db.allocate()->get_id()));
  for (uint32_t n : p) ASSERT_TRUE(db.free(n));
  // Page 2 is a full trunk of 126 leaves; page 129 started a new one.
  EXPECT_EQ(db.header().freelist_trunk_page(), 129u);
  auto t = db.read(129);
  // The word at offset 0 links to the next trunk, so the new trunk 129 leads to the full one.
  EXPECT_EQ(be32(t->get().as_slice(), 0), 2u);
  EXPECT_EQ(be32(t->get().as_slice(), 4), 0u);
  EXPECT_EQ(be32(db.read(2)->get().as_slice(), 4), 126u);
  // 126 leaves and two trunks.
  EXPECT_EQ(db.header().freelist_pages(), 128u);
}

TEST(PagerAllocation, InvalidFreesAndAFullDatabase) {
  TempDir dir;
  Db db(dir / "a.db");
  db.begin();
  for (int i = 0; i < 4; ++i) db.allocate();
  // Page 0 does not exist, page 1 holds the header, and 6 is the first number past the 5 pages in
  // the file.
  for (uint32_t bad : {0u, 1u, 6u}) {
    auto r = db.free(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), TolveError::Kind::Corrupt);
    EXPECT_EQ(r.error().text(), fmt::format("Invalid page number {} for free operation", bad));
  }
  EXPECT_EQ(db.header().freelist_pages(), 0u);
  // A limit of 3 is below the 5 pages present, so the limit becomes 5 and the next allocation,
  // which would need page 6, must fail.
  auto m = run(*db.io, [&] { return db.pager->set_max_page_count(3); });
  EXPECT_EQ(m->value(), 5u) << "never below the current size";
  auto r = run(*db.io, [&] { return db.pager->allocate_page(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database is full: database or disk is full");
  // The failed allocation must not leave the header counting a page that was never handed out.
  EXPECT_EQ(db.header().database_size(), 5u);
}

TEST(PagerAllocation, LockBytePageIsSkipped) {
  TempDir dir;
  Db db(dir / "a.db", 65536);
  db.begin();
  // 2^30 / 65536 = 16384: the page after it holds the lock byte.
  db.header_mut().borrow_mut().set_database_size(16384);
  // The next number would be 16385, whose first byte is at 16384 * 65536 = 2^30. SQLite's file
  // format keeps that page out of use, so the caller gets 16386.
  auto p = db.allocate();
  EXPECT_EQ(p->get_id(), 16386u);
  EXPECT_EQ(db.header().database_size(), 16386u);
  // The skipped page is nevertheless part of the transaction: it counts towards the database size
  // and is among the dirty pages.
  auto dirty = db.pager->dirty_page_numbers();
  EXPECT_TRUE(std::find(dirty.begin(), dirty.end(), 16385u) != dirty.end());
  db.rollback();
}

// Damaged free lists must end in Corrupt, never in a read or copy outside a page.
TEST(PagerAllocation, DamagedFreeListIsCorrupt) {
  struct Damage {
    const char* what;
    // Runs inside the open write transaction, after pages 2 and 3 were freed: 2 is then the trunk
    // and 3 its single leaf.
    std::function<void(Db&)> apply;
    bool on_free;  // detected when freeing (else when allocating)
  };
  std::vector<Damage> cases = {
      {"trunk beyond the file", [](Db& d) { d.header_mut().borrow_mut().set_freelist_trunk_page(999); }, false},
      {"trunk beyond the file (free)", [](Db& d) { d.header_mut().borrow_mut().set_freelist_trunk_page(999); }, true},
      {"leaf count too large",
       [](Db& d) {
         auto t = d.read(2);
         ASSERT_TRUE(d.pager->add_dirty(t));
         // Byte 4 is the high byte of the big-endian leaf count, so a count of 1 turns into
         // 0x7f000001.
         t->get_contents()[4] = 0x7f;
       },
       false},
      {"leaf count too large (free)",
       [](Db& d) {
         auto t = d.read(2);
         ASSERT_TRUE(d.pager->add_dirty(t));
         t->get_contents()[4] = 0x7f;
       },
       true},
      {"leaf beyond the file",
       [](Db& d) {
         auto t = d.read(2);
         ASSERT_TRUE(d.pager->add_dirty(t));
         // Byte 8 is the high byte of the first leaf number: page 3 turns into 0x10000003.
         t->get_contents()[8] = 0x10;
       },
       false},
      {"database size behind the pages in use",
       [](Db& d) {
         // With no trunk the allocation has to extend the file. A size of 3 would make it hand out
         // page 4, which this transaction already uses.
         d.header_mut().borrow_mut().set_freelist_trunk_page(0);
         d.header_mut().borrow_mut().set_database_size(3);
       },
       false},
      {"database size of 0",
       [](Db& d) {
         d.header_mut().borrow_mut().set_freelist_trunk_page(0);
         // Extending from 0 would hand out page 1, the header page.
         d.header_mut().borrow_mut().set_database_size(0);
       },
       false},
      {"header page size unlike the pages",
       [](Db& d) { d.header_mut().borrow_mut().set_page_size(PageSize::from_size(65536)); },
       true},
      {"page size field of 0",
       [](Db& d) { d.header_mut().borrow_mut().set_page_size(PageSize{0}); },
       false},
      {"next trunk beyond the file",
       [](Db& d) {
         auto t = d.read(2);
         ASSERT_TRUE(d.pager->add_dirty(t));
         std::memset(t->get_contents().data() + 4, 0, 4);  // no leaves: the trunk itself is reused
         // Reusing the trunk makes its next pointer the new head of the list, so 0x10000000 has to
         // be checked before it reaches the header.
         t->get_contents()[0] = 0x10;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Db db(dir / "a.db");
    db.begin();
    for (int i = 0; i < 4; ++i) db.allocate();
    ASSERT_TRUE(db.free(2));
    ASSERT_TRUE(db.free(3));
    c.apply(db);
    if (c.on_free) {
      // Page 4 is a valid page to free, so the error can come only from the damage.
      auto r = db.free(4);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TolveError::Kind::Corrupt) << r.error().to_string();
    } else {
      auto r = run(*db.io, [&] { return db.pager->allocate_page(); });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TolveError::Kind::Corrupt) << r.error().to_string();
    }
    // Drops the damaged header and trunk along with the transaction; each case starts on a
    // database of its own.
    db.rollback();
  }
}

TEST(PagerPointerMap, GeometryAndEntries) {
  PtrmapGeometry g{1024};
  // An entry is 5 bytes, one for the type and four for the parent page. 1024 / 5 gives 204
  // entries, and with the map page itself the pattern repeats after 205 pages: 2, 207, 412.
  EXPECT_EQ(g.period(), 205u);
  for (uint32_t p : {2u, 207u, 412u}) EXPECT_TRUE(g.is_ptrmap_page(p)) << p;
  EXPECT_FALSE(g.is_ptrmap_page(206));
  // Page 206 is the last one mapped by page 2, which covers 3 to 206.
  EXPECT_EQ(g.map_page_of(206), 2u);
  EXPECT_EQ(g.map_page_of(208), 207u);

  TempDir dir;
  Db db(dir / "a.db", 1024);
  // Set before the first allocation, so that page 2 becomes a pointer map instead of going to a
  // caller.
  ASSERT_TRUE(db.pager->persist_auto_vacuum_mode(AutoVacuumMode::Full));
  db.begin();
  // Growing past page 206 adds the pointer-map page 207 on the way.
  for (int i = 0; i < 210; ++i) db.allocate();
  // 210 pages for the callers, page 1, and the map pages 2 and 207.
  EXPECT_EQ(db.header().database_size(), 213u);
  for (uint32_t p : {1u, 2u, 207u}) {
    auto r = run(*db.io, [&] { return db.pager->ptrmap_put(p, PtrmapType::BTreeNode, 9); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("Cannot set ptrmap entry for page {}: it's a header/ptrmap page or invalid.", p));
  }
  ASSERT_TRUE(run(*db.io, [&] { return db.pager->ptrmap_put(206, PtrmapType::Overflow1, 0x01020304); }));
  ASSERT_TRUE(run(*db.io, [&] { return db.pager->ptrmap_put(208, PtrmapType::BTreeNode, 7); }));
  auto m2 = db.read(2)->get().as_slice();
  // Page 206 has entry 206 - 3 = 203, at offset 203 * 5 = 1015: the type byte there, then the
  // parent in big-endian order at 1016.
  EXPECT_EQ(m2[1015], 3);
  EXPECT_EQ(be32(m2, 1016), 0x01020304u);
  auto m207 = db.read(207)->get().as_slice();
  // Page 208 is the first page that 207 maps, so its entry starts at offset 0.
  EXPECT_EQ(m207[0], 5);
  EXPECT_EQ(be32(m207, 1), 7u);
  db.rollback();
}

TEST(PagerPointerMap, AutoVacuumFullFileIsValidForSqlite) {
  TempDir dir;
  const fs::path path = dir / "av.db";
  std::vector<std::pair<std::string, uint32_t>> tables;
  {
    Db db(path, 1024);
    ASSERT_TRUE(db.pager->persist_auto_vacuum_mode(AutoVacuumMode::Full));
    db.begin();
    for (int i = 0; i < 3; ++i) tables.push_back({"t" + std::to_string(i), db.create_table()});
    // Page 2 is the pointer map; the roots follow it.
    EXPECT_EQ(tables[0].second, 3u);
    EXPECT_EQ(tables[2].second, 5u);
    // The header tracks the highest root page, which rises with each table: 3, 4, then 5.
    EXPECT_EQ(db.header().vacuum_mode_largest_root_page(), 5u);
    auto m = db.read(2)->get().as_slice();
    // Entry 0 belongs to page 3: type 1 marks a root page, and a root has no parent, hence 0.
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(be32(m, 1), 0u);
    // 250 pages past the first pointer-map page's reach, all freed again.
    std::vector<uint32_t> pages;
    for (int i = 0; i < 250; ++i) pages.push_back(static_cast<uint32_t>(db.allocate()->get_id()));
    for (uint32_t n : pages) ASSERT_TRUE(db.free(n));
    // The first of these pages is 6, so its entry is at 5 * (6 - 3) = 15, and type 2 marks a free
    // page.
    EXPECT_EQ(db.read(2)->get().as_slice()[5 * (pages[0] - 3)], 2) << "freed pages are mapped as free";
    write_schema(db.header_mut().page(), tables, 1024);
    ASSERT_TRUE(db.commit());
    db.close();
  }
  // Full mode reads as 1. The 256 pages are page 1, the maps 2 and 207, three roots and the 250
  // freed pages.
  EXPECT_EQ(sqlite(path, "PRAGMA auto_vacuum; PRAGMA integrity_check; PRAGMA freelist_count; PRAGMA page_count;"),
            "1\nok\n250\n256");
  {
    // Reuse: new roots come from the free list.
    Db db(path, 1024);
    db.begin();
    ASSERT_TRUE(db.pager->persist_auto_vacuum_mode(AutoVacuumMode::Full));
    for (int i = 0; i < 4; ++i) tables.push_back({"r" + std::to_string(i), db.create_table()});
    EXPECT_LE(tables.back().second, 256u);
    write_schema(db.header_mut().page(), tables, 1024);
    ASSERT_TRUE(db.commit());
    db.close();
  }
  // Four roots left the list, 250 - 4 = 246, and the file kept its 256 pages.
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check; PRAGMA freelist_count; PRAGMA page_count;"), "ok\n246\n256");
}

TEST(PagerAllocation, BtreeRootsAndAutoVacuumFields) {
  TempDir dir;
  Db db(dir / "a.db");
  db.begin();
  auto t = run(*db.io, [&] { return db.pager->btree_create(CreateBTreeFlags{CreateBTreeFlags::kTable}); });
  auto i = run(*db.io, [&] { return db.pager->btree_create(CreateBTreeFlags{CreateBTreeFlags::kIndex}); });
  // The first byte of a b-tree page is its type: 13 for a table leaf, 10 for an index leaf. A new
  // root starts as an empty leaf.
  EXPECT_EQ(db.read(t->value())->get().as_slice()[0], 13);
  EXPECT_EQ(db.read(i->value())->get().as_slice()[0], 10);
  db.rollback();

  TempDir d2;
  Db fresh(d2 / "b.db");
  ASSERT_TRUE(fresh.pager->persist_auto_vacuum_mode(AutoVacuumMode::Incremental));
  // A nonzero largest root is what marks a file as auto-vacuum, so the field is 1 even before any
  // table exists.
  EXPECT_EQ(fresh.header().vacuum_mode_largest_root_page(), 1u);
  EXPECT_EQ(fresh.header().incremental_vacuum_enabled(), 1u);
  // The mode was stored outside a write transaction and must not leave a dirty page waiting for a
  // later commit.
  EXPECT_EQ(fresh.pager->dirty_page_count(), 0u);
  // Incremental mode can be stored in the header, but creating a b-tree under it is refused with
  // an error.
  auto r = run(*fresh.io, [&] { return fresh.pager->btree_create(CreateBTreeFlags{CreateBTreeFlags::kTable}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Incremental auto-vacuum is not supported");
  ASSERT_TRUE(fresh.pager->persist_auto_vacuum_mode(AutoVacuumMode::None));
  // Both fields must go back to 0, or the file would still read as auto-vacuum.
  EXPECT_EQ(fresh.header().vacuum_mode_largest_root_page(), 0u);
  EXPECT_EQ(fresh.header().incremental_vacuum_enabled(), 0u);
}

}  // namespace
}  // namespace pager_test

namespace pager_test {
namespace {

// Every cipher at every page size it accepts, down to 512-byte pages whose
// reserve leaves fewer than 480 usable bytes: pages are freed into the list
// and taken back from it, across a commit and a reopen.
TEST(PagerAllocation, EveryCipherFreesAndReusesPagesAtEveryPageSize) {
  const CipherMode modes[] = {CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,  CipherMode::Aegis128L,
                              CipherMode::Aegis128X2, CipherMode::Aegis128X4, CipherMode::Aegis256,
                              CipherMode::Aegis256X2, CipherMode::Aegis256X4};
  for (CipherMode m : modes) {
    for (uint32_t ps : {512u, 1024u, 4096u, 65536u}) {
      SCOPED_TRACE(fmt::format("{} at {}", cipher_mode_name(m), ps));
      TempDir dir;
      const fs::path path = dir / "c.db";
      std::vector<uint8_t> key(cipher_key_bytes(m), 0x5a);
      // Builds a new context from the same key and page size for each connection, so the reopened
      // one shares no encryption state with the first.
      auto ctx = [&] { return IOContext::encryption(*EncryptionContext::create(m, *EncryptionKey::from_bytes(key), ps)); };
      // Declared outside the block because the reopened connection compares against it too.
      uint32_t size_before_reuse = 0;
      {
        Db db(path, ps, ctx());
        db.begin();
        std::vector<uint32_t> pages;
        for (int i = 0; i < 12; ++i) pages.push_back(static_cast<uint32_t>(db.allocate()->get_id()));
        // Committed before the frees, so the pages leave one transaction as data and enter the
        // list in the next.
        ASSERT_TRUE(db.commit());
        db.begin();
        for (size_t i = 0; i < pages.size(); i += 2) ASSERT_TRUE(db.free(pages[i]));
        for (size_t i = 1; i < pages.size(); i += 2) ASSERT_TRUE(db.free(pages[i]));
        ASSERT_TRUE(db.commit());
        size_before_reuse = db.header().database_size();
        db.begin();
        // Takes 6 of the 12 free pages. Numbers up to the old size of 13 show that they come from
        // the list and not from the end of the file.
        for (int i = 0; i < 6; ++i) EXPECT_LE(db.allocate()->get_id(), size_before_reuse);
        ASSERT_TRUE(db.commit());
        db.close();
      }
      Db db(path, ps, ctx());
      db.begin();
      // The other 6 pages must still be listed after the reopen, which reads header and trunk back
      // through the cipher.
      EXPECT_EQ(db.header().freelist_pages(), 6u);
      for (int i = 0; i < 6; ++i) EXPECT_LE(db.allocate()->get_id(), size_before_reuse);
      // Taking exactly the remaining 6 pages uses up the trunk as well, so the list ends at 0.
      EXPECT_EQ(db.header().freelist_pages(), 0u);
      ASSERT_TRUE(db.commit());
      db.close();
    }
  }
}

}  // namespace
}  // namespace pager_test

// Statement and named savepoints: before-images in the sub-journal, restore
// on rollback, release into the parent, and spilled frames rolled back.
#include "pager_test_harness.h"

namespace pager_test {
namespace {

uint8_t first_byte(const PageRef& p) { return p->get().as_slice()[0]; }

void set_byte(Db& db, uint32_t n, uint8_t v) {
  PageRef p = db.read(n);
  ASSERT_TRUE(db.pager->add_dirty(p));
  std::memset(p->get_contents().data(), v, 16);
}

class PagerSavepoint : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<Db>(dir / "s.db", 512);
    db->begin();
    for (int i = 0; i < 3; ++i) set_byte(*db, static_cast<uint32_t>(db->allocate()->get_id()), 0);
    ASSERT_TRUE(db->commit());
    db->begin();
    ASSERT_TRUE(db->pager->open_subjournal());
  }
  void TearDown() override { db->rollback(); }
  uint32_t size() { return db->header().database_size(); }
  void open_statement() {
    ASSERT_TRUE(db->pager->open_savepoint_with_kind(SavepointKind::statement(), size(), 0));
  }
  void open_named(const std::string& name, int64_t fk = 0) {
    ASSERT_TRUE(db->pager->open_savepoint_with_kind(SavepointKind::named_savepoint(name, false), size(), fk));
  }
  TempDir dir;
  std::unique_ptr<Db> db;
};

// Only a page the transaction changed before the savepoint keeps its image
// in the sub-journal; one still clean then (page 3, and page 1, whose size
// field the allocation changes) goes back to its committed image, and one
// beyond the savepoint's size leaves the cache.
TEST_F(PagerSavepoint, StatementRollbackRestoresFirstImageAndDropsNewPages) {
  set_byte(*db, 2, 1);  // before the savepoint: not journaled
  open_statement();
  EXPECT_EQ(db->pager->subjournal_size(), 0u);
  set_byte(*db, 2, 2);
  set_byte(*db, 2, 3);  // one record per page and savepoint
  set_byte(*db, 3, 4);
  EXPECT_EQ(db->pager->subjournal_size(), 1u * (512 + 4));
  PageRef fresh = db->allocate();
  EXPECT_EQ(db->pager->subjournal_size(), 1u * (512 + 4));
  ASSERT_TRUE(db->pager->rollback_to_newest_savepoint().value());
  EXPECT_EQ(first_byte(db->read(2)), 1);
  EXPECT_EQ(first_byte(db->read(3)), 0);
  EXPECT_FALSE(db->read(3)->is_dirty());
  EXPECT_EQ(db->header().database_size(), fresh->get_id() - 1);
  EXPECT_EQ(db->pager->subjournal_size(), 0u);
  EXPECT_EQ(db->pager->savepoint_count(), 0u);
  auto dirty = db->pager->dirty_page_numbers();
  EXPECT_TRUE(std::none_of(dirty.begin(), dirty.end(), [&](uint32_t n) { return n == fresh->get_id(); }));
  bool cached = true;
  db->pager->with_cache([&](PageCache& c) { cached = c.contains_key(PageCacheKey(fresh->get_id())); });
  EXPECT_FALSE(cached);
}

// Writes alternate between pages (a row's table leaf and index leaves): a
// page already dirty before a savepoint opens is journaled once for it, and
// only once, however the writes interleave.
TEST_F(PagerSavepoint, InterleavedPagesAreJournaledOncePerSavepoint) {
  for (uint8_t v : {1, 1}) {
    set_byte(*db, 2, v);
    set_byte(*db, 3, v);
  }
  open_statement();
  EXPECT_EQ(db->pager->subjournal_size(), 0u);
  for (uint8_t v : {2, 3}) {
    set_byte(*db, 2, v);
    set_byte(*db, 3, v);
  }
  EXPECT_EQ(db->pager->subjournal_size(), 2u * (512 + 4));
  ASSERT_TRUE(db->pager->rollback_to_newest_savepoint().value());
  EXPECT_EQ(first_byte(db->read(2)), 1);
  EXPECT_EQ(first_byte(db->read(3)), 1);
  open_statement();
  set_byte(*db, 3, 4);
  set_byte(*db, 2, 4);
  set_byte(*db, 3, 5);
  EXPECT_EQ(db->pager->subjournal_size(), 2u * (512 + 4));
  ASSERT_TRUE(db->pager->rollback_to_newest_savepoint().value());
  EXPECT_EQ(first_byte(db->read(2)), 1);
  EXPECT_EQ(first_byte(db->read(3)), 1);
  const auto dirty = db->pager->dirty_page_numbers();
  for (uint32_t n : {2u, 3u}) EXPECT_NE(std::find(dirty.begin(), dirty.end(), n), dirty.end()) << n;
}

TEST_F(PagerSavepoint, ReleasedStatementRecordsRollBackWithTheirParent) {
  open_named("a");
  set_byte(*db, 2, 1);
  open_statement();
  set_byte(*db, 2, 2);  // dirty when the statement began: journaled for it
  set_byte(*db, 3, 3);
  EXPECT_EQ(db->pager->subjournal_size(), 1u * (512 + 4));
  ASSERT_TRUE(db->pager->release_savepoint());
  EXPECT_EQ(db->pager->savepoint_count(), 1u);
  auto fk = db->pager->rollback_to_named_savepoint("a");
  ASSERT_TRUE(fk && fk->has_value());
  EXPECT_EQ(first_byte(db->read(2)), 0) << "clean when 'a' opened: the statement's record of it is not its image then";
  EXPECT_EQ(first_byte(db->read(3)), 0);
  // ROLLBACK TO keeps the savepoint, empty; a second one restores nothing more.
  EXPECT_EQ(db->pager->savepoint_count(), 1u);
  EXPECT_EQ(db->pager->subjournal_size(), 0u);
  set_byte(*db, 2, 9);
  ASSERT_TRUE(db->pager->rollback_to_named_savepoint("a").value().has_value());
  EXPECT_EQ(first_byte(db->read(2)), 0);
  ASSERT_TRUE(db->pager->rollback_to_named_savepoint("a").value().has_value());
  EXPECT_EQ(first_byte(db->read(2)), 0);
}

// A page clean when a savepoint opened goes back to its committed image
// when that savepoint rolls back, while a nested statement that found it
// dirty restores the image it journaled; neither leaves the page dirty or
// changes what the transaction then commits.
TEST_F(PagerSavepoint, CleanPagesRollBackToTheirCommittedImageAtEachLevel) {
  open_named("a");
  set_byte(*db, 2, 5);
  open_statement();
  set_byte(*db, 2, 6);
  set_byte(*db, 3, 7);
  EXPECT_EQ(db->pager->subjournal_size(), 1u * (512 + 4));
  ASSERT_TRUE(db->pager->rollback_to_newest_savepoint().value());
  EXPECT_EQ(first_byte(db->read(2)), 5);
  EXPECT_EQ(first_byte(db->read(3)), 0);
  EXPECT_FALSE(db->read(3)->is_dirty());
  open_statement();
  set_byte(*db, 3, 8);
  ASSERT_TRUE(db->pager->release_savepoint());
  ASSERT_TRUE(db->pager->rollback_to_named_savepoint("a").value().has_value());
  EXPECT_EQ(first_byte(db->read(2)), 0);
  EXPECT_EQ(first_byte(db->read(3)), 0);
  auto dirty = db->pager->dirty_page_numbers();
  for (uint32_t n : {2u, 3u}) EXPECT_EQ(std::find(dirty.begin(), dirty.end(), n), dirty.end()) << n;
  set_byte(*db, 2, 9);
  ASSERT_TRUE(db->pager->clear_savepoints());
  ASSERT_TRUE(db->commit());
  ASSERT_TRUE(db->pager->begin_read_tx());
  EXPECT_EQ(first_byte(db->read(2)), 9);
  EXPECT_EQ(first_byte(db->read(3)), 0);
  db->pager->end_read_tx();
  db->begin();
}

TEST_F(PagerSavepoint, NamedReleaseAndLookup) {
  ASSERT_TRUE(db->pager->open_savepoint_with_kind(SavepointKind::named_savepoint("outer", true), size(), 0));
  open_named("x", 5);
  open_named("x", 7);
  open_statement();
  // The newest of two equal names is the one acted on.
  EXPECT_EQ(db->pager->rollback_to_named_savepoint("x").value(), std::optional<int64_t>(7));
  EXPECT_EQ(db->pager->savepoint_count(), 3u);
  EXPECT_EQ(db->pager->rollback_to_named_savepoint("nope").value(), std::nullopt);
  EXPECT_EQ(db->pager->release_named_savepoint("nope").value(), SavepointReleaseResult::NotFound);
  EXPECT_FALSE(db->pager->rollback_to_newest_savepoint().value()) << "the newest is named";
  EXPECT_EQ(db->pager->release_named_savepoint("x").value(), SavepointReleaseResult::Released);
  EXPECT_EQ(db->pager->savepoint_count(), 2u);
  EXPECT_EQ(db->pager->release_named_savepoint("outer").value(), SavepointReleaseResult::CommitTransaction);
  EXPECT_EQ(db->pager->savepoint_count(), 2u);
  ASSERT_TRUE(db->pager->clear_savepoints());
  EXPECT_EQ(db->pager->savepoint_count(), 0u);
}

TEST_F(PagerSavepoint, SubjournalIsClaimedByOneStatement) {
  ASSERT_TRUE(db->pager->try_use_subjournal());
  auto again = db->pager->try_use_subjournal();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TolveError::Kind::Busy);
  db->pager->stop_use_subjournal();
  EXPECT_TRUE(db->pager->try_use_subjournal());
  db->pager->stop_use_subjournal();
}

// Frames spilled after a savepoint opened are rolled back with it: the log
// returns to the savepoint's position and no page is served from them. A
// savepoint opened before the write lock gets its position when the write
// transaction begins.
TEST(PagerSavepointSpill, RollbackReturnsTheLogToTheSavepoint) {
  for (bool before_write_lock : {false, true}) {
    SCOPED_TRACE(before_write_lock);
    TempDir dir;
    Db db(dir / "sp.db", 512, {}, 100);
    db.begin();
    for (int i = 0; i < 50; ++i) set_byte(db, static_cast<uint32_t>(db.allocate()->get_id()), 1);
    ASSERT_TRUE(db.commit());
    ASSERT_TRUE(db.pager->open_subjournal());
    if (before_write_lock) {
      ASSERT_TRUE(db.pager->begin_read_tx());
      ASSERT_TRUE(db.pager->open_savepoint_with_kind(SavepointKind::named_savepoint("s", true), 51, 0));
      ASSERT_TRUE(db.pager->begin_write_tx());
      db.conn.set_tx_state(TransactionState::write());
    } else {
      db.begin();
      ASSERT_TRUE(db.pager->open_savepoint_with_kind(SavepointKind::named_savepoint("s", false), 51, 0));
    }
    const uint64_t at_savepoint = db.wal->get_max_frame();
    for (uint32_t n = 2; n <= 51; ++n) set_byte(db, n, 2);
    for (int i = 0; i < 300; ++i) db.allocate();  // pushes the changed pages out as spilled frames
    ASSERT_GT(db.wal->get_max_frame(), at_savepoint);
    ASSERT_TRUE(db.pager->rollback_to_named_savepoint("s").value().has_value());
    EXPECT_EQ(db.wal->get_max_frame(), at_savepoint);
    for (uint32_t n = 2; n <= 51; ++n) ASSERT_EQ(first_byte(db.read(n)), 1) << n;
    ASSERT_TRUE(db.commit());
    ASSERT_TRUE(db.pager->begin_read_tx());
    EXPECT_EQ(db.header().database_size(), 51u);
    for (uint32_t n = 2; n <= 51; ++n) ASSERT_EQ(first_byte(db.read(n)), 1) << n;
    db.pager->end_read_tx();
  }
}

// Pages the transaction spilled before the savepoint have frames of its own,
// which a spill under the savepoint rewrites in place: whether still in the
// cache or read back from those frames, they keep a record like any page
// changed before the savepoint, and the rollback restores that image, not
// the rewritten frame.
TEST(PagerSavepointSpill, PagesReadBackFromTheTransactionsOwnFramesAreJournaled) {
  TempDir dir;
  Db db(dir / "own.db", 512, {}, 100);
  db.begin();
  for (int i = 0; i < 50; ++i) set_byte(db, static_cast<uint32_t>(db.allocate()->get_id()), 1);
  ASSERT_TRUE(db.commit());
  db.begin();
  for (uint32_t n = 2; n <= 51; ++n) set_byte(db, n, 2);
  for (int i = 0; i < 300; ++i) db.allocate();  // spills pages 2..51
  ASSERT_TRUE(db.pager->open_subjournal());
  ASSERT_TRUE(db.pager->open_savepoint_with_kind(SavepointKind::named_savepoint("s", false),
                                                 db.header().database_size(), 0));
  for (uint32_t n = 2; n <= 51; ++n) set_byte(db, n, 3);
  EXPECT_EQ(db.pager->subjournal_size(), 50u * (512 + 4));
  for (int i = 0; i < 300; ++i) db.allocate();  // spills them again, over their frames
  ASSERT_TRUE(db.pager->rollback_to_named_savepoint("s").value().has_value());
  for (uint32_t n = 2; n <= 51; ++n) ASSERT_EQ(first_byte(db.read(n)), 2) << n;
  ASSERT_TRUE(db.commit());
  ASSERT_TRUE(db.pager->begin_read_tx());
  for (uint32_t n = 2; n <= 51; ++n) ASSERT_EQ(first_byte(db.read(n)), 2) << n;
  db.pager->end_read_tx();
}

TEST(PagerSavepointSpill, UpsertedPagesAreServedFromTheCache) {
  TempDir dir;
  Db db(dir / "up.db", 512);
  db.begin();
  db.allocate();
  auto replacement = Page::new_(2);
  replacement->install_bytes(io::Buffer::new_(std::vector<uint8_t>(512, 0x77)));
  replacement->set_loaded();
  replacement->set_dirty();
  ASSERT_TRUE(db.pager->upsert_page_in_cache(2, replacement, true));
  EXPECT_EQ(db.read(2), replacement);
  EXPECT_FALSE(replacement->has_wal_tag());
  db.rollback();
}

}  // namespace
}  // namespace pager_test

// Page reads (cache, log, file), the dirty set, cache controls, the usable
// space and the cursor registry.
#include "pager_test_harness.h"

namespace pager_test {
namespace {

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(PagerRead, CacheThenLogThenFile) {
  TempDir dir;
  const fs::path path = dir / "r.db";
  {
    Db db(path, 512);
    db.begin();
    for (int i = 0; i < 3; ++i) std::memset(db.allocate()->get_contents().data(), 0x40 + i, 512);
    ASSERT_TRUE(db.commit());
  }
  Db db(path, 512);
  ASSERT_TRUE(db.pager->begin_read_tx());
  // Page 3 exists only in a log frame: the file holds page 1 alone.
  ASSERT_EQ(fs::file_size(path), 512u);
  auto first = run(*db.io, [&] { return db.pager->read_page(3); });
  ASSERT_TRUE(first);
  auto [page, c] = first->value();
  // The completion comes back only while the read is in flight.
  if (c) {
    ASSERT_TRUE(db.io->wait_for_completion(*c));
  }
  ASSERT_TRUE(page->is_loaded());
  EXPECT_EQ(page->get().as_slice()[0], 0x41);
  EXPECT_TRUE(page->has_wal_tag());
  // Cached and loaded: the same page, no completion.
  auto again = db.pager->read_page(3);
  ASSERT_TRUE(again && again->is_done());
  EXPECT_EQ(again->value().first, page);
  EXPECT_FALSE(again->value().second.has_value());
  // A cached page whose read is still in flight: pending with an empty completion.
  auto busy = Page::new_(9);
  busy->set_locked();
  db.pager->with_cache([&](PageCache& cache) { ASSERT_TRUE(cache.insert(PageCacheKey(9), busy)); });
  auto wait = db.pager->read_page(9);
  ASSERT_TRUE(wait && wait->is_io());
  EXPECT_TRUE(wait->completions().single.is_empty());
  busy->clear_locked();
  db.pager->end_read_tx();
}

TEST(PagerRead, DirtySetAndCacheClearing) {
  TempDir dir;
  Db db(dir / "d.db", 512);
  db.begin();
  PageRef a = db.allocate();
  PageRef b = db.allocate();
  ASSERT_TRUE(db.pager->add_dirty(a));
  ASSERT_TRUE(db.pager->add_dirty(a));
  EXPECT_EQ(db.pager->dirty_page_numbers(), (std::vector<uint32_t>{1, 2, 3}));
  db.pager->clear_page_cache(false);
  EXPECT_EQ(db.pager->dirty_page_count(), 3u) << "the numbers stay";
  EXPECT_FALSE(a->is_dirty());
  EXPECT_FALSE(b->is_dirty());
  bool empty = false;
  db.pager->with_cache([&](PageCache& c) { empty = c.is_empty(); });
  EXPECT_TRUE(empty);
  db.pager->clear_page_cache(true);
  EXPECT_EQ(db.pager->dirty_page_count(), 0u);
  db.rollback();
}

// A cached page that turns dirty stops counting as evictable, once; page 1
// is never counted.
TEST(PagerRead, DirtyPagesStopCountingAsEvictable) {
  TempDir dir;
  Db db(dir / "v.db", 512);
  db.begin();
  db.allocate();
  db.allocate();
  ASSERT_TRUE(db.commit());
  db.begin();
  db.pager->clear_page_cache(false);  // pages enter the cache clean
  PageRef p = db.read(2);
  db.read(3);
  auto evictable = [&] {
    size_t n = 0;
    db.pager->with_cache([&](PageCache& c) { n = c.evictable_count(); });
    return n;
  };
  const size_t before = evictable();
  ASSERT_TRUE(db.pager->add_dirty(p));
  EXPECT_EQ(evictable(), before - 1);
  ASSERT_TRUE(db.pager->add_dirty(p));
  EXPECT_EQ(evictable(), before - 1);
  p->set_spilled();  // as a spill leaves it; dirtying it again takes it out again
  ASSERT_TRUE(db.pager->add_dirty(p));
  EXPECT_FALSE(p->is_spilled());
  EXPECT_EQ(evictable(), before - 2);
  ASSERT_TRUE(db.pager->add_dirty(db.read(1)));
  EXPECT_EQ(evictable(), before - 2);
  EXPECT_EQ(db.pager->dirty_page_numbers(), (std::vector<uint32_t>{1, 2}));
  db.rollback();
}

// Commits `n` new pages of 512 bytes, each filled with `fill` of its
// number, then leaves the cache empty and 10 pages big: the next reads and
// allocations find it full of victims.
template <class Fill>
void write_then_empty_cache(Db& db, int n, Fill fill) {
  db.begin();
  for (int i = 0; i < n; ++i) {
    PageRef p = db.allocate();
    std::memset(p->get_contents().data(), fill(p->get_id()), 512);
  }
  ASSERT_TRUE(db.commit());
  db.conn.set_tx_state(TransactionState::none());
  ASSERT_TRUE(db.pager->clear_page_cache(false));
  EXPECT_FALSE(db.pager->change_page_cache_size(10));
}

// A miss in a full cache reads into the page object and buffer it evicts:
// never into a page or a buffer something else still holds, and the page
// read back under its new number is whole.
TEST(PagerRead, AFullCacheReadsIntoItsVictims) {
  TempDir dir;
  Db db(dir / "e.db", 512);
  auto fill = [](size_t n) { return static_cast<uint8_t>(0x10 + n % 200); };
  auto whole = [&](const Page& p, size_t n) {
    const auto bytes = p.get().as_slice();
    return p.get_id() == n && bytes.size() == 512 &&
           std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == fill(n); });
  };
  ASSERT_NO_FATAL_FAILURE(write_then_empty_cache(db, 40, fill));
  ASSERT_TRUE(db.pager->begin_read_tx());
  PageRef held;
  io::BufferRef held_buffer;
  std::weak_ptr<Page> twenty;
  for (int round = 0; round < 2; ++round) {
    for (size_t n = 2; n <= 41; ++n) {
      PageRef p = db.read(static_cast<uint32_t>(n));
      EXPECT_TRUE(whole(*p, n)) << n;
      if (round == 0 && n == 20) twenty = p;
      if (round == 0 && n == 25) held = p;
      if (round == 0 && n == 30) held_buffer = Page::lend_bytes(p);
    }
    if (round == 0) {
      // Page 20's object went on to hold a later page, read in whole.
      PageRef reused = twenty.lock();
      ASSERT_TRUE(reused);
      EXPECT_NE(reused->get_id(), 20u);
      EXPECT_TRUE(whole(*reused, reused->get_id()));
    }
  }
  EXPECT_TRUE(whole(*held, 25));
  EXPECT_TRUE(std::all_of(held_buffer->as_slice().begin(), held_buffer->as_slice().end(),
                          [&](uint8_t b) { return b == fill(30); }));
  // A page past the file's end reads short into the victim filed for it:
  // the failure is reported each time it is asked for, never a read left
  // pending, and the cache goes on serving the others.
  for (int again = 0; again < 2; ++again) {
    auto r = run(*db.io, [&] { return db.pager->read_page(200); });
    ASSERT_TRUE(r) << r.error().to_string();
    auto [p, c] = std::move(*r).value();
    ASSERT_TRUE(c) << again;
    EXPECT_TRUE(c->finished());
    EXPECT_FALSE(c->succeeded());
    EXPECT_FALSE(p->is_loaded() || p->is_locked());
  }
  for (size_t n = 2; n <= 41; ++n) EXPECT_TRUE(whole(*db.read(static_cast<uint32_t>(n)), n)) << n;
  db.pager->end_read_tx();
}

// A page added to the file in a full cache takes over the page the cache
// gives up, object and bytes: it comes out zeroed whatever its victim held,
// under its own number, and the victims read back whole. The file then
// reads as written, past a reopen.
TEST(PagerAllocate, ANewPageInAFullCacheIsZeroedWhateverItsVictimHeld) {
  TempDir dir;
  const fs::path path = dir / "n.db";
  auto fill = [](size_t n) { return static_cast<uint8_t>(0x20 + n % 200); };
  auto all = [](const Page& p, uint8_t b) {
    const auto bytes = p.get().as_slice();
    return bytes.size() == 512 && std::all_of(bytes.begin(), bytes.end(), [&](uint8_t x) { return x == b; });
  };
  {
    Db db(path, 512);
    ASSERT_NO_FATAL_FAILURE(write_then_empty_cache(db, 20, fill));
    db.begin();
    std::vector<std::weak_ptr<Page>> victims;
    for (size_t n = 2; n <= 21; ++n) victims.push_back(db.read(static_cast<uint32_t>(n)));
    for (size_t n = 22; n <= 26; ++n) {
      PageRef p = db.allocate();
      EXPECT_EQ(p->get_id(), n);
      EXPECT_TRUE(p->is_dirty() && p->is_loaded() && !p->is_locked());
      EXPECT_TRUE(all(*p, 0)) << n;
      std::memset(p->get_contents().data(), fill(n), 512);
    }
    // Some of the pages read before went on to hold the new ones.
    EXPECT_TRUE(std::any_of(victims.begin(), victims.end(), [](const std::weak_ptr<Page>& w) {
      PageRef p = w.lock();
      return p && p->get_id() >= 22;
    }));
    for (size_t n = 2; n <= 26; ++n) EXPECT_TRUE(all(*db.read(static_cast<uint32_t>(n)), fill(n))) << n;
    ASSERT_TRUE(db.commit());
  }
  Db db(path, 512);
  ASSERT_TRUE(db.pager->begin_read_tx());
  for (size_t n = 2; n <= 26; ++n) EXPECT_TRUE(all(*db.read(static_cast<uint32_t>(n)), fill(n))) << n;
  db.pager->end_read_tx();
}

// A write scattered over more pages than the cache holds dirties a page
// per step and leaves it; the few pages every step reads (a tree's
// interior pages) stay cached through it: dirty pages are spilled before
// they crowd out the last clean ones, so the hot pages are never read
// again (evicted, their objects would expire or hold other pages).
TEST(PagerRead, AScatteredWriteKeepsTheHotCleanPagesCached) {
  TempDir dir;
  Db db(dir / "h.db", 512);
  db.begin();
  for (int i = 0; i < 300; ++i) db.allocate();
  ASSERT_TRUE(db.commit());
  db.conn.set_tx_state(TransactionState::none());
  ASSERT_TRUE(db.pager->clear_page_cache(false));
  EXPECT_FALSE(db.pager->change_page_cache_size(100));
  db.begin();
  const std::vector<uint32_t> hot = {2, 3, 4};
  std::vector<std::weak_ptr<Page>> seen;
  for (uint32_t n : hot) seen.push_back(db.read(n));
  for (uint32_t n = 10; n <= 301; ++n) {
    ASSERT_TRUE(db.pager->add_dirty(db.read(n)));
    for (size_t k = 0; k < hot.size(); ++k) {
      PageRef p = db.read(hot[k]);
      ASSERT_EQ(p, seen[k].lock()) << "page " << hot[k] << " read again at step " << n;
    }
  }
  db.rollback();
}

TEST(PagerRead, CacheResize) {
  TempDir dir;
  Db db(dir / "c.db", 512);
  EXPECT_FALSE(db.pager->change_page_cache_size(kDefaultPageCacheSize));
  struct Case {
    size_t capacity, threshold;
  };
  for (auto c : {Case{10, 9}, Case{1, 1}, Case{100, 90}}) {
    EXPECT_FALSE(db.pager->change_page_cache_size(c.capacity));
    db.pager->with_cache([&](PageCache& cache) {
      EXPECT_EQ(cache.capacity(), c.capacity);
      EXPECT_EQ(cache.spill_threshold(), c.threshold);
    });
  }
}

TEST(PagerRead, UsableSpace) {
  struct Case {
    const char* name;
    uint32_t page_size;
    bool encrypted;
    size_t want;
  };
  for (const auto& c : {Case{"plain", 4096, false, 4096}, Case{"aes256gcm", 4096, true, 4068},
                        Case{"64k", 65536, false, 65536}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "u.db";
    auto ctx = [&]() -> IOContext {
      if (!c.encrypted) return {};
      std::vector<uint8_t> key(32, 1);
      return IOContext::encryption(*EncryptionContext::create(CipherMode::Aes256Gcm, *EncryptionKey::from_bytes(key), 4096));
    };
    {
      Db db(path, c.page_size, ctx());
      EXPECT_EQ(db.pager->usable_space().value(), c.want) << "before page 1 exists";
      db.begin();
      db.allocate();
      ASSERT_TRUE(db.commit());
      db.close();
    }
    Db db(path, c.page_size, ctx());
    EXPECT_EQ(db.pager->usable_space().value(), c.want) << "from the stored header";
    if (c.page_size == 65536) {
      EXPECT_EQ(read_file(path)[16], 0);  // stored as 00 01
    }
  }
}

// An unreadable page 1 is an error, and a later call reads it again instead
// of living with a guessed page size.
TEST(PagerRead, UsableSpaceReportsAnUnreadableHeader) {
  TempDir dir;
  const fs::path path = dir / "t.db";
  {
    Db db(path, 1024);
    db.begin();
    db.allocate();
    ASSERT_TRUE(db.commit());
    db.close();
  }
  const auto whole = read_file(path);
  // A later connection learns the geometry from page 1 when first asked;
  // the header is cut short before it asks.
  Db first(path, 1024);
  Db db(first);
  write_file(path, std::vector<uint8_t>(whole.begin(), whole.begin() + 60));
  auto r = db.pager->usable_space();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::CompletionError) << r.error().to_string();
  write_file(path, whole);
  EXPECT_EQ(db.pager->usable_space().value(), 1024u);
  EXPECT_EQ(db.pager->freepage_list().value(), 0u);
}

TEST(PagerRead, MaxPageCountAndSchemaCookie) {
  TempDir dir;
  Db db(dir / "m.db", 512);
  db.begin();
  for (int i = 0; i < 9; ++i) db.allocate();
  db.header_mut().borrow_mut().set_schema_cookie(42);
  ASSERT_TRUE(db.commit());
  ASSERT_TRUE(db.pager->begin_read_tx());
  EXPECT_EQ(run(*db.io, [&] { return db.pager->set_max_page_count(5); })->value(), 10u);
  EXPECT_EQ(run(*db.io, [&] { return db.pager->set_max_page_count(20); })->value(), 20u);
  db.pager->forget_schema_cookie();
  EXPECT_EQ(run(*db.io, [&] { return db.pager->get_schema_cookie(); })->value(), 42u);
  EXPECT_EQ(db.pager->cached_schema_cookie(), std::optional<uint32_t>(42));
  db.pager->end_read_tx();
}

TEST(PagerRead, PageOneIsAllocatedOnceAcrossPagers) {
  TempDir dir;
  Db db(dir / "p.db", 512);
  EXPECT_FALSE(db.pager->is_initialized());
  EXPECT_EQ(db.header().database_size(), 0u);
  // The pending page 1 takes settings before it exists on disk.
  ASSERT_TRUE(db.pager->set_initial_journal_version(RawVersion::from(Version::Wal)));
  EXPECT_EQ(db.pager->dirty_page_count(), 0u);
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  {
    // Another pager of the database holds the allocation lock: try again later.
    auto file = db.io->open_file((dir / "q.db").string(), io::OpenFlags::Create(), false);
    auto pending = std::make_shared<PendingPage1>(default_page1(std::nullopt));
    Pager other(DatabaseFile::new_(*file), nullptr, db.io, nullptr, db.pool, lock, pending);
    std::lock_guard held(*lock);
    auto r = other.maybe_allocate_page1();
    ASSERT_TRUE(r && r->is_io());
    EXPECT_TRUE(r->completions().single.is_empty());
  }
  db.begin();
  EXPECT_TRUE(db.pager->is_initialized());
  EXPECT_EQ(db.header().database_size(), 1u);
  EXPECT_EQ(fs::file_size(dir / "p.db"), 512u);
  EXPECT_TRUE(run(*db.io, [&] { return db.pager->maybe_allocate_page1(); }));
  db.rollback();
}

class FakeCursor : public RegisteredCursor {
 public:
  void invalidate_btree_cache(CursorPositions) override { ++invalidations; }
  int invalidations = 0;
};

// The live cursors a list of peers still reaches, in order.
std::vector<RegisteredCursor*> live(const std::vector<PeerCursor>& peers) {
  std::vector<RegisteredCursor*> out;
  for (const auto& p : peers)
    if (auto l = p.lock()) out.push_back(l.get());
  return out;
}

TEST(PagerRegistry, PeersAndInvalidation) {
  TempDir dir;
  Db db(dir / "g.db");
  auto a = std::make_shared<FakeCursor>(), b = std::make_shared<FakeCursor>(), c = std::make_shared<FakeCursor>(),
       other = std::make_shared<FakeCursor>();
  db.pager->register_cursor(2, a);
  EXPECT_TRUE(db.pager->snapshot_peers_for_root(2, a.get()).empty());
  db.pager->register_cursor(2, b);
  db.pager->register_cursor(2, c);
  db.pager->register_cursor(7, other);
  EXPECT_EQ(live(db.pager->snapshot_peers_for_root(2, b.get())), (std::vector<RegisteredCursor*>{a.get(), c.get()}));
  db.pager->invalidate_all_cursors();
  for (auto* x : {a.get(), b.get(), c.get(), other.get()}) EXPECT_EQ(static_cast<FakeCursor*>(x)->invalidations, 1);
  db.pager->unregister_cursor(2, b.get());
  EXPECT_EQ(live(db.pager->snapshot_peers_for_root(2, a.get())), (std::vector<RegisteredCursor*>{c.get()}));
  db.pager->unregister_cursor(2, a.get());
  db.pager->unregister_cursor(2, c.get());
  db.pager->unregister_cursor(7, other.get());
  db.pager->invalidate_all_cursors();
  EXPECT_EQ(a->invalidations, 1);
}

// A write takes the list of its peers, then waits for I/O; meanwhile one of
// the peers is closed. The list must not reach it when the write resumes,
// and the registry forgets it without its cursor ever unregistering.
TEST(PagerRegistry, PeerClosedWhileAWriteWaitsIsSkipped) {
  TempDir dir;
  Db db(dir / "h.db");
  auto writer = std::make_shared<FakeCursor>(), first = std::make_shared<FakeCursor>(),
       closed = std::make_shared<FakeCursor>(), last = std::make_shared<FakeCursor>();
  for (const auto& c : {writer, first, closed, last}) db.pager->register_cursor(2, c);
  std::vector<PeerCursor> pending = db.pager->snapshot_peers_for_root(2, writer.get());
  ASSERT_EQ(pending.size(), 3u);
  // The write told the first peer, then suspended.
  pending[0].lock()->invalidate_btree_cache(CursorPositions::Drop);
  RegisteredCursor* gone = closed.get();
  closed.reset();  // closed by its owner without unregistering
  EXPECT_EQ(live(pending), (std::vector<RegisteredCursor*>{first.get(), last.get()}));
  for (size_t i = 1; i < pending.size(); ++i)
    if (auto p = pending[i].lock()) p->invalidate_btree_cache(CursorPositions::Drop);
  EXPECT_EQ(first->invalidations, 1);
  EXPECT_EQ(last->invalidations, 1);
  EXPECT_EQ(live(db.pager->snapshot_peers_for_root(2, writer.get())),
            (std::vector<RegisteredCursor*>{first.get(), last.get()}));
  db.pager->invalidate_all_cursors();  // never reaches the closed one
  db.pager->unregister_cursor(2, gone);
  db.pager->unregister_cursor(2, first.get());
  EXPECT_EQ(live(db.pager->snapshot_peers_for_root(2, writer.get())), (std::vector<RegisteredCursor*>{last.get()}));
}

TEST(PagerRead, WithoutLog) {
  TempDir dir;
  auto io = io::UnixIO::new_();
  auto file = io->open_file((dir / "n.db").string(), io::OpenFlags::Create(), false);
  auto pool = BufferPool::begin_init(io, kTestingArenaSize);
  Pager p(DatabaseFile::new_(*file), nullptr, io, nullptr, pool, nullptr,
          std::make_shared<PendingPage1>(default_page1(std::nullopt)));
  auto v = p.begin_vacuum_blocking_tx();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(),
            "begin_vacuum_blocking_tx can be done on an initialized database (page 1 must already be allocated)");
  ASSERT_TRUE(run(*io, [&] { return p.maybe_allocate_page1(); }));
  v = p.begin_vacuum_blocking_tx();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "begin_vacuum_blocking_tx requires WAL mode");
  // Without a log, commit only ends the savepoints.
  quarn_core::Connection conn;
  ASSERT_TRUE(p.open_subjournal());
  ASSERT_TRUE(p.open_savepoint_with_kind(SavepointKind::statement(), 1, 0));
  ASSERT_TRUE(run(*io, [&] { return p.commit_tx(conn, true); }));
  EXPECT_EQ(p.savepoint_count(), 0u);
}

// Two connections of one database: snapshots, cache invalidation when the
// log moved, one writer at a time, and checkpoints that respect readers.
TEST(PagerConnections, SnapshotsAndOneWriter) {
  TempDir dir;
  Db a(dir / "two.db", 512);
  a.conn.auto_checkpoint.store(false);
  auto set = [](Db& db, uint32_t n, uint8_t v) {
    PageRef p = db.read(n);
    ASSERT_TRUE(db.pager->add_dirty(p));
    std::memset(p->get_contents().data(), v, 16);
  };
  a.begin();
  std::memset(a.allocate()->get_contents().data(), 1, 16);
  ASSERT_TRUE(a.commit());

  Db b(a);
  ASSERT_TRUE(b.pager->begin_read_tx());
  EXPECT_EQ(b.read(2)->get().as_slice()[0], 1);
  a.begin();
  set(a, 2, 2);
  auto busy = b.pager->begin_write_tx();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), TolveError::Kind::Busy);
  ASSERT_TRUE(a.commit());
  EXPECT_EQ(b.read(2)->get().as_slice()[0], 1) << "b keeps its snapshot";
  // The checkpoint leaves alone the frames newer than b's snapshot.
  auto r = a.pager->blocking_checkpoint(CheckpointMode::passive(), SyncMode::Full);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_LT(r->wal_total_backfilled, r->wal_max_frame);
  b.pager->end_read_tx();
  ASSERT_TRUE(b.pager->begin_read_tx());
  EXPECT_EQ(b.read(2)->get().as_slice()[0], 2) << "a new snapshot drops the stale cache";
  b.pager->end_read_tx();
  r = a.pager->blocking_checkpoint(CheckpointMode::passive(), SyncMode::Full);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->wal_total_backfilled, r->wal_max_frame);
  // b writes on top of a's commit.
  b.begin();
  set(b, 2, 3);
  ASSERT_TRUE(b.commit());
  ASSERT_TRUE(a.pager->begin_read_tx());
  EXPECT_EQ(a.read(2)->get().as_slice()[0], 3);
  a.pager->end_read_tx();
}

// Without a log, spilled pages go straight into the database file and
// become clean; they stay in the dirty set, and the cache stays bounded.
TEST(PagerSpillWithoutLog, PagesAreWrittenIntoTheFile) {
  TempDir dir;
  const fs::path path = dir / "e.db";
  auto io = io::UnixIO::new_();
  auto file = io->open_file(path.string(), io::OpenFlags::Create(), false);
  auto pool = BufferPool::begin_init(io, kTestingArenaSize);
  Pager p(DatabaseFile::new_(*file), nullptr, io, std::make_unique<PageCache>(50), pool, nullptr,
          std::make_shared<PendingPage1>(default_page1(std::nullopt)));
  ASSERT_TRUE(run(*io, [&] { return p.maybe_allocate_page1(); }));
  std::vector<PageRef> held;
  for (int i = 0; i < 200; ++i) {
    auto r = run(*io, [&] { return p.allocate_page(); });
    ASSERT_TRUE(r) << r.error().to_string();
    PageRef page = r->value();
    std::memset(page->get_contents().data(), 0x30 + i % 50, page->get_contents().size());
    if (i == 3) held.push_back(page);  // a page the caller still holds is never spilled
  }
  size_t cached = 0;
  p.with_cache([&](PageCache& c) { cached = c.len(); });
  EXPECT_LE(cached, 60u);
  EXPECT_EQ(p.dirty_page_count(), 201u);
  EXPECT_TRUE(held[0]->is_dirty());
  const auto bytes = fs::file_size(path);
  EXPECT_GE(bytes, 100u * 4096);
  std::ifstream f(path, std::ios::binary);
  f.seekg(4096 * 9);  // page 10: the ninth allocation
  EXPECT_EQ(f.get(), 0x30 + 8);
}

}  // namespace
}  // namespace pager_test

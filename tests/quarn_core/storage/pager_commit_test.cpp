// Commit, rollback, spilling and checkpoints through the write-ahead log,
// with raw page images that are read back after reopening the file.
#include <sys/resource.h>

#include <csignal>

#include "faulty_wal_io.h"
#include "pager_test_harness.h"
#include "quarn_core/log.h"

namespace pager_test {
namespace {

using quarn_test::Faults;
using quarn_test::FaultyIO;

// Patterns cover all but the last 64 bytes, where an encrypted page keeps
// its nonce and tag.
void fill(const PageRef& p, uint32_t tag) {
  auto b = p->get_contents().first(p->get_contents().size() - 64);
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t v = tag * 2654435761u + static_cast<uint32_t>(i);
    std::memcpy(b.data() + i, &v, std::min<size_t>(4, b.size() - i));
  }
}
bool holds(const PageRef& p, uint32_t tag) {
  auto b = p->get().as_slice().first(p->get().as_slice().size() - 64);
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t v = tag * 2654435761u + static_cast<uint32_t>(i);
    if (std::memcmp(b.data() + i, &v, std::min<size_t>(4, b.size() - i)) != 0) return false;
  }
  return true;
}

// Allocates `n` pages and fills each with a pattern named by its number.
std::vector<uint32_t> write_pages(Db& db, uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) {
    PageRef p = db.allocate();
    fill(p, static_cast<uint32_t>(p->get_id()));
    out.push_back(static_cast<uint32_t>(p->get_id()));
  }
  return out;
}

uint64_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

struct CommitCase {
  uint32_t pages;
  uint64_t frames;  // the data pages and page 1
};
class PagerCommitBatches : public ::testing::TestWithParam<CommitCase> {};

// Commits of one batch, exactly one full batch and one page more: the frames
// are all in the log, readable after a reopen without a checkpoint, and in
// the database file after a clean close (which leaves an empty log).
TEST_P(PagerCommitBatches, CommitReopenAndCheckpointOnClose) {
  const auto c = GetParam();
  TempDir dir;
  const fs::path path = dir / "c.db";
  std::vector<uint32_t> pages;
  {
    Db db(path, 1024);
    db.begin();
    pages = write_pages(db, c.pages);
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(db.wal->get_max_frame(), c.frames);
    EXPECT_EQ(db.pager->dirty_page_count(), 0u);
    EXPECT_EQ(db.pager->commit_state().kind, CommitStateKind::PrepareWal);
    EXPECT_FALSE(db.wal->holds_write_lock());
    EXPECT_FALSE(db.wal->holds_read_lock());
  }
  {
    // No checkpoint ran: every page comes from the log.
    Db db(path, 1024);
    ASSERT_TRUE(db.pager->begin_read_tx());
    EXPECT_EQ(db.header().database_size(), c.pages + 1);
    for (uint32_t n : pages) ASSERT_TRUE(holds(db.read(n), n)) << n;
    db.close();
  }
  EXPECT_EQ(size_of(path.string() + "-wal"), 0u);
  EXPECT_EQ(size_of(path), uint64_t{c.pages + 1} * 1024);
  {
    Db db(path, 1024);
    ASSERT_TRUE(db.pager->begin_read_tx());
    for (uint32_t n : {pages.front(), pages.back()}) EXPECT_TRUE(holds(db.read(n), n)) << n;
    db.pager->end_read_tx();
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, PagerCommitBatches,
                         ::testing::Values(CommitCase{3, 4},
                                           CommitCase{Pager::kCommitBatchPages - 1, Pager::kCommitBatchPages},
                                           CommitCase{Pager::kCommitBatchPages, Pager::kCommitBatchPages + 1},
                                           CommitCase{1024, 1025}));

TEST(PagerCommit, RollbackDiscardsPagesAndFrames) {
  TempDir dir;
  Db db(dir / "r.db");
  db.begin();
  auto kept = write_pages(db, 2);
  ASSERT_TRUE(db.commit());
  const uint64_t committed = db.wal->get_max_frame();

  db.begin();
  auto p = db.read(kept[0]);
  ASSERT_TRUE(db.pager->add_dirty(p));
  fill(p, 999);
  write_pages(db, 5);
  EXPECT_EQ(db.header().database_size(), 8u);
  db.rollback();
  EXPECT_EQ(db.pager->dirty_page_count(), 0u);
  EXPECT_EQ(db.wal->get_max_frame(), committed);
  EXPECT_FALSE(db.wal->holds_read_lock());

  ASSERT_TRUE(db.pager->begin_read_tx());
  EXPECT_EQ(db.header().database_size(), 3u);
  EXPECT_TRUE(holds(db.read(kept[0]), kept[0]));
  db.pager->end_read_tx();
}

TEST(PagerCommit, EmptyTransactionWritesNoFrame) {
  TempDir dir;
  Db db(dir / "e.db");
  db.begin();
  write_pages(db, 1);
  ASSERT_TRUE(db.commit());
  const uint64_t frames = db.wal->get_max_frame();
  db.begin();
  ASSERT_TRUE(db.commit());
  EXPECT_EQ(db.wal->get_max_frame(), frames);
  EXPECT_FALSE(db.wal->holds_write_lock());
  // A statement nested in another leaves the commit to the outer one.
  db.begin();
  write_pages(db, 1);
  db.conn.nesting_depth.store(1);
  ASSERT_TRUE(db.commit());
  EXPECT_EQ(db.pager->dirty_page_count(), 2u);
  db.pager->rollback_tx(db.conn);
  EXPECT_EQ(db.pager->dirty_page_count(), 2u) << "nested rollback is the outer statement's";
  db.conn.nesting_depth.store(0);
  db.rollback();
}

// More than 1000 frames waiting for the database file: the commit runs a
// passive checkpoint after releasing the log's locks, unless the connection
// switched automatic checkpoints off.
TEST(PagerCommit, AutomaticCheckpointAfterThreshold) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    TempDir dir;
    const fs::path path = dir / "a.db";
    Db db(path, 512);
    db.conn.auto_checkpoint.store(allow);
    db.begin();
    write_pages(db, 1100);
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(db.pager->commit_state().kind, CommitStateKind::PrepareWal);
    EXPECT_FALSE(db.pager->is_checkpointing());
    if (allow) {
      EXPECT_EQ(db.wal->backfill_frame(), db.wal->get_max_frame());
      EXPECT_EQ(size_of(path), 1101u * 512);
    } else {
      EXPECT_EQ(db.wal->backfill_frame(), 0u);
      EXPECT_EQ(size_of(path), 512u) << "only page 1 is in the file";
    }
  }
}

// A transaction three times larger than the cache: dirty pages spill to the
// log as uncommitted frames, the cache stays near its capacity, and the
// commit (or rollback) settles them.
TEST(PagerSpill, LargeTransactionCommitsWithBoundedCache) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    TempDir dir;
    const fs::path path = dir / "s.db";
    std::vector<uint32_t> pages;
    uint64_t committed_frames = 0;
    {
      Db db(path, 512);
      db.begin();
      write_pages(db, 1);
      ASSERT_TRUE(db.commit());
      committed_frames = db.wal->get_max_frame();

      db.begin();
      size_t most_cached = 0;
      for (int i = 0; i < 6000; ++i) {
        PageRef p = db.allocate();
        fill(p, static_cast<uint32_t>(p->get_id()));
        pages.push_back(static_cast<uint32_t>(p->get_id()));
        if (i % 100 == 0) db.pager->with_cache([&](PageCache& c) { most_cached = std::max(most_cached, c.len()); });
      }
      EXPECT_LE(most_cached, kDefaultPageCacheSize + 8) << "memory stays bounded by the cache";
      EXPECT_GT(db.wal->get_max_frame(), committed_frames + 3000) << "pages were spilled as frames";
      EXPECT_EQ(db.pager->dirty_page_count(), 6001u);
      // An evicted spilled page is found again in its frame.
      EXPECT_TRUE(holds(db.read(pages[10]), pages[10]));
      if (commit) {
        ASSERT_TRUE(db.commit());
      } else {
        db.rollback();
        EXPECT_EQ(db.wal->get_max_frame(), committed_frames) << "spilled frames vanish with the transaction";
        EXPECT_EQ(db.pager->dirty_page_count(), 0u);
      }
    }
    Db db(path, 512);
    ASSERT_TRUE(db.pager->begin_read_tx());
    if (commit) {
      EXPECT_EQ(db.header().database_size(), 6002u);
      for (uint32_t n : pages) ASSERT_TRUE(holds(db.read(n), n)) << n;
    } else {
      EXPECT_EQ(db.header().database_size(), 2u);
      EXPECT_EQ(db.wal->get_max_frame(), committed_frames);
    }
    db.close();
    EXPECT_EQ(size_of(path.string() + "-wal"), 0u);
  }
}

// A commit writes only the dirty pages whose image the log lacks: a page
// spilled and not changed since is part of the transaction through its
// uncommitted frame. Twice as many pages as the cache holds are changed, so
// many are spilled; the commit adds one frame per page still dirty in the
// cache, and the changes read back the same, before and after a reopen.
TEST(PagerSpill, CommitDoesNotWriteSpilledPagesAgain) {
  TempDir dir;
  const fs::path path = dir / "w.db";
  std::vector<uint32_t> pages;
  {
    Db db(path, 512, {}, 500);
    db.conn.auto_checkpoint.store(false);
    db.begin();
    pages = write_pages(db, 2000);
    ASSERT_TRUE(db.commit());
    db.begin();
    for (size_t i = 0; i < 1000; ++i) {
      PageRef p = db.read(pages[i]);
      ASSERT_TRUE(db.pager->add_dirty(p));
      fill(p, pages[i] + 7);
    }
    EXPECT_EQ(db.pager->dirty_page_count(), 1000u);
    size_t unspilled = 0;
    db.pager->with_cache([&](PageCache& c) {
      for (const PageRef& p : c.pages()) unspilled += p->is_dirty() && !p->is_spilled();
    });
    EXPECT_LT(unspilled, 1000u) << "pages were spilled";
    const uint64_t before = db.wal->get_max_frame();
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(db.wal->get_max_frame() - before, std::max<size_t>(unspilled, 1)) << "spilled pages were written again";
    EXPECT_EQ(db.pager->dirty_page_count(), 0u);
    ASSERT_TRUE(db.pager->begin_read_tx());
    for (size_t i = 0; i < 2000; ++i) ASSERT_TRUE(holds(db.read(pages[i]), pages[i] + (i < 1000 ? 7 : 0))) << i;
    db.pager->end_read_tx();
  }
  Db db(path, 512);
  ASSERT_TRUE(db.pager->begin_read_tx());
  for (size_t i = 0; i < 2000; ++i) ASSERT_TRUE(holds(db.read(pages[i]), pages[i] + (i < 1000 ? 7 : 0))) << i;
  db.pager->end_read_tx();
}

// Changing thousands of existing pages (read, then dirtied) keeps the cache
// bounded as well: pages that turn dirty stop counting as evictable.
TEST(PagerSpill, UpdatingManyExistingPagesKeepsTheCacheBounded) {
  TempDir dir;
  const fs::path path = dir / "u.db";
  Db db(path, 512, {}, 500);
  db.conn.auto_checkpoint.store(false);
  db.begin();
  auto pages = write_pages(db, 2000);
  ASSERT_TRUE(db.commit());
  db.begin();
  size_t most_cached = 0;
  for (uint32_t n : pages) {
    PageRef p = db.read(n);
    ASSERT_TRUE(db.pager->add_dirty(p));
    fill(p, n + 7);
    db.pager->with_cache([&](PageCache& c) { most_cached = std::max(most_cached, c.len()); });
  }
  EXPECT_LE(most_cached, 510u);
  ASSERT_TRUE(db.commit());
  ASSERT_TRUE(db.pager->begin_read_tx());
  for (uint32_t n : pages) ASSERT_TRUE(holds(db.read(n), n + 7)) << n;
  db.pager->end_read_tx();
}

// A commit whose log header, frame writes or log sync fail
// reports the error, keeps the dirty pages, publishes nothing, and the next
// attempt starts over and succeeds.
TEST(PagerCommit, FailedIOFailsTheCommitWhichCanBeRetried) {
  struct Case {
    const char* name;
    bool Faults::*fault;
    bool log_exists;
    size_t cache_pages;
  };
  for (const Case& c : {Case{"header write", &Faults::writes, false, 2000}, Case{"header sync", &Faults::syncs, false, 2000},
                        Case{"frame write", &Faults::writes, true, 2000}, Case{"log sync", &Faults::syncs, true, 2000},
                        Case{"frame write after spills", &Faults::writes, true, 100}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto io = std::make_shared<FaultyIO>();
    Db db(dir / "f.db", 512, {}, c.cache_pages, io);
    db.conn.data_sync_retry.store(true);
    std::vector<uint32_t> pages;
    if (c.log_exists) {
      db.begin();
      pages = write_pages(db, 1);
      ASSERT_TRUE(db.commit());
    }
    const uint64_t published = db.wal->get_max_frame_in_wal();
    db.begin();
    for (uint32_t n : write_pages(db, 300)) pages.push_back(n);
    const size_t dirty = db.pager->dirty_page_count();
    (*io->faults).*c.fault = true;
    auto r = run(*db.io, [&] { return db.pager->commit_tx(db.conn, true); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TolveError::Kind::CompletionError) << r.error().to_string();
    EXPECT_EQ(db.pager->dirty_page_count(), dirty);
    EXPECT_EQ(db.pager->commit_state().kind, CommitStateKind::PrepareWal);
    EXPECT_EQ(db.wal->get_max_frame_in_wal(), published);
    (*io->faults).*c.fault = false;
    ASSERT_TRUE(db.commit());
    ASSERT_TRUE(db.pager->begin_read_tx());
    for (uint32_t n : pages) ASSERT_TRUE(holds(db.read(n), n)) << n;
    db.pager->end_read_tx();
  }
}

// A commit that fails once its frames may be in the log (its sync fails, or
// a write stores its bytes and still reports an error) leaves no frame that
// a reader of the file would take as committed: a reopen, and sqlite3 on a
// copy of the files, find the database as the failure reported it. The log
// is cut back to where the commit's frames began; where it cannot be cut,
// the first of them is broken. Frames of pages spilled before the commit
// stay: a retried commit builds on them.
TEST(PagerCommit, FailedCommitLeavesNothingCommittedInTheLog) {
  struct Case {
    const char* name;
    std::vector<bool Faults::*> faults;
    size_t cache_pages;
    bool cut;  // the log ends where the published frames end
  };
  for (const Case& c : {Case{"log sync", {&Faults::syncs}, 2000, true},
                        Case{"write stored, then failed", {&Faults::writes, &Faults::writes_land}, 2000, true},
                        Case{"log sync, no truncation", {&Faults::syncs, &Faults::truncates}, 2000, false},
                        Case{"log sync after spills", {&Faults::syncs}, 100, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "d.db", wal = dir / "d.db-wal";
    std::vector<uint32_t> kept;
    uint64_t published = 0;
    {
      auto io = std::make_shared<FaultyIO>();
      Db db(path, 512, {}, c.cache_pages, io);
      db.begin();
      kept = write_pages(db, 2);
      ASSERT_TRUE(db.commit());
      published = db.wal->get_max_frame_in_wal();
      db.begin();
      write_pages(db, 300);
      for (auto f : c.faults) (*io->faults).*f = true;
      auto r = run(*db.io, [&] { return db.pager->commit_tx(db.conn, true); });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TolveError::Kind::CompletionError) << r.error().to_string();
      *io->faults = Faults{};
      if (c.cut) EXPECT_EQ(size_of(wal), wal_frame_offset(published + 1, 512));
      else EXPECT_GT(size_of(wal), wal_frame_offset(published + 1, 512));
      // What another process would find, with the writer still holding on.
      const fs::path copy = dir / "copy";
      fs::create_directories(copy);
      fs::copy_file(path, copy / "d.db");
      fs::copy_file(wal, copy / "d.db-wal");
      EXPECT_EQ(sqlite(copy / "d.db", "PRAGMA page_count;"), "3");
      db.rollback();
    }
    Db db(path, 512);
    ASSERT_TRUE(db.pager->begin_read_tx());
    EXPECT_EQ(db.wal->get_max_frame(), published);
    EXPECT_EQ(db.header().database_size(), 3u);
    for (uint32_t n : kept) EXPECT_TRUE(holds(db.read(n), n)) << n;
    db.pager->end_read_tx();
  }
}

// A spill whose frames cannot be written fails the step that needed room;
// the transaction rolls back and the next one works. Both ways a spill
// writes: through a back end that fails on demand, and straight into a file
// taken within the call, stopped by a limit on the size files may grow to.
TEST(PagerSpill, FailedSpillIsReportedAndRolledBack) {
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "written within the call" : "written through completions");
    TempDir dir;
    auto faulty = std::make_shared<FaultyIO>();
    Db db(dir / "sf.db", 512, {}, 100, now ? std::shared_ptr<io::IO>(io::UnixIO::new_()) : faulty);
    db.begin();
    write_pages(db, 1);
    ASSERT_TRUE(db.commit());
    const uint64_t committed = db.wal->get_max_frame();
    db.begin();
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
    if (now) {
      // The log may not grow: the first frame appended fails with EFBIG.
      struct rlimit cap = unlimited;
      cap.rlim_cur = fs::file_size(fs::path(db.path.string() + "-wal"));
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    } else {
      faulty->faults->writes = true;
    }
    std::optional<TolveError> err;
    for (int i = 0; i < 300 && !err; ++i) {
      auto r = run(*db.io, [&] { return db.pager->allocate_page(); });
      if (!r) err = r.error();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ::signal(SIGXFSZ, old_signal);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), TolveError::Kind::CompletionError) << err->to_string();
    EXPECT_TRUE(db.pager->spill_idle());
    db.rollback();
    EXPECT_EQ(db.wal->get_max_frame(), committed);
    faulty->faults->writes = false;
    db.begin();
    auto pages = write_pages(db, 300);
    ASSERT_TRUE(db.commit());
    ASSERT_TRUE(db.pager->begin_read_tx());
    for (uint32_t n : pages) ASSERT_TRUE(holds(db.read(n), n)) << n;
    db.pager->end_read_tx();
  }
}

// Only the full synchronous mode syncs the log at commit, once per commit; a
// new log's header is synced unless syncing is off, and with syncing off
// nothing is synced at all, the log's truncation at shutdown included.
TEST(PagerCommit, LogSyncFollowsTheSyncMode) {
  struct Case {
    SyncMode mode;
    int first_commit_syncs;
    int syncs;
  };
  for (auto c : {Case{SyncMode::Full, 1, 5}, Case{SyncMode::Normal, 1, 0}, Case{SyncMode::Off, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempDir dir;
    auto io = std::make_shared<FaultyIO>();
    Db db(dir / "y.db", 512, {}, kDefaultPageCacheSize, io);
    db.conn.sync_mode.store(static_cast<uint8_t>(c.mode));
    db.begin();
    write_pages(db, 1);
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(io->faults->sync_calls, c.first_commit_syncs);
    io->faults->sync_calls = 0;
    for (int i = 0; i < 5; ++i) {
      db.begin();
      write_pages(db, 2);
      ASSERT_TRUE(db.commit());
    }
    EXPECT_EQ(io->faults->sync_calls, c.syncs);
    io->faults->sync_calls = 0;
    ASSERT_TRUE(db.pager->checkpoint_shutdown(true, c.mode));
    EXPECT_EQ(fs::file_size(dir / "y.db-wal"), 0u);
    if (c.mode == SyncMode::Off) EXPECT_EQ(io->faults->sync_calls, 0);
    else EXPECT_GT(io->faults->sync_calls, 0);
  }
}

// Shutdown reports success even when its checkpoint cannot run, but says
// why at warn level: busy four times, or another failure.
TEST(PagerCheckpoint, ShutdownWarnsWhenItCannotCheckpoint) {
  std::vector<std::string> warnings;
  auto previous = log::set_subscriber([&](log::Level l, std::string_view m) {
    if (l == log::Level::Warn) warnings.emplace_back(m);
  });
  {
    TempDir dir;
    auto io = std::make_shared<FaultyIO>();
    Db a(dir / "w.db", 512, {}, kDefaultPageCacheSize, io);
    a.conn.auto_checkpoint.store(false);
    a.begin();
    write_pages(a, 2);
    ASSERT_TRUE(a.commit());
    Db reader(a);
    ASSERT_TRUE(reader.pager->begin_read_tx());
    a.begin();
    write_pages(a, 2);
    ASSERT_TRUE(a.commit());
    // The reader's snapshot keeps the log from being truncated.
    EXPECT_TRUE(a.pager->checkpoint_shutdown(true, SyncMode::Full));
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "Failed to checkpoint WAL on shutdown after 3 attempts, giving up");
    EXPECT_FALSE(a.pager->is_checkpointing());
    reader.pager->end_read_tx();
    warnings.clear();
    io->faults->truncates = true;
    EXPECT_TRUE(a.pager->checkpoint_shutdown(true, SyncMode::Full));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("checkpoint on shutdown failed: ")) << warnings[0];
    io->faults->truncates = false;
    EXPECT_TRUE(a.pager->checkpoint_shutdown(true, SyncMode::Full));
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(fs::file_size(dir / "w.db-wal"), 0u);
  }
  log::set_subscriber(previous);
}

// Thousands of small commits: automatic checkpoints publish what they copied,
// so the log restarts and stays bounded, also with syncing off and with page
// encryption (whose stored page 1 has no SQLite magic). A restart writes over
// the old frames and never makes the file shorter; a copy taken early in a
// generation, the older one's frames behind it, reopens to the last commits.
TEST(PagerCheckpoint, LogStaysBoundedOverManyCommits) {
  struct Case {
    const char* name;
    SyncMode sync;
    bool encrypted;
  };
  for (const Case& c : {Case{"full", SyncMode::Full, false}, Case{"off", SyncMode::Off, false},
                        Case{"encrypted", SyncMode::Normal, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "b.db";
    auto ctx = [&]() -> IOContext {
      if (!c.encrypted) return {};
      std::vector<uint8_t> key(32, 7);
      auto e = EncryptionContext::create(CipherMode::Aes256Gcm, *EncryptionKey::from_bytes(key), 4096);
      EXPECT_TRUE(e);
      return IOContext::encryption(std::move(*e));
    };
    uint64_t largest = 0;
    std::vector<uint32_t> pages;
    std::optional<uint32_t> copied_at;
    uint64_t copied_frames = 0;
    const fs::path copy = dir / "copy.db";
    {
      Db db(path, 4096, ctx());
      db.conn.sync_mode.store(static_cast<uint8_t>(c.sync));
      db.begin();
      pages = write_pages(db, 4);
      ASSERT_TRUE(db.commit());
      for (uint32_t i = 0; i < 2500; ++i) {
        db.begin();
        PageRef p = db.read(pages[i % 4]);
        ASSERT_TRUE(db.pager->add_dirty(p));
        fill(p, 10000 + i);
        ASSERT_TRUE(db.commit());
        const uint64_t size = size_of(path.string() + "-wal");
        ASSERT_GE(size, largest) << "commit " << i;
        largest = size;
        const uint64_t frames = db.wal->get_max_frame();
        if (!copied_at && i > 1000 && frames <= 8 && size > wal_frame_offset(100, 4096)) {
          fs::copy_file(path, copy);
          fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
          copied_at = i;
          copied_frames = frames;
        }
      }
      EXPECT_LT(largest, 32 + 1100 * uint64_t{4096 + 24});
      ASSERT_TRUE(db.pager->begin_read_tx());
      EXPECT_TRUE(holds(db.read(pages[2499 % 4]), 10000 + 2499));
      db.close();
    }
    EXPECT_EQ(size_of(path.string() + "-wal"), 0u);
    {
      std::ifstream f(path, std::ios::binary);
      char magic[16] = {};
      f.read(magic, 16);
      EXPECT_EQ(std::memcmp(magic, "SQLite format 3", 16) == 0, !c.encrypted);
    }
    Db db(path, 4096, ctx());
    ASSERT_TRUE(db.pager->begin_read_tx());
    EXPECT_TRUE(holds(db.read(2 + 2499 % 4), 10000 + 2499));
    db.pager->end_read_tx();
    if (!c.encrypted) {
      EXPECT_EQ(sqlite(path, "PRAGMA page_count;"), "5");
    }
    ASSERT_TRUE(copied_at);
    Db crashed(copy, 4096, ctx());
    ASSERT_TRUE(crashed.pager->begin_read_tx());
    EXPECT_EQ(crashed.wal->get_max_frame(), copied_frames);
    for (uint32_t k = 0; k < 4; ++k)
      EXPECT_TRUE(holds(crashed.read(pages[(*copied_at - k) % 4]), 10000 + *copied_at - k)) << k;
    crashed.pager->end_read_tx();
  }
}

TEST(PagerCheckpoint, ModesAndShutdown) {
  TempDir dir;
  const fs::path path = dir / "m.db";
  Db db(path, 512);
  db.conn.auto_checkpoint.store(false);
  db.begin();
  write_pages(db, 10);
  ASSERT_TRUE(db.commit());
  // Restart with syncing: copied, synced, log restarted, nothing published.
  auto r = db.pager->blocking_checkpoint(CheckpointMode::restart(), SyncMode::Full);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->wal_checkpoint_backfilled, 11u);
  EXPECT_FALSE(r->maybe_guard.has_value()) << "the locks are released before the result is returned";
  EXPECT_EQ(size_of(path), 11u * 512);
  // Truncate: the database file is cut back to the header's page count.
  db.begin();
  db.header_mut().borrow_mut().set_database_size(6);
  ASSERT_TRUE(db.commit());
  auto t = db.pager->blocking_checkpoint(CheckpointMode::truncate(), SyncMode::Full);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->db_truncate_sent);
  EXPECT_TRUE(t->wal_truncate_sent && t->wal_sync_sent);
  EXPECT_EQ(size_of(path), 6u * 512);
  EXPECT_EQ(size_of(path.string() + "-wal"), 0u);
  // Without a log there is nothing to checkpoint.
  auto other = db.io->open_file((dir / "x.db").string(), io::OpenFlags::Create(), false);
  Pager bare(DatabaseFile::new_(*other), nullptr, db.io, nullptr, db.pool, nullptr, nullptr);
  auto none = bare.checkpoint(CheckpointMode::passive(), SyncMode::Full, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "checkpoint() called on database without WAL");
  EXPECT_FALSE(bare.is_checkpointing());
  auto sd = bare.checkpoint_shutdown(true, SyncMode::Full);
  ASSERT_FALSE(sd);
  EXPECT_EQ(sd.error().text(), "checkpoint_shutdown() called on database without WAL");
}

// Closing connections that wrote nothing leaves the file as it was and an
// empty log.
TEST(PagerCheckpoint, CloseWithoutWrites) {
  TempDir dir;
  const fs::path fresh = dir / "fresh.db";
  {
    Db db(fresh, 512);
    db.close();
  }
  EXPECT_EQ(size_of(fresh), 0u);
  EXPECT_EQ(size_of(fresh.string() + "-wal"), 0u);
  const fs::path used = dir / "used.db";
  {
    Db db(used, 512);
    db.begin();
    write_pages(db, 3);
    ASSERT_TRUE(db.commit());
    db.close();
  }
  {
    Db db(used, 512);
    ASSERT_TRUE(db.pager->begin_read_tx());
    EXPECT_TRUE(holds(db.read(3), 3));
    db.pager->end_read_tx();
    db.close();
  }
  EXPECT_EQ(size_of(used), 4u * 512);
  EXPECT_EQ(size_of(used.string() + "-wal"), 0u);
  EXPECT_EQ(sqlite(used, "PRAGMA page_count;"), "4");
}

TEST(PagerCheckpoint, CacheImagesServeOnlyTheirOwnFrame) {
  TempDir dir;
  Db db(dir / "g.db", 512);
  db.conn.auto_checkpoint.store(false);
  db.begin();
  auto pages = write_pages(db, 1);
  ASSERT_TRUE(db.commit());
  PageRef p = db.read(pages[0]);
  ASSERT_TRUE(p->has_wal_tag());
  const uint64_t frame = p->wal_tag_frame();
  const uint32_t seq = p->wal_tag_checkpoint_seq();
  EXPECT_TRUE(db.pager->cache_get_for_checkpoint(pages[0], frame, seq).value().has_value());
  EXPECT_FALSE(db.pager->cache_get_for_checkpoint(pages[0], frame + 1, seq).value().has_value());
  EXPECT_FALSE(db.pager->cache_get_for_checkpoint(pages[0], frame, seq + 1).value().has_value());
  EXPECT_FALSE(db.pager->cache_get_for_checkpoint(99, frame, seq).value().has_value());
  p->set_dirty();
  p->set_wal_tag(frame, seq);
  EXPECT_FALSE(db.pager->cache_get_for_checkpoint(pages[0], frame, seq).value().has_value()) << "dirty";
  p->clear_dirty();
  p->set_locked();
  EXPECT_FALSE(db.pager->cache_get_for_checkpoint(pages[0], frame, seq).value().has_value()) << "locked";
  p->clear_locked();
}

// Where the identity check finds neither the SQLite magic nor the engine
// header of the configured cipher, the run fails as corrupt.
TEST(PagerCheckpoint, ForeignHeaderAfterSyncIsCorrupt) {
  TempDir dir;
  const fs::path path = dir / "h.db";
  Db db(path, 512);
  db.conn.auto_checkpoint.store(false);
  db.begin();
  write_pages(db, 2);
  ASSERT_TRUE(db.commit());
  // Page 1's frame is copied back too: the damage must come after it.
  auto f = db.io->open_file(path.string(), io::OpenFlags::NoLock(), false);
  auto r = db.pager->checkpoint(CheckpointMode::passive(), SyncMode::Full, false);
  for (int i = 0; r && r->is_io() && i < 10; ++i) {
    if (db.pager->is_checkpointing()) {
      auto junk = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(16, 'x')));
      ASSERT_TRUE((*f)->pwrite(0, junk, io::Completion::new_write([](io::WriteOutcome) {})));
    }
    ASSERT_TRUE(db.io->wait_for_completion(r->completions().single));
    r = db.pager->checkpoint(CheckpointMode::passive(), SyncMode::Full, false);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::Corrupt);
  EXPECT_EQ(r.error().text(), "database header magic mismatch");
  db.pager->clear_checkpoint_state();
  db.wal->abort_checkpoint();
  EXPECT_FALSE(db.pager->is_checkpointing());
}

}  // namespace
}  // namespace pager_test

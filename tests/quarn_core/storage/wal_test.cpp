// Read snapshots, the single writer, rollback, log restarts and the four
// checkpoint modes, with several connections of one process on one log.
#include <set>
#include <thread>

#include "quarn_core/storage/encryption.h"
#include "wal_test_harness.h"

using namespace wal_test;

namespace {

constexpr uint32_t kPs = 512;

// A log with its database file and any number of connections.
struct Db {
  TempDir dir;
  Env env{kPs};
  WalFileSharedRef shared;
  io::FileRef db;
  FilePager pager;
  Db() : shared(env.scan(dir / "d.db-wal")), db(env.open(dir / "d.db")), pager(db, kPs) {}
  std::shared_ptr<WalFile> conn() { return WalFile::new_(env.io, shared, env.pool); }
  fs::path wal_path() const { return dir / "d.db-wal"; }
  // Commits pages 1..n filled with `fill` (page p gets fill + p).
  void commit(WalFile& w, uint64_t first, uint64_t n, uint8_t fill) {
    std::map<uint64_t, std::vector<uint8_t>> imgs;
    for (uint64_t p = first; p < first + n; ++p) imgs[p] = image(kPs, static_cast<uint8_t>(fill + p));
    auto r = wal_test::commit(env, w, imgs, static_cast<uint32_t>(first + n));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  Result<CheckpointResult> checkpoint(WalFile& w, CheckpointMode m) { return run_checkpoint(env, w, pager, db, m); }
  // Page contents as this connection reads them (log frame or nothing).
  std::optional<uint8_t> read_byte(WalFile& w, uint64_t page) {
    auto f = w.find_frame(page);
    EXPECT_TRUE(f);
    if (!*f) return std::nullopt;
    auto pg = Page::new_(static_cast<int64_t>(page));
    env.wait(*w.read_frame(**f, pg, *env.pool));
    EXPECT_FALSE(pg->is_locked());
    EXPECT_TRUE(pg->is_loaded());
    EXPECT_EQ(pg->wal_tag_frame(), **f);
    return bytes_of(pg).at(0);
  }
};

TEST(Wal, ReaderKeepsItsSnapshotWhileAWriterCommits) {
  Db d;
  auto writer = d.conn();
  auto reader = d.conn();
  d.commit(*writer, 1, 3, 10);  // frames 1..3
  ASSERT_TRUE(*reader->begin_read_tx());  // first look: the log changed
  EXPECT_EQ(reader->get_max_frame(), 3u);
  d.commit(*writer, 2, 1, 50);  // frame 4 rewrites page 2
  EXPECT_EQ(d.read_byte(*reader, 2), 12);
  EXPECT_EQ(d.read_byte(*reader, 9), std::nullopt);  // never in the log
  // The stale reader cannot become the writer; a fresh one sees the commit.
  auto w = reader->begin_write_tx();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(TolveError::Kind::BusySnapshot));
  EXPECT_FALSE(reader->holds_write_lock());
  reader->end_read_tx();
  ASSERT_TRUE(*reader->begin_read_tx());
  EXPECT_EQ(d.read_byte(*reader, 2), 52);
  reader->end_read_tx();
  // Nothing happened since: the next read transaction reports no change.
  ASSERT_FALSE(*reader->begin_read_tx());
  // A lock-free observer adopts the published state once per change.
  auto observer = d.conn();
  EXPECT_TRUE(observer->mvcc_refresh_if_db_changed());
  EXPECT_FALSE(observer->mvcc_refresh_if_db_changed());
  EXPECT_EQ(observer->get_max_frame(), 4u);
  EXPECT_FALSE(observer->holds_read_lock());
  // Only one writer at a time.
  ASSERT_TRUE(writer->begin_read_tx());
  ASSERT_TRUE(writer->begin_write_tx());
  auto second = reader->begin_write_tx();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(TolveError::Kind::Busy));
  ASSERT_TRUE(writer->end_write_tx());
  writer->end_read_tx();
  reader->end_read_tx();
}

TEST(Wal, ReadTransactionProtocol) {
  Db d;
  auto c = d.conn();
  // Empty log: read lock 0, every page from the database file.
  ASSERT_TRUE(c->begin_read_tx());
  EXPECT_EQ(c->read_lock_index(), 0u);
  EXPECT_EQ(*c->find_frame(1), std::nullopt);
  auto again = c->begin_read_tx();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(TolveError::Kind::InternalError));
  c->end_read_tx();
  c->end_read_tx();  // harmless
  // VACUUM holding its lock turns readers away at once.
  ASSERT_TRUE(d.shared->vacuum_lock.try_exclusive());
  auto busy = c->begin_read_tx();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(TolveError::Kind::Busy));
  ASSERT_TRUE(d.shared->vacuum_lock.unlock());
  // Writing needs a read transaction first.
  EXPECT_FALSE(c->begin_write_tx());
}

TEST(Wal, RollbackForgetsUncommittedFramesAndTheNextCommitReusesThem) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 10, 0);
  ASSERT_TRUE(w->begin_read_tx());
  std::vector<PageRef> pages;
  for (uint64_t p = 11; p <= 15; ++p) pages.push_back(make_page(p, image(kPs, 0xee)));
  ASSERT_TRUE(write_tx(d.env, *w, pages, std::nullopt, false));
  EXPECT_EQ(w->get_max_frame(), 15u);
  EXPECT_EQ(*w->find_frame(13), 13u);  // the writer reads its own frames
  auto other = d.conn();
  ASSERT_TRUE(other->begin_read_tx());
  EXPECT_EQ(*other->find_frame(13), std::nullopt);
  other->end_read_tx();
  ASSERT_TRUE(w->rollback());
  EXPECT_EQ(w->get_max_frame(), 10u);
  EXPECT_EQ(*w->find_frame(13), std::nullopt);
  EXPECT_FALSE(d.shared->frame_cache.contains(13));
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
  d.commit(*w, 20, 1, 0);
  EXPECT_EQ(d.shared->frame_cache.at(20), std::vector<uint64_t>{11});
  // The log on disk still recovers to exactly the committed frames.
  auto rescanned = d.env.scan(d.wal_path());
  EXPECT_EQ(rescanned->max_frame.load(), 11u);
  EXPECT_EQ(rescanned->last_checksum_copy(), d.shared->last_checksum_copy());
}

TEST(Wal, SavepointRollbackAndItsGenerationCheck) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 2, 0);
  ASSERT_TRUE(w->begin_read_tx());
  ASSERT_TRUE(w->begin_write_tx());
  WalSavepoint sp{w->get_max_frame(), w->get_last_checksum(), w->get_checkpoint_seq()};
  ASSERT_TRUE(write_tx(d.env, *w, pages_of({{5, image(kPs, 5)}}), std::nullopt, false).error().is(
      TolveError::Kind::InternalError));  // already the writer
  auto b = w->prepare_frames(pages_of({{5, image(kPs, 5)}}), kPs, std::nullopt, nullptr);
  ASSERT_TRUE(b);
  w->commit_prepared_frames(std::span(&*b, 1));
  EXPECT_EQ(w->get_max_frame(), 3u);
  ASSERT_TRUE(w->rollback(sp));
  EXPECT_EQ(w->get_max_frame(), 2u);
  EXPECT_EQ(w->get_last_checksum(), sp.last_checksum);
  WalSavepoint old_gen = sp;
  old_gen.checkpoint_seq += 1;
  EXPECT_FALSE(w->rollback(old_gen));
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
}

// Puts on disk, over the log's header, `h` with the given salts, as if
// they had been drawn already.
void put_header_with_salts(const fs::path& wal, WalHeader h, uint32_t salt_1, uint32_t salt_2) {
  h.salt_1 = salt_1;
  h.salt_2 = salt_2;
  std::tie(h.checksum_1, h.checksum_2) = compute_wal_header_checksum(h);
  auto bytes = read_all(wal);
  const auto enc = encode_wal_header(h);
  std::copy(enc.begin(), enc.end(), bytes.begin());
  write_all(wal, bytes);
}

// The next generation's header goes over the old frames and the file keeps
// its length, so that the log's syncs carry no size change; the old frames
// (a commit among them) are never read back, neither by this connection nor
// by a scan after a crash. Only a header that would keep the salts still on
// disk cuts them off.
TEST(Wal, NewGenerationHeaderKeepsTheFileAndIsWrittenOnce) {
  struct Case {
    const char* name;
    bool same_salts_on_disk;
  };
  for (const Case& c : {Case{"new salts", false}, Case{"the new salts already on disk", true}}) {
    SCOPED_TRACE(c.name);
    Db d;
    auto w = d.conn();
    d.commit(*w, 1, 10, 0);
    const WalHeader first = d.shared->header_copy();
    EXPECT_NE(first.salt_1 | first.salt_2, 0u);
    EXPECT_EQ(first.page_size, kPs);
    EXPECT_TRUE(wal_header_is_valid(first));
    auto r = d.checkpoint(*w, CheckpointMode::restart());
    ASSERT_TRUE(r) << r.error().to_string();
    const WalHeader second = d.shared->header_copy();
    EXPECT_EQ(second.checkpoint_seq, first.checkpoint_seq + 1);
    EXPECT_EQ(second.salt_1, first.salt_1 + 1);
    EXPECT_FALSE(d.shared->initialized.load());
    const uint64_t full = fs::file_size(d.wal_path());
    EXPECT_EQ(full, wal_frame_offset(11, kPs));  // restart keeps the file
    if (c.same_salts_on_disk) put_header_with_salts(d.wal_path(), first, second.salt_1, second.salt_2);
    ASSERT_TRUE(w->begin_read_tx());
    ASSERT_TRUE(w->begin_write_tx());
    auto start = w->prepare_wal_start(kPs);
    ASSERT_TRUE(start && *start);
    d.env.wait(**start);
    EXPECT_EQ(fs::file_size(d.wal_path()), c.same_salts_on_disk ? 32u : full);
    d.env.wait(*w->prepare_wal_finish(io::FileSyncType::Fsync));
    EXPECT_TRUE(d.shared->initialized.load());
    auto none = d.conn()->prepare_wal_start(kPs);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(w->end_write_tx());
    w->end_read_tx();
    d.commit(*w, 3, 1, 7);
    EXPECT_EQ(d.shared->max_frame.load(), 1u);
    auto scanned = d.env.scan(d.wal_path());
    EXPECT_EQ(scanned->max_frame.load(), 1u);
    EXPECT_EQ(scanned->header_copy().salt_1, second.salt_1);
    EXPECT_EQ(scanned->frame_cache.at(3), std::vector<uint64_t>{1});
    EXPECT_TRUE(scanned->frame_cache.at(4).empty());
  }
}

TEST(Wal, WriterRestartsAFullyBackfilledLog) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 4, 0);
  auto r = d.checkpoint(*w, CheckpointMode::passive());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->wal_total_backfilled, 4u);
  EXPECT_EQ(d.shared->nbackfills.load(), 4u);
  const uint32_t seq = d.shared->header_copy().checkpoint_seq;
  // Another reader on read lock 0 keeps the log from restarting.
  auto other = d.conn();
  ASSERT_TRUE(other->begin_read_tx());
  EXPECT_EQ(other->read_lock_index(), 0u);
  ASSERT_TRUE(w->begin_read_tx());
  ASSERT_TRUE(w->begin_write_tx(WAL_WRITE_TX_RESTART));
  EXPECT_EQ(w->get_max_frame(), 4u);
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
  other->end_read_tx();
  // Alone, it starts the next generation and writes from frame 1 again.
  ASSERT_TRUE(w->begin_read_tx());
  ASSERT_TRUE(w->begin_write_tx(WAL_WRITE_TX_RESTART));
  EXPECT_EQ(w->get_max_frame(), 0u);
  EXPECT_EQ(w->get_min_frame(), 0u);
  EXPECT_EQ(w->connection_wal_pos().checkpoint_seq, seq + 1);
  ASSERT_TRUE(write_tx(d.env, *w, pages_of({{7, image(kPs, 7)}}), 7, false, false));
  ASSERT_TRUE(w->finish_append_frames_commit());
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
  EXPECT_EQ(d.shared->frame_cache.at(7), std::vector<uint64_t>{1});
  auto scanned = d.env.scan(d.wal_path());
  EXPECT_EQ(scanned->max_frame.load(), 1u);
  EXPECT_EQ(scanned->header_copy().checkpoint_seq, seq + 1);
}

// Checkpoint outcomes while another connection reads.
TEST(WalCheckpoint, ModesAgainstReaders) {
  enum class Reader { None, MarkAt7, MarkAtMax, Lock0 };
  using K = CheckpointMode::Kind;
  struct Case {
    const char* name;
    Reader reader;
    CheckpointMode mode;
    bool busy;
    uint64_t backfilled;  // nbackfills afterwards (after a restart: 0)
    bool restarted;
  };
  const Case cases[] = {
      {"passive, no reader", Reader::None, CheckpointMode::passive(), false, 10, false},
      {"passive, reader at 7", Reader::MarkAt7, CheckpointMode::passive(), false, 7, false},
      {"passive bound 5", Reader::None, CheckpointMode::passive(5), false, 5, false},
      {"full, reader at 7", Reader::MarkAt7, CheckpointMode::full(), true, 0, false},
      {"full, no reader", Reader::None, CheckpointMode::full(), false, 10, false},
      {"restart, reader at max", Reader::MarkAtMax, CheckpointMode::restart(), true, 0, false},
      {"restart, no reader", Reader::None, CheckpointMode::restart(), false, 0, true},
      {"truncate bound below safe", Reader::None, CheckpointMode::truncate(9), true, 0, false},
      {"truncate bound at safe", Reader::None, CheckpointMode::truncate(10), false, 0, true},
      {"passive, reader on lock 0", Reader::Lock0, CheckpointMode::passive(), true, 0, false},
      {"truncate, reader on lock 0", Reader::Lock0, CheckpointMode::truncate(), true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db d;
    auto w = d.conn();
    auto reader = d.conn();
    if (c.reader == Reader::Lock0) { ASSERT_TRUE(reader->begin_read_tx()); }  // on the empty log
    d.commit(*w, 1, 3, 0);                                                  // frames 1..3
    d.commit(*w, 4, 4, 0);                                                  // frames 4..7
    if (c.reader == Reader::MarkAt7) { ASSERT_TRUE(reader->begin_read_tx()); }
    d.commit(*w, 1, 3, 100);  // frames 8..10: pages 1..3 again
    if (c.reader == Reader::MarkAtMax) { ASSERT_TRUE(reader->begin_read_tx()); }
    const uint32_t seq = d.shared->header_copy().checkpoint_seq;
    const uint32_t epoch = d.shared->checkpoint_epoch.load();
    auto r = d.checkpoint(*w, c.mode);
    if (c.busy) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(TolveError::Kind::Busy)) << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
    }
    // No lock outlives the run (the result was dropped).
    EXPECT_TRUE(d.shared->checkpoint_lock.is_free());
    EXPECT_TRUE(d.shared->write_lock.is_free());
    EXPECT_EQ(d.shared->nbackfills.load(), c.backfilled);
    EXPECT_EQ(d.shared->header_copy().checkpoint_seq, seq + (c.restarted ? 1 : 0));
    if (!c.busy) { EXPECT_EQ(d.shared->checkpoint_epoch.load(), epoch + 1); }
    if (c.mode.kind == K::Truncate && !c.busy) { EXPECT_EQ(fs::file_size(d.wal_path()), 0u); }
    // What was copied is the newest image of each page up to the limit.
    if (c.backfilled == 10 || c.restarted) {
      auto db = read_all(d.dir / "d.db");
      ASSERT_GE(db.size(), 7u * kPs);
      for (uint64_t p = 1; p <= 7; ++p) EXPECT_EQ(db[(p - 1) * kPs], p <= 3 ? 100 + p : p) << p;
    }
    if (c.backfilled == 7) {
      auto db = read_all(d.dir / "d.db");
      EXPECT_EQ(db[0], 1);  // frame 8 (page 1 again) lies beyond the reader's mark
    }
    reader->end_read_tx();
  }
}

TEST(WalCheckpoint, PassiveKeepsReadersAndResultHoldsTheLocksUntilDropped) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 5, 0);
  std::optional<CheckpointResult> r;
  for (;;) {
    auto step = w->checkpoint(d.pager, CheckpointMode::passive());
    ASSERT_TRUE(step);
    if (step->is_done()) {
      r = std::move(*step).value();
      break;
    }
    d.env.wait(step->completions().single);
  }
  ASSERT_TRUE(r->maybe_guard);
  EXPECT_EQ(r->maybe_guard->kind(), CheckpointLocks::Kind::Read0);
  EXPECT_EQ(r->wal_checkpoint_backfilled, 5u);
  EXPECT_FALSE(d.shared->checkpoint_lock.is_free());
  // A second checkpoint elsewhere is turned away while the result lives.
  auto other = d.conn();
  auto busy = other->checkpoint(d.pager, CheckpointMode::passive());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(TolveError::Kind::Busy));
  ASSERT_TRUE(w->publish_backfill(r->wal_total_backfilled));
  EXPECT_FALSE(w->publish_backfill(99));
  r.reset();
  EXPECT_TRUE(d.shared->checkpoint_lock.is_free());
  EXPECT_TRUE(d.shared->read_locks[0].is_free());
  // Nothing left to copy: done at once, no lock, no epoch change.
  const uint32_t epoch = d.shared->checkpoint_epoch.load();
  auto again = w->checkpoint(d.pager, CheckpointMode::full());
  ASSERT_TRUE(again && again->is_done());
  EXPECT_EQ(again->value().wal_checkpoint_backfilled, 0u);
  EXPECT_FALSE(again->value().maybe_guard);
  EXPECT_EQ(d.shared->checkpoint_epoch.load(), epoch);
}

// Both ways of copying: through batches, and within the call (write_pages_now).
TEST(WalCheckpoint, FailedRunLeavesNoLocksAndNoStaleImages) {
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "copied within the call" : "copied through batches");
    Db d;
    d.pager.now = now;
    auto w = d.conn();
    d.commit(*w, 1, 4, 0);
    d.pager.fail_writes = true;
    auto r = d.checkpoint(*w, CheckpointMode::passive());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(TolveError::Kind::CompletionError)) << r.error().to_string();
    EXPECT_TRUE(d.shared->checkpoint_lock.is_free());
    EXPECT_TRUE(d.shared->read_locks[0].is_free());
    EXPECT_EQ(d.shared->nbackfills.load(), 0u);
    // Page 2 changes before the next run; the retry must copy the new image,
    // never one gathered by the failed run.
    d.commit(*w, 2, 1, 200);
    d.pager.fail_writes = false;
    d.pager.written.clear();
    auto ok = d.checkpoint(*w, CheckpointMode::passive());
    ASSERT_TRUE(ok) << ok.error().to_string();
    auto db = read_all(d.dir / "d.db");
    EXPECT_EQ(db[1 * kPs], 202);
    std::sort(d.pager.written.begin(), d.pager.written.end());
    EXPECT_EQ(d.pager.written, (std::vector<uint64_t>{1, 2, 3, 4}));
  }
}

TEST(WalCheckpoint, LargeRunsAreCopiedInBatches) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 1001, 1);
  EXPECT_TRUE(w->should_checkpoint());  // 1001 frames waiting
  d.commit(*w, 1002, 499, 1);
  auto r = d.checkpoint(*w, CheckpointMode::passive());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->wal_checkpoint_backfilled, 1500u);
  EXPECT_GE(d.pager.batches, 3u);
  EXPECT_FALSE(w->should_checkpoint());
  Db e;
  auto x = e.conn();
  e.commit(*x, 1, 1000, 1);
  EXPECT_FALSE(x->should_checkpoint());  // exactly the threshold
}

// A log of several thousand frames (many steps of the copy, more than one
// chunk of the index) with a reader on an old snapshot: the checkpoint
// copies each page once, at its newest frame the reader may still see, and
// nothing the reader needs from the log is overwritten; once the reader is
// gone the rest follows.
TEST(WalCheckpoint, LargeLogUnderAnOldReader) {
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "copied within the call" : "copied through batches");
    Db d;
    d.pager.now = now;
    auto w = d.conn();
    auto reader = d.conn();
    d.commit(*w, 1, 5000, 1);  // frames 1..5000
    ASSERT_TRUE(*reader->begin_read_tx());
    d.commit(*w, 1, 3000, 77);   // frames 5001..8000 rewrite pages 1..3000
    d.commit(*w, 6000, 200, 9);  // frames 8001..8200: new pages
    auto r = d.checkpoint(*w, CheckpointMode::passive());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->wal_total_backfilled, 5000u);
    auto once = [](std::vector<uint64_t> v) {
      std::sort(v.begin(), v.end());
      return std::adjacent_find(v.begin(), v.end()) == v.end();
    };
    EXPECT_EQ(d.pager.written.size(), 5000u);
    EXPECT_TRUE(once(d.pager.written));
    auto db = read_all(d.dir / "d.db");
    ASSERT_EQ(db.size(), 5000u * kPs);
    for (uint64_t p = 1; p <= 5000; ++p) ASSERT_EQ(db[(p - 1) * kPs], static_cast<uint8_t>(1 + p)) << p;
    // The reader's snapshot holds: from the log where it still reads there.
    for (uint64_t p : {1u, 2999u, 4000u}) EXPECT_EQ(d.read_byte(*reader, p), static_cast<uint8_t>(1 + p)) << p;
    reader->end_read_tx();
    d.pager.written.clear();
    auto rest = d.checkpoint(*w, CheckpointMode::passive());
    ASSERT_TRUE(rest) << rest.error().to_string();
    EXPECT_EQ(rest->wal_total_backfilled, 8200u);
    EXPECT_EQ(d.pager.written.size(), 3200u);
    EXPECT_TRUE(once(d.pager.written));
    db = read_all(d.dir / "d.db");
    ASSERT_EQ(db.size(), 6199u * kPs);
    for (uint64_t p = 1; p <= 6199; ++p) {
      const uint8_t want = p <= 3000 ? 77 + p : p <= 5000 ? 1 + p : p >= 6000 ? 9 + p : 0;
      ASSERT_EQ(db[(p - 1) * kPs], want) << p;
    }
  }
}

// A copy that stops part way (a write inside the fifth batch fails, as a
// crash would leave the file) publishes nothing and leaves the log as it
// was; the log read again from the file still answers every page, and the
// next run copies all of it. Both ways of copying leave the same files.
TEST(WalCheckpoint, PartialCopyThenReopenCopiesAgain) {
  std::vector<uint8_t> db_after_failure[2];
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "copied within the call" : "copied through batches");
    Db d;
    d.pager.now = now;
    std::vector<uint8_t> log_before;
    {
      auto w = d.conn();
      d.commit(*w, 1, 700, 3);
      d.commit(*w, 1, 300, 40);
      log_before = read_all(d.wal_path());
      d.pager.fail_after_pages = 4 * CHECKPOINT_BATCH_PAGES + 10;
      auto r = d.checkpoint(*w, CheckpointMode::truncate());
      ASSERT_FALSE(r);
      EXPECT_EQ(d.pager.written.size(), 4u * CHECKPOINT_BATCH_PAGES + 10);
      EXPECT_EQ(d.shared->nbackfills.load(), 0u);
    }
    EXPECT_EQ(read_all(d.wal_path()), log_before);
    db_after_failure[now] = read_all(d.dir / "d.db");
    // Reopen: the shared state is built again by a scan of the file.
    d.shared = d.env.scan(d.wal_path());
    EXPECT_EQ(d.shared->max_frame.load(), 1000u);
    EXPECT_EQ(d.shared->nbackfills.load(), 0u);
    auto w = d.conn();
    ASSERT_TRUE(w->begin_read_tx());
    for (uint64_t p : {1u, 300u, 301u, 700u}) EXPECT_EQ(d.read_byte(*w, p), static_cast<uint8_t>((p <= 300 ? 40 : 3) + p));
    w->end_read_tx();
    EXPECT_EQ(read_all(d.wal_path()), log_before);
    d.pager.fail_after_pages = SIZE_MAX;
    d.pager.written.clear();
    auto r = d.checkpoint(*w, CheckpointMode::truncate());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(d.pager.written.size(), 700u);
    EXPECT_EQ(fs::file_size(d.wal_path()), 0u);
    auto db = read_all(d.dir / "d.db");
    ASSERT_EQ(db.size(), 700u * kPs);
    for (uint64_t p = 1; p <= 700; ++p) ASSERT_EQ(db[(p - 1) * kPs], static_cast<uint8_t>((p <= 300 ? 40 : 3) + p)) << p;
  }
  EXPECT_EQ(db_after_failure[0], db_after_failure[1]);
}

// Files that fail on demand, over a real one.
class FlakyFile final : public io::File {
 public:
  explicit FlakyFile(io::FileRef f) : f_(std::move(f)) {}
  bool fail_read = false, fail_size = false, fail_truncate = false, fail_sync = false, short_write = false;
  Result<void> lock_file(bool e) override { return f_->lock_file(e); }
  Result<void> unlock_file() override { return f_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    if (fail_read && pos > 0) {
      c.error(CompletionError::io_error(EIO, "pread"));
      return c;
    }
    return f_->pread(pos, std::move(c));
  }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef b, io::Completion c) override {
    if (short_write) {
      c.complete(static_cast<int32_t>(b->len() / 2));
      return c;
    }
    return f_->pwrite(pos, std::move(b), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override {
    if (fail_sync) {
      c.error(CompletionError::io_error(EIO, "sync"));
      return c;
    }
    return f_->sync(std::move(c), t);
  }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> b, io::Completion c) override {
    return f_->pwritev(pos, std::move(b), std::move(c));
  }
  Result<uint64_t> size() const override {
    if (fail_size) return Err(TolveError::completion(CompletionError::io_error(EIO, "size")));
    return f_->size();
  }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override {
    if (fail_truncate) {
      c.error(CompletionError::io_error(EIO, "truncate"));
      return c;
    }
    return f_->truncate(len, std::move(c));
  }

 private:
  io::FileRef f_;
};

TEST(WalScan, ReadErrorFailsTheOpenInsteadOfShorteningTheLog) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 3, 0);
  auto flaky = std::make_shared<FlakyFile>(d.env.open(d.wal_path()));
  flaky->fail_read = true;  // the header reads, the frames do not
  auto r = build_shared_wal(flaky, *d.env.io);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(TolveError::Kind::CompletionError));
  flaky->fail_read = false;
  auto ok = build_shared_wal(flaky, *d.env.io);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->max_frame.load(), 3u);
}

TEST(WalScan, ShortAndInvalidHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> garbage(32 + 600, 0xab);
  WalHeader bad;
  bad.page_size = 4096;
  bad.salt_1 = 7;
  bad.salt_2 = 9;  // checksum left 0: invalid
  auto bb = encode_wal_header(bad);
  const Case cases[] = {{"empty", {}},
                        {"31 bytes", std::vector<uint8_t>(31, 1)},
                        {"garbage", garbage},
                        {"bad checksum", std::vector<uint8_t>(bb.begin(), bb.end())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_all(dir / "x.db-wal", c.bytes);
    Env env(kPs);
    auto s = env.scan(dir / "x.db-wal");
    EXPECT_EQ(s->max_frame.load(), 0u);
    EXPECT_FALSE(s->initialized.load());
    // The header found (if any) is not kept: the first writer draws new
    // salts and uses the database's page size.
    EXPECT_EQ(s->header_copy(), WalHeader{});
    auto w = WalFile::new_(env.io, s, env.pool);
    ASSERT_TRUE(commit(env, *w, {{1, image(kPs, 1)}}, 1));
    WalHeader h = s->header_copy();
    EXPECT_TRUE(wal_header_is_valid(h));
    EXPECT_EQ(h.page_size, kPs);
    EXPECT_FALSE(h.salt_1 == 7 && h.salt_2 == 9);
    // Bytes past the new frame stay, and are no frame of the new header.
    EXPECT_EQ(fs::file_size(dir / "x.db-wal"), std::max<uint64_t>(c.bytes.size(), 32u + kPs + 24u));
    EXPECT_EQ(env.scan(dir / "x.db-wal")->max_frame.load(), 1u);
  }
}

TEST(WalScan, FailedSizeQueryFailsTheHeaderWrite) {
  Db d;
  auto flaky = std::make_shared<FlakyFile>(d.env.open(d.wal_path()));
  flaky->fail_size = true;
  auto shared = WalFileShared::new_for_file(flaky);
  auto w = WalFile::new_(d.env.io, shared, d.env.pool);
  ASSERT_TRUE(w->begin_read_tx());
  ASSERT_TRUE(w->begin_write_tx());
  auto r = w->prepare_wal_start(kPs);
  ASSERT_FALSE(r);
  EXPECT_FALSE(shared->initialized.load());
  EXPECT_EQ(fs::file_size(d.wal_path()), 0u);
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
}

// Old frames under the salts of the header to be written must go; when the
// file cannot be cut, the header write fails.
TEST(WalScan, FailedTruncationOfOldFramesFailsTheHeaderWrite) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 3, 0);
  const WalHeader first = d.shared->header_copy();
  ASSERT_TRUE(d.checkpoint(*w, CheckpointMode::restart()));
  const WalHeader next = d.shared->header_copy();
  put_header_with_salts(d.wal_path(), first, next.salt_1, next.salt_2);
  auto flaky = std::make_shared<FlakyFile>(d.env.open(d.wal_path()));
  flaky->fail_truncate = true;
  {
    std::unique_lock g(d.shared->rw);
    d.shared->file = flaky;
  }
  ASSERT_TRUE(w->begin_read_tx());
  ASSERT_TRUE(w->begin_write_tx());
  auto c = w->prepare_wal_start(kPs);
  ASSERT_TRUE(c && *c);
  EXPECT_FALSE(d.env.io->wait_for_completion(**c));
  EXPECT_FALSE(d.shared->initialized.load());
  ASSERT_TRUE(w->rollback());
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
  // Once the file can be cut, the next writer writes the header again.
  flaky->fail_truncate = false;
  d.commit(*w, 2, 1, 0);
  EXPECT_EQ(fs::file_size(d.wal_path()), 32u + kPs + 24u);
  EXPECT_EQ(d.env.scan(d.wal_path())->max_frame.load(), 1u);
}

// A read transaction reads its frames through the log file it began with;
// the next one, and a read outside any, through the file in place then.
TEST(Wal, FrameReadsUseTheFileTheirReadTransactionBeganWith) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 2, 10);
  auto r = d.conn();
  ASSERT_TRUE(r->begin_read_tx());
  auto flaky = std::make_shared<FlakyFile>(d.env.open(d.wal_path()));
  flaky->fail_read = true;
  {
    std::unique_lock g(d.shared->rw);
    d.shared->file = flaky;
  }
  EXPECT_EQ(d.read_byte(*r, 2), 12);
  r->end_read_tx();
  // Nothing is kept past the transaction's end.
  auto read_fails = [&](WalFile& c) {
    auto pg = Page::new_(2);
    auto rc = c.read_frame(2, pg, *d.env.pool);
    ASSERT_TRUE(rc);
    EXPECT_FALSE(d.env.io->wait_for_completion(*rc));
    EXPECT_FALSE(pg->is_loaded());
    EXPECT_FALSE(pg->is_locked());
  };
  read_fails(*r);
  ASSERT_TRUE(r->begin_read_tx());
  read_fails(*r);
  r->end_read_tx();
  flaky->fail_read = false;
  ASSERT_TRUE(r->begin_read_tx());
  EXPECT_EQ(d.read_byte(*r, 2), 12);
  r->end_read_tx();
}

TEST(Wal, SyncClearsDirtyOnlyWhenItSucceeds) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 1, 0);
  EXPECT_TRUE(w->is_dirty());  // frames entered the view after the commit's sync
  auto flaky = std::make_shared<FlakyFile>(d.env.open(d.wal_path()));
  {
    std::unique_lock g(d.shared->rw);
    d.shared->file = flaky;
  }
  flaky->fail_sync = true;
  auto c = w->sync(io::FileSyncType::Fsync);
  ASSERT_TRUE(c);
  EXPECT_FALSE(d.env.io->wait_for_completion(*c));
  EXPECT_TRUE(w->is_dirty());
  EXPECT_FALSE(w->is_syncing());
  flaky->fail_sync = false;
  d.env.wait(*w->sync(io::FileSyncType::FullFsync));
  EXPECT_FALSE(w->is_dirty());
  EXPECT_FALSE(w->is_syncing());
}

TEST(WalScan, ShortHeaderWriteIsNoHeader) {
  Db d;
  auto flaky = std::make_shared<FlakyFile>(d.env.open(d.wal_path()));
  flaky->short_write = true;
  auto shared = WalFileShared::new_for_file(flaky);
  auto w = WalFile::new_(d.env.io, shared, d.env.pool);
  ASSERT_TRUE(w->begin_read_tx());
  ASSERT_TRUE(w->begin_write_tx());
  auto c = w->prepare_wal_start(kPs);
  ASSERT_TRUE(c && *c);
  d.env.wait(**c);
  auto fin = w->prepare_wal_finish(io::FileSyncType::Fsync);
  ASSERT_FALSE(fin);
  EXPECT_EQ(*fin.error().completion_error(), CompletionError::short_write());
  EXPECT_FALSE(shared->initialized.load());
  ASSERT_TRUE(w->rollback());
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
  flaky->short_write = false;
  ASSERT_TRUE(commit(d.env, *w, {{2, image(kPs, 2)}}, 2));
  EXPECT_TRUE(shared->initialized.load());
  EXPECT_EQ(d.env.scan(d.wal_path())->max_frame.load(), 1u);
}

TEST(WalScan, MissingLogUnderReadOnlyFlagsIsNoLog) {
  TempDir dir;
  Env env;
  auto s = open_shared_if_exists(*env.io, (dir / "none.db-wal").string(), io::OpenFlags::ReadOnly());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE((*s)->enabled.load());
  auto fail = open_shared_if_exists(*env.io, (dir / "none.db-wal").string(), io::OpenFlags::None());
  EXPECT_FALSE(fail);
}

TEST(WalCoordination, ReadMarkChoice) {
  // Readers pin marks; a new reader joins or claims one not above its snapshot.
  auto shared = WalFileShared::new_noop();
  InProcessWalCoordination c(shared);
  shared->max_frame = 5;
  auto g1 = c.try_begin_read_tx(c.load_snapshot());
  ASSERT_TRUE(g1 && *g1);
  EXPECT_EQ(**g1, (ReadLockGrant{ReadLockKind::Mark, 1}));
  EXPECT_EQ(shared->read_locks[1].value(), 5u);
  EXPECT_EQ(c.min_pinned_read_frame(), 5u);
  // Slot 1 is held at 5: a reader of frame 8 claims slot 2.
  shared->max_frame = 8;
  auto g2 = c.try_begin_read_tx(c.load_snapshot());
  ASSERT_TRUE(g2 && *g2);
  EXPECT_EQ(**g2, (ReadLockGrant{ReadLockKind::Mark, 2}));
  // The safe frame stops at the lowest held mark; restarts are refused.
  auto safe = c.determine_max_safe_checkpoint_frame(8);
  EXPECT_EQ(*safe, 5u);
  io::UnixIO io;
  EXPECT_FALSE(c.begin_restart(io));
  c.end_read_tx(**g1);
  c.end_read_tx(**g2);
  EXPECT_EQ(*c.determine_max_safe_checkpoint_frame(8), 8u);
  EXPECT_EQ(shared->read_locks[1].value(), 8u);
  EXPECT_EQ(shared->read_locks[2].value(), 8u);
  EXPECT_EQ(shared->read_locks[3].value(), READ_MARK_NOT_USED);
  // Fully backfilled snapshots read under read lock 0 whatever the marks hold.
  shared->nbackfills = 8;
  auto g0 = c.try_begin_read_tx(c.load_snapshot());
  ASSERT_TRUE(g0 && *g0);
  EXPECT_EQ(**g0, (ReadLockGrant{ReadLockKind::Lock0, 0}));
  c.end_read_tx(**g0);
  // Every mark held by readers above this snapshot: no lock to protect it.
  shared->nbackfills = 0;
  shared->max_frame = 20;
  std::vector<ReadLockGrant> held;
  for (uint32_t v : {20u, 21u, 22u, 23u}) {
    shared->max_frame = v;
    auto g = c.try_begin_read_tx(c.load_snapshot());
    ASSERT_TRUE(g && *g);
    held.push_back(**g);
  }
  EXPECT_EQ(held.size(), 4u);
  shared->max_frame = 19;
  auto none_free = c.try_begin_read_tx(c.load_snapshot());
  ASSERT_TRUE(none_free);
  EXPECT_FALSE(*none_free);
  // With one of them below the snapshot, the reader joins it.
  shared->max_frame = 25;
  auto joined = c.try_begin_read_tx(c.load_snapshot());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(shared->read_locks[(*joined)->slot].value(), 23u);
  EXPECT_EQ(shared->read_locks[(*joined)->slot].shared_count(), 2u);
  c.end_read_tx(**joined);
  for (const auto& g : held) c.end_read_tx(g);
  shared->max_frame = 8;
  shared->nbackfills = 8;
  // A snapshot that no longer matches the published state is refused.
  WalSnapshot stale = c.load_snapshot();
  stale.transaction_count += 1;
  auto none = c.try_begin_read_tx(stale);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(shared->read_locks[0].is_free());
}

TEST(WalCoordination, FrameIndexLookupsAndReuse) {
  auto shared = WalFileShared::new_noop();
  InProcessWalCoordination c(shared);
  for (uint64_t f = 1; f <= 6; ++f) c.cache_frame(f % 2 ? 1 : 2, f);  // page 1: 1,3,5; page 2: 2,4,6
  EXPECT_EQ(c.find_frame(1, 1, 6, std::nullopt), 5u);
  EXPECT_EQ(c.find_frame(1, 1, 4, std::nullopt), 3u);
  EXPECT_EQ(c.find_frame(1, 4, 4, std::nullopt), std::nullopt);  // below the first unbackfilled frame
  EXPECT_EQ(c.find_frame(1, 4, 6, 2), 1u);                       // a watermark ignores the lower bound
  EXPECT_EQ(c.iter_latest_frames(1, 4), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 4}}));
  // Reusing number 4 drops 4 and later from every page.
  c.cache_frame(3, 4);
  EXPECT_EQ(shared->frame_cache.at(1), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(shared->frame_cache.at(2), (std::vector<uint64_t>{2}));
  c.rollback_cache(2);
  EXPECT_FALSE(shared->frame_cache.contains(3));
  EXPECT_EQ(shared->max_cached_frame.load(), 2u);
  shared->checkpoint_epoch = 0xffffffffu;
  EXPECT_EQ(c.bump_checkpoint_epoch(), 0xffffffffu);
  EXPECT_EQ(c.checkpoint_epoch(), 0u);
}

TEST(WalCheckpoint, BackfillBatchRunsAndModeNames) {
  struct Case {
    std::vector<uint64_t> inserts;
    std::vector<size_t> runs;
  };
  const Case cases[] = {{{5, 7, 6, 6}, {1, 2, 1, 1}}, {{1, 3, 2}, {1, 2, 1}}, {{10, 12, 14, 11, 13}, {1, 2, 3, 2, 1}}};
  for (const auto& c : cases) {
    BackfillBatch b;
    for (size_t i = 0; i < c.inserts.size(); ++i) {
      b.insert(c.inserts[i], nullptr);
      EXPECT_EQ(b.runs(), c.runs[i]) << i;
    }
  }
  EXPECT_EQ(CheckpointMode::parse("TRUNCATE")->kind, CheckpointMode::Kind::Truncate);
  EXPECT_EQ(CheckpointMode::parse("Passive")->kind, CheckpointMode::Kind::Passive);
  EXPECT_FALSE(CheckpointMode::parse("passive "));
  EXPECT_FALSE(CheckpointMode::parse(""));
}

}  // namespace

namespace {

// Counts the waits of begin_read_tx instead of sleeping through them.
class CountingIO final : public io::UnixIO {
 public:
  void yield_now() override { ++yields; }
  void sleep(std::chrono::nanoseconds d) override {
    ++sleeps;
    slept += d;
  }
  int yields = 0, sleeps = 0;
  std::chrono::nanoseconds slept{0};
};

TEST(Wal, BeginReadGivesUpAfterBoundedRetries) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 2, 0);
  auto cio = std::make_shared<CountingIO>();
  auto r = WalFile::new_(cio, d.shared, d.env.pool);
  // Every read-mark slot is taken by someone changing it: no usable mark.
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) ASSERT_TRUE(d.shared->read_locks[i].try_exclusive());
  auto busy = r->begin_read_tx();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(TolveError::Kind::Busy));
  EXPECT_EQ(cio->yields, 4);
  EXPECT_EQ(cio->sleeps, 91);
  EXPECT_NEAR(std::chrono::duration<double>(cio->slept).count(), 9.96, 0.01);
  EXPECT_FALSE(r->holds_read_lock());
  EXPECT_TRUE(d.shared->vacuum_lock.is_free());
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) ASSERT_TRUE(d.shared->read_locks[i].unlock());
  ASSERT_TRUE(r->begin_read_tx());
  r->end_read_tx();
}

TEST(Wal, VacuumExcludesReadersAndCopiesThroughTheLog) {
  Db d;
  auto w = d.conn();
  auto reader = d.conn();
  d.commit(*w, 1, 3, 0);
  auto vac = d.conn();
  ASSERT_TRUE(reader->begin_read_tx());
  auto busy = vac->begin_vacuum_blocking_tx();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(TolveError::Kind::Busy));
  reader->end_read_tx();
  ASSERT_TRUE(vac->begin_vacuum_blocking_tx());
  EXPECT_TRUE(vac->holds_write_lock());
  auto turned_away = reader->begin_read_tx();
  ASSERT_FALSE(turned_away);
  EXPECT_TRUE(turned_away.error().is(TolveError::Kind::Busy));
  // The rebuilt pages go through the log, then into the database file.
  ASSERT_TRUE(write_tx(d.env, *vac, pages_of({{1, image(kPs, 77)}, {2, image(kPs, 78)}}), 2, false, false));
  ASSERT_TRUE(vac->finish_append_frames_commit());
  EXPECT_FALSE(vac->release_vacuum_lock());  // still the writer
  ASSERT_TRUE(vac->end_write_tx());
  ASSERT_TRUE(vac->try_begin_vacuum_checkpoint_lock());
  CheckpointResult r;
  for (;;) {
    auto step = vac->vacuum_checkpoint_with_held_lock(d.pager);
    ASSERT_TRUE(step) << step.error().to_string();
    if (step->is_done()) {
      r = std::move(*step).value();
      break;
    }
    d.env.wait(step->completions().single);
  }
  EXPECT_EQ(r.wal_max_frame, r.wal_total_backfilled);
  r.maybe_guard.reset();
  vac->release_vacuum_checkpoint_lock();
  EXPECT_TRUE(d.shared->checkpoint_lock.is_free());
  ASSERT_TRUE(vac->release_vacuum_lock());
  auto db = read_all(d.dir / "d.db");
  EXPECT_EQ(db[0], 77);
  EXPECT_EQ(db[kPs], 78);
  EXPECT_EQ(d.shared->max_frame.load(), 0u);  // the log restarted
  ASSERT_TRUE(reader->begin_read_tx());
  EXPECT_EQ(*reader->find_frame(1), std::nullopt);
  reader->end_read_tx();
}

// Readers and a writer on separate threads: every snapshot a reader pins is
// a whole commit (all pages carry the same generation byte).
TEST(Wal, ConcurrentReadersSeeWholeCommits) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 4, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  auto reader_loop = [&] {
    auto r = d.conn();
    while (!stop.load()) {
      auto b = r->begin_read_tx();
      if (!b) continue;
      std::set<uint8_t> gens;
      for (uint64_t p = 1; p <= 4; ++p) {
        auto f = r->find_frame(p);
        if (!f || !*f) continue;
        auto pg = Page::new_(static_cast<int64_t>(p));
        auto c = r->read_frame(**f, pg, *d.env.pool);
        if (!c || !d.env.io->wait_for_completion(*c)) continue;
        gens.insert(static_cast<uint8_t>(bytes_of(pg).at(0) - p));
      }
      if (gens.size() > 1) ++torn;
      ++reads;
      r->end_read_tx();
    }
  };
  std::thread t1(reader_loop), t2(reader_loop);
  for (int gen = 1; gen <= 40; ++gen) {
    std::map<uint64_t, std::vector<uint8_t>> imgs;
    for (uint64_t p = 1; p <= 4; ++p) imgs[p] = image(kPs, static_cast<uint8_t>(gen * 4 + p));
    for (;;) {
      auto r = commit(d.env, *w, imgs, 4);
      if (r) break;
      (void)w->rollback();
      if (w->holds_write_lock()) (void)w->end_write_tx();
      w->end_read_tx();
    }
    if (gen % 10 == 0) (void)d.checkpoint(*w, CheckpointMode::passive());
  }
  stop = true;
  t1.join();
  t2.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace

namespace {

IOContext aes_context() {
  auto key = EncryptionKey::from_hex_string(std::string(64, 'a'));
  EXPECT_TRUE(key);
  auto ctx = EncryptionContext::create(CipherMode::Aes256Gcm, *key, kPs);
  EXPECT_TRUE(ctx) << ctx.error().to_string();
  return IOContext::encryption(std::move(*ctx));
}

TEST(Wal, EncryptedFramesOnDiskAndInMemory) {
  Db d;
  auto w = d.conn();
  auto r = d.conn();
  w->set_io_context(aes_context());
  r->set_io_context(aes_context());
  // The reserved tail of each page is the cipher's; the rest is data.
  std::vector<uint8_t> plain(kPs, 0);
  for (size_t i = 0; i < 200; ++i) plain[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(commit(d.env, *w, {{3, plain}}, 3));
  auto raw = read_all(d.wal_path());
  ASSERT_EQ(raw.size(), 32u + 24u + kPs);
  EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 200, raw.begin() + 56));
  // The log scans without the key: checksums cover the stored bytes.
  EXPECT_EQ(d.env.scan(d.wal_path())->max_frame.load(), 1u);
  ASSERT_TRUE(r->begin_read_tx());
  EXPECT_EQ(d.read_byte(*r, 3), 0);
  auto pg = Page::new_(3);
  d.env.wait(*r->read_frame(1, pg, *d.env.pool));
  auto got = bytes_of(pg);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 200, got.begin()));
  // An altered stored image fails to decrypt, naming the page.
  raw[56 + 10] ^= 1;
  write_all(d.wal_path(), raw);
  auto bad = Page::new_(3);
  auto c = r->read_frame(1, bad, *d.env.pool);
  ASSERT_TRUE(c);
  auto e = d.env.io->wait_for_completion(*c);
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().completion_error());
  EXPECT_EQ(*e.error().completion_error(), CompletionError::decryption(3));
  EXPECT_FALSE(bad->is_locked());
  EXPECT_FALSE(bad->is_loaded());
  r->end_read_tx();
}

TEST(WalCheckpoint, EncryptedFramesReachTheDatabaseFileAsPlainImages) {
  // The database file's own encryption is the pager's; the log hands it the
  // newest plain image of each page. (Page 1 is left out: its cipher needs
  // a real database header.)
  Db d;
  auto w = d.conn();
  w->set_io_context(aes_context());
  for (uint8_t round = 1; round <= 3; ++round) {
    std::map<uint64_t, std::vector<uint8_t>> imgs;
    for (uint64_t p = 2; p <= 4; ++p) {
      std::vector<uint8_t> img(kPs, 0);
      img[0] = static_cast<uint8_t>(round * 10 + p);
      imgs[p] = img;
    }
    ASSERT_TRUE(commit(d.env, *w, imgs, 4));
    if (round == 2) {
      ASSERT_TRUE(d.checkpoint(*w, CheckpointMode::passive()));
    }
  }
  ASSERT_TRUE(d.checkpoint(*w, CheckpointMode::truncate()));
  auto db = read_all(d.dir / "d.db");
  ASSERT_EQ(db.size(), 4u * kPs);
  for (uint64_t p = 2; p <= 4; ++p) EXPECT_EQ(db[(p - 1) * kPs], 30 + p) << p;
  EXPECT_EQ(fs::file_size(d.wal_path()), 0u);
}

TEST(Wal, ChecksumContextIsRefused) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 1, 0);
  w->set_io_context(IOContext::checksum());
  ASSERT_TRUE(w->begin_read_tx());
  auto pg = Page::new_(1);
  auto c = w->read_frame(1, pg, *d.env.pool);
  ASSERT_TRUE(c);
  auto e = d.env.io->wait_for_completion(*c);
  ASSERT_FALSE(e);
  EXPECT_EQ(*e.error().completion_error(), CompletionError::checksum_not_enabled());
  EXPECT_FALSE(pg->is_locked());
  ASSERT_TRUE(w->begin_write_tx());
  auto f = w->prepare_frames(pages_of({{1, image(kPs, 1)}}), kPs, 1, nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "quarndb must be recompiled with checksum feature in order to use checksums");
  ASSERT_TRUE(w->end_write_tx());
  w->end_read_tx();
}

}  // namespace

namespace {

TEST(Wal, BatchAndRawFrameReads) {
  Db d;
  auto w = d.conn();
  w->set_io_context(aes_context());
  // Frames 1..5 hold pages 4, 5, 6, 5, 7 (zero data: the cipher owns the tail).
  ASSERT_TRUE(commit(d.env, *w, {{4, image(kPs, 0)}, {5, image(kPs, 0)}, {6, image(kPs, 0)}}, 7));
  ASSERT_TRUE(commit(d.env, *w, {{5, image(kPs, 0)}, {7, image(kPs, 0)}}, 7));
  ASSERT_TRUE(w->begin_read_tx());
  std::vector<PageRef> ok{Page::new_(4), Page::new_(5), Page::new_(6)};
  d.env.wait(*w->read_frames_batch(1, ok, *d.env.pool));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(ok[i]->is_loaded());
    EXPECT_EQ(ok[i]->wal_tag_frame(), i + 1);
    EXPECT_EQ(bytes_of(ok[i]).at(0), 0);
  }
  // The third frame holds page 6, not 9: nothing of the batch is installed.
  std::vector<PageRef> bad{Page::new_(4), Page::new_(5), Page::new_(9)};
  auto c = w->read_frames_batch(1, bad, *d.env.pool);
  ASSERT_TRUE(c);
  auto e = d.env.io->wait_for_completion(*c);
  ASSERT_FALSE(e);
  EXPECT_EQ(*e.error().completion_error(), CompletionError::wal_frame_page_mismatch(3, 9, 6));
  for (const auto& p : bad) {
    EXPECT_FALSE(p->is_loaded());
    EXPECT_FALSE(p->is_locked());
    EXPECT_FALSE(p->has_wal_tag());
  }
  EXPECT_FALSE(w->read_frames_batch(1, bad, *d.env.pool, io::make_buffer(io::Buffer::new_temporary(10))));
  // A raw frame: the header as stored, the image decrypted.
  auto raw = io::make_buffer(io::Buffer::new_temporary(kPs + 24));
  d.env.wait(*w->read_frame_raw(4, raw));
  auto disk = read_all(d.wal_path());
  EXPECT_TRUE(std::equal(raw->data(), raw->data() + 24, disk.begin() + 32 + 3 * (kPs + 24)));
  EXPECT_EQ(raw->data()[24], 0);
  EXPECT_NE(disk[32 + 3 * (kPs + 24) + 24 + 1] | disk[32 + 3 * (kPs + 24) + 24 + 2], 0);
  // Pages written after frame 2, in order of first appearance.
  EXPECT_EQ(*w->changed_pages_after(2), (std::vector<uint32_t>{6, 5, 7}));
  EXPECT_EQ(*w->changed_pages_after(5), (std::vector<uint32_t>{}));
  w->end_read_tx();
}

TEST(Wal, LogOfAnotherPageSizeIsRefusedOnEveryRead) {
  // A log of 512-byte pages found beside a database of 1024-byte pages (a
  // stray or damaged file whose header still checks out): no read may hand
  // the pager or the cipher a page of the wrong size. Under a cipher this
  // used to stop the process.
  Db d;
  auto w = d.conn();
  d.commit(*w, 2, 2, 0);
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    Env other(1024);
    auto r = WalFile::new_(other.io, other.scan(d.wal_path()), other.pool);
    ASSERT_EQ(r->coordination()->wal_header().page_size, kPs);
    if (encrypted) {
      auto key = EncryptionKey::from_hex_string(std::string(64, 'a'));
      r->set_io_context(IOContext::encryption(*EncryptionContext::create(CipherMode::Aes256Gcm, *key, 1024)));
    }
    ASSERT_TRUE(r->begin_read_tx());
    auto refused = [](const auto& res) { return !res && res.error().kind() == TolveError::Kind::Corrupt; };
    auto pg = Page::new_(2);
    EXPECT_TRUE(refused(r->read_frame(1, pg, *other.pool)));
    EXPECT_FALSE(pg->is_locked());
    EXPECT_FALSE(pg->is_loaded());
    std::vector<PageRef> batch{Page::new_(2), Page::new_(3)};
    EXPECT_TRUE(refused(r->read_frames_batch(1, batch, *other.pool)));
    for (const auto& p : batch) EXPECT_FALSE(p->is_locked() || p->is_loaded());
    EXPECT_TRUE(refused(r->read_frame_raw(1, io::make_buffer(io::Buffer::new_temporary(kPs + 24)))));
    EXPECT_TRUE(refused(r->changed_pages_after(0)));
    r->end_read_tx();
    // The checkpoint reads frames the same way: it fails and copies nothing.
    TempDir dir;
    FilePager target(other.open(dir / "other.db"), 1024);
    EXPECT_FALSE(run_checkpoint(other, *r, target, other.open(dir / "other.db"), CheckpointMode::passive()));
    EXPECT_TRUE(target.written.empty());
  }
}

TEST(Wal, RawFrameWrites) {
  Db d;
  auto w = d.conn();
  auto a = image(kPs, 1), b = image(kPs, 2);
  ASSERT_TRUE(w->write_frame_raw(*d.env.pool, 1, 3, 0, a, io::FileSyncType::Fsync));
  ASSERT_TRUE(w->write_frame_raw(*d.env.pool, 2, 4, 4, b, io::FileSyncType::Fsync));
  EXPECT_EQ(d.shared->max_frame.load(), 2u);  // published at its commit frame
  struct Case {
    const char* name;
    uint64_t frame;
    std::vector<uint8_t> bytes;
    std::optional<TolveError::Kind> err;
  };
  const Case cases[] = {
      {"same bytes", 1, a, std::nullopt},
      {"one byte differs", 2, [&] { auto x = b; x[100] ^= 1; return x; }(), TolveError::Kind::Conflict},
      {"beyond the next frame", 4, a, TolveError::Kind::InvalidArgument},
      {"not a page size", 3, std::vector<uint8_t>(1000), TolveError::Kind::Corrupt},
      {"other page size", 3, std::vector<uint8_t>(1024), TolveError::Kind::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = w->write_frame_raw(*d.env.pool, c.frame, 3, 0, c.bytes, io::FileSyncType::Fsync);
    EXPECT_EQ(r.has_value(), !c.err) << c.name;
    if (!r && c.err) { EXPECT_EQ(r.error().kind(), *c.err) << c.name << ": " << r.error().to_string(); }
  }
  EXPECT_EQ(fs::file_size(d.wal_path()), 32u + 2 * (kPs + 24));
  EXPECT_EQ(d.env.scan(d.wal_path())->max_frame.load(), 2u);
}

TEST(Wal, RawFramesTheLogCannotKeepAreRefused) {
  // Each of these used to be acknowledged and then lost at the next open
  // (the frame header keeps 32 bits and a page number of 0 ends the log),
  // or, for another page size on a log without header yet, started a
  // generation whose header the database cannot read.
  Db d;
  auto w = d.conn();
  w->set_io_context(aes_context());
  auto img = image(kPs, 0);
  struct Case {
    const char* name;
    uint64_t page, db_size;
    size_t len;
  };
  const Case cases[] = {
      {"page 0", 0, 1, kPs},
      {"page beyond 32 bits", uint64_t{1} << 32 | 3, 1, kPs},
      {"database size beyond 32 bits", 3, uint64_t{1} << 32, kPs},
      {"other page size before any header", 3, 1, 1024},
  };
  for (const auto& c : cases) {
    auto r = w->write_frame_raw(*d.env.pool, 1, c.page, c.db_size, std::vector<uint8_t>(c.len), io::FileSyncType::Fsync);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), TolveError::Kind::InvalidArgument) << c.name;
  }
  EXPECT_EQ(w->get_max_frame(), 0u);
  ASSERT_TRUE(w->write_frame_raw(*d.env.pool, 1, 3, 3, img, io::FileSyncType::Fsync));
  auto again = d.env.scan(d.wal_path());
  EXPECT_EQ(again->max_frame.load(), 1u);
  EXPECT_EQ(again->header_copy().page_size, kPs);
}

}  // namespace

namespace {

// A log of `frames` frames of `ps`-byte pages; frame i holds page i % 7 + 1
// and every `commit_every`-th frame commits.
std::vector<uint8_t> build_log(uint32_t ps, size_t frames, size_t commit_every) {
  WalHeader h;
  h.page_size = ps;
  h.salt_1 = 0x1234;
  h.salt_2 = 0x5678;
  auto hs = compute_wal_header_checksum(h);
  h.checksum_1 = hs.first;
  h.checksum_2 = hs.second;
  auto hb = encode_wal_header(h);
  std::vector<uint8_t> log(hb.begin(), hb.end());
  log.resize(32 + frames * (ps + 24));
  std::vector<uint8_t> img(ps);
  WalChecksum c = h.checksum();
  for (size_t i = 0; i < frames; ++i) {
    img[0] = static_cast<uint8_t>(i);
    img[ps - 1] = static_cast<uint8_t>(i >> 8);
    bool commit = (i + 1) % commit_every == 0;
    c = encode_wal_frame(std::span(log).subspan(32 + i * (ps + 24), ps + 24), h, c, static_cast<uint32_t>(i % 7 + 1),
                         commit ? 7 : 0, img);
  }
  return log;
}

uint64_t scan_bytes(std::span<const uint8_t> log) {
  auto shared = WalFileShared::new_for_file(nullptr);
  StreamingWalReader r(shared, log.size());
  r.read_header(log.first(std::min<size_t>(32, log.size())));
  if (!r.done()) r.process_chunk(log.subspan(32));
  r.finalize_loading();
  return shared->max_frame.load();
}

TEST(WalScan, EveryDamagedByteEndsTheLogBeforeItsTransaction) {
  // Commits at frames 2 and 4 of a 5-frame log; frame 5 never commits.
  const uint32_t ps = 512;
  const auto log = build_log(ps, 5, 2);
  ASSERT_EQ(scan_bytes(log), 4u);
  for (size_t pos = 0; pos < log.size(); ++pos) {
    auto bad = log;
    bad[pos] ^= 0x01;
    uint64_t got = scan_bytes(bad);
    uint64_t expect;
    if (pos < 32) {
      expect = 0;  // every header byte is under the header checksum
    } else {
      size_t frame = (pos - 32) / (ps + 24) + 1;
      expect = frame <= 2 ? 0 : frame <= 4 ? 2 : 4;
    }
    ASSERT_EQ(got, expect) << "byte " << pos;
  }
  // Truncated anywhere: the last whole commit before the cut.
  for (size_t len = 0; len <= log.size(); len += 37) {
    size_t whole = len < 32 ? 0 : (len - 32) / (ps + 24);
    ASSERT_EQ(scan_bytes(std::span(log).first(len)), whole >= 4 ? 4u : whole >= 2 ? 2u : 0u) << len;
  }
}

TEST(WalScan, LogsLargerThanOneChunkScanAsOne) {
  Db d;
  // Over 16 MiB of 4096-byte frames: the scan reads it in several chunks.
  const auto log = build_log(4096, 4500, 100);
  ASSERT_GT(log.size(), WAL_SCAN_CHUNK_LIMIT);
  write_all(d.wal_path(), log);
  auto shared = d.env.scan(d.wal_path());
  EXPECT_EQ(shared->max_frame.load(), 4500u);
  EXPECT_EQ(shared->max_frame.load(), scan_bytes(log));
  size_t indexed = 0;
  shared->frame_cache.for_each_page(UINT64_MAX, [&](uint64_t page, uint64_t) {
    indexed += shared->frame_cache.at(page).size();
  });
  EXPECT_EQ(indexed, 4500u);
  EXPECT_EQ(shared->frame_cache.at(1).back(), 4495u);  // frame 4495 holds page 4494 % 7 + 1 = 1
}

TEST(Wal, TruncateWalStepsOnce) {
  Db d;
  auto w = d.conn();
  d.commit(*w, 1, 2, 0);
  CheckpointResult r;
  r.wal_max_frame = 2;
  r.wal_total_backfilled = 2;
  auto s1 = w->truncate_wal(r, io::FileSyncType::Fsync);
  ASSERT_TRUE(s1 && s1->is_io());
  EXPECT_TRUE(r.wal_truncate_sent);
  EXPECT_EQ(r.wal_max_frame, 0u);
  EXPECT_EQ(fs::file_size(d.wal_path()), 0u);
  EXPECT_FALSE(d.shared->initialized.load());
  auto s2 = w->truncate_wal(r, io::FileSyncType::Fsync);
  ASSERT_TRUE(s2 && s2->is_io());
  EXPECT_TRUE(r.wal_sync_sent);
  auto s3 = w->truncate_wal(r, io::FileSyncType::Fsync);
  ASSERT_TRUE(s3 && s3->is_done());
}

}  // namespace

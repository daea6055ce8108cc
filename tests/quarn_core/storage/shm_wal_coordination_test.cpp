// Several processes on one log through the coordination file: each child
// process builds its own shared log state by scanning the log, maps the
// "-qshm" file and runs real read and write transactions and checkpoints,
// answering the parent over a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <functional>

#include "shm_wal_test_node.h"

using namespace wal_test;
using namespace shm_wal_test;
using shared_wal_test::Child;

namespace {

class ShmWal : public ::testing::Test {
 protected:
  TempDir dir;
};

// A commit published in one process is what the next read transaction of
// every other reads, through the mapped index and through the local cache.
TEST_F(ShmWal, CommitsAreSeenByTheNextReadOfEveryOtherProcess) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 3, 10));  // frames 1..3
  // Forked after the parent mapped the file: its inherited registration of
  // the path is not an open of its own.
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto r = n.conn();
    CK(n.read_now(*r, 2) == 12);
    ch.send('1');
    CK(ch.recv() == 'c');  // the parent committed page 2 again
    CK(r->begin_read_tx());
    CK(n.read_byte(*r, 2) == 52);
    CK(n.read_byte(*r, 3) == 13);
    // Two connections of this process on one snapshot share one slot.
    const uint64_t one_slot = n.map->free_slot_bitmap();
    auto r2 = n.conn();
    CK(r2->begin_read_tx());
    CK(n.map->free_slot_bitmap() == one_slot);
    r2->end_read_tx();
    CK(n.map->free_slot_bitmap() == one_slot);
    r->end_read_tx();
    // The slot stays this process's for its next read, idle: it pins nothing.
    CK(n.map->free_slot_bitmap() == one_slot);
    CK(*n.map->min_active_reader_frame() == std::nullopt);
    // Then this process writes.
    CK(n.commit(*r, 4, 1, 70));
    ch.send('2');
    CK(ch.recv() == 'q');
    return 0;
  });
  ASSERT_EQ(b.recv(), '1');
  ASSERT_TRUE(a.commit(*w, 2, 1, 50));  // frame 4
  b.send('c');
  ASSERT_EQ(b.recv(), '2');
  auto r = a.conn();
  ASSERT_TRUE(r->begin_read_tx());
  EXPECT_EQ(r->get_max_frame(), 5u);
  EXPECT_EQ(a.read_byte(*r, 4), 74);
  EXPECT_EQ(a.read_byte(*r, 2), 52);
  r->end_read_tx();
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
}

// Snapshot checks against another process's commit, and late publishers.
TEST_F(ShmWal, AStaleSnapshotIsRefusedWithoutLeavingALock) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 2, 0));
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto c = n.conn();
    for (char cmd; (cmd = ch.recv()) == 'c';) {
      CK(n.commit(*c, 1, 1, 9));
      ch.send('k');
    }
    // A late publisher: a smaller max_frame than the published one.
    n.coordination()->publish_commit(1, {7, 7}, 1);
    ch.send('l');
    return 0;
  });
  auto coord = a.coordination();
  // Mark case: frames in the log beyond nbackfills.
  WalSnapshot s = coord->load_snapshot();
  ASSERT_GT(s.max_frame, s.nbackfills);
  b.send('c');
  ASSERT_EQ(b.recv(), 'k');
  // Each process keeps an idle slot between its read transactions; a
  // refused snapshot leaves no other slot claimed and none pinning a frame.
  const uint64_t idle = a.map->free_slot_bitmap();
  auto g = coord->try_begin_read_tx(s);
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  EXPECT_TRUE(a.local_locks_free());
  EXPECT_EQ(a.map->free_slot_bitmap(), idle);
  EXPECT_EQ(*a.map->min_active_reader_frame(), std::nullopt);
  // Lock 0 case: a fully backfilled snapshot.
  ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::passive()));
  s = coord->load_snapshot();
  ASSERT_EQ(s.max_frame, s.nbackfills);
  b.send('c');
  ASSERT_EQ(b.recv(), 'k');
  g = coord->try_begin_read_tx(s);
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  EXPECT_TRUE(a.local_locks_free());
  EXPECT_EQ(a.map->free_slot_bitmap(), idle);
  EXPECT_EQ(*a.map->min_active_reader_frame(), std::nullopt);
  // With the fresh snapshot it works.
  s = coord->load_snapshot();
  g = coord->try_begin_read_tx(s);
  ASSERT_TRUE(g && *g);
  coord->end_read_tx(**g);
  EXPECT_TRUE(a.local_locks_free());
  const SharedWalCoordinationHeader before = a.map->read_header_snapshot();
  b.send('x');
  ASSERT_EQ(b.recv(), 'l');
  const SharedWalCoordinationHeader after = a.map->read_header_snapshot();
  EXPECT_EQ(after.max_frame, before.max_frame);
  EXPECT_EQ(after.checksum_1, before.checksum_1);
  EXPECT_EQ(after.checksum_2, before.checksum_2);
  EXPECT_EQ(after.transaction_count, before.transaction_count);
  EXPECT_EQ(after.visibility_generation, before.visibility_generation + 1);
  EXPECT_EQ(b.wait(), 0);
}

// All 64 slots held by a live process: absent, and no local mark left
// held; once that process is dead, the same call reclaims a slot.
TEST_F(ShmWal, FullReaderRegistryAndDeadReaders) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 2, 0));
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    // Every slot but the one `a` keeps idle; then that one too, once `a`
    // has given it back.
    for (uint64_t i = 0; i + 1 < SHARED_WAL_READER_SLOTS; ++i)
      CK(n.map->claim_reader_slot(n.map->owner_record(), 1000 + i));
    ch.send('f');
    CK(ch.recv() == 'g');
    CK(n.map->claim_reader_slot(n.map->owner_record(), 2000));
    ch.send('f');
    ch.recv();
    return 0;
  });
  ASSERT_EQ(b.recv(), 'f');
  auto coord = a.coordination();
  const WalSnapshot s = coord->load_snapshot();
  // A read that ends with no slot free for anyone else gives its slot back.
  auto g = coord->try_begin_read_tx(s);
  ASSERT_TRUE(g && *g);
  coord->end_read_tx(**g);
  EXPECT_EQ(a.map->free_slot_bitmap(), uint64_t{1});
  b.send('g');
  ASSERT_EQ(b.recv(), 'f');
  g = coord->try_begin_read_tx(s);
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  EXPECT_TRUE(a.local_locks_free());
  b.kill_now();
  g = coord->try_begin_read_tx(s);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->kind, ReadLockKind::Mark);
  // Every dead slot but the one just claimed was freed on the way.
  EXPECT_EQ(std::popcount(a.map->free_slot_bitmap()), 63);
  coord->end_read_tx(**g);
  EXPECT_EQ(std::popcount(a.map->free_slot_bitmap()), 63);
  EXPECT_EQ(*a.map->min_active_reader_frame(), std::nullopt);
}

// Another process's reader caps what a checkpoint here may copy and keeps
// the log from restarting; after its restart the others follow the new
// generation.
TEST_F(ShmWal, CheckpointsRespectReadersOfEveryProcess) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 3, 0));  // frames 1..3
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto r = n.conn();
    CK(r->begin_read_tx());
    CK(r->get_max_frame() == 3);
    ch.send('r');
    CK(ch.recv() == 'x');  // the parent committed and checkpointed
    CK(n.read_byte(*r, 1) == 1);  // still its snapshot
    r->end_read_tx();
    ch.send('e');
    CK(ch.recv() == 'n');  // the parent restarted the log
    const WalHeader h = n.coordination()->wal_header();
    ch.send_u64(h.checkpoint_seq);
    ch.send_u64(h.salt_1);
    ch.send_u64(h.salt_2);
    // The next writer here appends to the new generation.
    CK(n.commit(*r, 5, 1, 40));
    CK(r->get_max_frame() == 1);
    ch.send('w');
    ch.recv();
    return 0;
  });
  ASSERT_EQ(b.recv(), 'r');
  ASSERT_TRUE(a.commit(*w, 1, 3, 100));  // frames 4..6: pages 1..3 again
  auto cp = a.checkpoint(*w, CheckpointMode::passive());
  ASSERT_TRUE(cp) << cp.error().to_string();
  EXPECT_EQ(cp->wal_total_backfilled, 3u);
  EXPECT_EQ(a.coordination()->load_snapshot().nbackfills, 3u);
  // Held back by the reader, the checkpoint announces no further than it copied.
  EXPECT_EQ(a.map->backfill_reach(), 3u);
  auto restart = a.checkpoint(*w, CheckpointMode::restart());
  ASSERT_FALSE(restart);
  EXPECT_TRUE(restart.error().is(TolveError::Kind::Busy));
  // begin_restart itself answers Busy and gives marks 1 to 4 back.
  {
    auto c = a.coordination();
    ASSERT_TRUE(a.shared->read_locks[0].try_exclusive());
    auto r = c->begin_restart(*a.env.io);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(TolveError::Kind::Busy));
    ASSERT_TRUE(a.shared->read_locks[0].unlock());
    EXPECT_TRUE(a.local_locks_free());
  }
  b.send('x');
  ASSERT_EQ(b.recv(), 'e');
  const WalHeader old = a.coordination()->wal_header();
  auto done = a.checkpoint(*w, CheckpointMode::restart());
  ASSERT_TRUE(done) << done.error().to_string();
  const WalHeader now = a.coordination()->wal_header();
  EXPECT_EQ(now.checkpoint_seq, old.checkpoint_seq + 1);
  EXPECT_EQ(a.map->backfill_reach(), 0u);
  b.send('n');
  EXPECT_EQ(b.recv_u64(), now.checkpoint_seq);
  EXPECT_EQ(b.recv_u64(), now.salt_1);
  EXPECT_EQ(b.recv_u64(), now.salt_2);
  ASSERT_EQ(b.recv(), 'w');
  auto r = a.conn();
  ASSERT_TRUE(r->begin_read_tx());
  EXPECT_EQ(r->get_max_frame(), 1u);
  EXPECT_EQ(a.read_byte(*r, 5), 45);
  EXPECT_EQ(a.read_byte(*r, 1), 101);  // backfilled before the restart
  r->end_read_tx();
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
}

// A reader of a fully backfilled snapshot reads the database file only;
// another process's commit and checkpoint leave that file as it was until
// the reader ends.
TEST_F(ShmWal, FullyBackfilledReaderKeepsItsDatabaseFile) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 2, 10));
  ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::passive()));
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto r = n.conn();
    CK(r->begin_read_tx());
    CK(r->read_lock_index() == 0);
    CK(n.read_byte(*r, 1) == 11);
    ch.send('r');
    CK(ch.recv() == 'x');
    CK(n.read_byte(*r, 1) == 11);
    r->end_read_tx();
    ch.send('e');
    ch.recv();
    return 0;
  });
  ASSERT_EQ(b.recv(), 'r');
  ASSERT_TRUE(a.commit(*w, 1, 1, 60));  // frame 3 rewrites page 1
  auto cp = a.checkpoint(*w, CheckpointMode::passive());
  ASSERT_TRUE(cp) << cp.error().to_string();
  EXPECT_EQ(a.coordination()->load_snapshot().nbackfills, 2u);
  EXPECT_EQ(read_all(dir.path() / "d.db").at(0), 11);
  auto t = a.checkpoint(*w, CheckpointMode::truncate());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(TolveError::Kind::Busy));
  b.send('x');
  ASSERT_EQ(b.recv(), 'e');
  ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::truncate()));
  EXPECT_EQ(read_all(dir.path() / "d.db").at(0), 61);
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
}

// A checkpoint of another process that scans the reader slots just before a
// reader stores its slot, and copies newer frames while the reader checks
// its snapshot: the reader never reads those pages from the database file
// under its older snapshot; it retries with a snapshot that has them.
TEST_F(ShmWal, AReaderRacingACheckpointsSlotScanNeverReadsPastItsSnapshot) {
  for (const bool fully_backfilled : {true, false}) {
    SCOPED_TRACE(fully_backfilled ? "read lock 0" : "read mark");
    TempDir d;
    Node a(d.path());
    ASSERT_TRUE(a.ok);
    auto w = a.conn();
    ASSERT_TRUE(a.commit(*w, 1, 2, 10));  // page 1 holds 11
    ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::passive()));
    if (!fully_backfilled) {
      ASSERT_TRUE(a.commit(*w, 3, 1, 10));
    }
    const uint64_t old_max = a.coordination()->load_snapshot().max_frame;
    Child b([&](Child& ch) {
      Node n(d.path());
      CK(n.ok);
      auto c = n.conn();
      n.coord_of(*c).set_test_hooks({.before_reader_slot = {}, .before_backfill_publish = [&] {
                                       ch.send('b');  // page 1 is in the database file, not yet published
                                       (void)ch.recv();
                                     }});
      CK(ch.recv() == 'g');
      CK(n.commit(*c, 1, 1, 60));  // page 1 holds 61
      auto cp = n.checkpoint(*c, CheckpointMode::passive());
      CK(cp && cp->wal_total_backfilled == old_max + 1);
      ch.send('d');
      ch.recv();
      return 0;
    });
    auto r = a.conn();
    bool raced = false;
    a.coord_of(*r).set_test_hooks({.before_reader_slot =
                                       [&] {
                                         if (raced) return;
                                         raced = true;
                                         b.send('g');
                                         ASSERT_EQ(b.recv(), 'b');
                                       },
                                   .before_backfill_publish = {}});
    ASSERT_TRUE(r->begin_read_tx());
    ASSERT_TRUE(raced);
    const uint64_t max = r->get_max_frame();
    EXPECT_EQ(a.read_byte(*r, 1), max > old_max ? 61 : 11) << "snapshot max_frame " << max;
    EXPECT_EQ(max, old_max + 1);  // the refused snapshot was retried
    r->end_read_tx();
    b.send('c');
    ASSERT_EQ(b.recv(), 'd');
    EXPECT_EQ(a.map->backfill_reach(), old_max + 1);
    ASSERT_TRUE(r->begin_read_tx());
    EXPECT_EQ(a.read_byte(*r, 1), 61);
    r->end_read_tx();
    b.send('q');
    EXPECT_EQ(b.wait(), 0);
  }
}

// A log restart of another process that scans the reader slots just before a
// reader stores its slot, and publishes the new generation only after the
// reader checked its snapshot: the reader must not keep the old generation,
// whose slot would let a checkpoint of the new one copy newer pages into the
// database file under it.
TEST_F(ShmWal, AReaderRacingALogRestartsSlotScanTakesTheNewGeneration) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 2, 10));  // page 1 holds 11
  ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::passive()));
  const uint32_t old_seq = a.coordination()->wal_header().checkpoint_seq;
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto c = n.conn();
    n.coord_of(*c).set_test_hooks({.before_reader_slot = {}, .before_backfill_publish = {},
                                   .before_restart_publish = [&] {
                                     ch.send('p');  // scanned, new generation not yet published
                                     (void)ch.recv();
                                   }});
    CK(ch.recv() == 'g');
    CK(n.checkpoint(*c, CheckpointMode::restart()));
    ch.send('n');
    CK(ch.recv() == 'w');
    CK(n.commit(*c, 1, 1, 60));  // page 1 holds 61, in the new generation
    auto cp = n.checkpoint(*c, CheckpointMode::passive());
    CK(cp);
    ch.send_u64(cp->wal_total_backfilled);
    ch.recv();
    return 0;
  });
  auto r = a.conn();
  int calls = 0;
  bool published = false;
  auto let_restart_publish = [&] {
    b.send('c');
    ASSERT_EQ(b.recv(), 'n');
    published = true;
  };
  a.coord_of(*r).set_test_hooks({.before_reader_slot =
                                     [&] {
                                       if (++calls == 1) {
                                         b.send('g');
                                         ASSERT_EQ(b.recv(), 'p');
                                       } else if (!published) {
                                         let_restart_publish();
                                       }
                                     },
                                 .before_backfill_publish = {}, .before_restart_publish = {}});
  ASSERT_TRUE(r->begin_read_tx());
  if (!published) let_restart_publish();
  EXPECT_EQ(r->get_max_frame(), 0u) << "the reader kept the generation the restart ended";
  EXPECT_EQ(a.coordination()->wal_header().checkpoint_seq, old_seq + 1);
  b.send('w');
  const uint64_t backfilled = b.recv_u64();
  EXPECT_EQ(a.read_byte(*r, 1), 11);
  EXPECT_EQ(backfilled, 0u);  // the reader's slot pins the new generation's frame 1
  r->end_read_tx();
  EXPECT_EQ(a.map->backfill_reach(), 0u);
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
}

// A restarter killed between announcing its restart and publishing it:
// readers are not held off by the announcement of a dead process, and the
// next writer takes it back.
TEST_F(ShmWal, ARestarterKilledMidwayNeitherStallsReadersNorStaysAnnounced) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 2, 10));
  ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::passive()));
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto c = n.conn();
    n.coord_of(*c).set_test_hooks(
        {.before_reader_slot = {}, .before_backfill_publish = {}, .before_restart_publish = [] { ::_exit(7); }});
    (void)ch;
    (void)n.checkpoint(*c, CheckpointMode::restart());
    return 0;
  });
  ASSERT_EQ(b.wait(), 7);
  EXPECT_EQ(a.map->backfill_reach(), SHARED_WAL_RESTARTING_REACH);
  auto r = a.conn();
  ASSERT_TRUE(r->begin_read_tx());
  EXPECT_EQ(r->get_max_frame(), 2u);
  EXPECT_EQ(a.read_byte(*r, 1), 11);
  r->end_read_tx();
  ASSERT_TRUE(a.commit(*w, 1, 1, 60));
  EXPECT_NE(a.map->backfill_reach(), SHARED_WAL_RESTARTING_REACH);
  EXPECT_EQ(a.read_now(*r, 1), 61);
}

// A writer restarts a fully backfilled log before it writes, unless a
// checkpoint of another process is running: that checkpoint works on the
// generation a restart would end, so the writer appends instead.
TEST_F(ShmWal, AWriterRestartsTheLogOnlyWhileNoOtherProcessCheckpoints) {
  for (const bool checkpointing : {false, true}) {
    SCOPED_TRACE(checkpointing ? "checkpoint lock held elsewhere" : "no checkpoint");
    TempDir d;
    Node a(d.path());
    ASSERT_TRUE(a.ok);
    auto w = a.conn();
    ASSERT_TRUE(a.commit(*w, 1, 2, 10));
    ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::passive()));
    const uint32_t seq = a.coordination()->wal_header().checkpoint_seq;
    Child b([&](Child& ch) {
      Node n(d.path());
      CK(n.ok);
      CK(!checkpointing || n.map->try_acquire_checkpoint(SharedOwnerRecord::next_for_process()));
      ch.send('h');
      ch.recv();
      return 0;
    });
    ASSERT_EQ(b.recv(), 'h');
    ASSERT_TRUE(w->begin_read_tx());
    ASSERT_TRUE(w->begin_write_tx(WAL_WRITE_TX_RESTART));
    const SharedWalCoordinationHeader h = a.map->read_header_snapshot();
    EXPECT_EQ(h.checkpoint_seq, checkpointing ? seq : seq + 1);
    EXPECT_EQ(h.max_frame, checkpointing ? 2u : 0u);
    ASSERT_TRUE(w->end_write_tx());
    w->end_read_tx();
    EXPECT_EQ(a.read_now(*w, 1), 11);
    b.send('q');
    EXPECT_EQ(b.wait(), 0);
  }
}

// Once the mapped index has overflowed, the local cache answers for what it
// covers, and a snapshot beyond it is Busy instead of a scan of the log.
// Frames another process committed are copied from the shared index when
// this process's own cache never saw them (a checkpoint that holds the
// write lock does not top it up): each page once, at its newest frame,
// across several windows of the index.
TEST_F(ShmWal, ACheckpointCopiesAnotherProcesssFramesFromTheSharedIndex) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto w = n.conn();
    CK(n.commit(*w, 1, 600, 0));   // frames 1..600
    CK(n.commit(*w, 1, 200, 50));  // frames 601..800: pages 1..200 again
    ch.send('c');
    ch.recv();
    return 0;
  });
  ASSERT_EQ(b.recv(), 'c');
  auto w = a.conn();
  auto r = a.checkpoint(*w, CheckpointMode::truncate());
  ASSERT_TRUE(r) << r.error().to_string();
  auto written = a.pager->written;
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written.size(), 600u);
  EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end());
  auto db = read_all(dir.path() / "d.db");
  ASSERT_EQ(db.size(), 600u * kPs);
  for (uint64_t p = 1; p <= 600; ++p) ASSERT_EQ(db[(p - 1) * kPs], static_cast<uint8_t>(p <= 200 ? 50 + p : p)) << p;
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
}

TEST_F(ShmWal, OverflowedIndexFallsBackToTheLocalCache) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto w = a.conn();
  ASSERT_TRUE(a.commit(*w, 1, 3, 0));
  const std::string qshm = (dir.path() / "d.db-qshm").string();
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto c = n.conn();
    CK(ch.recv() == 'c');
    CK(n.commit(*c, 2, 1, 30));  // frame 4, unknown to the parent's cache
    ch.send('k');
    ch.recv();
    return 0;
  });
  // Marked overflowed from a process that holds no lock on the file.
  Child marker([&](Child&) {
    shared_wal_test::write_at<uint32_t>(qshm, 44, 1);
    return 0;
  });
  ASSERT_EQ(marker.wait(), 0);
  ASSERT_TRUE(a.map->frame_index_overflowed());
  auto r = a.conn();
  ASSERT_TRUE(r->begin_read_tx());  // frames 1..3 are in this process's cache
  EXPECT_EQ(a.read_byte(*r, 2), 2);
  r->end_read_tx();
  b.send('c');
  ASSERT_EQ(b.recv(), 'k');
  auto coord = a.coordination();
  const WalSnapshot s = coord->load_snapshot();
  ASSERT_EQ(s.max_frame, 4u);
  auto e = coord->ensure_local_frame_cache_covers(*r, s);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(TolveError::Kind::Busy));
  EXPECT_EQ(coord->find_frame(2, 1, 4, std::nullopt), 2u);  // the local cache knows frame 2 only
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
}

// At open the state this process scanned from the log meets the
// coordination file. With nobody else holding the file it may be stale
// whatever it says (left by processes that are gone, or damaged), and the
// log is the truth: header and index are rewritten from the scan, so no
// published field of the file survives into what readers see.
TEST(ShmWalReconcile, AFileNobodyHoldsIsRewrittenFromTheScannedLog) {
  using Tamper = std::function<void(MappedSharedWalCoordination&, const std::string&)>;
  auto publish = [](auto change) {
    return [change](MappedSharedWalCoordination& m, const std::string&) { m.update_header(change); };
  };
  struct Case {
    const char* name;
    Tamper tamper;
  };
  const Case cases[] = {
      {"as the last process left it", nullptr},
      {"more frames published than the log holds", publish([](auto& h) { h.max_frame += 3; })},
      {"fewer frames published", publish([](auto& h) { h.max_frame = 2; })},
      {"another generation published",
       publish([](auto& h) {
         h.checkpoint_seq += 1;
         h.salt_1 ^= 0x5a5a;
       })},
      {"every frame published as backfilled", publish([](auto& h) { h.nbackfills = h.max_frame; })},
      {"other checksums published", publish([](auto& h) { h.checksum_1 ^= 1; })},
      {"index emptied", [](MappedSharedWalCoordination& m, const std::string&) {
         m.discard_durable_frame_index_for_exclusive_rebuild();
       }},
      {"index marked overflowed",
       [](MappedSharedWalCoordination&, const std::string& qshm) { shared_wal_test::write_at<uint32_t>(qshm, 44, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string qshm = (dir.path() / "d.db-qshm").string();
    {
      Node a(dir.path());
      ASSERT_TRUE(a.ok);
      auto w = a.conn();
      ASSERT_TRUE(a.commit(*w, 1, 3, 10));  // frames 1..3
      ASSERT_TRUE(a.commit(*w, 2, 1, 50));  // frame 4
    }
    if (c.tamper) {
      auto io = io::UnixIO::new_();
      auto m = MappedSharedWalCoordination::create_or_open(*io, qshm);
      ASSERT_TRUE(m) << m.error().to_string();
      c.tamper(**m, qshm);
    }
    Node b(dir.path());
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(b.map->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
    const SharedWalCoordinationHeader h = b.map->read_header_snapshot();
    const SharedWalCoordinationHeader local = b.coordination()->local_authority_snapshot();
    EXPECT_EQ(h.max_frame, 4u);
    EXPECT_EQ(h.nbackfills, 0u);
    EXPECT_EQ(h.checkpoint_seq, local.checkpoint_seq);
    EXPECT_EQ(h.salt_1, local.salt_1);
    EXPECT_EQ(h.salt_2, local.salt_2);
    EXPECT_EQ(h.checksum_1, local.checksum_1);
    EXPECT_EQ(h.checksum_2, local.checksum_2);
    EXPECT_FALSE(b.map->frame_index_overflowed());
    EXPECT_EQ(b.map->frame_index_len(), 4u);
    EXPECT_EQ(*b.map->find_latest_frame(2, 1, 4), 4u);
    auto r = b.conn();
    EXPECT_EQ(b.read_now(*r, 1), 11);
    EXPECT_EQ(b.read_now(*r, 2), 52);
    EXPECT_EQ(b.read_now(*r, 3), 13);
    // And it writes on from there.
    ASSERT_TRUE(b.commit(*r, 3, 1, 90));
    EXPECT_EQ(b.read_now(*r, 3), 93);
    EXPECT_EQ(b.map->read_header_snapshot().max_frame, 5u);
  }
}

TEST_F(ShmWal, OnlyTheLastProcessCheckpointsOnClose) {
  Node a(dir.path());
  ASSERT_TRUE(a.ok);
  auto c = a.coordination();
  EXPECT_TRUE(c->should_checkpoint_on_close());
  EXPECT_TRUE(c->should_checkpoint_on_close());  // the hold went back to shared
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    CK(!n.coordination()->should_checkpoint_on_close());
    ch.send('o');
    ch.recv();
    return 0;
  });
  ASSERT_EQ(b.recv(), 'o');
  EXPECT_FALSE(c->should_checkpoint_on_close());
  b.send('q');
  EXPECT_EQ(b.wait(), 0);
  EXPECT_TRUE(c->should_checkpoint_on_close());
}

// A breach of the slot bookkeeping fails the operation and every later one
// with the same error, for this mapping only.
TEST_F(ShmWal, ABookkeepingBreachMakesTheFileUntrusted) {
  {
    Node a(dir.path());
    ASSERT_TRUE(a.ok);
    auto w = a.conn();
    ASSERT_TRUE(a.commit(*w, 1, 2, 0));
    auto c = a.coordination();
    const WalSnapshot s = c->load_snapshot();
    auto g = c->try_begin_read_tx(s);
    ASSERT_TRUE(g && *g);
    auto again = c->try_begin_read_tx(s);
    ASSERT_FALSE(again);
    EXPECT_EQ(shared_wal_test::error_text(again.error()), "shared reader registration leaked");
    auto later = w->begin_read_tx();
    ASSERT_FALSE(later);
    EXPECT_EQ(shared_wal_test::error_text(later.error()), "shared reader registration leaked");
    EXPECT_FALSE(a.coordination()->try_begin_write_tx());
    c->end_read_tx(**g);
  }
  Node b(dir.path());
  ASSERT_TRUE(b.ok);
  auto r = b.conn();
  EXPECT_EQ(b.read_now(*r, 2), 2);
}

// The log stays a standard WAL: two processes commit the pages of real
// databases, one of them across a restart, and sqlite3 reads the result and
// ignores the coordination file.
TEST_F(ShmWal, TheLogStaysAStandardWal) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  auto make = [&](const std::string& name, int rows) {
    const fs::path p = dir.path() / name;
    std::string sql = "PRAGMA page_size=4096; PRAGMA journal_mode=wal; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);";
    for (int i = 1; i <= rows; ++i) sql += "INSERT INTO t VALUES(" + std::to_string(i) + ", hex(randomblob(300)));";
    (void)sqlite(p, sql);
    return read_all(p);
  };
  const auto v1 = make("v1.db", 20);
  const auto v2 = make("v2.db", 60);
  ASSERT_EQ(v1.size() % kPs, 0u);
  ASSERT_EQ(v2.size() % kPs, 0u);
  auto pages = [](const std::vector<uint8_t>& v) {
    std::map<uint64_t, std::vector<uint8_t>> m;
    for (size_t i = 0; i < v.size() / kPs; ++i) m[i + 1] = std::vector<uint8_t>(v.begin() + i * kPs, v.begin() + (i + 1) * kPs);
    return m;
  };
  write_all(dir.path() / "d.db", {});
  Child b([&](Child& ch) {
    Node n(dir.path());
    CK(n.ok);
    auto w = n.conn();
    CK(wal_test::commit(n.env, *w, pages(v1), static_cast<uint32_t>(v1.size() / kPs)));
    ch.send('1');
    return ch.recv() == 'q' ? 0 : 1;
  });
  ASSERT_EQ(b.recv(), '1');
  {
    Node a(dir.path());
    ASSERT_TRUE(a.ok);
    auto w = a.conn();
    ASSERT_TRUE(a.checkpoint(*w, CheckpointMode::restart()));
    ASSERT_TRUE(wal_test::commit(a.env, *w, pages(v2), static_cast<uint32_t>(v2.size() / kPs)));
    b.send('q');
    EXPECT_EQ(b.wait(), 0);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "d.db-qshm"));
  EXPECT_EQ(sqlite(dir.path() / "d.db", "SELECT count(*), max(a) FROM t; PRAGMA integrity_check;"), "60|60\nok\n");
}

}  // namespace

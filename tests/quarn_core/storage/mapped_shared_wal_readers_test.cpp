// Across processes: the published header under its sequence protocol, the
// writer and checkpoint locks, reader slots with their sharing, their
// reclamation from a killed process (and a probe lock that cannot be given
// back), and slots given back while other processes claim and reclaim them.
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "quarn_core/completion_error.h"
#include "quarn_core/io/file.h"
#include "tests/quarn_core/storage/shared_wal_test_util.h"

namespace shared_wal_test {
namespace {

using Mapping = std::shared_ptr<MappedSharedWalCoordination>;
constexpr uint64_t kAllOnes = ~uint64_t{0};

SharedWalCoordinationHeader publication(uint64_t i) {
  const auto w = [&](uint32_t k) { return static_cast<uint32_t>(i * k); };
  return {.max_frame = i, .nbackfills = i * 3, .transaction_count = i * 5, .visibility_generation = i * 7,
          .checkpoint_seq = w(11), .checkpoint_epoch = w(13), .page_size = w(17), .salt_1 = w(19),
          .salt_2 = w(23), .checksum_1 = w(29), .checksum_2 = w(31)};
}

TEST(SharedWalPublishedHeader, AReaderNeverSeesPartsOfTwoPublications) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  // Publishes 1, 2, 3, ... until told to stop.
  Child publisher([&](Child& c) {
    if (c.recv() != 'g') return 1;
    io::UnixIO io;
    auto m = MappedSharedWalCoordination::create_or_open(io, p);
    if (!m) return 2;
    c.send('1');
    for (uint64_t i = 1;; ++i) {
      (*m)->publish_header(publication(i));
      if (i % 256 == 0 && c.readable()) return 0;
    }
  });
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, p);
  ASSERT_TRUE(m);
  publisher.send('g');
  ASSERT_EQ(publisher.recv(), '1');
  uint64_t previous = 0, distinct = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (distinct < 2000 && std::chrono::steady_clock::now() < deadline) {
    const SharedWalCoordinationHeader h = (*m)->read_header_snapshot();
    SharedWalCoordinationHeader want = publication(h.max_frame);
    want.reader_slot_count = 64;
    if (h.max_frame == 0) want = SharedWalCoordinationHeader{.reader_slot_count = 64};
    ASSERT_EQ(h, want) << h.debug();
    ASSERT_GE(h.max_frame, previous);
    distinct += h.max_frame != previous;
    previous = h.max_frame;
  }
  publisher.send('q');
  EXPECT_EQ(publisher.wait(), 0);
  EXPECT_EQ(distinct, 2000u) << "the reader saw too few publications to have raced the publisher";
}

// A publisher killed between its two sequence stores leaves the sequence
// odd for good: readers wait a bounded time and then read what it left, and
// the next publisher publishes over it.
TEST(SharedWalPublishedHeader, APublicationLeftHalfDoneIsWaitedOutNotForever) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  RawFile raw(p);
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, p);
  ASSERT_TRUE(m);
  (*m)->publish_header(publication(4));
  raw.write<uint64_t>(48, 7);
  raw.write<uint64_t>(56, 5);  // max_frame of the dead publication; the rest still 4's
  const auto start = std::chrono::steady_clock::now();
  const SharedWalCoordinationHeader left = (*m)->read_header_snapshot();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(left.max_frame, 5u);
  EXPECT_EQ(left.nbackfills, 12u);
  (*m)->publish_header(publication(9));
  EXPECT_EQ(raw.read<uint64_t>(48), 10u);
  SharedWalCoordinationHeader want = publication(9);
  want.reader_slot_count = 64;
  EXPECT_EQ((*m)->read_header_snapshot(), want);
}

class SharedWalLocks : public ::testing::TestWithParam<SharedWalOwnershipMode> {};

TEST_P(SharedWalLocks, WriterAndCheckpointLocksWithTheirOwners) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  // 'w'/'c': try the writer or checkpoint lock and keep it; 'W'/'C': release
  // it; 'a': is a writer or checkpointer active?
  Child other([&](Child& c) {
    io::UnixIO io;
    Mapping m;
    for (;;) {
      const char cmd = c.recv();
      if (cmd == 'o') {
        auto r = MappedSharedWalCoordination::create_or_open(io, p, GetParam());
        if (!r) return 2;
        m = *r;
        c.send('1');
      } else if (cmd == 'w' || cmd == 'c') {
        c.send((cmd == 'w' ? m->try_acquire_writer(m->owner_record()) : m->try_acquire_checkpoint(m->owner_record()))
                   ? '1'
                   : '0');
      } else if (cmd == 'W' || cmd == 'C') {
        c.send((cmd == 'W' ? m->release_writer(m->owner_record()) : m->release_checkpoint(m->owner_record())) ? '1'
                                                                                                             : '0');
      } else if (cmd == 'a') {
        auto r = m->writer_or_checkpoint_lock_active();
        c.send(!r ? 'X' : *r ? '1' : '0');
      } else {
        return 0;
      }
    }
  });
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, p, GetParam());
  ASSERT_TRUE(opened);
  MappedSharedWalCoordination& m = **opened;
  other.send('o');
  ASSERT_EQ(other.recv(), '1');
  auto ask = [&](char cmd) {
    other.send(cmd);
    return other.recv();
  };

  const SharedOwnerRecord a = m.owner_record();
  const SharedOwnerRecord b = SharedOwnerRecord::next_for_process();
  EXPECT_EQ(*m.writer_or_checkpoint_lock_active(), false);
  EXPECT_EQ(ask('a'), '0');
  ASSERT_TRUE(m.try_acquire_writer(a));
  EXPECT_FALSE(m.try_acquire_writer(b));  // one writer, in this process too
  EXPECT_EQ(m.writer_owner(), a.value);
  EXPECT_EQ(*m.writer_or_checkpoint_lock_active(), true);
  EXPECT_EQ(ask('a'), '1');
  EXPECT_EQ(ask('w'), '0');
  EXPECT_EQ(ask('c'), '1');  // the checkpoint lock is apart
  EXPECT_EQ(m.checkpoint_owner() >> 32, static_cast<uint64_t>(other.pid()));
  EXPECT_FALSE(m.try_acquire_checkpoint(a));
  if (GetParam() == SharedWalOwnershipMode::ProcessScopedFcntl) {
    auto wrong = m.release_writer(b);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(error_text(wrong.error()), "process-local writer released by non-owner");
  }
  ASSERT_TRUE(m.release_writer(a));
  EXPECT_EQ(m.writer_owner(), 0u);
  auto twice = m.release_writer(a);
  ASSERT_FALSE(twice);
  EXPECT_EQ(error_text(twice.error()), "writer registry count underflow");
  EXPECT_EQ(*m.writer_or_checkpoint_lock_active(), true);  // the other's checkpoint
  EXPECT_EQ(ask('C'), '1');
  EXPECT_EQ(*m.writer_or_checkpoint_lock_active(), false);
  EXPECT_EQ(ask('w'), '1');
  EXPECT_FALSE(m.try_acquire_writer(a));
  EXPECT_EQ(ask('W'), '1');
  EXPECT_TRUE(m.try_acquire_writer(b));
  EXPECT_EQ(m.writer_owner(), b.value);
  ASSERT_TRUE(m.release_writer(b));
  other.send('q');
  EXPECT_EQ(other.wait(), 0);
}

TEST_P(SharedWalLocks, ReaderSlotsClaimedSharedAndReleased) {
  TempDir dir;
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, dir / "db-qshm", GetParam());
  ASSERT_TRUE(opened);
  MappedSharedWalCoordination& m = **opened;
  const SharedOwnerRecord me = m.owner_record();
  EXPECT_EQ(*m.min_active_reader_frame(), std::nullopt);
  // 0 means "no owner" in the file: never recorded as one.
  EXPECT_FALSE(m.claim_reader_slot(SharedOwnerRecord{0}, 40));
  EXPECT_FALSE(m.try_acquire_writer(SharedOwnerRecord{0}));
  EXPECT_EQ(m.free_slot_bitmap(), kAllOnes);

  auto s0 = m.claim_reader_slot(me, 40);
  auto s1 = m.claim_reader_slot(me, 30);
  ASSERT_TRUE(s0 && s1);
  EXPECT_EQ(*s0, (SharedReaderSlot{0, 40, me}));
  EXPECT_EQ(s1->slot_index, 1u);
  EXPECT_EQ(m.free_slot_bitmap(), kAllOnes << 2);
  EXPECT_EQ(m.reader_owner(0), me.value);
  EXPECT_EQ(m.reader_max_frame(1), 30u);
  EXPECT_EQ(*m.min_active_reader_frame(), 30u);

  // Local readers of one max_frame share a slot until the last one ends.
  auto r1 = m.register_reader_for_snapshot(me, 50);
  auto r2 = m.register_reader_for_snapshot(me, 50);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(r1->slot_index, 2u);
  ASSERT_TRUE(m.unregister_reader_for_snapshot(*r1));
  EXPECT_EQ(m.reader_max_frame(2), 50u);
  EXPECT_EQ(m.free_slot_bitmap() & 4, 0u);
  ASSERT_TRUE(m.unregister_reader_for_snapshot(*r2));
  // The first slot registered stays this mapping's between read
  // transactions: idle (max_frame free, so no checkpoint waits on it), still
  // owned and claimed, and the next read transaction takes it back.
  EXPECT_EQ(m.reader_max_frame(2), kAllOnes);
  EXPECT_EQ(m.reader_owner(2), me.value);
  EXPECT_EQ(m.free_slot_bitmap() & 4, 0u);
  EXPECT_EQ(*m.min_active_reader_frame(), 30u);
  auto missing = m.unregister_reader_for_snapshot(*r2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "shared snapshot registration missing for release");
  auto again = m.register_reader_for_snapshot(me, 60);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (SharedReaderSlot{2, 60, me}));
  EXPECT_EQ(*m.min_active_reader_frame(), 30u);
  ASSERT_TRUE(m.unregister_reader_for_snapshot(*again));
  // Once no slot is free for anyone else, it goes back at the end of its
  // read transaction.
  std::vector<SharedReaderSlot> rest;
  while (auto s = m.claim_reader_slot(me, 8)) rest.push_back(*s);
  EXPECT_EQ(rest.size(), 61u);
  auto last = m.register_reader_for_snapshot(me, 70);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->slot_index, 2u);
  ASSERT_TRUE(m.unregister_reader_for_snapshot(*last));
  EXPECT_EQ(m.reader_owner(2), 0u);
  EXPECT_EQ(m.free_slot_bitmap(), 4u);
  for (const auto& s : rest) ASSERT_TRUE(m.unregister_reader(s));

  ASSERT_TRUE(m.unregister_reader(*s1));
  EXPECT_EQ(*m.min_active_reader_frame(), 40u);
  auto twice = m.unregister_reader(*s1);
  ASSERT_FALSE(twice);
  EXPECT_EQ(error_text(twice.error()), "reader registry count underflow");
  SharedReaderSlot forged = *s0;
  forged.owner = SharedOwnerRecord{me.value + 1};
  auto wrong = m.unregister_reader(forged);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()),
            fmt::format("reader slot released by non-owner | slot_index=0, expected_owner={}, current_owner={}, "
                        "local_reader_count=1",
                        me.value + 1, me.value));
  ASSERT_TRUE(m.unregister_reader(*s0));
  EXPECT_EQ(m.free_slot_bitmap(), kAllOnes);

  // All 64 slots, then none left.
  std::vector<SharedReaderSlot> all;
  while (auto s = m.claim_reader_slot(me, 7)) all.push_back(*s);
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(m.free_slot_bitmap(), 0u);
  for (const auto& s : all) ASSERT_TRUE(m.unregister_reader(s));
  EXPECT_EQ(m.free_slot_bitmap(), kAllOnes);
}

// A child that opens the file, takes reader slots (and, when asked, the
// writer and checkpoint locks), reports them and waits to be killed.
int slot_holder(Child& c, const std::string& p, SharedWalOwnershipMode mode) {
  if (c.recv() != 'g') return 1;
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, p, mode);
  if (!m) return 2;
  const uint64_t slots = c.recv_u64();
  const bool roles = c.recv() == 'r';
  if (roles && (!(*m)->try_acquire_writer((*m)->owner_record()) ||
                !(*m)->try_acquire_checkpoint((*m)->owner_record())))
    return 3;
  c.send_u64((*m)->owner_record().value);
  for (uint64_t k = 0; k < slots; ++k) {
    auto s = (*m)->claim_reader_slot((*m)->owner_record(), 100 + k);
    if (!s) return 4;
    c.send_u64(s->slot_index);
  }
  c.recv();  // until killed or told to go
  return 0;
}

TEST_P(SharedWalLocks, SlotsAndLocksOfAKilledProcessAreReclaimedAndALiveOnesAreNot) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  Child dead([&](Child& c) { return slot_holder(c, p, GetParam()); });
  Child live([&](Child& c) { return slot_holder(c, p, GetParam()); });
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, p, GetParam());
  ASSERT_TRUE(opened);
  MappedSharedWalCoordination& m = **opened;
  const SharedOwnerRecord me = m.owner_record();

  dead.send('g');
  dead.send_u64(2);
  dead.send('r');
  const uint64_t dead_owner = dead.recv_u64();
  const uint64_t d0 = dead.recv_u64(), d1 = dead.recv_u64();
  live.send('g');
  live.send_u64(1);
  live.send('-');
  const uint64_t live_owner = live.recv_u64();
  const uint64_t l0 = live.recv_u64();
  EXPECT_EQ((std::set<uint64_t>{d0, d1, l0}), (std::set<uint64_t>{0, 1, 2}));
  EXPECT_EQ(m.reader_owner(static_cast<uint32_t>(d0)), dead_owner);
  EXPECT_EQ(m.writer_owner(), dead_owner);
  EXPECT_EQ(m.checkpoint_owner(), dead_owner);
  EXPECT_FALSE(m.try_acquire_writer(me));
  EXPECT_EQ(*m.min_active_reader_frame(), 100u);
  // A live owner's slot is not taken from it.
  ASSERT_TRUE(m.try_reclaim_dead_reader_owner(static_cast<uint32_t>(l0), {live_owner}));
  EXPECT_EQ(m.reader_owner(static_cast<uint32_t>(l0)), live_owner);

  dead.kill_now();
  EXPECT_EQ(*m.writer_or_checkpoint_lock_active(), false);
  // Fill every free slot; the next claim finds the dead process's slots.
  std::vector<SharedReaderSlot> mine;
  for (int k = 0; k < 61; ++k) {
    auto s = m.claim_reader_slot(me, 500);
    ASSERT_TRUE(s);
    mine.push_back(*s);
  }
  auto reclaimed = m.claim_reader_slot(me, 600);
  ASSERT_TRUE(reclaimed);
  EXPECT_TRUE(reclaimed->slot_index == d0 || reclaimed->slot_index == d1);
  const uint32_t other_dead = static_cast<uint32_t>(reclaimed->slot_index == d0 ? d1 : d0);
  EXPECT_EQ(m.reader_owner(other_dead), 0u);
  EXPECT_EQ(m.reader_max_frame(other_dead), kAllOnes);
  EXPECT_NE(m.free_slot_bitmap() & (uint64_t{1} << other_dead), 0u);
  EXPECT_EQ(m.reader_owner(static_cast<uint32_t>(l0)), live_owner);
  EXPECT_EQ(m.reader_max_frame(static_cast<uint32_t>(l0)), 100u);
  EXPECT_EQ(*m.min_active_reader_frame(), 100u);
  for (const auto& s : mine) ASSERT_TRUE(m.unregister_reader(s));
  ASSERT_TRUE(m.unregister_reader(*reclaimed));

  // The dead writer's lock is free; its stale owner word is overwritten.
  ASSERT_TRUE(m.try_acquire_writer(me));
  EXPECT_EQ(m.writer_owner(), me.value);
  ASSERT_TRUE(m.try_acquire_checkpoint(me));
  EXPECT_EQ(m.checkpoint_owner(), me.value);

  live.kill_now();
  EXPECT_EQ(*m.min_active_reader_frame(), std::nullopt);
  EXPECT_EQ(m.reader_owner(static_cast<uint32_t>(l0)), 0u);
  EXPECT_EQ(m.free_slot_bitmap(), kAllOnes);
}

INSTANTIATE_TEST_SUITE_P(BothLockKinds, SharedWalLocks,
                         ::testing::Values(SharedWalOwnershipMode::ProcessScopedFcntl,
                                           SharedWalOwnershipMode::LinuxOfd),
                         [](const auto& info) { return std::string(debug_name(info.param)); });

// A coordination file whose reader-slot byte locks cannot be given back
// once taken: a reclaim that probed a dead reader's slot and then failed
// to release the probe would leave this process holding a byte it believes
// free.
struct Unreleasable {
  bool armed = false;
};
class UnreleasableFile final : public io::File {
 public:
  UnreleasableFile(io::FileRef inner, std::shared_ptr<Unreleasable> u) : inner_(std::move(inner)), u_(std::move(u)) {}
  Result<void> lock_file(bool e) override { return inner_->lock_file(e); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override { return inner_->pread(pos, std::move(c)); }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef b, io::Completion c) override {
    return inner_->pwrite(pos, std::move(b), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override { return inner_->sync(std::move(c), t); }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> b, io::Completion c) override {
    return inner_->pwritev(pos, std::move(b), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }
  Result<bool> try_lock_range(uint64_t start, uint64_t len, bool e) override { return inner_->try_lock_range(start, len, e); }
  Result<void> shared_wal_lock_byte(uint64_t at, bool e, bool posix) override {
    return inner_->shared_wal_lock_byte(at, e, posix);
  }
  Result<bool> shared_wal_try_lock_byte(uint64_t at, bool e, bool posix) override {
    return inner_->shared_wal_try_lock_byte(at, e, posix);
  }
  Result<void> shared_wal_unlock_byte(uint64_t at, bool posix) override {
    // Bytes 3 and up are the reader slots'.
    if (u_->armed && at >= 3) return Err(TolveError::completion(CompletionError::io_error(EIO, "unlock")));
    return inner_->shared_wal_unlock_byte(at, posix);
  }
  Result<void> shared_wal_set_len(uint64_t len) override { return inner_->shared_wal_set_len(len); }
  Result<std::unique_ptr<io::SharedWalMappedRegion>> shared_wal_map(uint64_t at, size_t len) override {
    return inner_->shared_wal_map(at, len);
  }

 private:
  io::FileRef inner_;
  std::shared_ptr<Unreleasable> u_;
};
class UnreleasableIO final : public io::IO {
 public:
  std::shared_ptr<Unreleasable> u = std::make_shared<Unreleasable>();
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    return inner_->open_file(path, flags, direct);
  }
  Result<io::FileRef> open_shared_wal_file(std::string_view path) override {
    return io::FileRef(std::make_shared<UnreleasableFile>(QTRY(inner_->open_shared_wal_file(path)), u));
  }
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return true; }

 private:
  std::shared_ptr<io::IO> inner_ = io::UnixIO::new_();
};

// Releasing the probe lock of a dead reader's slot fails: the claim that
// probed it gives no slot, and the file is no longer trusted (every later
// operation of the log reports that error) rather than used on.
TEST_P(SharedWalLocks, AProbeLockThatCannotBeReleasedMakesTheFileUntrusted) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  Child dead([&](Child& c) { return slot_holder(c, p, GetParam()); });
  UnreleasableIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, p, GetParam());
  ASSERT_TRUE(opened) << opened.error().to_string();
  MappedSharedWalCoordination& m = **opened;
  const SharedOwnerRecord me = m.owner_record();
  dead.send('g');
  dead.send_u64(1);
  dead.send('-');
  const uint64_t dead_owner = dead.recv_u64();
  const auto dead_slot = static_cast<uint32_t>(dead.recv_u64());
  dead.kill_now();
  std::vector<SharedReaderSlot> mine;
  for (int k = 0; k < 63; ++k) {
    auto s = m.claim_reader_slot(me, 500);
    ASSERT_TRUE(s);
    mine.push_back(*s);
  }
  EXPECT_FALSE(m.untrusted());
  io.u->armed = true;
  // Every free slot is taken: the claim probes the dead reader's.
  EXPECT_FALSE(m.claim_reader_slot(me, 600));
  auto why = m.untrusted();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->to_string(), GetParam() == SharedWalOwnershipMode::ProcessScopedFcntl
                                  ? "Internal error: failed to release shared WAL supplemental byte lock"
                                  : "Internal error: failed to release reclaimed reader slot lock");
  // The probe had found the owner dead and freed its words before the
  // release failed; nothing else changed hands.
  EXPECT_NE(m.reader_owner(dead_slot), dead_owner);
  for (const auto& s : mine) EXPECT_EQ(m.reader_owner(s.slot_index), me.value);
  io.u->armed = false;
  for (const auto& s : mine) ASSERT_TRUE(m.unregister_reader(s));
}

// Processes claim and give back slots while reclaiming each other's: a slot
// given back is never handed over while its owner word still names the
// giver, so no claimant finds its claim overwritten and every give-back
// finds itself the owner.
TEST(SharedWalReaderSlots, GivingBackNeverOverwritesAConcurrentClaim) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  constexpr int kProcs = 4;
  std::vector<std::unique_ptr<Child>> kids;
  for (int k = 0; k < kProcs; ++k) {
    kids.push_back(std::make_unique<Child>([&, k](Child& c) {
      if (c.recv() != 'g') return 1;
      io::UnixIO io;
      auto opened = MappedSharedWalCoordination::create_or_open(io, p);
      if (!opened) return 2;
      MappedSharedWalCoordination& m = **opened;
      std::mt19937_64 rng(static_cast<uint64_t>(k) + 1);
      std::vector<SharedReaderSlot> held;
      for (int it = 0; it < 3000; ++it) {
        if (held.size() < 20 && rng() % 2 == 0) {
          const uint64_t tag = (static_cast<uint64_t>(k) << 32) | static_cast<uint64_t>(it);
          auto s = m.claim_reader_slot(m.owner_record(), tag);
          if (s) {
            if (m.reader_owner(s->slot_index) != m.owner_record().value) return 10;
            if (m.reader_max_frame(s->slot_index) != tag) return 11;
            held.push_back(*s);
          }
        } else if (!held.empty()) {
          const size_t at = rng() % held.size();
          const SharedReaderSlot s = held[at];
          if (m.reader_owner(s.slot_index) != m.owner_record().value) return 12;
          if (m.reader_max_frame(s.slot_index) != s.max_frame) return 13;
          if (!m.unregister_reader(s)) return 14;
          held.erase(held.begin() + static_cast<long>(at));
        }
        if (rng() % 8 == 0 && !m.min_active_reader_frame()) return 15;
        if (rng() % 8 == 0) {
          const uint32_t i = static_cast<uint32_t>(rng() % 64);
          if (!m.try_reclaim_dead_reader_owner(i, {m.reader_owner(i)})) return 16;
        }
      }
      for (const auto& s : held)
        if (!m.unregister_reader(s)) return 17;
      return 0;
    }));
  }
  for (auto& k : kids) k->send('g');
  for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, p);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->free_slot_bitmap(), kAllOnes);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ((*m)->reader_owner(i), 0u) << i;
    EXPECT_EQ((*m)->reader_max_frame(i), kAllOnes) << i;
  }
}

// Processes take turns at the writer and checkpoint locks: whoever holds a
// lock finds its own record in the owner word for as long as it holds it.
TEST(SharedWalLocksAcrossProcesses, AHoldersOwnerRecordIsNeverErasedByThePreviousHolder) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  std::vector<std::unique_ptr<Child>> kids;
  for (int k = 0; k < 4; ++k) {
    kids.push_back(std::make_unique<Child>([&](Child& c) {
      if (c.recv() != 'g') return 1;
      io::UnixIO io;
      auto opened = MappedSharedWalCoordination::create_or_open(io, p);
      if (!opened) return 2;
      MappedSharedWalCoordination& m = **opened;
      const SharedOwnerRecord me = m.owner_record();
      for (int it = 0; it < 4000; ++it) {
        const bool checkpoint = it % 2 == 1;
        if (!(checkpoint ? m.try_acquire_checkpoint(me) : m.try_acquire_writer(me))) continue;
        for (int look = 0; look < 20; ++look)
          if ((checkpoint ? m.checkpoint_owner() : m.writer_owner()) != me.value) return 10;
        if (!(checkpoint ? m.release_checkpoint(me) : m.release_writer(me))) return 11;
      }
      return 0;
    }));
  }
  for (auto& k : kids) k->send('g');
  for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
}

}  // namespace
}  // namespace shared_wal_test

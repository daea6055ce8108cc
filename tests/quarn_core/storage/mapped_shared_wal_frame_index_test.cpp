// The coordination file's frame index: look-ups from another process, roll
// back, growth by blocks up to overflow, a new generation, and random
// sequences answered exactly as the in-process frame index answers them.
#include <map>
#include <random>
#include <vector>

#include "quarn_core/storage/wal_file_shared.h"
#include "tests/quarn_core/storage/shared_wal_test_util.h"

namespace shared_wal_test {
namespace {

using Mapping = std::shared_ptr<MappedSharedWalCoordination>;
constexpr uint64_t kNone = ~uint64_t{0};

// Answers look-ups through a mapping of its own: 'f' page lo hi -> frame or
// kNone; 'i' lo hi -> count, then page and frame of each.
int lookup_server(Child& c, const std::string& p) {
  if (c.recv() != 'o') return 1;
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, p);
  if (!m || (*m)->open_mode() != SharedWalCoordinationOpenMode::MultiProcess) return 2;
  c.send('1');
  for (;;) {
    const char cmd = c.recv();
    if (cmd == 'f') {
      const uint64_t page = c.recv_u64(), lo = c.recv_u64(), hi = c.recv_u64();
      auto r = (*m)->find_latest_frame(page, lo, hi);
      c.send_u64(r && *r ? **r : kNone);
    } else if (cmd == 'i') {
      const uint64_t lo = c.recv_u64(), hi = c.recv_u64();
      auto r = (*m)->iter_latest_frames(lo, hi);
      if (!r) return 3;
      c.send_u64(r->size());
      for (auto [page, frame] : *r) {
        c.send_u64(page);
        c.send_u64(frame);
      }
    } else {
      return 0;
    }
  }
}

struct Remote {
  Child& c;
  uint64_t find(uint64_t page, uint64_t lo, uint64_t hi) {
    c.send('f');
    c.send_u64(page);
    c.send_u64(lo);
    c.send_u64(hi);
    return c.recv_u64();
  }
  std::vector<std::pair<uint64_t, uint64_t>> iter(uint64_t lo, uint64_t hi) {
    c.send('i');
    c.send_u64(lo);
    c.send_u64(hi);
    std::vector<std::pair<uint64_t, uint64_t>> out(c.recv_u64());
    for (auto& [page, frame] : out) {
      page = c.recv_u64();
      frame = c.recv_u64();
    }
    return out;
  }
};

void publish_max(MappedSharedWalCoordination& m, uint64_t max_frame) {
  SharedWalCoordinationHeader h = m.read_header_snapshot();
  h.max_frame = max_frame;
  m.publish_header(h);
}

TEST(SharedWalFrameIndex, LookupsRollbackAndNewGenerationSeenFromAnotherProcess) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  Child server([&](Child& c) { return lookup_server(c, p); });
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, p);
  ASSERT_TRUE(opened);
  MappedSharedWalCoordination& m = **opened;
  server.send('o');
  ASSERT_EQ(server.recv(), '1');
  Remote other{server};

  // Page 5 at frames 3, 7 and 12 among other pages.
  for (uint64_t f = 1; f <= 12; ++f) ASSERT_TRUE(m.record_frame(f == 3 || f == 7 || f == 12 ? 5 : 100 + f, f));
  publish_max(m, 12);
  EXPECT_EQ(other.find(5, 0, 10), 7u);
  EXPECT_EQ(other.find(5, 0, 2), kNone);
  EXPECT_EQ(other.find(5, 8, 10), kNone);
  EXPECT_EQ(other.find(5, 0, 12), 12u);
  EXPECT_EQ(other.find(5, 12, 12), 12u);
  EXPECT_EQ(other.find(104, 0, 12), 4u);
  EXPECT_EQ(other.find(99, 0, 12), kNone);
  std::vector<std::pair<uint64_t, uint64_t>> want = {{5, 12}};
  for (uint64_t f = 1; f <= 11; ++f)
    if (f != 3 && f != 7) want.emplace_back(100 + f, f);
  EXPECT_EQ(other.iter(0, 12), want);
  EXPECT_EQ(other.iter(0, 7).front(), (std::pair<uint64_t, uint64_t>{5, 7}));
  EXPECT_EQ(other.iter(13, 20), (std::vector<std::pair<uint64_t, uint64_t>>{}));
  // A page whose newest frame below hi is older than lo is left out, not
  // replaced by an older one.
  EXPECT_EQ(other.iter(8, 10), (std::vector<std::pair<uint64_t, uint64_t>>{{108, 8}, {109, 9}, {110, 10}}));

  // Frame 1 while the published max_frame is 0 starts a new generation.
  publish_max(m, 0);
  ASSERT_TRUE(m.record_frame(1, 1));
  EXPECT_EQ(m.frame_index_len(), 1u);
  EXPECT_EQ(other.find(5, 0, 100), kNone);
  // Frame 1 again without that is out of order.
  publish_max(m, 1);
  auto again = m.record_frame(2, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_text(again.error()),
            "shared WAL frame ids must increase monotonically: new_frame_id=1, previous_frame_id=1, slot=1, "
            "shared_max_frame=1");

  // Frames 2..10 (page 1 again at 8), then roll back to 5.
  for (uint64_t f = 2; f <= 10; ++f) ASSERT_TRUE(m.record_frame(f == 8 ? 1 : f, f));
  ASSERT_TRUE(m.rollback_frames(5));
  EXPECT_EQ(m.frame_index_len(), 5u);
  EXPECT_EQ(other.find(1, 0, 100), 1u);
  for (uint64_t page = 2; page <= 5; ++page) EXPECT_EQ(other.find(page, 0, 100), page);
  for (uint64_t page = 6; page <= 10; ++page) EXPECT_EQ(other.find(page, 0, 100), kNone) << page;
  ASSERT_TRUE(m.rollback_frames(7));  // nothing above 7: unchanged
  EXPECT_EQ(m.frame_index_len(), 5u);
  ASSERT_TRUE(m.record_frame(9, 6));
  EXPECT_EQ(other.find(9, 0, 100), 6u);

  m.discard_durable_frame_index_for_exclusive_rebuild();
  EXPECT_EQ(m.frame_index_len(), 0u);
  EXPECT_EQ(other.find(1, 0, 100), kNone);
  server.send('q');
  EXPECT_EQ(server.wait(), 0);
}

TEST(SharedWalFrameIndex, GrowsBlockByBlockUntilItOverflows) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  Child server([&](Child& c) { return lookup_server(c, p); });
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, p);
  ASSERT_TRUE(opened);
  MappedSharedWalCoordination& m = **opened;

  for (uint64_t f = 1; f <= 4096; ++f) ASSERT_TRUE(m.record_frame(f, f));
  EXPECT_EQ(file_size(p), SHARED_WAL_NEW_FILE_LEN);
  EXPECT_EQ(m.frame_index_block_count(), 1u);
  ASSERT_TRUE(m.record_frame(4097, 4097));
  EXPECT_EQ(file_size(p), SHARED_WAL_NEW_FILE_LEN + 81920);
  EXPECT_EQ(m.frame_index_block_count(), 2u);
  EXPECT_EQ(m.frame_index_len(), 4097u);

  // The other process maps the second block when it first needs it.
  server.send('o');
  ASSERT_EQ(server.recv(), '1');
  Remote other{server};
  EXPECT_EQ(other.find(4097, 0, 5000), 4097u);
  EXPECT_EQ(other.find(4096, 0, 5000), 4096u);
  EXPECT_EQ(other.find(1, 0, 5000), 1u);
  EXPECT_EQ(other.find(4097, 0, 4096), kNone);

  for (uint64_t f = 4098; f <= 262145; ++f) ASSERT_TRUE(m.record_frame(f, f));
  EXPECT_EQ(m.frame_index_len(), 262144u);
  EXPECT_TRUE(m.frame_index_overflowed());
  EXPECT_EQ(m.frame_index_block_count(), 64u);
  EXPECT_EQ(file_size(p), 4096u + 64u * 81920u);
  EXPECT_EQ(other.find(262144, 0, kNone - 1), 262144u);
  EXPECT_EQ(other.find(262145, 0, kNone - 1), kNone);
  EXPECT_EQ(other.find(131072, 0, kNone - 1), 131072u);
  EXPECT_EQ(other.iter(262000, 262144).size(), 145u);

  // A new generation empties the index and clears the overflow.
  ASSERT_TRUE(m.record_frame(7, 1));
  EXPECT_EQ(m.frame_index_len(), 1u);
  EXPECT_FALSE(m.frame_index_overflowed());
  EXPECT_EQ(other.find(7, 0, 10), 1u);
  EXPECT_EQ(other.find(5, 0, 10), kNone);
  server.send('q');
  EXPECT_EQ(server.wait(), 0);
}

// A commit reserves the blocks its frames will fill before it writes them:
// recording them afterwards grows and maps nothing, up to the index's
// capacity (frames past it overflow as before).
TEST(SharedWalFrameIndex, ReservedFramesAreRecordedWithoutGrowing) {
  struct Case {
    const char* name;
    uint64_t recorded;  // entries present (published) before the commit
    uint64_t frames;    // the commit's frames
    uint32_t blocks;    // block count once reserved
  };
  for (const Case& c : {Case{"within the first block", 0, 4096, 1}, Case{"a new log needing two blocks", 0, 4097, 2},
                        Case{"past the recorded entries", 4000, 200, 2},
                        Case{"beyond the capacity", 0, 300000, 64}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir / "db-qshm";
    io::UnixIO io;
    auto opened = MappedSharedWalCoordination::create_or_open(io, p);
    ASSERT_TRUE(opened);
    MappedSharedWalCoordination& m = **opened;
    for (uint64_t f = 1; f <= c.recorded; ++f) ASSERT_TRUE(m.record_frame(f, f));
    publish_max(m, c.recorded);
    const uint64_t last = c.recorded + c.frames;
    ASSERT_TRUE(m.reserve_frames(last, c.frames));
    EXPECT_EQ(m.frame_index_block_count(), c.blocks);
    const uint64_t size = file_size(p);
    for (uint64_t f = c.recorded + 1; f <= last; ++f) ASSERT_TRUE(m.record_frame(f % 5000 + 1, f));
    EXPECT_EQ(file_size(p), size);
    EXPECT_EQ(m.frame_index_block_count(), c.blocks);
    EXPECT_EQ(m.frame_index_len(), std::min<uint64_t>(last, SHARED_WAL_INDEX_CAPACITY));
    EXPECT_EQ(m.frame_index_overflowed(), last > SHARED_WAL_INDEX_CAPACITY);
  }
}

// Counts written into the live file by a foreign process are checked
// against the file before a block is mapped: an error, not a mapping that
// faults when touched.
TEST(SharedWalFrameIndex, CountsBeyondTheFileAreCorruptNotFollowed) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  RawFile raw(p);
  io::UnixIO io;
  auto opened = MappedSharedWalCoordination::create_or_open(io, p);
  ASSERT_TRUE(opened);
  MappedSharedWalCoordination& m = **opened;
  for (uint64_t f = 1; f <= 3; ++f) ASSERT_TRUE(m.record_frame(f, f));
  raw.write<uint32_t>(32, 3);     // block count
  raw.write<uint32_t>(40, 9000);  // frame_index_len
  const std::string message = "shared WAL coordination file has unexpected size: got 86016, expected at least 167936";
  auto found = m.find_latest_frame(1, 0, 10);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), TolveError::Kind::Corrupt);
  EXPECT_EQ(error_text(found.error()), message);
  auto walked = m.iter_latest_frames(0, 10);
  ASSERT_FALSE(walked);
  EXPECT_EQ(error_text(walked.error()), message);
  EXPECT_FALSE(m.rollback_frames(1));
  auto recorded = m.record_frame(4, 9001);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(error_text(recorded.error()), "shared WAL frame index block missing");
  raw.write<uint32_t>(32, 0);
  recorded = m.record_frame(4, 9001);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(error_text(recorded.error()), "shared WAL coordination map frame index block count out of range: 0");
  // Sound counts again: the index answers as before.
  raw.write<uint32_t>(32, 1);
  raw.write<uint32_t>(40, 3);
  EXPECT_EQ(*m.find_latest_frame(2, 0, 10), 2u);
}

// Appends, commits, rollbacks and new generations in random order: every
// look-up and every walk of the mapped index equals the in-process index's.
TEST(SharedWalFrameIndex, AnswersAsTheInProcessIndexUnderRandomSequences) {
  TempDir dir;
  io::UnixIO io;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto opened = MappedSharedWalCoordination::create_or_open(io, dir / ("s" + std::to_string(seed) + "-qshm"));
    ASSERT_TRUE(opened);
    MappedSharedWalCoordination& m = **opened;
    quarn_core::storage::WalFrameIndex local;
    uint64_t last = 0;
    const uint64_t pages = seed % 3 == 0 ? 20 : seed % 3 == 1 ? 700 : 9000;
    for (int step = 0; step < 120; ++step) {
      const unsigned op = rng() % 20;
      if (op < 12) {  // append a batch
        const uint64_t n = 1 + rng() % 300;
        for (uint64_t k = 0; k < n; ++k) {
          const uint64_t page = 1 + rng() % pages;
          ++last;
          ASSERT_TRUE(m.record_frame(page, last));
          local.add(page, last);
        }
      } else if (op < 16) {  // commit
        publish_max(m, last);
      } else if (op < 19) {  // roll back
        const uint64_t to = last == 0 ? 0 : rng() % (last + 1);
        ASSERT_TRUE(m.rollback_frames(to));
        local.truncate_after(to);
        last = std::min(last, to);
      } else {  // restart the log
        publish_max(m, 0);
        last = 0;
      }
      ASSERT_EQ(m.frame_index_len(), local.frame_count());
      for (int q = 0; q < 40; ++q) {
        const uint64_t page = 1 + rng() % pages;
        const uint64_t hi = rng() % (last + 2);
        const uint64_t lo = rng() % 4 == 0 ? rng() % (hi + 1) : 0;
        const uint64_t want = local.find(page, hi);
        auto got = m.find_latest_frame(page, lo, hi);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->value_or(0), want >= lo ? want : 0) << "page " << page << " lo " << lo << " hi " << hi;
      }
      const uint64_t hi = rng() % (last + 2);
      std::map<uint64_t, uint64_t> want;
      local.for_each_page(hi, [&](uint64_t page, uint64_t frame) { want[page] = frame; });
      auto walked = m.iter_latest_frames(0, hi);
      ASSERT_TRUE(walked);
      ASSERT_EQ(*walked, (std::vector<std::pair<uint64_t, uint64_t>>(want.begin(), want.end())));
    }
  }
}

}  // namespace
}  // namespace shared_wal_test

// The log's page-to-frame index against a plain model (a list of frames
// per page) under random appends, reused numbers, rollbacks and restarts:
// every reader's lookup, the checkpoint's walk and the per-page lists agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "quarn_core/storage/wal_file_shared.h"

namespace quarn_test {
namespace {

using quarn_core::storage::WalFrameIndex;

struct Model {
  std::map<uint64_t, std::vector<uint64_t>> frames;
  void truncate_after(uint64_t frame) {
    for (auto it = frames.begin(); it != frames.end();) {
      auto& v = it->second;
      v.erase(std::upper_bound(v.begin(), v.end(), frame), v.end());
      it = v.empty() ? frames.erase(it) : std::next(it);
    }
  }
  uint64_t find(uint64_t page, uint64_t upper) const {
    auto it = frames.find(page);
    if (it == frames.end()) return 0;
    uint64_t best = 0;
    for (uint64_t f : it->second) {
      if (f <= upper) best = f;
    }
    return best;
  }
};

void expect_same(const WalFrameIndex& idx, const Model& m, uint64_t last, std::mt19937& rng) {
  ASSERT_EQ(idx.page_count(), m.frames.size());
  for (const auto& [page, frames] : m.frames) {
    ASSERT_TRUE(idx.contains(page));
    ASSERT_EQ(idx.at(page), frames) << "page " << page;
  }
  for (int i = 0; i < 50; ++i) {
    const uint64_t page = 1 + rng() % 70;
    const uint64_t upper = rng() % (last + 2);
    ASSERT_EQ(idx.find(page, upper), m.find(page, upper)) << "page " << page << " upper " << upper;
  }
  const uint64_t upper = rng() % (last + 2);
  std::map<uint64_t, uint64_t> walked;
  idx.for_each_page(upper, [&](uint64_t page, uint64_t frame) { walked[page] = frame; });
  std::map<uint64_t, uint64_t> want;
  for (const auto& [page, frames] : m.frames) {
    if (const uint64_t f = m.find(page, upper)) want[page] = f;
  }
  ASSERT_EQ(walked, want);
  // The checkpoint's walk, a few frames at a time from the first one it
  // copies: each page once, at its newest frame, in frame order.
  const uint64_t from = 1 + rng() % (upper + 1);
  std::vector<std::pair<uint64_t, uint64_t>> stepped;
  for (uint64_t next = from; next <= upper;) {
    const size_t before = stepped.size();
    const size_t limit = 1 + rng() % 5;
    next = idx.for_each_latest_from(next, upper, limit,
                                    [&](uint64_t page, uint64_t frame) { stepped.emplace_back(frame, page); });
    ASSERT_LE(stepped.size() - before, limit);
  }
  std::vector<std::pair<uint64_t, uint64_t>> want_stepped;
  for (const auto& [page, frame] : want) {
    if (frame >= from) want_stepped.emplace_back(frame, page);
  }
  std::sort(want_stepped.begin(), want_stepped.end());
  ASSERT_EQ(stepped, want_stepped);
}

// Appends one frame per page in `pages`, from frame `first` on, into both.
void append(WalFrameIndex& idx, Model& m, uint64_t first, const std::vector<uint64_t>& pages) {
  uint64_t frame = first;
  for (uint64_t page : pages) {
    m.truncate_after(frame - 1);
    m.frames[page].push_back(frame);
    idx.add(page, frame++);
  }
}

TEST(WalFrameIndex, MatchesPerPageListsUnderReuseAndRollback) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    WalFrameIndex idx;
    Model m;
    uint64_t last = 0;
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = rng() % 100;
      if (op < 80) {
        // Appends, mostly to a few hot pages; sometimes a number is reused
        // (a rollback the index did not hear of).
        uint64_t frame = last + 1;
        if (op < 4 && last > 0) frame = 1 + rng() % last;
        // A jump leaves a gap, sometimes past the room the index has yet.
        if (op >= 4 && op < 6) frame += rng() % 300;
        const uint64_t page = rng() % 4 == 0 ? 1 + rng() % 70 : 1 + rng() % 6;
        m.truncate_after(frame - 1);
        m.frames[page].push_back(frame);
        idx.add(page, frame);
        last = frame;
      } else if (op < 95) {
        const uint64_t keep = last == 0 ? 0 : rng() % (last + 1);
        m.truncate_after(keep);
        idx.truncate_after(keep);
        last = std::min(last, keep);
      } else if (op < 97) {
        m.frames.clear();
        idx.clear();
        last = 0;
      }
      if (step % 100 == 0) expect_same(idx, m, last, rng);
    }
    expect_same(idx, m, last, rng);
    // Built again frame by frame, the index is equal to itself.
    WalFrameIndex again;
    std::vector<std::pair<uint64_t, uint64_t>> by_frame;
    for (const auto& [page, frames] : m.frames) {
      for (uint64_t f : frames) by_frame.emplace_back(f, page);
    }
    std::sort(by_frame.begin(), by_frame.end());
    for (const auto& [f, page] : by_frame) again.add(page, f);
    EXPECT_EQ(again.page_count(), idx.page_count());
    for (const auto& [page, frames] : m.frames) EXPECT_EQ(again.at(page), frames);
  }
}

// Logs past one chunk of frames and a page table grown many times: pages
// far apart and pages whose numbers share their low bits (every 4096th),
// a rollback across a chunk boundary and a rewrite of the same numbers.
TEST(WalFrameIndex, LargeLogsAcrossChunksAndStridedPages) {
  std::mt19937 rng(7);
  WalFrameIndex idx;
  Model m;
  std::vector<uint64_t> pages;
  for (uint64_t i = 1; i <= 6000; ++i) pages.push_back(i * 4096);
  for (uint64_t i = 1; i <= 3000; ++i) pages.push_back(1 + rng() % 2000000);
  append(idx, m, 1, pages);
  uint64_t last = pages.size();
  expect_same(idx, m, last, rng);
  // Probe lookups of pages never written, among the strided ones.
  for (uint64_t i = 1; i <= 200; ++i) EXPECT_EQ(idx.find(i * 4096 + 1, last), m.find(i * 4096 + 1, last));
  // Half of the strided pages again, then a rollback to inside the first
  // chunk: the heads of the pages rewritten go back to their first frames.
  std::vector<uint64_t> again(pages.begin(), pages.begin() + 3000);
  append(idx, m, last + 1, again);
  last += again.size();
  expect_same(idx, m, last, rng);
  m.truncate_after(4000);
  idx.truncate_after(4000);
  last = 4000;
  expect_same(idx, m, last, rng);
  EXPECT_EQ(idx.frame_count(), 4000u);
  EXPECT_EQ(idx.find(4096, 4000), 1u);
  EXPECT_FALSE(idx.contains(4001 * 4096));
  // Room reserved, the same numbers written again.
  idx.reserve(9000, 5000);
  std::vector<uint64_t> rest(pages.begin() + 4000, pages.end());
  append(idx, m, 4001, rest);
  last = pages.size();
  expect_same(idx, m, last, rng);
}

TEST(WalFrameIndex, RefusesNumbersItCannotHold) {
  WalFrameIndex idx;
  idx.add(0, 1);                   // page 0 does not exist
  idx.add(3, 0);                   // nor frame 0
  idx.add(uint64_t{1} << 33, 1);  // a page number no file has
  EXPECT_EQ(idx.page_count(), 0u);
  EXPECT_EQ(idx.find(3, 10), 0u);
  idx.add(3, 2);  // frame 1 left as a gap
  EXPECT_EQ(idx.at(3), std::vector<uint64_t>{2});
  EXPECT_EQ(idx.find(3, 1), 0u);
  idx.truncate_after(1);
  EXPECT_FALSE(idx.contains(3));
}

}  // namespace
}  // namespace quarn_test

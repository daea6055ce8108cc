// The store's row filter: a noted row always answers "maybe" (a "no" for a
// row with a chain would hide its versions from a seek), and absent rows
// answer "no" often enough to spare the map's search, in the memory the
// noted rows need.
#include "quarn_core/mvcc/database/row_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace quarn_core::mvcc::database {
namespace {

struct Probe {
  int64_t table;
  int64_t rowid;
};

// Share of `absent` rows that answer "maybe".
double false_positive_share(const RowFilter& f, const std::vector<Probe>& absent) {
  size_t maybe = 0;
  for (const Probe& p : absent) maybe += f.may_have(MVTableId{p.table}, p.rowid) ? 1 : 0;
  return static_cast<double>(maybe) / static_cast<double>(absent.size());
}

TEST(RowFilter, EveryNotedRowMayHaveAChainWhateverItsKey) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<Probe> noted = {{-2, 1},       {-2, 0},        {-2, -1},           {-2, kMin},
                                    {-2, kMax},    {-3, 1},        {-2, 32767},        {-2, 32768},
                                    {5, 1 << 20},  {-1, 42},       {-7, kMax - 32768}, {-2, (int64_t{1} << 40) + 7}};
  RowFilter f;
  for (const Probe& p : noted) {
    EXPECT_FALSE(f.may_have(MVTableId{p.table}, p.rowid)) << p.table << ":" << p.rowid;
    f.note(MVTableId{p.table}, p.rowid);
  }
  for (const Probe& p : noted) EXPECT_TRUE(f.may_have(MVTableId{p.table}, p.rowid)) << p.table << ":" << p.rowid;
}

// A few thousand neighbouring rows, as writers of one table version them:
// one segment, and the table's other rows and another table's same rowids
// mostly answer "no".
TEST(RowFilter, NeighbouringRowsHoldOneSegmentAndLeaveOthersClear) {
  RowFilter f;
  for (int64_t r = 1; r <= 8000; ++r) f.note(MVTableId{-2}, r);
  EXPECT_LE(f.bytes_held(), 2 * RowFilter::kWordsPerSegment * sizeof(uint64_t));
  std::vector<Probe> absent;
  for (int64_t r = 8001; r <= 40000; ++r) absent.push_back({-2, r});
  for (int64_t r = 1; r <= 8000; ++r) absent.push_back({-3, r});
  EXPECT_LT(false_positive_share(f, absent), 0.05);
}

// Scattered rowids over several tables fill the filter like a hash: the
// share of absent rows answering "maybe" stays near the share of bits set.
TEST(RowFilter, ScatteredRowsAnswerNoForMostAbsentRows) {
  RowFilter f;
  std::mt19937_64 rng(7);
  std::vector<Probe> noted;
  for (int i = 0; i < 20000; ++i) noted.push_back({-2 - static_cast<int64_t>(rng() % 8), static_cast<int64_t>(rng() >> 1)});
  for (const Probe& p : noted) f.note(MVTableId{p.table}, p.rowid);
  for (const Probe& p : noted) ASSERT_TRUE(f.may_have(MVTableId{p.table}, p.rowid));
  std::vector<Probe> absent;
  for (int i = 0; i < 100000; ++i) absent.push_back({-2 - static_cast<int64_t>(rng() % 8), static_cast<int64_t>(rng() >> 1)});
  EXPECT_LT(false_positive_share(f, absent), 0.05);
}

// Threads that note rows of the same segments at once, each making the
// segment it first needs: no note is lost to a segment made twice.
TEST(RowFilter, ConcurrentNotesAreAllKept) {
  RowFilter f;
  constexpr int kThreads = 8;
  constexpr int64_t kRows = 4000;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&f, t] {
      for (int64_t j = 0; j < kRows; ++j) f.note(MVTableId{-2 - (j % 3)}, (j * kThreads + t) * 977);
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int64_t j = 0; j < kRows; ++j)
      ASSERT_TRUE(f.may_have(MVTableId{-2 - (j % 3)}, (j * kThreads + t) * 977)) << t << ":" << j;
}

}  // namespace
}  // namespace quarn_core::mvcc::database

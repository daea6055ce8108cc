#include "quarn_core/mvcc/database/row_filter.h"

#include <new>

namespace quarn_core::mvcc::database {

RowFilter::~RowFilter() {
  for (auto& s : segments_) delete[] s.load(std::memory_order_acquire);
}

RowFilter::Place RowFilter::place(MVTableId table, int64_t rowid) {
  const uint64_t r = static_cast<uint64_t>(rowid);
  uint64_t h = (r >> kRunBits) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(table.value) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  // The run's segment from the hash's top bits, its rotation within the
  // segment from the low ones: two runs that share a segment overlap only
  // where their rotations bring them together.
  const size_t segment = static_cast<size_t>(h >> (64 - 5)) % kSegments;
  const size_t bit = static_cast<size_t>((r + h) & ((uint64_t{1} << kRunBits) - 1));
  return Place{segment, bit / 64, uint64_t{1} << (bit % 64)};
}

void RowFilter::note(MVTableId table, int64_t rowid) {
  const Place p = place(table, rowid);
  std::atomic<uint64_t>* seg = segments_[p.segment].load(std::memory_order_acquire);
  if (seg == nullptr) {
    auto* fresh = new (std::nothrow) std::atomic<uint64_t>[kWordsPerSegment]();
    if (fresh == nullptr) {
      saturated_.store(true, std::memory_order_release);
      return;
    }
    if (segments_[p.segment].compare_exchange_strong(seg, fresh, std::memory_order_acq_rel)) {
      seg = fresh;
    } else {
      delete[] fresh;
    }
  }
  // Most notes find the bit set (every version of a row notes it): a load
  // keeps the line shared among the threads that read it.
  std::atomic<uint64_t>& w = seg[p.word];
  if ((w.load(std::memory_order_acquire) & p.mask) == 0) w.fetch_or(p.mask, std::memory_order_release);
}

bool RowFilter::may_have(MVTableId table, int64_t rowid) const {
  const Place p = place(table, rowid);
  const std::atomic<uint64_t>* seg = segments_[p.segment].load(std::memory_order_acquire);
  if (seg == nullptr) return saturated_.load(std::memory_order_acquire);
  return (seg[p.word].load(std::memory_order_acquire) & p.mask) != 0 || saturated_.load(std::memory_order_acquire);
}

size_t RowFilter::bytes_held() const {
  size_t n = 0;
  for (const auto& s : segments_)
    if (s.load(std::memory_order_acquire) != nullptr) n += kWordsPerSegment * sizeof(uint64_t);
  return n;
}

}  // namespace quarn_core::mvcc::database

#pragma once
// RowFilter: which table rows ever had a version chain, one bit per
// (table, rowid). A clear bit proves there is none, so a seek of one rowid
// skips the map's search; a bit is set before its chain is added and never
// cleared (a chain collected later, or a bit shared, only costs a search).
//
// The bits sit in 4 KB segments made on first use, up to 128 KB in all.
// A segment holds a run of 32768 consecutive rowids of one table (placed
// and rotated by a hash of the table and the run), so the rows a table
// touches near each other share a segment and a few cache lines: a store
// that versions a few thousand neighbouring rows holds one segment, and its
// absent rows answer "no" unless another run landed on the same bits.
// Scattered rowids fill the segments like a hash over the whole table.
//
// Threads: any number may note and ask at once; a segment is published by
// one compare-and-swap and freed only with the filter.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quarn_core/mvcc/database/row.h"

namespace quarn_core::mvcc::database {

class RowFilter {
 public:
  static constexpr unsigned kRunBits = 15;  // rowids per segment: 1 << kRunBits
  static constexpr size_t kSegments = 32;
  static constexpr size_t kWordsPerSegment = (size_t{1} << kRunBits) / 64;

  RowFilter() = default;
  RowFilter(const RowFilter&) = delete;
  RowFilter& operator=(const RowFilter&) = delete;
  ~RowFilter();

  // Sets the row's bit. When its segment cannot be had, every row answers
  // "maybe" from then on.
  void note(MVTableId table, int64_t rowid);
  bool may_have(MVTableId table, int64_t rowid) const;
  // The bytes of the segments made so far.
  size_t bytes_held() const;

 private:
  struct Place {
    size_t segment;
    size_t word;
    uint64_t mask;
  };
  static Place place(MVTableId table, int64_t rowid);

  std::array<std::atomic<std::atomic<uint64_t>*>, kSegments> segments_{};
  std::atomic<bool> saturated_{false};
};

}  // namespace quarn_core::mvcc::database

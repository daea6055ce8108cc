#pragma once
// RowSet: a set of rowids a program fills and then either drains in
// ascending order (RowSetRead) or tests batch by batch (RowSetTest).
// Adding is an append; the values are sorted once, at the first read, or
// moved into the ordered set in bulk when the batch number changes. A set
// leaves Collecting for Testing or Draining and never returns.
//
// UPDATE and DELETE collect hundreds of thousands of rowids here, so the
// values are not kept in one growing array (its doubling holds old and new
// buffers at once): every kRunValues values are sorted, deduplicated and
// packed into their own run as varint gaps, a few bytes a value, and the
// first read merges the runs, freeing each as it runs out.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {

class RowSet {
 public:
  enum class Mode : uint8_t { Collecting, Testing, Draining };
  // Values gathered unpacked before they are sealed into a run.
  static constexpr size_t kRunValues = 8192;

  // Internal error once draining has begun.
  Result<void> insert(int64_t v);
  // The smallest value left, taken out; none when empty. Internal error
  // once testing has begun with values.
  Result<std::optional<int64_t>> smallest();
  // Whether `v` was in the set as of the start of `batch` (batch 0 never
  // tests; -1 tests without adding). Adds `v` unless found or batch is -1.
  Result<bool> test(int64_t v, int32_t batch);

  Mode mode() const { return mode_; }

  // Empty again and collecting, as a new set is. The array of the newest
  // values keeps its buffer when it is small: a statement run again fills
  // its set again each run (a DELETE's rowids), and a set made for every
  // run cost more than the values it held.
  void clear();

 private:
  // Ascending distinct values: the first as its offset from 0, then the
  // gaps, each an unsigned LEB128 varint (wrapping 64-bit arithmetic).
  struct Run {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  // Draining: a run's next value and where the rest of it starts.
  struct Cursor {
    int64_t value;
    const uint8_t* next;
    const uint8_t* end;
    size_t run;
  };

  void seal_pending();
  bool has_pending() const { return !pending_.empty() || !runs_.empty(); }

  Mode mode_ = Mode::Collecting;
  std::vector<int64_t> pending_;  // the newest values, fewer than kRunValues
  std::vector<Run> runs_;
  std::vector<uint8_t> scratch_;  // a run being packed
  std::set<int64_t> set_;         // Testing
  int32_t batch_ = 0;             // Testing
  std::vector<Cursor> heap_;      // Draining: min-heap over the runs
  std::optional<int64_t> last_;   // Draining: the value read last
};

}  // namespace quarn_core::vdbe

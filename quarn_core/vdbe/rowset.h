#pragma once
// RowSet: a set of rowids a program fills and then either drains in
// ascending order (RowSetRead) or tests batch by batch (RowSetTest).
// Adding is an append; the values are sorted once, at the first read, or
// moved into the ordered set in bulk when the batch number changes. A set
// leaves Collecting for Testing or Draining and never returns.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {

class RowSet {
 public:
  enum class Mode : uint8_t { Collecting, Testing, Draining };

  // Internal error once draining has begun.
  Result<void> insert(int64_t v);
  // The smallest value left, taken out; none when empty. Internal error
  // once testing has begun with values.
  Result<std::optional<int64_t>> smallest();
  // Whether `v` was in the set as of the start of `batch` (batch 0 never
  // tests; -1 tests without adding). Adds `v` unless found or batch is -1.
  Result<bool> test(int64_t v, int32_t batch);

  Mode mode() const { return mode_; }

 private:
  Mode mode_ = Mode::Collecting;
  std::vector<int64_t> pending_;
  std::set<int64_t> set_;   // Testing
  int32_t batch_ = 0;       // Testing
  std::vector<int64_t> drain_;  // Draining, descending
};

}  // namespace quarn_core::vdbe

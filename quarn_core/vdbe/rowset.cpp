#include "quarn_core/vdbe/rowset.h"

#include <algorithm>

namespace quarn_core::vdbe {

Result<void> RowSet::insert(int64_t v) {
  if (mode_ == Mode::Draining) return Err(TolveError::internal("cannot insert after smallest() has been used"));
  pending_.push_back(v);
  return {};
}

Result<std::optional<int64_t>> RowSet::smallest() {
  if (mode_ == Mode::Testing) {
    if (!set_.empty() || !pending_.empty()) {
      return Err(TolveError::internal("cannot call smallest() after test() has been used"));
    }
    return std::optional<int64_t>();
  }
  if (mode_ == Mode::Collecting && !pending_.empty()) {
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    std::reverse(pending_.begin(), pending_.end());
    drain_ = std::move(pending_);
    pending_.clear();
    mode_ = Mode::Draining;
  }
  if (drain_.empty()) return std::optional<int64_t>();
  const int64_t v = drain_.back();
  drain_.pop_back();
  return std::optional<int64_t>(v);
}

Result<bool> RowSet::test(int64_t v, int32_t batch) {
  if (batch != 0) {
    if (mode_ == Mode::Draining) return Err(TolveError::internal("cannot call test() after smallest() has started"));
    if (mode_ == Mode::Collecting) {
      mode_ = Mode::Testing;
      set_.clear();
      batch_ = 0;
    }
    if (batch != batch_) {
      set_.insert(pending_.begin(), pending_.end());
      pending_.clear();
      batch_ = batch;
    }
    if (set_.contains(v)) return true;
    if (batch == -1) return false;
  }
  QTRY_VOID(insert(v));
  return false;
}

}  // namespace quarn_core::vdbe

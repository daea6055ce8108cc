/*
 * Raises the counter in retry loops and lowers it with a single exchange, 0 standing for no rowid
 * yet. A failed exchange loads the value it met, so a retry decides from the newest counter.
 */
#include "quarn_core/mvcc/database/rowid_allocator.h"

#include <limits>

namespace quarn_core::mvcc::database {

void RowidAllocator::initialize(std::optional<int64_t> max) {
  if (max) {
    int64_t cur = max_rowid.load(std::memory_order_acquire);
    for (;;) {
      const int64_t want = (cur != 0 && cur >= *max) ? cur : *max;
      if (want == cur || max_rowid.compare_exchange_weak(cur, want, std::memory_order_acq_rel)) break;
    }
  }
  initialized.store(true, std::memory_order_release);
}

std::optional<std::pair<int64_t, std::optional<int64_t>>> RowidAllocator::get_next_rowid() {
  int64_t cur = max_rowid.load(std::memory_order_acquire);
  for (;;) {
    // Checked before adding, so cur + 1 cannot overflow.
    if (cur == std::numeric_limits<int64_t>::max()) return std::nullopt;
    if (max_rowid.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) {
      // From 10 this gives (11, 10), from 0 it gives (1, none).
      return std::pair{cur + 1, cur != 0 ? std::optional<int64_t>(cur) : std::nullopt};
    }
  }
}

std::optional<int64_t> RowidAllocator::observe(int64_t rowid) {
  int64_t cur = max_rowid.load(std::memory_order_acquire);
  while (cur < rowid) {
    if (max_rowid.compare_exchange_weak(cur, rowid, std::memory_order_acq_rel)) return cur;
  }
  return std::nullopt;
}

bool RowidAllocator::take_back(int64_t before, int64_t after) {
  int64_t cur = after;
  // The strong form, as there is no retry: a spurious failure would be reported as a move by
  // someone else.
  return max_rowid.compare_exchange_strong(cur, before, std::memory_order_acq_rel);
}

std::string RowidAllocator::debug() const {
  return "RowidAllocator { lock: " + lock.debug() + ", max_rowid: " + std::to_string(max_rowid.load()) +
         ", initialized: " + (initialized.load() ? "true" : "false") + " }";
}

}  // namespace quarn_core::mvcc::database

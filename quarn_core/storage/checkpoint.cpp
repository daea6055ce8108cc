/*
 * Supports a resumable checkpoint with mode parsing, debug text, lock hand-over and the
 * bookkeeping of page images. A lock guard travels by move, inside a result if need be, and its
 * last holder gives the locks back through the shared coordination object. The batch counts runs
 * of adjacent pages as they are inserted, so no later scan is needed.
 */
#include "quarn_core/storage/checkpoint.h"

#include <fmt/format.h>

#include <iterator>

#include "quarn_core/storage/wal_coordination.h"

namespace quarn_core::storage {

namespace {
// Folds only `a`, so `b` must be given in lower case.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<CheckpointMode> CheckpointMode::parse(std::string_view name) {
  if (ascii_ieq(name, "passive")) return passive();
  if (ascii_ieq(name, "full")) return full();
  if (ascii_ieq(name, "restart")) return restart();
  if (ascii_ieq(name, "truncate")) return truncate();
  return std::nullopt;
}

std::string CheckpointMode::debug() const {
  auto bound = [&] {
    return upper_bound_inclusive ? fmt::format("Some({})", *upper_bound_inclusive) : std::string("None");
  };
  switch (kind) {
    case Kind::Passive:
      return fmt::format("Passive {{ upper_bound_inclusive: {} }}", bound());
    case Kind::Full:
      return "Full";
    case Kind::Restart:
      return "Restart";
    case Kind::Truncate:
      return fmt::format("Truncate {{ upper_bound_inclusive: {} }}", bound());
  }
  return "";
}

CheckpointLocks& CheckpointLocks::operator=(CheckpointLocks&& o) noexcept {
  if (this != &o) {
    // The locks held so far go back first, while `kind_` still tells whether the writer lock is
    // among them.
    release();
    kind_ = o.kind_;
    coordination_ = std::move(o.coordination_);
  }
  return *this;
}

void CheckpointLocks::release() {
  // Null after a move or an earlier release, which keeps the locks from being released twice.
  if (!coordination_) return;
  coordination_->release_checkpoint_guard(holds_writer());
  coordination_.reset();
}

std::string CheckpointResult::debug() const {
  return fmt::format(
      "CheckpointResult {{ wal_max_frame: {}, wal_total_backfilled: {}, wal_checkpoint_backfilled: {}, "
      "maybe_guard: {} }}",
      wal_max_frame, wal_total_backfilled, wal_checkpoint_backfilled,
      maybe_guard ? "Some(" + maybe_guard->debug() + ")" : std::string("None"));
}

void BackfillBatch::insert(uint64_t page, io::BufferRef buf) {
  // One walk of the tree: the neighbours are the entries either side of
  // where the page goes.
  auto it = pages_.lower_bound(page);
  // A later image of the same page replaces the earlier one; the runs stay as they were.
  if (it != pages_.end() && it->first == page) {
    it->second = std::move(buf);
    return;
  }
  const bool after = it != pages_.end() && it->first == page + 1;
  const bool before = it != pages_.begin() && std::prev(it)->first + 1 == page;
  // With pages 3 and 5 held (two runs), 4 joins them into one, 6 extends a run, and 9 starts a
  // third.
  if (before && after) {
    if (runs_ > 0) --runs_;
  } else if (!before && !after) {
    ++runs_;
  }
  pages_.emplace_hint(it, page, std::move(buf));
}

void OngoingCheckpoint::reset() {
  backfill_batch.clear();
  pending_reads.clear();
  inflight_writes.clear();
  window.clear();
  window_pos = 0;
  next_frame = 0;
  min_frame = 0;
  max_frame = 0;
  // Destroys any guard held in the result, which releases the checkpoint's locks.
  result.reset();
  state = CheckpointState::Start;
}

std::string OngoingCheckpoint::debug() const {
  // Indexed by state, so the order must match CheckpointState.
  static const char* names[] = {"Start", "Processing", "DetermineResult", "Finalize"};
  return fmt::format("OngoingCheckpoint {{ state: {}, min_frame: {}, max_frame: {}, next_frame: {} }}",
                     names[static_cast<int>(state)], min_frame, max_frame, next_frame);
}

}  // namespace quarn_core::storage

#pragma once
// RowidAllocator: one table's rowid counter shared by every transaction of
// the store. Transactions do not see each other's uncommitted rows, so the
// largest visible rowid cannot name the next one; the counter is seeded
// once from the largest rowid known (B-tree and versions) and then only
// grows, by compare-and-swap.
//
// Callers hold `lock` as writer while they seed and draw (one attempt by
// compare-and-swap; a failed one is retried later); get_next_rowid itself
// takes no lock, so concurrent draws still never return one rowid twice.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quarn_core/storage/wal_lock.h"

namespace quarn_core::mvcc::database {

class RowidAllocator {
 public:
  // Seeds the counter with the largest rowid the caller found (none for an
  // empty table); a counter already at or above it keeps its value, and
  // a counter still at 0 takes it whatever it is.
  void initialize(std::optional<int64_t> max);
  // (new rowid, previous largest when there was one); none once the rowids
  // are exhausted.
  std::optional<std::pair<int64_t, std::optional<int64_t>>> get_next_rowid();
  // A rowid chosen by the caller is never handed out afterwards; the
  // counter's former value when this raised it.
  std::optional<int64_t> observe(int64_t rowid);
  // Lowers the counter from `after` back to `before` when nothing moved it
  // since; false when something did.
  bool take_back(int64_t before, int64_t after);

  // RowidAllocator { lock: .., max_rowid: 11, initialized: true }
  std::string debug() const;

  storage::QuarnRwLock lock;
  std::atomic<int64_t> max_rowid{0};
  std::atomic<bool> initialized{false};
};

// A move of a table's counter made by a transaction (a drawn rowid, or one
// supplied above the counter), kept so that a rollback can give the rowids
// back: sqlite3 hands out again the rowids of rows that were rolled back.
struct RowidDraw {
  int64_t table_id = 0;
  int64_t before = 0;
  int64_t after = 0;
};

}  // namespace quarn_core::mvcc::database

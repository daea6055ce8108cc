#pragma once
// Savepoints of a write transaction and the sub-journal beside them: an
// in-memory run of records (4-byte big-endian page number, then the page's
// image, subjournal.h) holding the before-image of every page changed for
// the first time after the newest savepoint opened.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/storage/dirty_pages.h"
#include "quarn_core/storage/subjournal.h"

namespace quarn_core::storage {

struct SavepointKind {
  bool named = false;
  std::string name;
  bool starts_transaction = false;
  static SavepointKind statement() { return {}; }
  static SavepointKind named_savepoint(std::string n, bool starts_tx) { return {true, std::move(n), starts_tx}; }
};

struct SavepointWalPosition {
  uint64_t max_frame = 0;
  std::pair<uint32_t, uint32_t> last_checksum{0, 0};
  uint32_t checkpoint_seq = 0;
};

struct SavepointSnapshot {
  std::optional<SavepointWalPosition> wal_position;
  SavepointKind kind;
  uint64_t start_offset = 0;
  int64_t deferred_fk_violations = 0;
  uint32_t db_size = 0;
  // The pages first changed while clean since the savepoint opened (its
  // own and its newer savepoints'): they roll back by leaving the cache.
  std::vector<uint32_t> fresh_pages;
};

class Savepoint {
 public:
  Savepoint(SavepointKind kind, uint64_t start, std::optional<SavepointWalPosition> pos, int64_t fk, uint32_t db_size)
      : kind(std::move(kind)), start_offset(start), write_offset(start), wal_position(pos),
        deferred_fk_violations(fk), db_size(db_size) {}

  SavepointSnapshot snapshot() const;
  // A released statement savepoint made new for the next statement, its
  // page sets' blocks kept.
  void restart(uint64_t start, std::optional<SavepointWalPosition> pos, int64_t fk, uint32_t size);

  SavepointKind kind;
  std::atomic<uint64_t> start_offset;
  std::atomic<uint64_t> write_offset;
  // Both after the list's lock and the pager's sub-journal lock (pager.h),
  // leaves otherwise.
  mutable quarn_common::SharedMutex pages_mu;
  DirtyPages journaled_pages GUARDED_BY(pages_mu);
  // Pages first changed under this savepoint while clean, with a log: the
  // log and the file, rolled back to the savepoint's frame, still hold
  // their image from when it opened, so they keep no record and roll back
  // by being dropped from the cache and read again. A released savepoint's
  // go to its parent, for which they were clean too.
  DirtyPages fresh_pages GUARDED_BY(pages_mu);
  mutable quarn_common::SharedMutex position_mu;
  std::optional<SavepointWalPosition> wal_position GUARDED_BY(position_mu);
  int64_t deferred_fk_violations;
  std::atomic<uint32_t> db_size;
};

// Oldest first, newest last.
struct SavepointList {
  // The pager's first lock (pager.h has the order).
  mutable quarn_common::SharedMutex mu;
  std::vector<std::unique_ptr<Savepoint>> items GUARDED_BY(mu);
  // Set under mu with every savepoint put on the list, cleared with the
  // list: every commit and rollback clears the list, nearly all with no
  // savepoint opened since the last time, and those ask this instead of
  // taking the lock.
  std::atomic<bool> may_hold{false};
  // The last statement savepoint released or rolled back, kept for the next
  // statement to open without an allocation (most statements of a
  // transaction that keep an undo scope open one and release it).
  std::unique_ptr<Savepoint> spare GUARDED_BY(mu);
};

struct Subjournal {
  std::shared_ptr<SubjournalRecords> records;
  std::shared_ptr<std::atomic<bool>> in_use;
};

enum class SavepointReleaseResult : uint8_t { CommitTransaction, Released, NotFound };

}  // namespace quarn_core::storage

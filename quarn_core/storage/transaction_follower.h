#pragma once
// Work that a writer keeps beside a write transaction (documents buffered
// for an index, say) and that must follow what the transaction does: a
// savepoint that opens marks where a later ROLLBACK TO comes back to, a
// savepoint released keeps everything, a rollback to one undoes what came
// after its opening, and the transaction's end takes the follower away.
// The pager calls these under no lock of its own, in the order the
// savepoints change; none of them may fail or wait.
//
// Before the transaction commits, its committer calls `pre_commit` of every
// follower until it is done; a failure fails the commit.
//
// Followers are kept by the pager under a key (pager.h); the pager tells
// them of its savepoints and its transaction's end.
// Thread rule: a pager's followers are used by the one connection that owns
// the pager.
#include <cstddef>

#include "quarn_core/io/io_result.h"

namespace quarn_core::storage {

class TransactionFollower {
 public:
  virtual ~TransactionFollower() = default;
  // The pager had `open` savepoints when the follower joined: all of them
  // opened before any of its work.
  virtual void joined(size_t open) = 0;
  // A savepoint opened; it is the newest.
  virtual void savepoint_opened() = 0;
  // Savepoints ended keeping their work: `kept` of them remain open.
  virtual void savepoints_released(size_t kept) = 0;
  // The pages went back to the opening of savepoint number `index` (oldest
  // first); `index` savepoints remain open (a named one is then opened
  // again, which savepoint_opened reports).
  virtual void rolled_back_to(size_t index) = 0;
  // The transaction rolled back; the follower is dropped after this.
  virtual void rolled_back() = 0;
  virtual io::IOStep<io::Unit> pre_commit() = 0;
};

}  // namespace quarn_core::storage

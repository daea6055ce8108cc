#pragma once
// The B-tree operation of one collected row version in a checkpoint: a live
// version is inserted (overwriting a row or key already there), an ended
// one deleted. Both are resumable: a cursor call that waits for I/O is
// repeated from the state it stopped in.
//
// The checkpoint keeps one cursor per B-tree and writes a table's rows in
// ascending rowid order, so after an insert the cursor stands right after
// the new row: the next consecutive rowid is inserted without a seek.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/mvcc/database/row.h"

namespace quarn_core::storage {
class BTreeCursor;
}

namespace quarn_core::mvcc::database {

// The row key as messages show it: the rowid, or the index key's values.
std::string row_key_text(const RowKey& key);

class WriteRowStateMachine {
 public:
  enum class State : uint8_t { Initial, Seek, Insert, Next, Done };
  // `data` is the table row's record (kept alive by the caller); none for
  // an index key, whose record is the key itself. `step_on`: the next row
  // follows this one and may go in without a seek, so the cursor steps to
  // the entry after the new row (a row that seeks anyway spares the step).
  WriteRowStateMachine(RowKey key, SharedRecord data, storage::BTreeCursor& cursor,
                       bool requires_seek, bool step_on = true);
  // Done once the row is in the B-tree; I/O pending: call again after it.
  io::IOStep<io::Unit> step();
  State state() const { return state_; }
  // Whether this write sought its place (tests count the seeks).
  bool sought() const { return sought_; }

 private:
  RowKey key_;
  SharedRecord data_;
  storage::BTreeCursor& cursor_;
  bool requires_seek_;
  bool step_on_;
  bool sought_ = false;
  ImmutableRecord record_;
  State state_ = State::Initial;
};

class DeleteRowStateMachine {
 public:
  enum class State : uint8_t { Initial, Seek, Advance, Delete, Done };
  DeleteRowStateMachine(RowKey key, storage::BTreeCursor& cursor);
  // Corrupt "MVCC delete: rowid {} not found" when the B-tree lacks the row.
  io::IOStep<io::Unit> step();

 private:
  RowKey key_;
  storage::BTreeCursor& cursor_;
  State state_ = State::Initial;
};

}  // namespace quarn_core::mvcc::database

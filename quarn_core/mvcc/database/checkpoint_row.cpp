#include "quarn_core/mvcc/database/checkpoint_row.h"

#include <fmt/format.h>

#include "quarn_core/log.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"

namespace quarn_core::mvcc::database {

namespace {

using io::IOResult;
using io::IOStep;
using io::Unit;

// Cursor errors of the write side are reported as the engine's internal
// error carrying their text.
template <class T>
Result<IOResult<T>> as_internal(Result<IOResult<T>> r) {
  if (!r) return Err(TolveError::internal(r.error().to_string()));
  return r;
}

SeekKey seek_key_of(const RowKey& key) {
  if (const auto* rowid = std::get_if<int64_t>(&key)) return SeekKey::table_rowid(*rowid);
  return SeekKey::index_key(std::get<SharedIndexKey>(key)->key());
}

}  // namespace

std::string row_key_text(const RowKey& key) {
  if (const auto* rowid = std::get_if<int64_t>(&key)) return std::to_string(*rowid);
  return std::get<SharedIndexKey>(key)->debug();
}

WriteRowStateMachine::WriteRowStateMachine(RowKey key, SharedRecord data,
                                           storage::BTreeCursor& cursor, bool requires_seek, bool step_on)
    : key_(std::move(key)), data_(std::move(data)), cursor_(cursor), requires_seek_(requires_seek), step_on_(step_on) {}

IOStep<Unit> WriteRowStateMachine::step() {
  const auto* rowid = std::get_if<int64_t>(&key_);
  for (;;) {
    switch (state_) {
      case State::Initial: {
        if (rowid) {
          if (!data_) return Err(TolveError::internal("checkpoint write of a table row without data"));
          record_.borrow(*data_);
        }
        // After an insert and a step the cursor stands on the entry after
        // the last row; the next rowid belongs right there when that entry
        // is not below it and is not the first of its page (the one before
        // it, then, is the row just written).
        int64_t here = 0;
        const auto& stack = cursor_.stack();
        const bool in_place = !requires_seek_ && rowid && cursor_.has_record() && !stack.empty() &&
                              stack.cell_idx_at(stack.current()) > 0 && cursor_.stored_rowid(here) && here >= *rowid;
        state_ = in_place ? State::Insert : State::Seek;
        continue;
      }
      case State::Seek: {
        // Rows of a table come in rising rowid order and this cursor alone
        // writes its tree: a row further on in the leaf of the last one is
        // found from there.
        if (rowid && cursor_.seek_forward_on_leaf(*rowid)) {
          state_ = State::Insert;
          continue;
        }
        sought_ = true;
        // The seek leaves the cursor at the key's place in its leaf, found
        // or not, even where the first larger key sits in a parent page:
        // stepping on would move an index key's insert into that page.
        (void)QTRY_IO(cursor_.seek(seek_key_of(key_), SeekOp::ge(true)));
        state_ = State::Insert;
        continue;
      }
      case State::Insert: {
        const storage::BTreeKey k = rowid ? storage::BTreeKey::table(*rowid, record_)
                                          : storage::BTreeKey::index(std::get<SharedIndexKey>(key_)->key());
        QTRY_IO(as_internal(cursor_.insert(k)));
        if (!step_on_) {
          state_ = State::Done;
          return io::io_done();
        }
        state_ = State::Next;
        continue;
      }
      case State::Next:
        QTRY_IO(as_internal(cursor_.next()));
        state_ = State::Done;
        return io::io_done();
      case State::Done: return Err(TolveError::internal("write_row_state_machine stepped after it finished"));
    }
  }
}

DeleteRowStateMachine::DeleteRowStateMachine(RowKey key, storage::BTreeCursor& cursor)
    : key_(std::move(key)), cursor_(cursor) {}

IOStep<Unit> DeleteRowStateMachine::step() {
  for (;;) {
    switch (state_) {
      case State::Initial: state_ = State::Seek; continue;
      case State::Seek: {
        const SeekResult r = QTRY_IO(cursor_.seek(seek_key_of(key_), SeekOp::ge(true)));
        if (r == SeekResult::NotFound)
          return Err(TolveError::corrupt(fmt::format("MVCC delete: rowid {} not found", row_key_text(key_))));
        state_ = r == SeekResult::Found ? State::Delete : State::Advance;
        continue;
      }
      case State::Advance:
        QTRY_IO(cursor_.next());
        if (!cursor_.has_record())
          return Err(TolveError::corrupt(fmt::format("MVCC delete: rowid {} not found after advance", row_key_text(key_))));
        state_ = State::Delete;
        continue;
      case State::Delete:
        QTRY_IO(as_internal(cursor_.delete_entry()));
        QTRACE("delete_row_from_pager(row_id={})", row_key_text(key_));
        state_ = State::Done;
        return io::io_done();
      case State::Done: return Err(TolveError::internal("delete_row_state_machine stepped after it finished"));
    }
  }
}

}  // namespace quarn_core::mvcc::database

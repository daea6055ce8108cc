#pragma once
// ReadRecord: reads the stored state of one aggregate group from a view's
// state table, by the table rowid the key index gave. What it yields is
// the row's value column as stored: an aggregate-state blob, or NULL for
// an empty state; nothing when the row is missing. The aggregate decodes
// the blob. After the first completed read the same result is given again
// without touching the cursor.
#include <optional>

#include "quarn_core/io/io_result.h"
#include "quarn_core/seek.h"
#include "quarn_core/value.h"

namespace quarn_core::storage {
class BTreeCursor;
}

namespace quarn_core::incremental {

class ReadRecord {
 public:
  enum class State : uint8_t { GetRecord, Done };
  State state() const { return state_; }

  // Resumable: after IO call again with the same key and cursor. A value
  // column holding neither a blob nor NULL is a parse error.
  io::IOStep<std::optional<Value>> read_record(SeekKey key, storage::BTreeCursor& table);

 private:
  State state_ = State::GetRecord;
  bool found_ = false;
  std::optional<Value> result_;
};

}  // namespace quarn_core::incremental

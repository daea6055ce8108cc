#pragma once
// The two seeks every keyed read of a view's state table makes: the index
// entry at or after a key (one step on when the seek stopped on an entry of
// an interior page), then the table row of the rowid that entry names.
// Readers check the entry between the two, each against its own layout.
#include <cstdint>
#include <optional>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/seek.h"
#include "quarn_core/value.h"

namespace quarn_core::storage {
class BTreeCursor;
}

namespace quarn_core::incremental {

// One read; make a fresh one for the next. Each call is resumable: after IO
// call it again with the same arguments.
class StateIndexRead {
 public:
  // The values of the entry the seek lands on; nothing past the index's end.
  io::IOStep<std::optional<std::vector<Value>>> entry(storage::BTreeCursor& index, const ImmutableRecord& key,
                                                      SeekOp op);
  // The table row with `rowid`; null when there is none.
  io::IOStep<const ImmutableRecord*> row(storage::BTreeCursor& table, int64_t rowid);

 private:
  bool stepping_ = false;  // the index seek stopped short: step once, then read
  bool table_found_ = false;
};

}  // namespace quarn_core::incremental

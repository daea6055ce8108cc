#pragma once
// Finds one keyed row of a view's state table by its (operator_id,
// zset_id, element_id) and reads its value and weight: the read side of
// WriteRow, for operators that look up what they stored. Keys compare as
// the index compares them, so SQL-equal values (1 and 1.0) find one row.
#include <cstdint>
#include <optional>
#include <span>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/state_index_read.h"
#include "quarn_core/incremental/write_row.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/value.h"

namespace quarn_core::incremental {

struct StoredStateRow {
  int64_t rowid = 0;
  Value value;     // column 3, NULL when absent
  int64_t weight;  // column 4; 0 when absent or not an integer
};

// One lookup; make a fresh one for the next. Resumable: after IO call
// again with the same arguments. Nothing when the key has no row.
class StateRowLookup {
 public:
  io::IOStep<std::optional<StoredStateRow>> find(DbspStateCursors cursors, std::span<const Value> key);

 private:
  StateIndexRead read_;
  std::optional<int64_t> rowid_;  // set once the index entry matched
  std::optional<ImmutableRecord> key_;
};

}  // namespace quarn_core::incremental

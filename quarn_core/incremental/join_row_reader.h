#pragma once
// Reads the rows a join keeps for one join key, one at a time, in the
// order of their element ids: the first with no element read yet, then
// each next one after the element read last. Entries of another store or
// key end the group.
#include <cstdint>
#include <optional>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/hash128.h"
#include "quarn_core/incremental/state_index_read.h"
#include "quarn_core/incremental/write_row.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_core/io/io_result.h"

namespace quarn_core::incremental {

struct StoredJoinRow {
  Hash128 element;
  HashableRow row;
  int64_t weight = 0;
};

// One read; make a fresh reader for the next. Resumable: after IO call
// again with the same arguments. Nothing when the group has no further
// row, or when an entry or row is not of the form a join writes; element
// or key ids that are blobs of another length than 16 are errors.
class JoinRowReader {
 public:
  io::IOStep<std::optional<StoredJoinRow>> read_next_join_row(int64_t operator_id, const Hash128& zset_hash,
                                                               const std::optional<Hash128>& last_element,
                                                               DbspStateCursors cursors);

 private:
  StateIndexRead read_;
  std::optional<int64_t> rowid_;  // set once the index entry matched
  Hash128 element_;
  std::optional<ImmutableRecord> key_;
};

}  // namespace quarn_core::incremental

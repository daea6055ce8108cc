#pragma once
// WriteRow: adds a weight to one keyed row of a view's state table and
// keeps the key index in step. The key is (operator_id, zset_id,
// element_id); the table row is those three, the value and the weight.
//
// States, each left once its cursor calls have completed:
//   GetRecord --(key absent)--> ComputeNewRowId -> InsertNew -> InsertIndex -> Done
//   GetRecord --(sum >= 1)----> UpdateExisting -> Done
//   GetRecord --(sum < 1)-----> Delete -> DeleteIndex -> Done
// A key not stored yet is inserted with the weight given, whatever its
// sign; a stored row whose weight would fall below 1 is deleted with its
// index entry. New rows take the table's last rowid + 1 (1 when empty).
//
// I/O: write_row returns IO whenever a cursor waits; the caller calls it
// again with the same arguments and it repeats that cursor call. One
// WriteRow writes one row: make a fresh one for the next.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/key_info.h"
#include "quarn_core/value.h"

namespace quarn_core::storage {
class BTreeCursor;
}

namespace quarn_core::incremental {

// The cursors every operator call works with: the state table and its key
// index, opened by the circuit and lent to the operators.
// Operators that keep no state get none.
struct DbspStateCursors {
  storage::BTreeCursor* table = nullptr;
  storage::BTreeCursor* index = nullptr;
};

// The key order of the state table's index: operator_id, zset_id,
// element_id ascending, then the rowid; unique.
std::shared_ptr<const IndexInfo> dbsp_state_index_info();

class WriteRow {
 public:
  enum class State : uint8_t { GetRecord, Delete, DeleteIndex, ComputeNewRowId, InsertNew, InsertIndex, UpdateExisting, Done };

  State state() const { return state_; }

  // `index_key`: operator_id, zset_id, element_id. `record_values`: those
  // three and the value. `weight` is added to the stored weight.
  io::IOStep<io::Unit> write_row(DbspStateCursors cursors, std::span<const Value> index_key,
                                 std::span<const Value> record_values, int64_t weight);

 private:
  io::IOStep<io::Unit> get_record(DbspStateCursors c, std::span<const Value> index_key, int64_t weight);
  // Positions the index cursor on the entry `entry`; false when absent.
  io::IOStep<bool> seek_index_entry(storage::BTreeCursor& index, const ImmutableRecord& entry, size_t compared);

  State state_ = State::GetRecord;
  int step_ = 0;  // the cursor call within the state that is under way
  bool found_ = false;
  int64_t rowid_ = 0;
  int64_t final_weight_ = 0;
  std::optional<ImmutableRecord> key_;
  std::optional<ImmutableRecord> entry_;
};

}  // namespace quarn_core::incremental

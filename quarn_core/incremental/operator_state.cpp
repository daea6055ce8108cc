/*
 * Packs a node, column and kind into one storage id, and converts a row to a record with its rowid
 * in front and back again, so the two row functions must agree on that order.
 */
#include "quarn_core/incremental/operator_state.h"

#include "quarn_core/immutable_record.h"

namespace quarn_core::incremental {

Result<int64_t> storage_id(int64_t node_id, uint32_t column, StateKind kind) {
  // The column has 14 bits between the kind and the node id; a larger one would spill into the
  // node id. Node 3, column 2, MinMax gives 196608 + 8 + 1 = 196617.
  if (column > kMaxStateColumn) return Err(TolveError::internal("Column index too large"));
  return (node_id << 16) | (static_cast<int64_t>(column) << 2) | static_cast<int64_t>(kind);
}

Result<std::vector<uint8_t>> serialize_hashable_row(const HashableRow& row) {
  std::vector<Value> values;
  values.reserve(row.values().size() + 1);
  values.push_back(Value::integer(row.rowid()));
  values.insert(values.end(), row.values().begin(), row.values().end());
  auto record = QTRY(ImmutableRecord::from_values(values));
  return std::move(record).into_payload();
}

Result<HashableRow> deserialize_hashable_row(std::span<const uint8_t> blob) {
  std::vector<Value> values = QTRY(record::values_owned(blob));
  if (values.empty()) return Err(TolveError::internal("HashableRow blob must contain at least rowid"));
  if (!values.front().is_integer()) return Err(TolveError::internal("First value must be rowid (integer)"));
  const int64_t rowid = values.front().as_integer();
  values.erase(values.begin());
  return HashableRow(rowid, std::move(values));
}

}  // namespace quarn_core::incremental

#pragma once
// The keys and payloads of the rows operators keep in a view's state table
// (operator_id, zset_id, element_id, value, weight).
//
// A storage id is (node id << 16) | (column << 2) | kind: kind 0 an
// operator's primary state (a join's left rows; its right rows add 4, that
// is column 1), 1 a value kept for MIN or MAX, 2 a value kept for
// DISTINCT. A join stores each row serialised as the record of its rowid
// followed by its values.
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_core/incremental/z_set.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

enum class StateKind : uint8_t { Primary = 0, MinMax = 1, Distinct = 2 };

inline constexpr uint32_t kMaxStateColumn = 0x3FFF;

// "Column index too large" past 16383.
Result<int64_t> storage_id(int64_t node_id, uint32_t column, StateKind kind);

// The two stores of a join node.
inline int64_t join_left_store(int64_t node_id) { return node_id << 16; }
inline int64_t join_right_store(int64_t node_id) { return (node_id << 16) | 4; }

Result<std::vector<uint8_t>> serialize_hashable_row(const HashableRow& row);
// Stored bytes are hostile: a damaged record, an empty one or one whose
// first value is no integer is an error.
Result<HashableRow> deserialize_hashable_row(std::span<const uint8_t> blob);

}  // namespace quarn_core::incremental

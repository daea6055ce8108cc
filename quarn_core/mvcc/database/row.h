#pragma once
// Table ids, row ids and their order, rows, row versions and version chains.
#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/mvcc/database/chain_lock.h"
#include "quarn_core/mvcc/database/packed_ts.h"
#include "quarn_core/mvcc/database/sortable_index_key.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

// A table or index: -root page for one with a B-tree, a value handed out
// from next_table_id (-2 downwards) for one created in this mode.
struct MVTableId {
  int64_t value = 0;
  friend auto operator<=>(const MVTableId&, const MVTableId&) = default;
  // MVTableId(-3)
  std::string debug() const;
};

// A table row's rowid or an index entry's full key.
using RowKey = std::variant<int64_t, SharedIndexKey>;

struct RowID {
  MVTableId table_id;
  RowKey row_id;

  // Table id, then integer keys before record keys, integers by value,
  // records by the index-key order.
  friend std::weak_ordering operator<=>(const RowID& a, const RowID& b);
  // Same table, same kind, equal integers or equivalent keys.
  friend bool operator==(const RowID& a, const RowID& b);
  std::string debug() const;
};

// A write-ahead-log position, ordered by checkpoint sequence, then frame.
struct WalPos {
  uint32_t checkpoint_seq = 0;
  uint64_t frame = 0;
  friend auto operator<=>(const WalPos&, const WalPos&) = default;
};

struct Row {
  RowID id;
  // The table row's record; index entries carry none (their key is the content).
  std::shared_ptr<const std::vector<uint8_t>> data;
  size_t column_count = 0;

  // A table row with a fresh copy of `record`; OutOfMemory when it cannot be had.
  static Result<Row> new_table_row_in(RowID id, std::span<const uint8_t> record, size_t column_count);
  // The index entry's key record, or the table row's record.
  Result<std::span<const uint8_t>> payload() const;
};

struct RowVersion {
  uint64_t id = 0;
  PackedTs begin;
  PackedTs end;
  Row row;
  bool btree_resident = false;
  WalPos materialized_at;
};

// The versions of one row, oldest first, under their own lock.
struct VersionChain {
  mutable ChainLock lock;
  std::vector<RowVersion> versions;
};
using SharedVersionChain = std::shared_ptr<VersionChain>;

// The order of the rows map.
struct RowIdComparator {
  std::weak_ordering compare(const RowID& key, const RowID& query) const { return key <=> query; }
  bool equivalent(const RowID& key, const RowID& query) const { return key == query; }
};

}  // namespace quarn_core::mvcc::database

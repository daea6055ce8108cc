#pragma once
// The keys of the write side of a B-tree cursor: what an insert stores, and
// the key a cursor keeps when it must find its place again after the tree
// changed under it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarn_core/immutable_record.h"
#include "quarn_core/seek.h"

namespace quarn_core::storage {

// TableRowId: a rowid and the record stored as the row's payload.
// IndexKey: the record that is the whole index entry.
struct BTreeKey {
  struct TableRowId {
    int64_t rowid = 0;
    const ImmutableRecord* record = nullptr;
  };
  struct IndexKey {
    const ImmutableRecord* record = nullptr;
  };
  std::variant<TableRowId, IndexKey> key;

  static BTreeKey table(int64_t rowid, const ImmutableRecord& r) { return {TableRowId{rowid, &r}}; }
  static BTreeKey index(const ImmutableRecord& r) { return {IndexKey{&r}}; }
  bool is_table() const { return key.index() == 0; }
  // Stops the process on an index key: only table keys carry a rowid.
  int64_t to_rowid() const;
  const ImmutableRecord* record() const;
};

// TableRowId (i64) or IndexKeyRowId (a copy of the whole index record).
using CursorContextKey = std::variant<int64_t, ImmutableRecord>;

struct CursorContext {
  CursorContextKey key;
  SeekOp seek_op = SeekOp::ge(true);
  std::string debug() const { return "CursorContext { key, seek_op }"; }
};

enum class CursorValidState : uint8_t { Invalid, Valid, RequireSeek, RequireAdvanceForwards, RequireAdvanceBackwards };

}  // namespace quarn_core::storage

#pragma once
// How index keys are described: per-column sort order and collation, and the
// key description of one index.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_common/sort_order.h"
#include "quarn_core/collation.h"

namespace quarn_core {

using quarn_common::NullsOrder;
using quarn_common::SortOrder;

struct KeyInfo {
  SortOrder sort_order = SortOrder::Asc;
  CollationSeq collation = CollationSeq::binary();
  std::optional<NullsOrder> nulls_order;  // unset for index keys; comparisons ignore it
  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
  // KeyInfo { sort_order: Asc, collation: Binary, nulls_order: None }
  std::string debug() const;
};

// The fields of an index column that a key description needs.
struct IndexColumnKey {
  SortOrder order = SortOrder::Asc;
  std::optional<CollationSeq> collation;  // none: the column names no collation
};

struct IndexInfo {
  std::vector<KeyInfo> key_info;
  bool has_rowid = false;
  size_t num_cols = 0;  // key columns, counting the rowid
  bool is_unique = false;

  // One KeyInfo per column (Binary when none is named), plus an ascending
  // binary rowid column when entries carry the rowid.
  static IndexInfo from_columns(std::span<const IndexColumnKey> columns, bool has_rowid, bool unique);
};

}  // namespace quarn_core

/*
 * Builds an index's key description from its columns and prints single key parts for debugging.
 */
#include "quarn_core/key_info.h"

namespace quarn_core {

std::string KeyInfo::debug() const {
  std::string nulls = "None";
  if (nulls_order) nulls = std::string("Some(") + (*nulls_order == NullsOrder::First ? "First" : "Last") + ")";
  return std::string("KeyInfo { sort_order: ") + (sort_order == SortOrder::Asc ? "Asc" : "Desc") +
         ", collation: " + collation.debug() + ", nulls_order: " + nulls + " }";
}

// Keeps num_cols equal to key_info.size(). The rowid goes last, so it decides only between entries
// whose named columns are equal; two columns with a rowid give three parts.
IndexInfo IndexInfo::from_columns(std::span<const IndexColumnKey> columns, bool has_rowid, bool unique) {
  IndexInfo info;
  info.key_info.reserve(columns.size() + (has_rowid ? 1 : 0));
  for (const auto& c : columns) {
    info.key_info.push_back(KeyInfo{c.order, c.collation.value_or(CollationSeq::binary()), std::nullopt});
  }
  if (has_rowid) info.key_info.push_back(KeyInfo{SortOrder::Asc, CollationSeq::binary(), std::nullopt});
  info.num_cols = columns.size() + (has_rowid ? 1 : 0);
  info.has_rowid = has_rowid;
  info.is_unique = unique;
  return info;
}

}  // namespace quarn_core

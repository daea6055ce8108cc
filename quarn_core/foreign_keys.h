#pragma once
// A declared foreign key resolved against its parent table: the column
// positions on both sides and how the parent key is found (the rowid or a
// unique index).
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/btree_table.h"
#include "quarn_core/bit_set.h"

namespace quarn_core::schema {

class Index;

// "foreign key mismatch - "child" referencing "parent"": a key whose parent
// holds no key to find it by.
TolveError fk_mismatch(std::string_view child, std::string_view parent);

struct ResolvedFkRef {
  // The position that stands for the rowid.
  static constexpr size_t kRowid = std::numeric_limits<size_t>::max();

  std::shared_ptr<BTreeTable> child_table;
  std::shared_ptr<ForeignKey> fk;
  std::vector<std::string> parent_cols;
  std::vector<size_t> child_pos;
  std::vector<size_t> parent_pos;
  std::shared_ptr<Index> parent_unique_index;
  bool parent_uses_rowid = false;

  // Whether an UPDATE of these columns of the child changes its key.
  bool child_key_changed(const ColumnMask& updated, const BTreeTable& child) const;
  // Whether an UPDATE of these columns of the parent may change the key,
  // counting the generated columns that follow them.
  Result<bool> parent_key_may_change(const ColumnMask& updated, const BTreeTable& parent) const;
  std::string debug() const;
};

}  // namespace quarn_core::schema

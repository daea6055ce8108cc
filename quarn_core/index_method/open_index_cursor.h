#pragma once
// How a method reaches the backing indexes it made for itself: a plain
// B-tree cursor on one of them, found by table and index name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quarn_core/index_method/index_method.h"

namespace quarn_core {
struct KeyInfo;
}
namespace quarn_core::storage {
class BTreeCursor;
}

namespace quarn_core::index_method {

// What a connection adapter offers besides IndexMethodConnection to methods
// that keep backing indexes: where an index of its catalog is stored.
class IndexRootSource {
 public:
  struct IndexRoot {
    int64_t root_page = 0;
    bool unique = false;
  };
  virtual ~IndexRootSource() = default;
  // Index `index` of table `table` in database `db` only (an index of that
  // name elsewhere does not count), or nothing.
  virtual std::optional<IndexRoot> index_root(size_t db, std::string_view table, std::string_view index) = 0;
};

// A plain B-tree cursor, positioned nowhere, on index `index` of `table` in
// database `db`; its key is exactly the given columns (no rowid follows
// them), its unique flag the schema index's.
Result<std::unique_ptr<storage::BTreeCursor>> open_index_cursor(IndexMethodConnection& connection, size_t db,
                                                                std::string_view table, std::string_view index,
                                                                std::span<const KeyInfo> key);

}  // namespace quarn_core::index_method

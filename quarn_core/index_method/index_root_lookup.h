#pragma once
// What a method that keeps its data in its own index B-trees asks of the
// connection beyond IndexMethodConnection: the root page of one of those
// indexes. The interpreter's connection bridge offers it; a method finds it
// with a dynamic_cast and treats its absence as a missing index.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_core::index_method {

class IndexRootLookup {
 public:
  virtual ~IndexRootLookup() = default;
  // The root page of index `index` of table `table` of database `db`, or
  // nothing when the catalog has no such index.
  virtual std::optional<int64_t> index_root_page(size_t db, std::string_view table, std::string_view index) = 0;
};

}  // namespace quarn_core::index_method

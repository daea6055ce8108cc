/*
 * Gives an index method a plain B-tree as storage and refuses to open a cursor on it: attach keeps
 * only the index name from the configuration, and definition reports that name with the backing
 * flag set and an empty pattern list.
 */
#include "quarn_core/index_method/backing_btree.h"

#include "quarn_common/debug_quote.h"

namespace quarn_core::index_method {

Result<std::shared_ptr<IndexMethodAttachment>> BackingBtreeIndexMethod::attach(
    const IndexMethodConfiguration& configuration) const {
  return std::make_shared<BackingBTreeIndexMethodAttachment>(configuration.index_name);
}

IndexMethodDefinition BackingBTreeIndexMethodAttachment::definition() const {
  return IndexMethodDefinition{.method_name = "backing_btree",
                               .index_name = index_name_,
                               .patterns = {},
                               .is_backing_btree = true,
                               .results_materialized = false};
}

// Fails on every call, so a caller must check is_backing_btree in the definition before asking for
// a cursor.
Result<std::unique_ptr<IndexMethodCursor>> BackingBTreeIndexMethodAttachment::init() const {
  return Err(TolveError::internal("init is not supported for backing_btree index method"));
}

std::string BackingBTreeIndexMethodAttachment::debug() const {
  return "BackingBTreeIndexMethodAttachment(" + quarn_common::debug_quote(index_name_) + ")";
}

}  // namespace quarn_core::index_method

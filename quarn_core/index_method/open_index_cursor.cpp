/*
 * Turns a table and index name into a B-tree cursor by taking the pager and the index's root page
 * from the connection and describing the key columns to the storage layer.
 */
#include "quarn_core/index_method/open_index_cursor.h"

#include <fmt/format.h>

#include "quarn_core/key_info.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::index_method {

Result<std::unique_ptr<storage::BTreeCursor>> open_index_cursor(IndexMethodConnection& connection, size_t db,
                                                                std::string_view table, std::string_view index,
                                                                std::span<const KeyInfo> key) {
  auto pager = QTRY(connection.pager(db));
  auto* roots = dynamic_cast<IndexRootSource*>(&connection);
  if (!roots) return Err(TolveError::internal("the connection cannot look up indexes"));
  const auto root = roots->index_root(db, table, index);
  if (!root) return Err(TolveError::internal(fmt::format("index {} for table {} not found", index, table)));
  auto info = std::make_shared<IndexInfo>();
  // The columns are copied, so the caller's span need only last for this call; a one-column span
  // gives num_cols 1 and a key compared on that column alone.
  info->key_info.assign(key.begin(), key.end());
  info->num_cols = key.size();
  info->has_rowid = false;
  info->is_unique = root->unique;
  return storage::BTreeCursor::new_index(std::move(pager), root->root_page, std::move(info));
}

}  // namespace quarn_core::index_method

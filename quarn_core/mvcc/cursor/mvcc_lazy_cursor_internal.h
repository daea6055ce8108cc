#pragma once
// The store-side walks of MvccLazyCursor, shared by its two source files.
#include <optional>

#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"

namespace quarn_core::mvcc::cursor {

// A walk over one index's entries in the store. The entry of the inner map
// comes first: it keeps the map alive while the walk points into it.
struct MvccLazyCursor::IndexIterator {
  database::MvStore::IndexRowsEntry map;
  database::IndexMap::Iter range;
  bool backward = false;
};

// The forward finger into an index's entries that tells whether a B-tree
// entry is shadowed: it only moves ahead, so a forward scan touches each
// entry once. No key: exhausted.
struct MvccLazyCursor::IndexShadowFinger {
  std::optional<database::MvStore::IndexRowsEntry> map;
  std::optional<database::IndexMap::Iter> range;
  database::SharedIndexKey key;
  database::SharedVersionChain chain;

  void advance() {
    std::optional<database::IndexMap::Entry> e;
    if (range) e = range->next();
    if (!e) {
      key = nullptr;
      chain = nullptr;
      return;
    }
    key = e->key();
    chain = e->value();
  }
};

// The same for the rows of a table.
struct MvccLazyCursor::TableShadowFinger {
  database::RowsMap::Range<database::RowID> range;
  std::optional<database::RowsMap::Entry> at;

  void advance() { at = range.next(); }
};

}  // namespace quarn_core::mvcc::cursor

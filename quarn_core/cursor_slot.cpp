/*
 * Wraps an owned btree cursor, once registered with its pager, in a slot that deletes it, and
 * aborts the process on a wrong-kind access.
 */
#include "quarn_core/cursor_slot.h"

#include <cstdio>
#include <cstdlib>

#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core {

Cursor Cursor::new_btree(std::unique_ptr<BTree> c) {
  c->register_with_pager();
  return Cursor(Kind(std::in_place_index<kBTree>, SlotBox<BTree>(c.release(), [](BTree* p) { delete p; })));
}

void Cursor::wrong_cursor_kind(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace quarn_core

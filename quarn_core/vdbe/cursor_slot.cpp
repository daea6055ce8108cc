#include "quarn_core/vdbe/cursor_slot.h"

#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core {

Cursor Cursor::new_btree(std::unique_ptr<BTree> c) {
  c->register_with_pager();
  return Cursor(Kind(std::in_place_index<kBTree>, SlotBox<BTree>(c.release(), [](BTree* p) { delete p; })));
}

}  // namespace quarn_core

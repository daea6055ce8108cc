#include "quarn_core/vdbe/cursor_slot.h"

#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core {

Cursor Cursor::new_btree(std::unique_ptr<BTree> c) {
  c->register_with_pager();
  return Cursor(Kind(std::in_place_index<kBTree>, SlotBox<BTree>(c.release(), [](BTree* p) { delete p; })));
}

// The wrapped B-tree cursor is never written through, so it has no peers to
// warn and is not registered.
Cursor Cursor::new_mvcc(std::unique_ptr<Mvcc> c) {
  return Cursor(Kind(std::in_place_index<kMvcc>, SlotBox<Mvcc>(c.release(), [](Mvcc* p) { delete p; })));
}

}  // namespace quarn_core

/*
 * Turns a variant of owning pointers into a cursor slot and destroys what the slot holds. The
 * constructor strips the variant down to a raw pointer, a type-erased deleter and a kind byte;
 * destroy_any reads that byte to cast pointer and deleter back to the cursor's own type before the
 * call.
 */
#include "quarn_core/vdbe/cursor_slot.h"

#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core {

Cursor::Cursor(Kind k) : kind_(static_cast<uint8_t>(k.index())) {
  switch (k.index()) {
    case kBTree: take(std::get<kBTree>(k)); break;
    case kIndexMethod: take(std::get<kIndexMethod>(k)); break;
    case kPseudo: p_ = std::get<kPseudo>(k).release(); break;
    case kSorter: take(std::get<kSorter>(k)); break;
    case kVirtual: take(std::get<kVirtual>(k)); break;
    case kView: take(std::get<kView>(k)); break;
    case kMvcc: take(std::get<kMvcc>(k)); break;
    // The index of a valueless variant narrows to 255 in kind_, which matches no accessor, and p_
    // stays null.
    default: break;  // a valueless kind holds nothing
  }
}

void Cursor::destroy_any() {
  switch (kind_) {
    case kBTree: destroy<BTree>(); break;
    case kIndexMethod: destroy<IndexMethodCursor>(); break;
    // A pseudo cursor never goes through take, so delete_ is null here; its type is complete, so a
    // plain delete works.
    case kPseudo: delete static_cast<PseudoCursor*>(p_); break;
    case kSorter: destroy<vdbe::Sorter>(); break;
    case kVirtual: destroy<VirtualTableCursor>(); break;
    case kView: destroy<MaterializedViewCursor>(); break;
    case kMvcc: destroy<Mvcc>(); break;
    default: break;
  }
}

void Cursor::delete_btree(BTree* c) { delete c; }

Cursor Cursor::new_btree(std::unique_ptr<BTree> c) {
  c->register_with_pager();
  return Cursor(Kind(std::in_place_index<kBTree>, SlotBox<BTree>(c.release(), &delete_btree)));
}

// The wrapped B-tree cursor is never written through, so it has no peers to
// warn and is not registered.
Cursor Cursor::new_mvcc(std::unique_ptr<Mvcc> c) {
  return Cursor(Kind(std::in_place_index<kMvcc>, SlotBox<Mvcc>(c.release(), [](Mvcc* p) { delete p; })));
}

}  // namespace quarn_core

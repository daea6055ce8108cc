#pragma once
// The cursor slot of a running program: whichever kind of cursor a cursor
// number was opened as.
//
// Ownership: the slot owns its cursor. The open instructions build it and
// store it here; Close, a later open of the same number, reset and dropping
// the program state destroy it. A B-tree cursor registers itself with its
// pager when stored (so that peers on the same tree save and restore their
// positions around a write) and unregisters in its destructor, so the pager
// never holds a cursor that is gone. The kinds other than the pseudo cursor
// are owned through deleters supplied by the code that builds them, which
// keeps this header free of their definitions.
//
// A slot of the wrong kind is a defect of the compiled program: the `_if`
// accessors return null for it and the handlers turn that into an internal
// error; nothing here stops the process.
#include <memory>
#include <optional>
#include <variant>

#include "quarn_core/immutable_record.h"

namespace quarn_core {

namespace storage {
class BTreeCursor;
}
namespace index_method {
class IndexMethodCursor;
}
using index_method::IndexMethodCursor;
class VirtualTableCursor;
class MaterializedViewCursor;
namespace vdbe {
class Sorter;
}
namespace mvcc::cursor {
class MvccLazyCursor;
}

// A cursor over the one record held in a register.
struct PseudoCursor {
  std::optional<ImmutableRecord> current;
};

template <class T>
using SlotBox = std::unique_ptr<T, void (*)(T*)>;

class Cursor {
 public:
  // The B-tree kind: a cursor over a table or index B-tree, ephemeral
  // tables included. The multi-version kind stands in its place for a
  // table or index of a database on which the connection has a store
  // transaction: it merges the store's versions with the tree, which it
  // reads through a B-tree cursor of its own. The handlers test for the
  // plain kind first, so a database without a store pays nothing for the
  // other.
  using BTree = storage::BTreeCursor;
  using Mvcc = mvcc::cursor::MvccLazyCursor;
  using Kind = std::variant<SlotBox<BTree>, SlotBox<IndexMethodCursor>, std::unique_ptr<PseudoCursor>,
                            SlotBox<vdbe::Sorter>, SlotBox<VirtualTableCursor>, SlotBox<MaterializedViewCursor>,
                            SlotBox<Mvcc>>;
  enum Index : size_t { kBTree = 0, kIndexMethod = 1, kPseudo = 2, kSorter = 3, kVirtual = 4, kView = 5, kMvcc = 6 };

  explicit Cursor(Kind k) : k_(std::move(k)) {}
  static Cursor new_pseudo() { return Cursor(Kind(std::in_place_index<kPseudo>, std::make_unique<PseudoCursor>())); }
  // Takes the cursor and registers it with its pager.
  static Cursor new_btree(std::unique_ptr<BTree> c);
  static Cursor new_mvcc(std::unique_ptr<Mvcc> c);

  BTree* btree_if() { return k_.index() == kBTree ? std::get<kBTree>(k_).get() : nullptr; }
  IndexMethodCursor* index_method_if() { return k_.index() == kIndexMethod ? std::get<kIndexMethod>(k_).get() : nullptr; }
  PseudoCursor* pseudo_if() { return k_.index() == kPseudo ? std::get<kPseudo>(k_).get() : nullptr; }
  vdbe::Sorter* sorter_if() { return k_.index() == kSorter ? std::get<kSorter>(k_).get() : nullptr; }
  VirtualTableCursor* virtual_if() { return k_.index() == kVirtual ? std::get<kVirtual>(k_).get() : nullptr; }
  MaterializedViewCursor* view_if() { return k_.index() == kView ? std::get<kView>(k_).get() : nullptr; }
  Mvcc* mvcc_if() { return k_.index() == kMvcc ? std::get<kMvcc>(k_).get() : nullptr; }
  size_t kind_index() const { return k_.index(); }

 private:
  Kind k_;
};

}  // namespace quarn_core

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
#include <cstdint>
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

  explicit Cursor(Kind k);
  // Moves copy a pointer, its deleter and a kind: a statement run once per
  // row parks every cursor at its end and takes it back at the next run,
  // and a move of the variant it was built from dispatched on the kind
  // twice (to move it and to destroy what was left).
  Cursor(Cursor&& o) noexcept : p_(o.p_), delete_(o.delete_), kind_(o.kind_) { o.p_ = nullptr; }
  Cursor& operator=(Cursor&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_;
      delete_ = o.delete_;
      kind_ = o.kind_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { release(); }

  static Cursor new_pseudo() { return Cursor(Kind(std::in_place_index<kPseudo>, std::make_unique<PseudoCursor>())); }
  // Takes the cursor and registers it with its pager.
  static Cursor new_btree(std::unique_ptr<BTree> c);
  static Cursor new_mvcc(std::unique_ptr<Mvcc> c);
  // A B-tree cursor taken back from the connection's spares, woken by the
  // caller: owned as new_btree's are, without the variant's round trip
  // (every open of a statement run again comes here).
  static Cursor of_spare_btree(BTree* c) {
    Cursor k;
    k.p_ = c;
    k.delete_ = reinterpret_cast<Erased>(&delete_btree);
    k.kind_ = kBTree;
    return k;
  }
  // The B-tree cursor given up by a slot of the B-tree kind (it holds none
  // afterwards), for the spares.
  BTree* release_btree() {
    BTree* c = btree_if();
    if (c) p_ = nullptr;
    return c;
  }

  BTree* btree_if() { return as<BTree>(kBTree); }
  IndexMethodCursor* index_method_if() { return as<IndexMethodCursor>(kIndexMethod); }
  PseudoCursor* pseudo_if() { return as<PseudoCursor>(kPseudo); }
  vdbe::Sorter* sorter_if() { return as<vdbe::Sorter>(kSorter); }
  VirtualTableCursor* virtual_if() { return as<VirtualTableCursor>(kVirtual); }
  MaterializedViewCursor* view_if() { return as<MaterializedViewCursor>(kView); }
  Mvcc* mvcc_if() { return as<Mvcc>(kMvcc); }
  size_t kind_index() const { return kind_; }

 private:
  // The deleter of every kind is kept as one function pointer type and
  // turned back into its own before it is called (see release); the
  // pseudo cursor's, the default one, is none.
  using Erased = void (*)();
  Cursor() = default;
  // Every B-tree cursor's deleter, new_btree's and of_spare_btree's.
  static void delete_btree(BTree* c);
  template <class T>
  T* as(Index k) const {
    return kind_ == k ? static_cast<T*>(p_) : nullptr;
  }
  template <class T>
  void take(SlotBox<T>& b) {
    delete_ = reinterpret_cast<Erased>(b.get_deleter());
    p_ = b.release();
  }
  template <class T>
  void destroy() {
    reinterpret_cast<void (*)(T*)>(delete_)(static_cast<T*>(p_));
  }
  void release() {
    if (p_) destroy_any();
    p_ = nullptr;
  }
  void destroy_any();

  void* p_ = nullptr;
  Erased delete_ = nullptr;
  uint8_t kind_ = kBTree;
};

}  // namespace quarn_core

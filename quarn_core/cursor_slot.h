#pragma once
// The cursor slot of a running program: whichever kind of cursor a cursor
// number was opened as. Only the pseudo cursor is defined here; the other
// kinds are owned through deleters supplied by the code that opens them.
//
// The slot owns its cursor: the instruction that opens a cursor number puts
// it here, and it is closed when the slot is emptied or refilled (Close, a
// second open of the same number) or when the program state is dropped. A
// B-tree cursor's pager never holds it by raw pointer (see btree_cursor.h),
// so a slot may be emptied while another cursor's write waits for I/O.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include "quarn_core/immutable_record.h"

namespace quarn_core {

namespace storage {
class BTreeCursor;
}
class IndexMethodCursor;
class Sorter;
class VirtualTableCursor;
class MaterializedViewCursor;

// A cursor over the one record held in a register.
struct PseudoCursor {
  std::optional<ImmutableRecord> current;
};

template <class T>
using SlotBox = std::unique_ptr<T, void (*)(T*)>;

class Cursor {
 public:
  using Kind = std::variant<SlotBox<storage::BTreeCursor>, SlotBox<IndexMethodCursor>, std::unique_ptr<PseudoCursor>,
                            SlotBox<Sorter>, SlotBox<VirtualTableCursor>, SlotBox<MaterializedViewCursor>>;
  explicit Cursor(Kind k) : k_(std::move(k)) {}
  static Cursor new_pseudo() { return Cursor(Kind(std::in_place_index<2>, std::make_unique<PseudoCursor>())); }

  storage::BTreeCursor& as_btree_mut() { return *get<0>("Cursor is not a btree cursor"); }
  IndexMethodCursor& as_index_method_mut() { return *get<1>("Cursor is not an IndexMethod cursor"); }
  PseudoCursor& as_pseudo_mut() { return *get<2>("Cursor is not a pseudo cursor"); }
  Sorter& as_sorter_mut() { return *get<3>("Cursor is not a sorter cursor"); }
  VirtualTableCursor& as_virtual_mut() { return *get<4>("Cursor is not a virtual cursor"); }
  size_t kind_index() const { return k_.index(); }

 private:
  template <size_t I>
  std::variant_alternative_t<I, Kind>& get(const char* wrong_kind) {
    if (k_.index() != I) {
      std::fprintf(stderr, "%s\n", wrong_kind);
      std::abort();
    }
    return std::get<I>(k_);
  }
  Kind k_;
};

}  // namespace quarn_core

#pragma once
// The cursor slot of a running program: whichever kind of cursor a cursor
// number was opened as. Only the pseudo cursor is defined here; the other
// kinds are owned through deleters supplied by the code that opens them.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include "quarn_core/immutable_record.h"

namespace quarn_core {

class CursorTrait;
class IndexMethodCursor;
class VirtualTableCursor;
class MaterializedViewCursor;
namespace vdbe {
class Sorter;
}

// A cursor over the one record held in a register.
struct PseudoCursor {
  std::optional<ImmutableRecord> current;
};

template <class T>
using SlotBox = std::unique_ptr<T, void (*)(T*)>;

class Cursor {
 public:
  using Kind = std::variant<SlotBox<CursorTrait>, SlotBox<IndexMethodCursor>, std::unique_ptr<PseudoCursor>,
                            SlotBox<vdbe::Sorter>, SlotBox<VirtualTableCursor>, SlotBox<MaterializedViewCursor>>;
  explicit Cursor(Kind k) : k_(std::move(k)) {}
  static Cursor new_pseudo() { return Cursor(Kind(std::in_place_index<2>, std::make_unique<PseudoCursor>())); }

  CursorTrait& as_btree_mut() { return *get<0>("Cursor is not a btree cursor"); }
  IndexMethodCursor& as_index_method_mut() { return *get<1>("Cursor is not an IndexMethod cursor"); }
  PseudoCursor& as_pseudo_mut() { return *get<2>("Cursor is not a pseudo cursor"); }
  vdbe::Sorter& as_sorter_mut() { return *get<3>("Cursor is not a sorter cursor"); }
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

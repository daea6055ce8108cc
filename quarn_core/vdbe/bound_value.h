#pragma once
// A bound parameter: a value the statement holds, or the bytes of a text
// or blob lent by the caller for the statement's run (SQLite's
// SQLITE_STATIC). A lent value's bytes stay the caller's: the caller keeps
// them alive and unchanged until the statement is bound again, reset or has
// its bindings cleared, and the statement reads them only during a run (a
// binding, a reset and a clear drop a lent value without reading it).
#include <cstdint>
#include <new>
#include <vector>

#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

struct BoundValue {
  BoundValue() = default;
  BoundValue(Value v) : owned(std::move(v)) {}  // NOLINT
  static BoundValue lent_text(std::string_view s, TextSubtype st = TextSubtype::Text) {
    BoundValue b;
    b.lent = ValueRef::text(s, st);
    return b;
  }
  static BoundValue lent_blob(std::span<const uint8_t> bytes) {
    BoundValue b;
    b.lent = ValueRef::blob(bytes);
    return b;
  }
  bool is_lent() const { return !lent.is_null(); }
  // Binds the number: over NULL, what the slots of a list just cleared or
  // grown hold, the value is made in place (NULL owns nothing), without the
  // visit of its kinds an assignment makes. A run's numbers are bound so,
  // each run.
  void set_integer(int64_t i) { set_numeric(numeric::Numeric::integer(i)); }
  void set_numeric(numeric::Numeric n) {
    lent = ValueRef();
    if (owned.is_null()) {
      ::new (static_cast<void*>(&owned)) Value(Value::numeric(n));
      return;
    }
    owned.set_numeric(n);
  }

  Value owned;   // NULL when lent
  ValueRef lent;  // a text or blob when lent, NULL otherwise
};

// The slots a statement's list of bound values keeps once emptied (a clear
// of its bindings, the reset after a run that cleared them): a statement run
// again and again reuses them without allocating, and a wide one (a
// multi-row insert binds thousands) lets go of its room instead of holding
// it, idle, between runs.
inline constexpr size_t kKeptBoundSlots = 64;

// Empties `list`, its room given back when it grew past kKeptBoundSlots.
inline void clear_bound_list(std::vector<BoundValue>& list) {
  if (list.capacity() > kKeptBoundSlots) {
    std::vector<BoundValue>().swap(list);
    return;
  }
  list.clear();
}

}  // namespace quarn_core::vdbe

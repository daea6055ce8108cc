#pragma once
// A bound parameter: a value the statement holds, or the bytes of a text
// or blob lent by the caller for the statement's run (SQLite's
// SQLITE_STATIC). A lent value's bytes stay the caller's: the caller keeps
// them alive and unchanged until the statement is bound again, reset or has
// its bindings cleared, and the statement reads them only during a run (a
// binding, a reset and a clear drop a lent value without reading it).
//
// The two share one place: a statement binds hundreds (a multi-row insert
// of the memory store 160), and a value beside a view of lent bytes made
// each slot 80 bytes, against 64 for either alone.
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

struct BoundValue {
  BoundValue() noexcept : owned_() {}
  BoundValue(Value v) noexcept : owned_(std::move(v)) {}  // NOLINT
  BoundValue(const BoundValue& o) : lent_on_(o.lent_on_) {
    if (lent_on_) {
      ::new (static_cast<void*>(&lent_)) ValueRef(o.lent_);
    } else {
      ::new (static_cast<void*>(&owned_)) Value(o.owned_);
    }
  }
  BoundValue(BoundValue&& o) noexcept : lent_on_(o.lent_on_) {
    if (lent_on_) {
      ::new (static_cast<void*>(&lent_)) ValueRef(o.lent_);
    } else {
      ::new (static_cast<void*>(&owned_)) Value(std::move(o.owned_));
    }
  }
  BoundValue& operator=(const BoundValue& o) {
    if (this == &o) return *this;
    if (o.lent_on_) {
      set_lent(o.lent_);
    } else {
      set_owned(Value(o.owned_));
    }
    return *this;
  }
  BoundValue& operator=(BoundValue&& o) noexcept {
    if (this == &o) return *this;
    if (o.lent_on_) {
      set_lent(o.lent_);
    } else {
      set_owned(std::move(o.owned_));
    }
    return *this;
  }
  ~BoundValue() {
    if (!lent_on_) owned_.~Value();
  }

  static BoundValue lent_text(std::string_view s, TextSubtype st = TextSubtype::Text) {
    BoundValue b;
    b.set_lent(ValueRef::text(s, st));
    return b;
  }
  static BoundValue lent_blob(std::span<const uint8_t> bytes) {
    BoundValue b;
    b.set_lent(ValueRef::blob(bytes));
    return b;
  }
  bool is_lent() const { return lent_on_; }
  // The value held: NULL when lent.
  const Value& owned() const { return lent_on_ ? null_value() : owned_; }
  // The value held, null when lent: the read of a run's every parameter.
  const Value* owned_if() const { return lent_on_ ? nullptr : &owned_; }
  // The bytes lent: NULL when a value is held.
  ValueRef lent() const { return lent_on_ ? lent_ : ValueRef(); }

  // The value to hold from now on, in place of what was bound.
  void set_owned(Value v) {
    if (lent_on_) {
      ::new (static_cast<void*>(&owned_)) Value(std::move(v));
      lent_on_ = false;
      return;
    }
    owned_ = std::move(v);
  }
  // A text or blob lent from now on (`r` is one).
  void set_lent(ValueRef r) {
    if (!lent_on_) {
      owned_.~Value();
      lent_on_ = true;
    }
    ::new (static_cast<void*>(&lent_)) ValueRef(r);
  }
  // Binds the number: over NULL, what the slots of a list just cleared or
  // grown hold, the value is made in place (NULL owns nothing), without the
  // visit of its kinds an assignment makes. A run's numbers are bound so,
  // each run.
  void set_integer(int64_t i) { set_numeric(numeric::Numeric::integer(i)); }
  void set_numeric(numeric::Numeric n) {
    if (lent_on_ || owned_.is_null()) {
      ::new (static_cast<void*>(&owned_)) Value(Value::numeric(n));
      lent_on_ = false;
      return;
    }
    owned_.set_numeric(n);
  }

 private:
  static const Value& null_value() {
    static const Value kNull;
    return kNull;
  }
  union {
    Value owned_;
    ValueRef lent_;
  };
  bool lent_on_ = false;
};
static_assert(sizeof(BoundValue) <= sizeof(Value) + 8, "a bound value is a value and its tag");
static_assert(std::is_trivially_destructible_v<ValueRef> && std::is_trivially_copyable_v<ValueRef>);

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

#pragma once
// Register: one cell of the interpreter's register file. It holds a value,
// an aggregate's running state or a record. Registers are overwritten on
// every row of a scan, so text and blob stores reuse the cell's own buffer.
//
// A record, with its parsed header, is twice the size of a value, and few
// registers ever hold one: it lives in a box of its own, which the register
// keeps from row to row and run to run, so that a cell is the size of a
// value plus its tag (one cache line) and the register file, its reset and
// every move of a cell cost half as much.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarn_core/vdbe/agg_context.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::vdbe {

class Register {
 public:
  Register() = default;
  explicit Register(Value v) : v_(std::in_place_index<0>, std::move(v)) {}
  explicit Register(AggContext a) : v_(std::in_place_index<1>, std::move(a)) {}
  explicit Register(ImmutableRecord r) : v_(std::in_place_index<2>, std::make_unique<ImmutableRecord>(std::move(r))) {}
  // A record register moved from is NULL (its box went with the move).
  Register(Register&& o) noexcept : v_(std::move(o.v_)) {
    if (v_.index() == 2) o.v_.emplace<0>();
  }
  Register& operator=(Register&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      if (v_.index() == 2) o.v_.emplace<0>();
    }
    return *this;
  }

  bool is_value() const { return v_.index() == 0; }
  bool is_aggregate() const { return v_.index() == 1; }
  bool is_record() const { return v_.index() == 2; }
  // A Value register holding NULL.
  bool is_null_value() const { return v_.index() == 0 && std::get<0>(v_).is_null(); }

  // Valid only for the matching kind.
  const Value& value() const { return std::get<0>(v_); }
  Value& value_mut() { return std::get<0>(v_); }
  const AggContext& aggregate() const { return std::get<1>(v_); }
  AggContext& aggregate_mut() { return std::get<1>(v_); }
  const ImmutableRecord& record() const { return *std::get<2>(v_); }
  ImmutableRecord& record_mut() { return *std::get<2>(v_); }
  const Value* value_if() const { return std::get_if<0>(&v_); }
  Value* value_if_mut() { return std::get_if<0>(&v_); }

  // The register read as a value: a record gives its payload as a blob (an
  // invalidated record is an error); an aggregate state is an error.
  Result<ValueRef> get_value() const {
    if (const auto* v = std::get_if<0>(&v_)) return v->as_ref();
    return get_value_other();
  }

  void set_value(Value v);
  void set_null();
  void set_integer(int64_t i) { set_numeric(numeric::Numeric::integer(i)); }
  // NULL for a NaN.
  void set_real(double d);
  void set_text(std::string_view bytes, TextSubtype subtype = TextSubtype::Text);
  void set_blob(std::span<const uint8_t> bytes);
  // A copy of the value, into this register's own buffer when it fits.
  // Numbers, what a scan reads most, are stored inline.
  [[gnu::always_inline]] void set_ref(const ValueRef& v) {
    if (v.is_numeric()) return set_numeric(v.as_numeric());
    set_ref_other(v);
  }
  // A number over a number, what a scan stores row after row, is stored
  // without a call, and so is a number over NULL, what a statement run
  // again stores into the registers its reset left NULL (made in the
  // NULL's place, as set_numeric_other says); every other change of kind
  // is not.
  [[gnu::always_inline]] void set_numeric(numeric::Numeric n) {
    if (Value* cur = std::get_if<0>(&v_)) [[likely]] {
      if (cur->is_numeric()) [[likely]] {
        cur->set_numeric(n);
        return;
      }
      if (cur->is_null()) {
        ::new (static_cast<void*>(cur)) Value(Value::numeric(n));
        return;
      }
    }
    set_numeric_other(n);
  }
  // NULL or a number (neither owns anything) is left NULL, and true; false
  // for anything else, left as it is. A reset passes every register here.
  [[gnu::always_inline]] bool clear_if_plain() {
    if (v_.index() != 0) [[unlikely]]
      return false;
    Value& cur = *std::get_if<0>(&v_);
    // Only the kind changes: a number owns nothing to destroy.
    if (cur.is_numeric()) cur = Value();
    return cur.is_null();
  }
  // Into the box the register has, when it holds a record.
  void set_record(ImmutableRecord r) {
    if (auto* box = std::get_if<2>(&v_)) {
      **box = std::move(r);
      return;
    }
    v_.emplace<2>(std::make_unique<ImmutableRecord>(std::move(r)));
  }
  void set_aggregate(AggContext a) { v_.emplace<1>(std::move(a)); }
  // The contents, leaving NULL behind.
  Register take() {
    Register r(std::move(*this));
    v_.emplace<0>();
    return r;
  }

  // A deep copy (an extension aggregate's state cannot be copied).
  Result<Register> clone() const;
  // Overwrites this register with a deep copy of `src`, reusing buffers
  // where the kinds match.
  Result<void> copy_from(const Register& src);

  // Equal variants with equal contents (the register-change trace).
  bool same_as(const Register& o) const;

  // Value(...), Aggregate(...), Record(...).
  std::string debug() const;

 private:
  void set_ref_other(const ValueRef& v);
  void set_numeric_other(numeric::Numeric n);
  Result<ValueRef> get_value_other() const;
  // A record register's box is never empty.
  std::variant<Value, AggContext, std::unique_ptr<ImmutableRecord>> v_;
};
static_assert(sizeof(Register) <= 64, "a register is one cache line");

// The register read as an owned value (a record gives a copy of its payload
// blob); the statement's row collection uses it.
Result<Value> register_to_value(const Register& r);

}  // namespace quarn_core::vdbe

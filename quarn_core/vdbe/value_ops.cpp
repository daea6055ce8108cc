// Instructions that put constants, parameters and copies into registers and
// compute SQL arithmetic, bitwise, concatenation and three-valued logic.
// Arithmetic never fails: integer overflow is redone in reals (AddImm
// wraps), division by zero and NaN give NULL.
#include <cmath>
#include <memory>
#include <new>

#include "quarn_core/length_limit.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using numeric::Numeric;

// Gives 0 where the value has no integer form, so op_add_imm and op_mem_max need no case for NULL.
int64_t int_or_zero(const Value& v) { return NullableInteger::from(v).value.value_or(0); }

// SQL truth of a value, where nullopt stands for unknown; and_or, op_not and op_is_true each
// settle what that means for them. The test goes through Numeric and not through an integer, so
// 0.5 is true instead of being cut to 0.
std::optional<bool> truth(const Value& v) {
  auto n = Numeric::from_value(v);
  if (!n) return std::nullopt;
  return n->is_integer() ? n->as_integer() != 0 : n->as_float().get() != 0.0;
}

Value from_numeric(std::optional<Numeric> n) { return n ? Value::numeric(*n) : Value(); }

Result<InsnStep> op_integer(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Integer>(insn));
  QTRY(s.reg(i->dest))->set_integer(i->value);
  return advance(s);
}

Result<InsnStep> op_int_64(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Int64>(insn));
  QTRY(s.reg(i->out_reg))->set_integer(i->value);
  return advance(s);
}

Result<InsnStep> op_real(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Real>(insn));
  // A NaN constant is an internal error, not NULL as a computed NaN would be: a real stored in a
  // register must be a number.
  if (std::isnan(i->value)) return Err(TolveError::internal("f64 passed to op_real should be a valid NonNan"));
  QTRY(s.reg(i->dest))->set_real(i->value);
  return advance(s);
}

Result<InsnStep> op_string8(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::String8>(insn));
  QTRY(s.reg(i->dest))->set_text(i->value);
  return advance(s);
}

Result<InsnStep> op_blob(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Blob>(insn));
  QTRY(s.reg(i->dest))->set_blob(i->value);
  return advance(s);
}

// Serves both Null and BeginSubrtn, which name a register range to clear. get_if tries the first
// kind without an error; insn_as then fails for whatever is neither.
Result<InsnStep> op_null(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  size_t dest;
  std::optional<size_t> dest_end;
  if (const auto* n = get_if<insn::Null>(&insn)) {
    dest = n->dest;
    dest_end = n->dest_end;
  } else {
    const auto* b = QTRY(insn_as<insn::BeginSubrtn>(insn));
    dest = b->dest;
    dest_end = b->dest_end;
  }
  // The range includes its end: dest 4 with dest_end 6 clears registers 4, 5 and 6, and without
  // dest_end only dest is cleared. An end below dest clears nothing, and the test also keeps last
  // - dest from wrapping around as size_t.
  const size_t last = dest_end.value_or(dest);
  if (last >= dest) {
    Register* r = QTRY(s.reg_range(dest, last - dest + 1));
    for (size_t k = 0; k <= last - dest; ++k)
      if (!r[k].clear_if_plain()) r[k].set_null();
    // Most programs hold no row set: no call to look for one per NULL.
    if (s.has_rowsets()) s.clear_rowsets(dest, last);
  }
  return advance(s);
}

Result<InsnStep> op_soft_null(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  QTRY(s.reg(QTRY(insn_as<insn::SoftNull>(insn))->reg))->set_null();
  return advance(s);
}

// Copies extra_amount + 1 registers: src_reg 3, dst_reg 8 and extra_amount 2 copy 3, 4, 5 to 8, 9,
// 10.
Result<InsnStep> op_copy(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Copy>(insn));
  // One number or NULL, the commonest copy (a subquery's value to its
  // reader, an aggregate's result to the output row), stored in place.
  if (i->extra_amount == 0 && i->src_reg < s.registers.size() && i->dst_reg < s.registers.size()) {
    // Both indexes were tested just above, so the registers are read directly. A bad index, a text
    // or a blob falls through to the loop, where s.reg reports the bad index.
    if (const Value* v = s.registers[i->src_reg].value_if(); v && (v->is_numeric() || v->is_null())) {
      Register& dst = s.registers[i->dst_reg];
      if (v->is_numeric()) {
        dst.set_numeric(v->as_numeric());
      } else {
        dst.set_null();
      }
      return advance(s);
    }
  }
  // Registers go in ascending order, so of two overlapping ranges the target must be the lower
  // one: copying 5 to 7 into 4 to 6 reads each source before it is overwritten.
  for (size_t k = 0; k <= i->extra_amount; ++k) {
    const Register* src = QTRY(s.reg(i->src_reg + k));
    Register* dst = QTRY(s.reg(i->dst_reg + k));
    if (const Value* v = src->value_if(); v && v->is_text() && src != dst) s.take_spare_text(*dst);
    QTRY_VOID(dst->copy_from(*src));
  }
  return advance(s);
}

Result<InsnStep> op_move(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Move>(insn));
  // count is the exact number of registers, not the number of extra ones as in op_copy, so 0 moves
  // nothing. The order is ascending here too.
  for (size_t k = 0; k < i->count; ++k) {
    Register* src = QTRY(s.reg(i->source_reg + k));
    Register* dst = QTRY(s.reg(i->dest_reg + k));
    if (src != dst) *dst = src->take();
  }
  return advance(s);
}

// Copies src to a register picked at run time: base 10 with offset 3 writes register 13. A
// negative offset, or an offset register that holds no integer, counts as 0 and writes base
// itself.
Result<InsnStep> op_reg_copy_offset(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RegCopyOffset>(insn));
  size_t dest = i->base;
  if (const Value* v = QTRY(s.reg(i->offset_reg))->value_if(); v && v->is_integer()) {
    dest += static_cast<size_t>(std::max<int64_t>(v->as_integer(), 0));
  }
  if (dest >= s.registers.size()) {
    return Err(TolveError::internal(fmt::format("RegCopyOffset: destination register {} out of bounds (max {})", dest,
                                                s.registers.size())));
  }
  const Register* src = QTRY(s.reg(i->src));
  QTRY_VOID(s.registers[dest].copy_from(*src));
  return advance(s);
}

Result<InsnStep> op_variable(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Variable>(insn));
  Register* dest = QTRY(s.reg(i->dest));
  // Parameters are numbered from 1: index 2 reads parameters[1]. Index 0 and an index past the
  // bound values read as NULL, not as an error; the first test also keeps index - 1 from wrapping.
  if (i->index == 0 || i->index > s.parameters.size()) {
    dest->set_null();
  } else {
    const BoundValue& b = s.parameters[i->index - 1];
    // Lent, not copied: the bound values stay as they are until the run
    // ends (binds are refused during a run, a clear keeps them aside), and
    // so do the bytes a caller lent. Moved straight into the register's
    // value, not passed through the register by value: a statement run
    // once per row lends its texts every run.
    auto put_text = [dest](std::string_view bytes, TextSubtype subtype) {
      if (Value* d = dest->value_if_mut()) [[likely]] {
        // The new value is made where the old one ended, not assigned over
        // it: the assignment visits both and then drops the temporary.
        std::destroy_at(d);
        ::new (static_cast<void*>(d)) Value(Value::static_text(bytes, subtype));
      } else {
        dest->set_value(Value::static_text(bytes, subtype));
      }
    };
    // A bound value is the statement's own or the caller's lent bytes.
    if (const Value* v = b.owned_if()) [[likely]] {
      // A number, what most parameters are, is stored as one without a
      // copy of the value made first.
      if (v->is_numeric()) [[likely]] {
        dest->set_numeric(v->as_numeric());
      } else if (v->is_text()) {
        put_text(v->as_text().as_str(), v->as_text().subtype);
      } else if (v->is_blob()) {
        s.take_spare_blob(*dest);
        dest->set_blob(v->as_blob());
      } else {
        dest->set_null();
      }
    } else if (const ValueRef lent = b.lent(); lent.is_text()) {
      put_text(lent.as_text(), lent.subtype());
    } else if (lent.is_blob()) {
      s.take_spare_blob(*dest);
      dest->set_blob(lent.as_blob());
    } else {
      dest->set_null();
    }
  }
  return advance(s);
}

Result<InsnStep> op_zero_or_null(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ZeroOrNull>(insn));
  const bool null = QTRY(s.reg(i->rg1))->is_null_value() || QTRY(s.reg(i->rg2))->is_null_value();
  Register* dest = QTRY(s.reg(i->dest));
  if (null) {
    dest->set_null();
  } else {
    dest->set_integer(0);
  }
  return advance(s);
}

Result<InsnStep> op_is_true(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IsTrue>(insn));
  // read_value may build its result in the scratch value it is given, so the scratch must live as
  // long as the pointer is used.
  Value scratch;
  const Value* v = QTRY(read_value(*QTRY(s.reg(i->reg)), scratch));
  auto t = truth(*v);
  // invert swaps true and false but not unknown: 5 gives 1, or 0 with invert; 0 gives 0, or 1 with
  // invert; NULL gives null_value in both cases. The result is 0 or 1, never NULL.
  const bool result = t ? (*t != i->invert) : i->null_value;
  QTRY(s.reg(i->dest))->set_integer(result ? 1 : 0);
  return advance(s);
}

Result<InsnStep> op_add_imm(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::AddImm>(insn));
  Register* r = QTRY(s.reg(i->register_));
  // An integer counter is changed in place. The sum is made in uint64_t because signed overflow is
  // undefined in C++: INT64_MAX plus 1 becomes INT64_MIN.
  if (Value* v = r->value_if_mut(); v && v->is_integer()) [[likely]] {
    *v = Value::integer(static_cast<int64_t>(static_cast<uint64_t>(v->as_integer()) + static_cast<uint64_t>(i->value)));
    return advance(s);
  }
  // A register without a plain value counts as 0, as does NULL, and holds an integer afterwards: a
  // NULL counter plus 1 becomes 1.
  const int64_t cur = r->value_if() ? int_or_zero(r->value()) : 0;
  r->set_integer(static_cast<int64_t>(static_cast<uint64_t>(cur) + static_cast<uint64_t>(i->value)));
  return advance(s);
}

// Raises dest_reg to src_reg if that is larger, both compared as integers. Otherwise dest_reg is
// not written and keeps its value and type.
Result<InsnStep> op_mem_max(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::MemMax>(insn));
  Value sa, sb;
  const int64_t a = int_or_zero(*QTRY(read_value(*QTRY(s.reg(i->dest_reg)), sa)));
  const int64_t b = int_or_zero(*QTRY(read_value(*QTRY(s.reg(i->src_reg)), sb)));
  if (a < b) s.registers[i->dest_reg].set_integer(b);
  return advance(s);
}

enum class Arith { Add, Sub, Mul, Div };

// Shared body of the four arithmetic handlers. Two integers take the quick path; what that cannot
// answer, be it overflow, a zero divisor or another type, goes through Numeric below. dest is
// written last, so it may be an operand too.
template <Arith kOp>
Result<InsnStep> arith(ProgramState& s, size_t lhs, size_t rhs, size_t dest) {
  Register* d = QTRY(s.reg(dest));
  const Register* l = QTRY(s.reg(lhs));
  const Register* r = QTRY(s.reg(rhs));
  const Value* lv = l->value_if();
  const Value* rv = r->value_if();
  if (lv && rv && lv->is_integer() && rv->is_integer()) [[likely]] {
    const int64_t a = lv->as_integer();
    const int64_t b = rv->as_integer();
    int64_t out;
    bool ok;
    if constexpr (kOp == Arith::Add) {
      ok = !__builtin_add_overflow(a, b, &out);
    } else if constexpr (kOp == Arith::Sub) {
      ok = !__builtin_sub_overflow(a, b, &out);
    } else if constexpr (kOp == Arith::Mul) {
      ok = !__builtin_mul_overflow(a, b, &out);
    } else {
      // Both cases refused here would be undefined in C++: a zero divisor, and INT64_MIN / -1,
      // whose quotient does not fit. Division otherwise cuts toward zero: 7 / 2 is 3 and -7 / 2 is
      // -3.
      ok = b != 0 && !(a == INT64_MIN && b == -1);
      if (ok) out = a / b;
    }
    if (ok) {
      d->set_integer(out);
      return advance(s);
    }
  }
  Value sl, sr;
  auto a = Numeric::from_value(*QTRY(read_value(*l, sl)));
  if (!a) {
    d->set_null();
    return advance(s);
  }
  auto b = Numeric::from_value(*QTRY(read_value(*r, sr)));
  if (!b) {
    d->set_null();
    return advance(s);
  }
  std::optional<Numeric> res;
  if constexpr (kOp == Arith::Add) {
    res = a->checked_add(*b);
  } else if constexpr (kOp == Arith::Sub) {
    res = a->checked_sub(*b);
  } else if constexpr (kOp == Arith::Mul) {
    res = a->checked_mul(*b);
  } else {
    res = a->checked_div(*b);
  }
  d->set_value(from_numeric(res));
  return advance(s);
}

Result<InsnStep> op_add(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Add>(insn));
  return arith<Arith::Add>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_subtract(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Subtract>(insn));
  return arith<Arith::Sub>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_multiply(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Multiply>(insn));
  return arith<Arith::Mul>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_divide(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Divide>(insn));
  return arith<Arith::Div>(s, i->lhs, i->rhs, i->dest);
}

Result<InsnStep> op_remainder(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Remainder>(insn));
  Value sl, sr;
  const Value* a = QTRY(read_value(*QTRY(s.reg(i->lhs)), sl));
  const Value* b = QTRY(read_value(*QTRY(s.reg(i->rhs)), sr));
  Register* d = QTRY(s.reg(i->dest));
  auto na = Numeric::from_value(*a);
  auto nb = Numeric::from_value(*b);
  // Whether the result is real is read from the numeric forms, as the integer forms no longer show
  // it: 7.0 % 4 is computed as 7 % 4 and stored as 3.0.
  const bool real = (na && na->is_float()) || (nb && nb->is_float());
  auto x = NullableInteger::from(*a).value;
  auto y = NullableInteger::from(*b).value;
  if (!x || !y || *y == 0) {
    d->set_null();
    return advance(s);
  }
  // INT64_MIN % -1 overflows in C++, and a remainder by -1 is 0 whatever the left operand, so it
  // is not computed. Otherwise the sign follows the left operand: -7 % 4 is -3.
  const int64_t r = *y == -1 ? 0 : *x % *y;
  if (real) {
    d->set_real(static_cast<double>(r));
  } else {
    d->set_integer(r);
  }
  return advance(s);
}

enum class Bit { And, Or, Shl, Shr };

// Declared ahead because the two shifts call each other for negative counts. After one such call
// the count is no longer negative, so the recursion ends there.
int64_t shift_left(int64_t a, int64_t n);

int64_t shift_right(int64_t a, int64_t n) {
  // A count of 0 or below is a left shift by its opposite: 8 >> -2 is 8 << 2, or 32. INT64_MIN has
  // no opposite in int64_t and, as a left shift by far more than 64, gives 0 directly.
  if (n <= 0) return n == INT64_MIN ? 0 : shift_left(a, -n);
  // C++ leaves shifts by 64 or more undefined, so the result is spelled out: the sign fills every
  // bit, giving -1 for -8 >> 70 and 0 for 8 >> 70.
  if (n >= 64) return a < 0 ? -1 : 0;
  return a >> n;
}

int64_t shift_left(int64_t a, int64_t n) {
  // The mirror of shift_right: 32 << -2 is 8. For INT64_MIN only the sign is left.
  if (n < 0) return n == INT64_MIN ? (a < 0 ? -1 : 0) : shift_right(a, -n);
  if (n >= 64) return 0;
  // Shifted as unsigned so that bits pushed out at the top are simply dropped: 1 << 63 gives
  // INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) << n);
}

// Shared body of the two-operand bit handlers. An operand without an integer form makes the result
// NULL: 6 & 3 is 2, 6 | 3 is 7, 6 & NULL is NULL.
template <Bit kOp>
Result<InsnStep> bitwise(ProgramState& s, size_t lhs, size_t rhs, size_t dest) {
  Value sl, sr;
  auto a = NullableInteger::from(*QTRY(read_value(*QTRY(s.reg(lhs)), sl))).value;
  auto b = NullableInteger::from(*QTRY(read_value(*QTRY(s.reg(rhs)), sr))).value;
  Register* d = QTRY(s.reg(dest));
  if (!a || !b) {
    d->set_null();
    return advance(s);
  }
  int64_t r;
  if constexpr (kOp == Bit::And) {
    r = *a & *b;
  } else if constexpr (kOp == Bit::Or) {
    r = *a | *b;
  } else if constexpr (kOp == Bit::Shl) {
    r = shift_left(*a, *b);
  } else {
    r = shift_right(*a, *b);
  }
  d->set_integer(r);
  return advance(s);
}

Result<InsnStep> op_bit_and(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::BitAnd>(insn));
  return bitwise<Bit::And>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_bit_or(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::BitOr>(insn));
  return bitwise<Bit::Or>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_shift_left(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ShiftLeft>(insn));
  return bitwise<Bit::Shl>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_shift_right(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::ShiftRight>(insn));
  return bitwise<Bit::Shr>(s, i->lhs, i->rhs, i->dest);
}

Result<InsnStep> op_bit_not(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::BitNot>(insn));
  Value sc;
  auto a = NullableInteger::from(*QTRY(read_value(*QTRY(s.reg(i->reg)), sc))).value;
  Register* d = QTRY(s.reg(i->dest));
  if (a) {
    d->set_integer(~*a);
  } else {
    d->set_null();
  }
  return advance(s);
}

// Text form for concatenation: numbers as the value's display shows them.
void append_text(std::string& out, const Value& v) {
  if (v.is_text()) {
    out += v.as_text().as_str();
  } else if (v.is_blob()) {
    const auto& b = v.as_blob();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out += v.to_string();
  }
}

Result<InsnStep> op_concat(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Concat>(insn));
  Value sl, sr;
  const Value* a = QTRY(read_value(*QTRY(s.reg(i->lhs)), sl));
  const Value* b = QTRY(read_value(*QTRY(s.reg(i->rhs)), sr));
  Register* d = QTRY(s.reg(i->dest));
  if (a->is_null() || b->is_null()) {
    d->set_null();
    return advance(s);
  }
  auto stored = [](const Value& v) -> uint64_t {
    return v.is_text() ? v.as_text().as_str().size() : v.is_blob() ? v.as_blob().size() : 0;
  };
  // The length is checked before the string is built, so a result over the limit is refused before
  // memory is taken for it. Numbers count as 0 here.
  QTRY_VOID(check_length(stored(*a), stored(*b)));
  // Two blobs make text too: the bytes of both, in the database's encoding.
  std::string out;
  append_text(out, *a);
  append_text(out, *b);
  // Both operands have been read into out by now, so dest may be one of them.
  d->set_value(Value::text(std::move(out)));
  return advance(s);
}

// 1 true, 0 false, NULL unknown.
Value logic(std::optional<bool> v) { return v ? Value::integer(*v ? 1 : 0) : Value(); }

// One operand can settle the result although the other is unknown: NULL AND 0 is 0 and NULL OR 1
// is 1. NULL AND 1 and NULL OR 0 leave r empty, which logic turns into NULL. Both operands are
// read in either case.
template <bool kAnd>
Result<InsnStep> and_or(ProgramState& s, size_t lhs, size_t rhs, size_t dest) {
  Value sl, sr;
  auto a = truth(*QTRY(read_value(*QTRY(s.reg(lhs)), sl)));
  auto b = truth(*QTRY(read_value(*QTRY(s.reg(rhs)), sr)));
  std::optional<bool> r;
  if constexpr (kAnd) {
    if ((a && !*a) || (b && !*b)) {
      r = false;
    } else if (a && b) {
      r = true;
    }
  } else {
    if ((a && *a) || (b && *b)) {
      r = true;
    } else if (a && b) {
      r = false;
    }
  }
  QTRY(s.reg(dest))->set_value(logic(r));
  return advance(s);
}

Result<InsnStep> op_and(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::And>(insn));
  return and_or<true>(s, i->lhs, i->rhs, i->dest);
}
Result<InsnStep> op_or(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Or>(insn));
  return and_or<false>(s, i->lhs, i->rhs, i->dest);
}

Result<InsnStep> op_not(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Not>(insn));
  Value sc;
  auto a = truth(*QTRY(read_value(*QTRY(s.reg(i->reg)), sc)));
  // Unknown stays unknown: NOT NULL is NULL, while NOT 5 is 0 and NOT 0 is 1.
  QTRY(s.reg(i->dest))->set_value(logic(a ? std::optional<bool>(!*a) : std::nullopt));
  return advance(s);
}

}  // namespace

// The handlers have internal linkage and are reached through this table, so a new one must be
// entered here under its instruction type.
void register_value_handlers(HandlerTable& t) {
  t.set<insn::Integer>(op_integer);
  t.set<insn::Int64>(op_int_64);
  t.set<insn::Real>(op_real);
  t.set<insn::String8>(op_string8);
  t.set<insn::Blob>(op_blob);
  t.set<insn::Null>(op_null);
  t.set<insn::BeginSubrtn>(op_null);
  t.set<insn::SoftNull>(op_soft_null);
  t.set<insn::Copy>(op_copy);
  t.set<insn::Move>(op_move);
  t.set<insn::RegCopyOffset>(op_reg_copy_offset);
  t.set<insn::Variable>(op_variable);
  t.set<insn::ZeroOrNull>(op_zero_or_null);
  t.set<insn::IsTrue>(op_is_true);
  t.set<insn::AddImm>(op_add_imm);
  t.set<insn::MemMax>(op_mem_max);
  t.set<insn::Add>(op_add);
  t.set<insn::Subtract>(op_subtract);
  t.set<insn::Multiply>(op_multiply);
  t.set<insn::Divide>(op_divide);
  t.set<insn::Remainder>(op_remainder);
  t.set<insn::BitAnd>(op_bit_and);
  t.set<insn::BitOr>(op_bit_or);
  t.set<insn::BitNot>(op_bit_not);
  t.set<insn::ShiftLeft>(op_shift_left);
  t.set<insn::ShiftRight>(op_shift_right);
  t.set<insn::Concat>(op_concat);
  t.set<insn::And>(op_and);
  t.set<insn::Or>(op_or);
  t.set<insn::Not>(op_not);
}

}  // namespace quarn_core::vdbe

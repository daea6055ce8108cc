// Comparison jumps, Compare, CollSeq and the affinity and cast
// instructions, with the routines they share.
#include <cmath>
#include <new>
#include <string>

#include "quarn_core/connection.h"
#include "quarn_core/numeric/text_to_number.h"
#include "quarn_core/numeric/text_to_numeric.h"
#include "quarn_core/record_compare.h"
#include "quarn_core/vdbe/compare.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

// Orders register values and converts them by affinity for the comparison, affinity and cast
// instructions, then either jumps, advances or fails. A comparison tries cheap paths first (two
// integers, NULLs, byte-wise texts) and only then builds converted copies, compares them and
// stores them back in the registers. Text-to-number conversion for column affinity and for
// MustBeInt goes through one strict reader, and reals become integers through one exactness test,
// so the two agree on what counts as an integer. Compare does not jump: it leaves its result in
// the program state, and a Jump must follow to consume it.
std::weak_ordering compare_with_collation(ValueRef a, ValueRef b, std::optional<CollationSeq> collation) {
  if (!a.is_text() || !b.is_text() || !collation) return a <=> b;
  return collate_text(*collation, a.as_text(), b.as_text());
}

namespace {

// Integral, exactly representable and clear of the two values at each end
// of the 64-bit range.
std::optional<int64_t> exact_integer(double x) {
  if (!std::isfinite(x) || x != std::trunc(x)) return std::nullopt;
  // The range is tested before the cast because converting a double outside int64_t is undefined
  // behaviour. The upper bound is exclusive: 2^63 is itself a double but is one more than
  // INT64_MAX.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
  const int64_t c = static_cast<int64_t>(x);
  if (static_cast<double>(c) != x) return std::nullopt;
  // The value -9223372036854775808.0 passes the range test above and is turned away here, so it
  // stays a real.
  if (c >= INT64_MAX - 1 || c <= INT64_MIN + 1) return std::nullopt;
  return c;
}

bool starts_with_hex_prefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Returns a view into the same characters, so the result lives no longer than the text passed in.
// A text of spaces alone gives an empty view, which is why both loops test for empty.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && numeric::is_number_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && numeric::is_number_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The number a text reads as for affinity: only a whole literal counts.
std::optional<TextNumber> text_as_number(std::string_view text) {
  std::string_view t = trim_ascii(text);
  // Tested after trimming, so a text such as ' 0x1F' is caught too. It has no number here, which
  // leaves it a text under the numeric affinities and makes MustBeInt refuse it.
  if (starts_with_hex_prefix(t)) return std::nullopt;
  TextNumber n = try_for_float(t);
  if (n.kind != TextNumberKind::WholeInteger && n.kind != TextNumberKind::WholeReal) return std::nullopt;
  return n;
}

}  // namespace

// The slot is written on both paths: 3.0 is stored as the integer 3 and gives true, 3.5 is stored
// as a real and gives false. Since x is taken by value, a caller may pass the number held in the
// very slot being overwritten.
bool try_float_to_integer_affinity(Value& slot, double x) {
  if (auto c = exact_integer(x)) {
    slot = Value::integer(*c);
    return true;
  }
  slot = Value::real(x);
  return false;
}

bool apply_affinity_char(Register& r, Affinity a) {
  Value* v = r.value_if_mut();
  // A register without a plain value, a blob and NULL stay as they are and count as success. Past
  // this line the value is an integer, a real or a text, which is why the numeric cases can call
  // as_text() once they have ruled out the two number kinds.
  if (!v || v->is_blob() || v->is_null()) return true;
  switch (a) {
    case Affinity::Blob: return true;
    case Affinity::Text:
      if (v->is_numeric()) {
        // Made in the number's place (a number owns nothing), without the
        // assignment's visit of both kinds: a bound number stored into a
        // text column is turned into text on every run.
        std::string s = v->to_string();
        ::new (static_cast<void*>(v)) Value(Value::text(std::move(s)));
      }
      return true;
    case Affinity::Numeric:
    case Affinity::Integer: {
      if (v->is_integer()) return true;
      if (v->is_float()) return try_float_to_integer_affinity(*v, v->as_float());
      auto n = text_as_number(v->as_text().as_str());
      if (!n) return false;
      // The number has been copied out of the text by now, so overwriting *v, which owns the
      // characters, does no harm. A text read as 4.5 is stored as a real below and still returns
      // false: false does not mean that the register is unchanged.
      if (n->is_integer()) {
        *v = Value::integer(std::get<int64_t>(n->number));
        return true;
      }
      return try_float_to_integer_affinity(*v, std::get<double>(n->number));
    }
    case Affinity::Real: {
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.0.
      if (v->is_integer()) {
        *v = Value::real(static_cast<double>(v->as_integer()));
        return true;
      }
      if (v->is_float()) return true;
      auto n = text_as_number(v->as_text().as_str());
      if (!n) return false;
      const double d = n->is_integer() ? static_cast<double>(std::get<int64_t>(n->number)) : std::get<double>(n->number);
      *v = Value::real(d);
      return true;
    }
  }
  return true;
}

namespace {

// The operator as a plain value, so that one template body can serve the six comparison
// instructions.
enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };

bool decide(Cmp c, std::weak_ordering o) {
  switch (c) {
    case Cmp::Eq: return o == 0;
    case Cmp::Ne: return o != 0;
    case Cmp::Lt: return o < 0;
    case Cmp::Le: return o <= 0;
    case Cmp::Gt: return o > 0;
    case Cmp::Ge: return o >= 0;
  }
  return false;
}

// The letters 'B' to 'E' select an affinity; anything else none.
std::optional<Affinity> flag_affinity(char letter) {
  if (letter < 'B' || letter > 'E') return std::nullopt;
  return affinity_from_letter(letter);
}

// Works from the cheapest case to the dearest, and each early return relies on the tests before
// it: past the NULL test both operands have a value, and past the byte comparison an affinity or a
// collation may matter. The jump target is resolved first, so an unresolved one is an error even
// when the comparison would not jump.
template <class T>
Result<InsnStep> comparison(const Program& p, ProgramState& s, Cmp op, const T& i) {
  const uint32_t target = QTRY(jump_target(i.target_pc));
  Register* lr = QTRY(s.reg(i.lhs));
  Register* rr = QTRY(s.reg(i.rhs));
  const Value* lv = lr->value_if();
  const Value* rv = rr->value_if();
  // Two integers are ordered directly; neither the flags nor the collation is read on this path.
  if (lv && rv && lv->is_integer() && rv->is_integer()) [[likely]] {
    const bool jump = decide(op, lv->as_integer() <=> rv->as_integer());
    return jump ? jump_to(s, target) : advance(s);
  }
  const ValueRef a = QTRY(lr->get_value());
  const ValueRef b = QTRY(rr->get_value());
  const CmpInsFlags f = i.flags;
  if (a.is_null() || b.is_null()) {
    bool jump;
    // With the null_eq flag, Eq and Ne treat NULL as a value equal to itself: NULL against NULL
    // jumps for Eq and not for Ne, NULL against 5 the other way round, and jump_if_null is not
    // consulted. Without that flag, and for the four ordering operators in either case,
    // jump_if_null alone decides.
    switch (op) {
      case Cmp::Eq: jump = f.has_null_eq() ? (a.is_null() && b.is_null()) : f.has_jump_if_null(); break;
      case Cmp::Ne: jump = f.has_null_eq() ? (a.is_null() != b.is_null()) : f.has_jump_if_null(); break;
      default: jump = f.has_jump_if_null(); break;
    }
    return jump ? jump_to(s, target) : advance(s);
  }
  // Two texts under binary collation that no numeric affinity can turn
  // into numbers (a text affinity leaves a text as it is) compare as bytes,
  // with no converted copies to build or store back.
  if (a.is_text() && b.is_text()) {
    const char letter = f.affinity_letter();
    // An instruction without a collation counts as binary, both here and in the general path
    // below.
    const CollationSeq::Kind k = i.collation ? i.collation->kind : CollationSeq::Kind::Binary;
    if ((letter < 'C' || letter > 'E') && (k == CollationSeq::Kind::Binary || k == CollationSeq::Kind::Unset)) {
      const bool jump = decide(op, types::compare_bytes(a.as_text(), b.as_text()));
      return jump ? jump_to(s, target) : advance(s);
    }
  }
  // Arrays compare element by element once the array functions are in;
  // until then two blobs compare as blobs.
  std::optional<Value> ca, cb;
  // The converted values go into local copies, and the registers keep their old contents until the
  // comparison is done. A custom collation that cannot be found therefore returns its error with
  // both registers unchanged.
  if (auto aff = flag_affinity(f.affinity_letter())) {
    ca = convert_for_compare(*aff, a);
    cb = convert_for_compare(*aff, b);
  }
  const ValueRef x = ca ? ca->as_ref() : a;
  const ValueRef y = cb ? cb->as_ref() : b;
  std::weak_ordering o = std::weak_ordering::equivalent;
  const CollationSeq coll = i.collation.value_or(CollationSeq::binary());
  // The kinds are tested after conversion, since an affinity may have turned a number into text or
  // a text into a number. Only the sign of the custom function's answer counts: -7 and -1 both
  // mean less.
  if (x.is_text() && y.is_text() && coll.kind == CollationSeq::Kind::Custom) {
    auto fn = QTRY(p.connection->get_external_collation(coll));
    const int c = (*fn)(x.as_text(), y.as_text());
    o = c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  } else if (x.is_text() && y.is_text()) {
    o = collate_text(coll, x.as_text(), y.as_text());
  } else {
    o = x <=> y;
  }
  const bool jump = decide(op, o);
  // Stored only after the order is known, because the views compared above may point into these
  // copies or into the registers. Later instructions then see the converted value in the register.
  if (ca) lr->set_value(std::move(*ca));
  if (cb) rr->set_value(std::move(*cb));
  return jump ? jump_to(s, target) : advance(s);
}

// One handler stands in the table for all six instructions; the index picks the operator and the
// operand type.
Result<InsnStep> op_comparison(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  // The six comparisons share one operand layout.
  switch (insn.index()) {
    case insn::Eq::kNumber: return comparison(p, s, Cmp::Eq, get<insn::Eq>(insn));
    case insn::Ne::kNumber: return comparison(p, s, Cmp::Ne, get<insn::Ne>(insn));
    case insn::Lt::kNumber: return comparison(p, s, Cmp::Lt, get<insn::Lt>(insn));
    case insn::Le::kNumber: return comparison(p, s, Cmp::Le, get<insn::Le>(insn));
    case insn::Gt::kNumber: return comparison(p, s, Cmp::Gt, get<insn::Gt>(insn));
    case insn::Ge::kNumber: return comparison(p, s, Cmp::Ge, get<insn::Ge>(insn));
    default: break;
  }
  return Err(TolveError::internal("unexpected Insn " + insn_debug(insn)));
}

Result<InsnStep> op_compare(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Compare>(insn));
  // The second run must start at or after the end of the first: with start_reg_a 3 and count 2,
  // start_reg_b must be at least 5.
  if (i->start_reg_b < i->start_reg_a + i->count) return Err(TolveError::internal("Compare registers overlap"));
  if (i->key_info.size() < i->count) return Err(TolveError::internal("Compare: fewer key descriptions than registers"));
  const Register* a = QTRY(s.reg_range(i->start_reg_a, i->count));
  const Register* b = QTRY(s.reg_range(i->start_reg_b, i->count));
  std::weak_ordering o = std::weak_ordering::equivalent;
  // The first unequal pair decides and later keys are not read. Comparing (1, 5) with (1, 3) where
  // the second key is descending, the first pair is equal, the second is greater and is flipped to
  // less, so 255 is stored. A count of zero leaves the runs equal.
  for (size_t k = 0; k < i->count && o == 0; ++k) {
    o = compare_immutable_single(QTRY(a[k].get_value()), QTRY(b[k].get_value()), i->key_info[k].collation);
    if (i->key_info[k].sort_order == SortOrder::Desc) o = 0 <=> o;
  }
  // The codes are a contract with op_jump, which reads them from last_compare: 255 for less, 0 for
  // equal, 1 for greater.
  s.last_compare = o < 0 ? 255 : o > 0 ? 1 : 0;
  return advance(s);
}

Result<InsnStep> op_coll_seq(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::CollSeq>(insn));
  s.current_collation = i->collation;
  if (i->reg) QTRY(s.reg(*i->reg))->set_integer(0);
  return advance(s);
}

Result<InsnStep> op_affinity(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Affinity>(insn));
  if (i->affinities.size() != i->count) {
    return Err(TolveError::internal("Affinity: the length of affinities does not match the count"));
  }
  Register* r = QTRY(s.reg_range(i->start_reg, i->count));
  for (size_t k = 0; k < i->count; ++k) {
    const char c = i->affinities[k];
    // A failed conversion is no error here: a text that is not a number simply stays a text, so
    // the result of the call below is dropped.
    if (const Value* v = r[k].value_if(); v && affinity_keeps(*v, c)) continue;
    (void)apply_affinity_char(r[k], affinity_from_letter(c));
  }
  return advance(s);
}

// Changes integers only. Unlike the Real case of apply_affinity_char, it does not try to read a
// text as a number.
Result<InsnStep> op_real_affinity(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RealAffinity>(insn));
  Register* r = QTRY(s.reg(i->register_));
  // In place: a real read from an integer is never NaN.
  if (Value* v = r->value_if_mut(); v && v->is_integer()) v->set_real(static_cast<double>(v->as_integer()));
  return advance(s);
}

Result<InsnStep> op_must_be_int(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::MustBeInt>(insn));
  Register* r = QTRY(s.reg(i->reg));
  std::optional<int64_t> n;
  if (const Value* v = r->value_if()) {
    if (v->is_integer()) {
      n = v->as_integer();
    } else if (v->is_float()) {
      n = exact_integer(v->as_float());
    } else if (v->is_text()) {
      // Only a whole literal, as for a column's affinity: the cast's reading
      // took '.' or '-.' for 0, and a rowid given as '.' became row 0.
      if (auto c = text_as_number(v->as_text().as_str())) {
        n = c->is_integer() ? std::optional<int64_t>(std::get<int64_t>(c->number))
                            : exact_integer(std::get<double>(c->number));
      }
    }
  }
  // NULL, blobs, reals such as 7.5 and texts that are not whole integers arrive without a number
  // and leave the register unchanged. Otherwise the register is rewritten, so the text '12' or the
  // real 12.0 becomes the integer 12.
  if (n) {
    r->set_integer(*n);
    return advance(s);
  }
  if (i->target_pc) return jump_to(s, QTRY(i->target_pc->as_offset_int()));
  return Err(TolveError::constraint("datatype mismatch"));
}

Result<InsnStep> op_cast(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::Cast>(insn));
  Register* r = QTRY(s.reg(i->reg));
  Value scratch;
  // The pointer may refer to scratch or to the register itself, so scratch must outlive it, and
  // the result is built in a separate value before the register is overwritten.
  const Value* v = QTRY(read_value(*r, scratch));
  Value out = v->exec_cast(affinity_canonical_name(i->affinity));
  r->set_value(std::move(out));
  return advance(s);
}

}  // namespace

void register_comparison_handlers(HandlerTable& t) {
  t.set<insn::Eq>(op_comparison);
  t.set<insn::Ne>(op_comparison);
  t.set<insn::Lt>(op_comparison);
  t.set<insn::Le>(op_comparison);
  t.set<insn::Gt>(op_comparison);
  t.set<insn::Ge>(op_comparison);
  t.set<insn::Compare>(op_compare);
  t.set<insn::CollSeq>(op_coll_seq);
  t.set<insn::Affinity>(op_affinity);
  t.set<insn::RealAffinity>(op_real_affinity);
  t.set<insn::MustBeInt>(op_must_be_int);
  t.set<insn::Cast>(op_cast);
}

}  // namespace quarn_core::vdbe

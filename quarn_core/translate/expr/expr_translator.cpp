/*
 * Turns an expression tree into instructions that leave its value in a register chosen by the
 * caller. translate_expr decides whether the expression is constant for the run, looks for an
 * equivalent one already held in a register, and otherwise hands the node to dispatch, whose
 * helpers call translate_expr again for the operands. The builder carries the shared state:
 * registers, labels, constant spans and a collation context that operands may set and a later
 * comparison reads, so the order of translation matters. Labels are allocated before the jumps
 * that use them and placed once their target is reached. Errors travel up as Result values, and
 * instructions already emitted by then are not taken back.
 */
#include "quarn_core/translate/expr/expr_translator.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quarn_core/affinity.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_internal.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/expr/structured_values.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

using namespace detail;
using X = ast::Expr;

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Reads two digits per byte, high digit first, in either case: "4a6F" gives the bytes 0x4A and
// 0x6F. A character that is no hex digit counts as 0, so the callers' text must already be
// checked.
std::vector<uint8_t> hex_bytes(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  // Testing i + 1 keeps the second digit of the pair inside the text. An empty text gives an empty
  // vector.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The value must be a number: whatever is not an integer is read as a float.
void emit_number(ProgramBuilder& p, const Value& v, size_t t) {
  if (v.is_integer()) {
    p.emit_insn(insn::Integer{.value = v.as_integer(), .dest = t});
  } else {
    p.emit_insn(insn::Real{.value = v.as_float(), .dest = t});
  }
}

// `extra` counts the registers after the first, so 0 copies one register and a row of three values
// passes 2.
void copy(ProgramBuilder& p, size_t src, size_t dst, size_t extra = 0) {
  p.emit_insn(insn::Copy{.src_reg = src, .dst_reg = dst, .extra_amount = extra});
}

void null_into(ProgramBuilder& p, size_t t) { p.emit_insn(insn::Null{.dest = t, .dest_end = std::nullopt}); }

// A function's, a CASE's or an operator's value takes a COLLATE written
// inside it, never the declared collation of a column it reads: upper(c)
// with c NOCASE compares as BINARY.
void keep_explicit_collation_only(ProgramBuilder& p) {
  if (p.collation_context && !p.collation_context->is_explicit) p.collation_context.reset();
}

std::optional<CollationSeq> context_collation(const ProgramBuilder& p) {
  if (p.collation_context) return p.collation_context->collation;
  return std::nullopt;
}

// Puts the value of a unary operator in `t`. Minus and ~ on a numeric literal are computed here
// and become one load; other operands are evaluated into a register first and the operator runs on
// that.
Result<void> translate_unary(ProgramBuilder& p, const TableReferences* refs, const X::Unary& u, size_t t,
                             const Resolver& r) {
  const auto* lit = u.expr->as<ast::Literal>();
  const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
  switch (u.op) {
    // Unary plus emits nothing of its own: the operand goes straight into `t`, and any collation
    // it sets stays in force.
    case ast::UnaryOperator::Positive:
      QTRY(translate_expr(p, refs, *u.expr, t, r));
      return {};
    case ast::UnaryOperator::Not: {
      const size_t reg = p.alloc_register();
      QTRY(translate_expr(p, refs, *u.expr, reg, r));
      p.emit_insn(insn::Not{.reg = reg, .dest = t});
      return {};
    }
    case ast::UnaryOperator::Negative: {
      if (num) {
        // One literal, so that the most negative integer is no overflow.
        if (auto v = util::parse_numeric_literal("-" + num->text)) {
          emit_number(p, *v, t);
          return {};
        }
      }
      // Also reached when the text with its minus sign does not parse as a number; the operand is
      // then translated as an ordinary literal and an error from that is passed up.
      const size_t reg = p.alloc_register();
      QTRY(translate_expr(p, refs, *u.expr, reg, r));
      const size_t zero = p.alloc_register();
      p.emit_insn(insn::Integer{.value = 0, .dest = zero});
      // The zero does not depend on the row, so its load may be hoisted even when the operand
      // varies.
      p.mark_last_insn_constant();
      p.emit_insn(insn::Subtract{.lhs = zero, .rhs = reg, .dest = t});
      return {};
    }
    case ast::UnaryOperator::BitwiseNot: {
      // Folds ~ on a literal: ~5 becomes -6. A real literal loses its fraction toward zero first,
      // so ~2.9 becomes ~2, which is -3.
      if (num) {
        Value v = QTRY(util::parse_numeric_literal(num->text));
        int64_t i;
        if (v.is_integer()) {
          i = v.as_integer();
        } else {
          const double d = v.as_float();
          // As a double this bound rounds up to 2^63, one more than int64_t can hold. Casting such
          // a value would be undefined behaviour, so both ends are clamped before the cast is
          // tried.
          if (d >= 9223372036854775807.0) {
            i = std::numeric_limits<int64_t>::max();
          } else if (d <= -9223372036854775808.0) {
            i = std::numeric_limits<int64_t>::min();
          } else {
            i = static_cast<int64_t>(d);
          }
        }
        p.emit_insn(insn::Integer{.value = ~i, .dest = t});
        return {};
      }
      if (lit && std::holds_alternative<ast::Literal::Null>(lit->v)) {
        null_into(p, t);
        return {};
      }
      const size_t reg = p.alloc_register();
      QTRY(translate_expr(p, refs, *u.expr, reg, r));
      p.emit_insn(insn::BitNot{.reg = reg, .dest = t});
      return {};
    }
  }
  return {};
}

// Each pair compiles to a test that jumps to the next pair when it fails, the THEN value loaded
// into `t`, and a jump to the end. For CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END with x = 2, the
// first test jumps on, the second falls through, and 'b' is loaded.
Result<void> translate_case(ProgramBuilder& p, const TableReferences* refs, const X::Case& c, size_t t,
                            const Resolver& r) {
  const BranchOffset end = p.allocate_label();
  BranchOffset next = p.allocate_label();
  size_t base = 0, w = 0, compared = 0;
  if (c.base) {
    // The base is evaluated once, ahead of all pairs. The three registers hold the base, the
    // current WHEN value and a copy of the base that a comparison may convert.
    base = p.alloc_registers(3);
    w = base + 1;
    compared = base + 2;
    QTRY(translate_expr(p, refs, **c.base, base, r));
  }
  for (const auto& [when, then] : c.when_then_pairs) {
    if (!c.base) {
      // A WHEN is only tested, never kept: its jumps go straight to the
      // next WHEN, so AND and OR skip what they need not evaluate and no
      // truth value is built in a register first. Its operands take
      // registers of their own, so that its constants can be hoisted.
      const BranchOffset taken = p.allocate_label();
      // A true condition falls through to `taken`. False and NULL share the target `next`, because
      // a WHEN whose truth is unknown does not match.
      QTRY_VOID(translate_condition_expr(p, refs, *when, {false, taken, next, next}, r));
      place(p, taken);
    } else {
      // `w` is written again by each WHEN. A hoisted load would run once, before the comparisons,
      // and the last value loaded would stand in for all of them.
      QTRY(translate_expr_no_constant_opt(p, refs, *when, w, r, NoConstantOptReason::RegisterReuse));
      // CASE x WHEN y compares as x = y does, with the comparison affinity
      // of the two.
      const char letter = affinity_letter(
          comparison_affinity(get_expr_affinity_info(**c.base, refs, &r), get_expr_affinity_info(*when, refs, &r)));
      // The comparison keeps the operands it converted: each WHEN compares
      // a copy, so that the base reaches the next WHEN as it was.
      size_t lhs = base;
      // Only the letters B to E ask for a conversion; with another letter the base cannot change
      // and is compared directly, without the copy.
      if (letter >= 'B' && letter <= 'E') {
        copy(p, base, compared);
        lhs = compared;
      }
      // jump_if_null makes a NULL on either side count as a mismatch, so CASE NULL WHEN NULL THEN
      // 1 ELSE 2 END gives 2.
      p.emit_insn(insn::Ne{.lhs = lhs, .rhs = w, .target_pc = next,
                           .flags = vdbe::CmpInsFlags{}.with_affinity(letter).jump_if_null(),
                           .collation = context_collation(p)});
    }
    // Every THEN and the ELSE write the same `t`, so their loads must stay behind the test that
    // selects them, constants included.
    QTRY(translate_expr_no_constant_opt(p, refs, *then, t, r, NoConstantOptReason::RegisterReuse));
    p.emit_insn(insn::Goto{.target_pc = end});
    place(p, next);
    next = p.allocate_label();
  }
  if (c.else_expr) {
    QTRY(translate_expr_no_constant_opt(p, refs, **c.else_expr, t, r, NoConstantOptReason::RegisterReuse));
  } else {
    // Without an ELSE, a CASE in which nothing matched is NULL. The load is needed because `t` may
    // still hold the value of an earlier row.
    null_into(p, t);
  }
  place(p, end);
  return {};
}

// Evaluates the operand into `t` and converts it there in place. A missing type name casts to
// numeric, a type with a non-empty chain goes to the custom type code, and any other name is cast
// by the affinity derived from it.
Result<void> translate_cast(ProgramBuilder& p, const TableReferences* refs, const X::Cast& c, size_t t,
                            const Resolver& r) {
  QTRY(translate_expr(p, refs, *c.expr, t, r));
  if (!c.type_name) {
    p.emit_insn(insn::Cast{.reg = t, .affinity = Affinity::Numeric});
    return {};
  }
  auto custom = QTRY(r.schema().resolve_type_unchecked(c.type_name->name));
  if (custom && !custom->chain.empty()) return emit_custom_type_cast(p, *c.type_name, custom->chain, t, r);
  p.emit_insn(insn::Cast{.reg = t, .affinity = affinity(c.type_name->name)});
  return {};
}

// Turns the jumps of translate_in_list into a value: 1, 0 or NULL. For 3 IN (1, 2) the miss gives
// 0, while for 3 IN (1, NULL) the NULL outcome keeps the NULL loaded at the start.
Result<void> translate_in_list_value(ProgramBuilder& p, const TableReferences* refs, const X::InList& in, size_t t,
                                     const Resolver& r) {
  const BranchOffset l_false = p.allocate_label();
  const BranchOffset l_null = p.allocate_label();
  const BranchOffset l_true = p.allocate_label();
  const size_t reg = p.alloc_register();
  // This NULL is the result of the unknown case. It must be loaded on each evaluation and not
  // hoisted, since the code below overwrites the register and the next row would find the old
  // result.
  p.emit_no_constant_insn(insn::Null{.dest = reg, .dest_end = std::nullopt});
  // With false as the first field, a match falls through to the load of 1 just below instead of
  // jumping.
  QTRY_VOID(translate_in_list(p, refs, *in.lhs, in.rhs, ConditionMetadata{false, l_true, l_false, l_null}, r));
  p.emit_insn(insn::Integer{.value = 1, .dest = reg});
  place(p, l_false);
  // A miss arrives with the NULL still in `reg`; adding 0 forces it to the integer 0, and a 1
  // coming from above stays 1.
  p.emit_insn(insn::AddImm{.register_ = reg, .value = 0});
  // The negation sits before `l_null`, so it sees only 0 or 1 and the unknown outcome goes past it
  // unchanged.
  if (in.not_) p.emit_insn(insn::Not{.reg = reg, .dest = reg});
  place(p, l_null);
  copy(p, reg, t);
  return {};
}

}  // namespace

namespace detail {

Result<std::pair<size_t, size_t>> in_subquery_operand(ProgramBuilder& p, const TableReferences* refs,
                                                      const X::SubqueryResult& s, const ast::SubqueryType::In& in,
                                                      BranchOffset if_null, const Resolver& r) {
  if (!s.lhs) return Err(TolveError::internal("an IN subquery result has a left operand"));
  // A set filled on demand is filled before its first probe, even for a
  // NULL operand: the value of NULL IN (...) tells an empty set apart.
  p.emit_in_subroutine_call(in.cursor_id);
  std::vector<const ast::Expr*> components;
  const ast::Expr* lhs = s.lhs->get();
  // Peels redundant parentheses: ((a)) is the single operand a, while (a, b) stops the loop and is
  // split into two components.
  while (const auto* par = lhs->as<X::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    lhs = par->exprs[0].get();
  }
  if (const auto* par = lhs->as<X::Parenthesized>()) {
    for (const auto& e : par->exprs) components.push_back(e.get());
  } else {
    components.push_back(lhs);
  }
  const size_t n = components.size();
  // The registers are consecutive because the probe and the affinity instruction both address the
  // operand as a first register and a count.
  const size_t r0 = p.alloc_registers(n);
  for (size_t i = 0; i < n; ++i) {
    QTRY(translate_expr(p, refs, *components[i], r0 + i, r));
    p.emit_insn(insn::IsNull{.reg = r0 + i, .target_pc = if_null});
  }
  const std::string& aff = in.affinity_str.str();
  // Converts the operand the way the set's own columns were, one letter per column. If no letter
  // is B to E there is nothing to convert and the instruction is left out.
  if (aff.find_first_of("BCDE") != std::string::npos) {
    p.emit_insn(insn::Affinity{.start_reg = r0, .count = n, .affinities = aff});
  }
  return std::pair{r0, n};
}

}  // namespace detail

namespace {

// Probes the set first and looks for NULLs only when the probe does not settle the answer. The
// label `lb` loads 1, `la` loads 0, `lc` loads NULL, and `ld` starts the search that separates a
// definite miss from an unknown one. For 3 IN (1, NULL) the probe misses, the first entry is NULL,
// and the result is NULL; for 3 IN (1, 2) it is 0.
Result<void> translate_in_subquery_value(ProgramBuilder& p, const TableReferences* refs, const X::SubqueryResult& s,
                                         const ast::SubqueryType::In& in, size_t t, const Resolver& r) {
  const BranchOffset la = p.allocate_label(), lb = p.allocate_label(), lc = p.allocate_label(),
                     ld = p.allocate_label(), le = p.allocate_label(), lf = p.allocate_label();
  const insn::Integer zero{.value = 0, .dest = t};
  p.emit_insn(zero);
  const auto [r0, n] = QTRY(in_subquery_operand(p, refs, s, in, ld, r));
  const std::string& aff = in.affinity_str.str();
  if (!s.not_in) {
    p.emit_insn(insn::NotFound{.cursor_id = in.cursor_id, .target_pc = ld, .record_reg = r0, .num_regs = n});
    p.emit_insn(insn::Goto{.target_pc = lb});
  } else {
    // For NOT IN a hit settles the answer as 0, and a miss falls through to the NULL search. For
    // IN above it is the hit that falls through, to the load of 1.
    p.emit_insn(insn::Found{.cursor_id = in.cursor_id, .target_pc = la, .record_reg = r0, .num_regs = n});
  }
  // The answer when the operand is definitely not in the set: 1 for NOT IN, 0 for IN.
  const BranchOffset empty = s.not_in ? lb : la;
  place(p, ld);
  // An empty set gives a definite answer even for a NULL operand, so this test comes before any
  // NULL test: NULL IN (empty set) is 0, not NULL.
  p.emit_insn(insn::Rewind{.cursor_id = in.cursor_id, .pc_if_empty = empty});
  if (n == 1) {
    // One column: NULL sorts first, so the first entry tells whether the
    // set holds a NULL; a NULL left value against a non-empty set is NULL.
    const size_t first = p.alloc_register();
    p.emit_insn(insn::IsNull{.reg = r0, .target_pc = lc});
    p.emit_insn(insn::Column{.cursor_id = in.cursor_id, .column = 0, .dest = first,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
    p.emit_insn(insn::IsNull{.reg = first, .target_pc = lc});
    p.emit_insn(insn::Goto{.target_pc = empty});
  }
  place(p, le);
  // Compares one entry column by column. A definite difference moves on to the next entry; a
  // comparison with NULL does not jump. So (1, 2) against (1, NULL) gets through both columns and
  // is unknown, while against (3, NULL) the first column already rules the entry out.
  for (size_t k = 0; k < aff.size(); ++k) {
    const size_t tk = p.alloc_register();
    p.emit_insn(insn::Column{.cursor_id = in.cursor_id, .column = k, .dest = tk,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
    const char letter = aff[k] >= 'B' && aff[k] <= 'E' ? aff[k] : 'A';
    p.emit_insn(insn::Ne{.lhs = r0 + k, .rhs = tk, .target_pc = lf, .flags = vdbe::CmpInsFlags{}.with_affinity(letter),
                         .collation = context_collation(p)});
  }
  // No column of this entry differed for certain, and a full match would have been found by the
  // probe, so one such entry is enough to make the result NULL.
  p.emit_insn(insn::Goto{.target_pc = lc});
  place(p, lf);
  p.emit_insn(insn::Next{.cursor_id = in.cursor_id, .pc_if_next = le});
  // Every entry has been ruled out, so the miss is definite.
  p.emit_insn(insn::Goto{.target_pc = empty});
  const BranchOffset lg = p.allocate_label();
  place(p, lb);
  p.emit_insn(insn::Integer{.value = 1, .dest = t});
  p.emit_insn(insn::Goto{.target_pc = lg});
  place(p, la);
  p.emit_insn(zero);
  p.emit_insn(insn::Goto{.target_pc = lg});
  place(p, lc);
  null_into(p, t);
  place(p, lg);
  return {};
}

// Compiles RAISE to a Halt. REPLACE is refused everywhere, and outside a trigger only ABORT is
// accepted, with a different error code.
Result<void> translate_raise(ProgramBuilder& p, const TableReferences* refs, const X::Raise& raise,
                             const Resolver& r) {
  using RT = ast::ResolveType;
  const bool in_trigger = p.trigger() != nullptr;
  if (raise.resolve == RT::Replace) return Err(parse_error("REPLACE is not valid for RAISE"));
  if (raise.resolve == RT::Ignore) {
    if (!in_trigger) return Err(parse_error("RAISE() may only be used within a trigger-program"));
    // IGNORE halts without an error, so it needs no message and returns before the message check.
    p.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = RT::Ignore, .description_reg = std::nullopt});
    return {};
  }
  size_t code = 1811;
  if (!in_trigger) {
    if (raise.resolve != RT::Abort) return Err(parse_error("RAISE() may only be used within a trigger-program"));
    code = 1;
  }
  if (!raise.message) return Err(parse_error("RAISE requires an error message"));
  const ast::Expr& msg = **raise.message;
  if (const auto* lit = msg.as<ast::Literal>()) {
    // A string literal is stored in the instruction itself. Any other message is evaluated into a
    // register when the statement runs, and the Halt reads it from there.
    if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
      p.emit_insn(insn::Halt{.err_code = code, .description = sanitize_string(s->text), .on_error = raise.resolve,
                             .description_reg = std::nullopt});
      return {};
    }
  }
  const size_t reg = p.alloc_register();
  QTRY(translate_expr(p, refs, msg, reg, r));
  p.emit_insn(insn::Halt{.err_code = code, .description = "", .on_error = raise.resolve, .description_reg = reg});
  return {};
}

// Writes the values to `t`, `t` + 1 and so on, so the caller must have allocated one register per
// value. A plain (a) also arrives here, as a list of one.
Result<void> translate_row_value(ProgramBuilder& p, const TableReferences* refs, const X::Parenthesized& list,
                                 size_t t, const Resolver& r) {
  const size_t n = list.exprs.size();
  if (n == 0) return Err(parse_error("parenthesized expression with no arguments"));
  QTRY_VOID(assert_register_range_allocated(p.next_free_register(), t, n));
  for (size_t i = 0; i < n; ++i) QTRY(translate_expr(p, refs, *list.exprs[i], t + i, r));
  return {};
}

// `value` is written only when the result is true; the caller must not read it otherwise.
bool is_true_false_literal(const ast::Expr& e, bool* value) {
  const auto* lit = e.as<ast::Literal>();
  if (!lit) return false;
  if (std::holds_alternative<ast::Literal::True>(lit->v)) {
    *value = true;
    return true;
  }
  if (std::holds_alternative<ast::Literal::False>(lit->v)) {
    *value = false;
    return true;
  }
  return false;
}

// Drops the register number a translator returns, for callers that need only success or failure.
Result<void> drop_value(Result<size_t> r) {
  if (!r) return Err(std::move(r).error());
  return {};
}

// Picks the translation by node kind. It neither opens constant spans nor consults the expression
// cache: translate_expr does both around it, so operands go through translate_expr and not
// straight here. Kinds that should have been rewritten before this point are errors.
Result<void> dispatch(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t t,
                      const Resolver& r) {
  if (const auto* b = e.as<X::Binary>()) {
    bool truth;
    // IS TRUE asks for truth, not equality with 1: 5 IS TRUE holds although 5 = 1 does not. Only a
    // literal on the right side gets this meaning.
    if ((b->op == ast::Operator::Is || b->op == ast::Operator::IsNot) && is_true_false_literal(*b->rhs, &truth)) {
      const size_t reg = p.alloc_register();
      QTRY(translate_expr(p, refs, *b->lhs, reg, r));
      const bool is_not = b->op == ast::Operator::IsNot;
      // NULL gives 0 for IS and 1 for IS NOT. The truth value is inverted for IS FALSE and IS NOT
      // TRUE: with truth false and is_not false the two are equal, so x IS FALSE inverts.
      p.emit_insn(insn::IsTrue{.reg = reg, .dest = t, .null_value = is_not, .invert = truth == is_not});
      return {};
    }
    return drop_value(binary_expr_shared(p, refs, *b->lhs, *b->rhs, b->op, t, r, nullptr));
  }
  if (e.is<X::Between>()) return drop_value(translate_between_expr(p, refs, e, t, r));
  if (const auto* reg = e.as<X::Register>()) {
    copy(p, reg->reg, t);
    // The collation is recorded as not explicit, so a function or CASE wrapped around this
    // register drops it again.
    if (auto it = r.register_collations.find(reg->reg); it != r.register_collations.end()) {
      p.collation_context = ProgramBuilder::CollationContext{it->second, false};
    }
    return {};
  }
  if (const auto* c = e.as<X::Case>()) {
    QTRY_VOID(translate_case(p, refs, *c, t, r));
    keep_explicit_collation_only(p);
    return {};
  }
  if (const auto* c = e.as<X::Cast>()) return translate_cast(p, refs, *c, t, r);
  if (const auto* c = e.as<X::Collate>()) {
    QTRY(translate_expr(p, refs, *c->expr, t, r));
    const CollationSeq coll = QTRY(r.resolve_collation(c->collation.value));
    // Set after the operand is translated, because the operand may leave a collation of its own;
    // the outermost COLLATE is the one that holds.
    p.collation_context = ProgramBuilder::CollationContext{coll, true};
    return {};
  }
  if (e.is<X::DoublyQualified>()) return Err(parse_error("DoublyQualified should have been rewritten in optimizer"));
  if (e.is<X::Exists>()) return Err(parse_error("EXISTS is not supported in this position"));
  if (const auto* fa = e.as<X::FieldAccess>()) return translate_field_access(p, refs, *fa, t, r);
  if (e.is<X::FunctionCall>() || e.is<X::FunctionCallStar>()) {
    QTRY_VOID(drop_value(translate_function_call(p, refs, e, t, r)));
    keep_explicit_collation_only(p);
    return {};
  }
  if (const auto* id = e.as<X::Id>()) {
    // While type parameters are bound to registers, an identifier is looked up among them first,
    // by its normalized name.
    if (!r.type_param_regs.empty()) {
      if (auto it = r.type_param_regs.find(util::normalize_ident(id->name.value)); it != r.type_param_regs.end()) {
        copy(p, it->second, t);
        return {};
      }
    }
    // An identifier that is not a bound parameter becomes a string with the text of its name,
    // unless the resolver disallows that; then it is reported as a missing column.
    if (r.disallow_double_quoted_strings()) return Err(parse_error("no such column: " + id->name.value));
    p.emit_insn(insn::String8{.value = id->name.value, .dest = t});
    return {};
  }
  if (e.is<X::Column>() || e.is<X::RowId>()) return drop_value(translate_column(p, refs, e, t, r));
  if (const auto* in = e.as<X::InList>()) return translate_in_list_value(p, refs, *in, t, r);
  if (e.is<X::InSelect>()) return Err(parse_error("IN (...subquery) is not supported in this position"));
  if (e.is<X::InTable>()) return Err(parse_error("Table expression is not supported in this position"));
  if (e.is<X::IsNull>() || e.is<X::NotNull>()) {
    const ast::Expr& operand = e.is<X::IsNull>() ? *e.as<X::IsNull>()->expr : *e.as<X::NotNull>()->expr;
    const size_t reg = p.alloc_register();
    // Taken before the operand is translated, so that the mark below covers the instructions that
    // load it. The mark records that only the NULL state of `reg` is read.
    const uint32_t start = p.offset();
    QTRY(translate_expr(p, refs, operand, reg, r));
    p.mark_null_only_read(reg, start);
    // Loads the answer for the jump being taken, and the 0 below replaces it otherwise. For 7 IS
    // NULL the jump is not taken, so the result is 0.
    p.emit_insn(insn::Integer{.value = 1, .dest = t});
    const BranchOffset l = p.allocate_label();
    if (e.is<X::IsNull>()) {
      p.emit_insn(insn::IsNull{.reg = reg, .target_pc = l});
    } else {
      p.emit_insn(insn::NotNull{.reg = reg, .target_pc = l});
    }
    p.emit_insn(insn::Integer{.value = 0, .dest = t});
    place(p, l);
    return {};
  }
  if (const auto* like = e.as<X::Like>()) {
    // NOT LIKE needs a register for the plain result before inverting it; LIKE writes straight to
    // `t`.
    const size_t reg = like->not_ ? p.alloc_register() : t;
    QTRY(translate_like_base(p, refs, e, reg, r));
    if (like->not_) p.emit_insn(insn::Not{.reg = reg, .dest = t});
    return {};
  }
  if (const auto* lit = e.as<ast::Literal>()) return drop_value(emit_literal(p, *lit, t));
  if (e.is<X::Name>()) return Err(parse_error("ast::Expr::Name is not supported in this position"));
  if (const auto* par = e.as<X::Parenthesized>()) return translate_row_value(p, refs, *par, t, r);
  if (e.is<X::Qualified>() || e.is<X::Array>() || e.is<X::Subscript>()) {
    return Err(TolveError::internal(fmt::format("{} reached expression translation", X::kNames[e.v.index()])));
  }
  if (const auto* raise = e.as<X::Raise>()) return translate_raise(p, refs, *raise, r);
  if (e.is<X::Subquery>()) return Err(parse_error("Subquery is not supported in this position"));
  if (const auto* u = e.as<X::Unary>()) return translate_unary(p, refs, *u, t, r);
  if (const auto* v = e.as<ast::Variable>()) {
    const size_t index = p.register_variable(v->name.value_or(""), v->index);
    p.emit_insn(insn::Variable{.index = index, .dest = t});
    if (!r.parameter_collations.empty()) {
      if (auto it = r.parameter_collations.find(v->index); it != r.parameter_collations.end()) {
        p.collation_context = ProgramBuilder::CollationContext{it->second, false};
      }
    }
    return {};
  }
  if (const auto* s = e.as<X::SubqueryResult>()) {
    if (const auto* ex = std::get_if<ast::SubqueryType::Exists>(&s->query_type.v)) {
      // The call must come before the copy, so that the subquery's result register is filled when
      // it is read.
      p.emit_result_subroutine_call(ex->result_reg);
      copy(p, ex->result_reg, t);
      return {};
    }
    if (const auto* rv = std::get_if<ast::SubqueryType::RowValue>(&s->query_type.v)) {
      QTRY_VOID(assert_register_range_allocated(p.next_free_register(), t, rv->num_regs));
      p.emit_result_subroutine_call(rv->result_reg_start);
      // The copy takes the number of registers after the first, so three columns pass 2. The zero
      // test keeps the unsigned subtraction from wrapping to a huge count.
      copy(p, rv->result_reg_start, t, rv->num_regs == 0 ? 0 : rv->num_regs - 1);
      return {};
    }
    return translate_in_subquery_value(p, refs, *s, std::get<ast::SubqueryType::In>(s->query_type.v), t, r);
  }
  if (e.is<X::Default>()) return Err(parse_error("DEFAULT is only valid in INSERT VALUES"));
  return Err(TolveError::internal("unknown expression kind"));
}

// An empty list is constant, which lets a deterministic function without arguments count as
// constant too.
bool all_constant(const ast::ExprList& list, const Resolver& r) {
  for (const auto& e : list) {
    if (!is_constant(*e, r)) return false;
  }
  return true;
}

}  // namespace

// Tells whether the value stays the same for a whole run, not whether it is known now: a bound
// parameter counts as constant. Kinds not listed end at false, which keeps their code in place; a
// new kind may return true only if none of its parts depends on the row.
bool is_constant(const ast::Expr& e, const Resolver& r) {
  // A type's value and parameters are registers while its ENCODE or
  // DECODE compiles.
  if (e.is<X::Id>()) return r.type_param_regs.empty();
  if (e.is<ast::Literal>() || e.is<ast::Variable>() || e.is<X::Default>()) return true;
  if (const auto* b = e.as<X::Between>()) {
    return is_constant(*b->lhs, r) && is_constant(*b->start, r) && is_constant(*b->end, r);
  }
  if (const auto* b = e.as<X::Binary>()) return is_constant(*b->lhs, r) && is_constant(*b->rhs, r);
  if (const auto* u = e.as<X::Unary>()) return is_constant(*u->expr, r);
  if (const auto* c = e.as<X::Case>()) {
    if (c->base && !is_constant(**c->base, r)) return false;
    for (const auto& [w, t] : c->when_then_pairs) {
      if (!is_constant(*w, r) || !is_constant(*t, r)) return false;
    }
    return !c->else_expr || is_constant(**c->else_expr, r);
  }
  if (const auto* c = e.as<X::Cast>()) return is_constant(*c->expr, r);
  if (const auto* c = e.as<X::Collate>()) return is_constant(*c->expr, r);
  if (const auto* c = e.as<X::IsNull>()) return is_constant(*c->expr, r);
  if (const auto* c = e.as<X::NotNull>()) return is_constant(*c->expr, r);
  if (const auto* l = e.as<X::Like>()) {
    return is_constant(*l->lhs, r) && is_constant(*l->rhs, r) && (!l->escape || is_constant(**l->escape, r));
  }
  if (const auto* in = e.as<X::InList>()) return is_constant(*in->lhs, r) && all_constant(in->rhs, r);
  if (const auto* par = e.as<X::Parenthesized>()) return all_constant(par->exprs, r);
  if (const auto* raise = e.as<X::Raise>()) return !raise->message || is_constant(**raise->message, r);
  if (const auto* call = e.as<X::FunctionCall>()) {
    // A FILTER or OVER clause ties the value to a set of rows, so such a call is not constant even
    // with constant arguments.
    if (call->filter_over.filter_clause || call->filter_over.over_clause) return false;
    auto f = functions::Func::resolve_function(call->name.value, call->args.size());
    bool deterministic = false;
    // A built-in function is asked directly. A successful lookup that finds none goes on to the
    // registered functions, where only a deterministic scalar qualifies. A failed lookup leaves
    // the call non-constant.
    if (f && *f) {
      deterministic = (*f)->is_deterministic();
    } else if (f && r.symbol_table()) {
      auto ext = r.symbol_table()->resolve_function(call->name.value, call->args.size());
      deterministic = ext && ext->kind == functions::ExternalFunc::Kind::Scalar && ext->deterministic;
    }
    return deterministic && all_constant(call->args, r);
  }
  return false;
}

// Evaluates `e` into `t` and returns `t`. Constant expressions are wrapped in a span of
// instructions that may be hoisted to run once, ahead of the rows.
Result<size_t> translate_expr(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t t,
                              const Resolver& r) {
  std::optional<size_t> opened;
  if (is_constant(e, r)) {
    // Only the outermost constant opens a span: in 2 * 3 + 1 the inner parts fall inside the one
    // opened for the sum.
    if (!p.last_constant_span_is_open()) opened = p.constant_span_start();
  } else {
    // The code of a varying expression must not end up inside a hoisted span, so open ones are
    // closed first. Its constant operands then open spans of their own, as the 1 in c + 1 does.
    p.constant_span_end_all();
  }
  bool done = false;
  if (r.expr_cache_enabled) {
    // Searched from the end, so the entry added last wins when several are equivalent.
    for (auto it = r.expr_to_reg_cache.rbegin(); it != r.expr_to_reg_cache.rend(); ++it) {
      if (!util::exprs_are_equivalent(it->expr, e)) continue;
      copy(p, it->reg, t);
      if (it->collation) {
        p.collation_context = ProgramBuilder::CollationContext{*it->collation, it->collation_is_explicit};
      } else {
        // A copy must leave the same collation context as the cached expression did; without the
        // reset, one left by an earlier operand would leak into the next comparison.
        p.collation_context.reset();
      }
      done = true;
      break;
    }
  }
  if (!done) QTRY_VOID(dispatch(p, refs, e, t, r));
  if (opened) {
    if (p.constant_span_is_open(*opened)) {
      QTRY_VOID(p.constant_span_end(*opened));
    } else {
      // An instruction inside had to stay in place and closed the span
      // early: hoisting only the part before it would move jumps and loads
      // apart, so the whole expression stays where it is.
      p.truncate_constant_spans(*opened);
    }
  }
  return t;
}

// For registers that are written more than once, where a hoisted constant would be overwritten or
// would replace another branch's value. `reason` only feeds the log line and does not change the
// code emitted.
Result<size_t> translate_expr_no_constant_opt(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e,
                                              size_t t, const Resolver& r, NoConstantOptReason reason) {
  QDEBUG("translate_expr_no_constant_opt: expr={}, deopt_reason={}", X::kNames[e.v.index()],
         reason == NoConstantOptReason::RegisterReuse      ? "RegisterReuse"
         : reason == NoConstantOptReason::CustomTypeEncode ? "CustomTypeEncode"
                                                           : "InListEphemeral");
  // Only a constant expression would be loaded into `t` itself. A varying
  // one keeps the registers its constant operands take of their own, so
  // those still load once per run (the 1 of SET v = v + 1) rather than
  // once per row.
  // A parameter (the value of nearly every SET and key of a prepared
  // write) is its one load: the constant span translate_expr would open
  // around it is dropped again below, so it goes straight to the load.
  if (e.is<ast::Variable>() && !r.expr_cache_enabled) {
    QTRY_VOID(dispatch(p, refs, e, t, r));
    return t;
  }
  if (!is_constant(e, r)) return translate_expr(p, refs, e, t, r);
  // Spans counted here belong to earlier code and are kept. Those added by the translation are
  // dropped afterwards, so a constant such as the 5 of THEN 5 is loaded where it stands, behind
  // its test.
  const size_t spans = p.constant_span_count();
  QTRY(translate_expr(p, refs, e, t, r));
  p.truncate_constant_spans(spans);
  return t;
}

// Loads a literal into `t`. TRUE and FALSE become the integers 1 and 0, and a number that does not
// parse is passed up as an error before anything is emitted.
Result<size_t> emit_literal(ProgramBuilder& p, const ast::Literal& literal, size_t t) {
  using L = ast::Literal;
  if (const auto* n = std::get_if<L::Numeric>(&literal.v)) {
    emit_number(p, QTRY(util::parse_numeric_literal(n->text)), t);
  } else if (const auto* s = std::get_if<L::String>(&literal.v)) {
    p.emit_insn(insn::String8{.value = sanitize_string(s->text), .dest = t});
  } else if (const auto* b = std::get_if<L::Blob>(&literal.v)) {
    p.emit_insn(insn::Blob{.value = hex_bytes(b->text), .dest = t});
  } else if (std::holds_alternative<L::Keyword>(literal.v)) {
    return Err(parse_error("Keyword in WHERE clause is not supported"));
  } else if (std::holds_alternative<L::Null>(literal.v)) {
    null_into(p, t);
  } else if (std::holds_alternative<L::True>(literal.v) || std::holds_alternative<L::False>(literal.v)) {
    p.emit_insn(insn::Integer{.value = std::holds_alternative<L::True>(literal.v) ? 1 : 0, .dest = t});
  } else {
    // The current date and time are read when the statement runs, inside
    // the literal's constant span: once per execution, the same value in
    // every row, never the time the statement was prepared.
    const functions::ScalarFunc f = std::holds_alternative<L::CurrentDate>(literal.v)   ? functions::ScalarFunc::Date
                                    : std::holds_alternative<L::CurrentTime>(literal.v) ? functions::ScalarFunc::Time
                                                                                        : functions::ScalarFunc::DateTime;
    // The function takes no arguments, so `t` serves as both start and result register. What is
    // neither the current date nor the current time is read as date and time together.
    p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = t, .dest = t, .func = functions::FuncCtx{f, 0}});
  }
  return t;
}

std::string ConditionMetadata::debug() const {
  return fmt::format(
      "ConditionMetadata {{ jump_if_condition_is_true: {}, jump_target_when_true: {}, jump_target_when_false: {}, "
      "jump_target_when_null: {} }}",
      jump_if_condition_is_true, jump_target_when_true.debug(), jump_target_when_false.debug(),
      jump_target_when_null.debug());
}

// `next_free` is the first register not yet allocated, so a range may end just before it: start 5
// and count 3 use registers 5 to 7 and pass with next_free 8, but fail with 7. Checking before the
// writes keeps a row value from running over registers that are handed out later.
Result<void> assert_register_range_allocated(size_t next_free, size_t start, size_t count) {
  if (start + count > next_free) {
    return Err(parse_error(fmt::format(
        "insufficient registers allocated for expression vector write (start={}, count={}, next_free={})", start,
        count, next_free)));
  }
  return {};
}

}  // namespace quarn_core::translate

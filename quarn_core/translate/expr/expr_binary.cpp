/*
 * Turns a binary operator into instructions, either leaving its value in a register or, given
 * condition metadata, jumping on its truth. binary_expr_shared checks the operand widths, tries an
 * operator bound by a custom type, then evaluates both sides and hands their registers to the
 * scalar, condition or row emitter. Collation travels through the builder's collation_context:
 * translating an operand may set it, so it is cleared before each side, saved after the left,
 * merged, read by the comparison instruction and then dropped unless an outer expression may need
 * it. The array predicates work on the expression alone and pick array instructions at translation
 * time.
 */
#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_internal.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

using namespace detail;
using X = ast::Expr;
using ast::Operator;
using vdbe::CmpInsFlags;

namespace {

// Comparisons are emitted as jumps with an affinity and a collation; everything else is first
// computed into a register.
bool is_comparison(Operator op) {
  switch (op) {
    case Operator::Equals:
    case Operator::NotEquals:
    case Operator::Less:
    case Operator::LessEquals:
    case Operator::Greater:
    case Operator::GreaterEquals:
    case Operator::Is:
    case Operator::IsNot:
      return true;
    default:
      return false;
  }
}

// Swapping the operator negates the outcome only for operands that are not NULL: with a NULL, both
// `a < b` and `a >= b` are NULL. The caller therefore has to choose the NULL path separately,
// through the instruction's flags.
Operator negate(Operator op) {
  switch (op) {
    case Operator::Equals: return Operator::NotEquals;
    case Operator::NotEquals: return Operator::Equals;
    case Operator::Less: return Operator::GreaterEquals;
    case Operator::GreaterEquals: return Operator::Less;
    case Operator::Greater: return Operator::LessEquals;
    case Operator::LessEquals: return Operator::Greater;
    case Operator::Is: return Operator::IsNot;
    case Operator::IsNot: return Operator::Is;
    default: return op;
  }
}

// The affinity is worked out from the expressions, not from the registers, so the caller must pass
// the same operands the registers were filled from, in the same order.
char comparison_letter(const ast::Expr& lhs, const ast::Expr& rhs, const TableReferences* refs, const Resolver& r) {
  return affinity_letter(
      comparison_affinity(get_expr_affinity_info(lhs, refs, &r), get_expr_affinity_info(rhs, refs, &r)));
}

// IS and IS NOT share the instructions of = and <>; what sets them apart is the null_eq flag,
// which the caller must have put in `flags`. The default case stands for >=, so only comparison
// operators may be passed.
vdbe::Insn comparison_insn(Operator op, size_t l, size_t rr, BranchOffset target, CmpInsFlags flags,
                           std::optional<CollationSeq> coll) {
  switch (op) {
    case Operator::Equals:
    case Operator::Is:
      return insn::Eq{l, rr, target, flags, coll};
    case Operator::NotEquals:
    case Operator::IsNot:
      return insn::Ne{l, rr, target, flags, coll};
    case Operator::Less: return insn::Lt{l, rr, target, flags, coll};
    case Operator::LessEquals: return insn::Le{l, rr, target, flags, coll};
    case Operator::Greater: return insn::Gt{l, rr, target, flags, coll};
    default: return insn::Ge{l, rr, target, flags, coll};
  }
}

std::optional<CollationSeq> context_collation(const ProgramBuilder& p) {
  if (p.collation_context) return p.collation_context->collation;
  return std::nullopt;
}

// The operators that are function calls read two consecutive registers.
size_t consecutive_pair(ProgramBuilder& p, size_t l, size_t rr) {
  // Neighbouring registers are used as they are. Other pairs are copied, including the case where
  // both operands share one register because they were equivalent: l = rr = 5 becomes two copies
  // in s and s + 1.
  if (rr == l + 1) return l;
  const size_t s = p.alloc_registers(2);
  p.emit_insn(insn::Copy{.src_reg = l, .dst_reg = s, .extra_amount = 0});
  p.emit_insn(insn::Copy{.src_reg = rr, .dst_reg = s + 1, .extra_amount = 0});
  return s;
}

Result<void> emit_function_operator(ProgramBuilder& p, Operator op, size_t l, size_t rr, size_t t,
                                    const Resolver& r) {
  if (op == Operator::ArrayContains || op == Operator::ArrayOverlap) {
    // The flag is tested before the operands are copied, so a refused operator adds no
    // instructions of its own.
    if (!r.custom_types_enabled()) return Err(TolveError::parse("Array features require --experimental-custom-types flag"));
    const size_t s = consecutive_pair(p, l, rr);
    const auto f = op == Operator::ArrayContains ? functions::ScalarFunc::ArrayContainsAll
                                                 : functions::ScalarFunc::ArrayOverlap;
    p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = s, .dest = t, .func = functions::FuncCtx{f, 2}});
    return {};
  }
  const size_t s = consecutive_pair(p, l, rr);
  const auto f = op == Operator::ArrowRight ? functions::JsonFunc::JsonArrowExtract
                                            : functions::JsonFunc::JsonArrowShiftExtract;
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = s, .dest = t, .func = functions::FuncCtx{f, 2}});
  return {};
}

// Operators that are not comparisons, as a value.
Result<void> emit_plain_operator(ProgramBuilder& p, Operator op, size_t l, size_t rr, size_t t, const ast::Expr& lhs,
                                 const ast::Expr& rhs, const TableReferences* refs, const Resolver& r) {
  switch (op) {
    case Operator::Add: p.emit_insn(insn::Add{l, rr, t}); return {};
    case Operator::Subtract: p.emit_insn(insn::Subtract{l, rr, t}); return {};
    case Operator::Multiply: p.emit_insn(insn::Multiply{l, rr, t}); return {};
    case Operator::Divide: p.emit_insn(insn::Divide{l, rr, t}); return {};
    case Operator::Modulus: p.emit_insn(insn::Remainder{l, rr, t}); return {};
    case Operator::BitwiseAnd: p.emit_insn(insn::BitAnd{l, rr, t}); return {};
    case Operator::BitwiseOr: p.emit_insn(insn::BitOr{l, rr, t}); return {};
    case Operator::LeftShift: p.emit_insn(insn::ShiftLeft{l, rr, t}); return {};
    case Operator::RightShift: p.emit_insn(insn::ShiftRight{l, rr, t}); return {};
    case Operator::And: p.emit_insn(insn::And{l, rr, t}); return {};
    case Operator::Or: p.emit_insn(insn::Or{l, rr, t}); return {};
    case Operator::Concat:
      // Array and text concatenation share one operator, so the instruction is chosen here from
      // the expressions; one array operand is enough.
      if (expr_is_array(lhs, refs) || expr_is_array(rhs, refs)) {
        p.emit_insn(insn::ArrayConcat{l, rr, t});
      } else {
        p.emit_insn(insn::Concat{l, rr, t});
      }
      return {};
    case Operator::ArrowRight:
    case Operator::ArrowRightShift:
    case Operator::ArrayContains:
    case Operator::ArrayOverlap:
      return emit_function_operator(p, op, l, rr, t, r);
    default:
      // Comparisons would end up here too, which is why both callers sort them out with
      // is_comparison first.
      return Err(TolveError::internal(fmt::format("operator {} has no value form", ast::to_sql(op))));
  }
}

Result<void> emit_binary_insn(ProgramBuilder& p, Operator op, size_t l, size_t rr, size_t t, const ast::Expr& lhs,
                              const ast::Expr& rhs, const TableReferences* refs, const Resolver& r) {
  if (!is_comparison(op)) return emit_plain_operator(p, op, l, rr, t, lhs, rhs, refs, r);
  const char letter = comparison_letter(lhs, rhs, refs, r);
  const BranchOffset done = p.allocate_label();
  // The result is set to 1 before the comparison, which jumps to `done` when it holds; falling
  // through overwrites the 1. `t` must therefore differ from `l` and `rr`, or an operand would be
  // lost before it is compared.
  p.emit_insn(insn::Integer{.value = 1, .dest = t});
  if (op == Operator::Is || op == Operator::IsNot) {
    // With null_eq two NULLs are equal and a NULL differs from any other value, so the result is 1
    // or 0 and the false path can store a plain 0.
    p.emit_insn(comparison_insn(op, l, rr, done, CmpInsFlags{}.with_affinity(letter).null_eq(), context_collation(p)));
    p.emit_insn(insn::Integer{.value = 0, .dest = t});
  } else {
    CmpInsFlags flags = CmpInsFlags{}.with_affinity(letter);
    if (expr_is_array(lhs, refs) && expr_is_array(rhs, refs)) flags = flags.array_compare();
    p.emit_insn(comparison_insn(op, l, rr, done, flags, context_collation(p)));
    // The comparison also falls through when an operand is NULL, so the false path has to tell the
    // two apart: `3 < 2` leaves 0, `3 < NULL` leaves NULL.
    p.emit_insn(insn::ZeroOrNull{.rg1 = l, .rg2 = rr, .dest = t});
  }
  place(p, done);
  return {};
}

Result<void> emit_binary_condition_insn(ProgramBuilder& p, Operator op, size_t l, size_t rr, size_t t,
                                        const ast::Expr& lhs, const ast::Expr& rhs, const TableReferences* refs,
                                        const ConditionMetadata& m, const Resolver& r) {
  if (!is_comparison(op)) {
    QTRY_VOID(emit_plain_operator(p, op, l, rr, t, lhs, rhs, refs, r));
    emit_cond_jump(p, m, t);
    return {};
  }
  CmpInsFlags flags = CmpInsFlags{}.with_affinity(comparison_letter(lhs, rhs, refs, r));
  if (expr_is_array(lhs, refs) && expr_is_array(rhs, refs)) flags = flags.array_compare();
  BranchOffset target = m.jump_target_when_true;
  // Only one jump is emitted and the other outcome falls through. When truth is to fall through,
  // the opposite test jumps to the false target: `a < 5` becomes a >= comparison aimed at
  // jump_target_when_false.
  if (!m.jump_if_condition_is_true) {
    target = m.jump_target_when_false;
    op = negate(op);
  }
  // A NULL operand takes the jump only if the NULL target is the one just chosen, and otherwise
  // falls through. The target has to be final before this test.
  if (m.jump_target_when_null == target) flags = flags.jump_if_null();
  if (op == Operator::Is || op == Operator::IsNot) flags = flags.null_eq();
  p.emit_insn(comparison_insn(op, l, rr, target, flags, context_collation(p)));
  return {};
}

// The component `i` of a row value, looking through single parentheses.
const ast::Expr& component(const ast::Expr& e, size_t i) {
  const ast::Expr* x = &e;
  while (const auto* par = x->as<X::Parenthesized>()) {
    if (par->exprs.size() == 1) {
      x = par->exprs[0].get();
      continue;
    }
    if (i < par->exprs.size()) return *par->exprs[i];
    break;
  }
  // With no component list to index, as for a row-valued subquery, the whole expression stands for
  // each of its components.
  return e;
}

// Each pair of components gets its own affinity and collation, so a COLLATE on the first component
// of a row has no effect on the second.
Result<std::pair<char, std::optional<CollationSeq>>> row_component_affinity_collation(
    const ast::Expr& lhs, const ast::Expr& rhs, size_t i, const TableReferences* refs, const Resolver& r) {
  const ast::Expr& a = component(lhs, i);
  const ast::Expr& b = component(rhs, i);
  const char letter = comparison_letter(a, b, refs, r);
  std::optional<CollationSeq> coll;
  if (refs) {
    auto pa = QTRY(get_collseq_parts_from_expr_with_symbols(a, *refs, r.symbol_table()));
    auto pb = QTRY(get_collseq_parts_from_expr_with_symbols(b, *refs, r.symbol_table()));
    // A column read directly on the left compares under its own collation,
    // BINARY when it declares none.
    const bool left_column = a.is<ast::Expr::Column>() || a.is<ast::Expr::RowId>();
    // An explicit COLLATE on the right outranks a column's collation on the left; only without any
    // explicit one does the left side's column come first.
    coll = pa.explicit_collation   ? pa.explicit_collation
           : pb.explicit_collation ? pb.explicit_collation
           : pa.column_collation   ? pa.column_collation
           : left_column           ? std::optional(CollationSeq::binary())
                                   : pb.column_collation;
  } else {
    // Without table references no column's collation can be looked up, so only a COLLATE written
    // in the expression counts.
    coll = explicit_collation(a, r.symbol_table());
    if (!coll) coll = explicit_collation(b, r.symbol_table());
  }
  return std::pair{letter, coll};
}

Result<void> emit_binary_expr_row_valued(ProgramBuilder& p, Operator op, size_t l, size_t rr, size_t n, size_t t,
                                         const ast::Expr& lhs, const ast::Expr& rhs, const TableReferences* refs,
                                         const Resolver& r) {
  const BranchOffset done = p.allocate_label();
  if (op == Operator::Equals || op == Operator::NotEquals) {
    // A NULL pair does not settle equality, because a later unequal pair still makes the rows
    // differ: `(1, NULL) = (1, 3)` is NULL but `(NULL, 1) = (5, 2)` is 0. The NULL is noted here
    // and weighed after the last pair.
    const size_t seen_null = p.alloc_register();
    p.emit_insn(insn::Integer{.value = 0, .dest = seen_null});
    for (size_t i = 0; i < n; ++i) {
      auto [letter, coll] = QTRY(row_component_affinity_collation(lhs, rhs, i, refs, r));
      const BranchOffset next = p.allocate_label();
      // This jumps only for equal values that are not NULL. Unequal values and NULLs both fall
      // through, and the two IsNull tests below separate them.
      p.emit_insn(insn::Eq{l + i, rr + i, next, CmpInsFlags{}.with_affinity(letter), coll});
      const BranchOffset nul = p.allocate_label();
      p.emit_insn(insn::IsNull{.reg = l + i, .target_pc = nul});
      p.emit_insn(insn::IsNull{.reg = rr + i, .target_pc = nul});
      // An unequal pair is final whatever the others hold, so the remaining pairs are skipped.
      p.emit_insn(insn::Integer{.value = 0, .dest = t});
      p.emit_insn(insn::Goto{.target_pc = done});
      place(p, nul);
      p.emit_insn(insn::Integer{.value = 1, .dest = seen_null});
      place(p, next);
    }
    p.emit_insn(insn::Integer{.value = 1, .dest = t});
    const BranchOffset c = p.allocate_label();
    // Reached when no pair was unequal. Without a NULL the 1 stands; otherwise it is replaced by
    // NULL.
    p.emit_insn(insn::IfNot{.reg = seen_null, .target_pc = c, .jump_if_null = true});
    p.emit_insn(insn::Null{.dest = t, .dest_end = std::nullopt});
    place(p, c);
    place(p, done);
    // The negation comes after `done` so that it also covers the early exit with 0. It turns 0 and
    // 1 around and leaves NULL as NULL.
    if (op == Operator::NotEquals) p.emit_insn(insn::Not{.reg = t, .dest = t});
    return {};
  }
  // Since null_eq gives each pair a definite answer, no NULL needs to be remembered: the first
  // differing pair yields 0, and running out of pairs yields 1.
  if (op == Operator::Is || op == Operator::IsNot) {
    for (size_t i = 0; i < n; ++i) {
      auto [letter, coll] = QTRY(row_component_affinity_collation(lhs, rhs, i, refs, r));
      const BranchOffset next = p.allocate_label();
      p.emit_insn(insn::Eq{l + i, rr + i, next, CmpInsFlags{}.with_affinity(letter).null_eq(), coll});
      p.emit_insn(insn::Integer{.value = 0, .dest = t});
      p.emit_insn(insn::Goto{.target_pc = done});
      place(p, next);
    }
    p.emit_insn(insn::Integer{.value = 1, .dest = t});
    place(p, done);
    if (op == Operator::IsNot) p.emit_insn(insn::Not{.reg = t, .dest = t});
    return {};
  }
  // Rows are ordered by their first unequal pair. A NULL ends the comparison as soon as it is
  // reached, yet one behind a deciding pair does not matter: `(1, NULL) < (2, 3)` is 1, `(1, NULL)
  // < (1, 3)` is NULL.
  const bool greater = op == Operator::Greater || op == Operator::GreaterEquals;
  const bool or_equal = op == Operator::LessEquals || op == Operator::GreaterEquals;
  const BranchOffset nul = p.allocate_label();
  for (size_t i = 0; i < n; ++i) {
    auto [letter, coll] = QTRY(row_component_affinity_collation(lhs, rhs, i, refs, r));
    const BranchOffset next = p.allocate_label();
    // The NULL tests must come before the comparisons: a NULL would fall through both of those and
    // be taken for a plain 0.
    p.emit_insn(insn::IsNull{.reg = l + i, .target_pc = nul});
    p.emit_insn(insn::IsNull{.reg = rr + i, .target_pc = nul});
    p.emit_insn(insn::Eq{l + i, rr + i, next, CmpInsFlags{}.with_affinity(letter), coll});
    const BranchOffset win = p.allocate_label();
    const CmpInsFlags flags = CmpInsFlags{}.with_affinity(letter);
    // Equal pairs have already jumped to `next`, so the strict test is enough for <= and >= as
    // well; their "or equal" part matters only once all pairs are equal.
    if (greater) {
      p.emit_insn(insn::Gt{l + i, rr + i, win, flags, coll});
    } else {
      p.emit_insn(insn::Lt{l + i, rr + i, win, flags, coll});
    }
    p.emit_insn(insn::Integer{.value = 0, .dest = t});
    p.emit_insn(insn::Goto{.target_pc = done});
    place(p, win);
    p.emit_insn(insn::Integer{.value = 1, .dest = t});
    p.emit_insn(insn::Goto{.target_pc = done});
    place(p, next);
  }
  // All pairs were equal, which satisfies <= and >= but not < and >: `(1, 2) <= (1, 2)` gives 1
  // and `(1, 2) < (1, 2)` gives 0.
  p.emit_insn(insn::Integer{.value = or_equal ? 1 : 0, .dest = t});
  p.emit_insn(insn::Goto{.target_pc = done});
  place(p, nul);
  p.emit_insn(insn::Null{.dest = t, .dest_end = std::nullopt});
  place(p, done);
  return {};
}

// An explicit collation on either side wins, the left first; else a
// column collation, the left first.
std::optional<ProgramBuilder::CollationContext> merge(std::optional<ProgramBuilder::CollationContext> left,
                                                      std::optional<ProgramBuilder::CollationContext> right) {
  if (left && left->is_explicit) return left;
  if (right && right->is_explicit) return right;
  if (left) return left;
  return right;
}

}  // namespace

// Without `meta` the value ends up in `t`. With `meta` the outcome is the jump, and `t` may be
// left unwritten, so a caller must not read it then. Widths are compared before any operand is
// translated, so a mismatch leaves no half-built code behind.
Result<size_t> binary_expr_shared(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& lhs,
                                  const ast::Expr& rhs, Operator op, size_t t, const Resolver& r,
                                  const ConditionMetadata* meta) {
  const size_t nl = QTRY(expr_vector_size(lhs));
  const size_t nr = QTRY(expr_vector_size(rhs));
  if (nl != nr) {
    const std::string o = ast::to_sql(op);
    return Err(TolveError::parse(fmt::format(
        "all arguments to binary operator {} must return the same number of values. Got: ({}) {} ({})", o, nl, o, nr)));
  }
  if (nl <= 1 && r.custom_types_enabled()) {
    // An operator bound by a custom type replaces the built-in one completely: it evaluates the
    // operands itself, and the affinity, collation and array handling below are skipped. Its
    // result is in a register of its own and has to be copied or jumped on.
    if (auto custom = find_custom_type_operator(lhs, rhs, op, refs, r)) {
      const size_t z = QTRY(emit_custom_type_operator(p, refs, lhs, rhs, *custom, r));
      if (meta) {
        emit_cond_jump(p, *meta, z);
      } else {
        p.emit_insn(insn::Copy{.src_reg = z, .dst_reg = t, .extra_amount = 0});
      }
      return t;
    }
  }
  if (nl <= 1) {
    size_t l, rr;
    // A left operand without a collation of its own (a literal) must not
    // inherit one an earlier expression left behind.
    p.collation_context.reset();
    // Equal operands are computed once, unless computing one twice can
    // give two values (random(), nextval()).
    if (util::exprs_are_equivalent(lhs, rhs) &&
        !QTRY(expr_contains_nondeterministic_scalar_function(lhs, r.symbol_table()))) {
      // For `a = a` both operands name the same register, so later steps must not assume that `rr`
      // is `l + 1`.
      l = rr = p.alloc_register();
      QTRY(translate_expr(p, refs, lhs, l, r));
    } else {
      // Allocating the two together lets the operators that are function calls use them without
      // copying.
      l = p.alloc_registers(2);
      rr = l + 1;
      // Arithmetic only reads its operands, so a column of the row being
      // written is read where it is. Its collation does not matter here: an
      // implicit one is dropped from an arithmetic result below.
      const bool reads_only = !meta && (op == Operator::Add || op == Operator::Subtract ||
                                        op == Operator::Multiply || op == Operator::Divide);
      const auto in_place = [&](const ast::Expr& e) {
        return reads_only ? self_table_column_register(e, r) : std::nullopt;
      };
      if (auto reg = in_place(lhs)) {
        // `l` now names the register of the row's own column, so nothing after this may write to
        // it; the one allocated above simply stays unused.
        l = *reg;
        p.collation_context.reset();
      } else {
        QTRY(translate_expr(p, refs, lhs, l, r));
      }
      // The left side's collation has to be saved before the right side is translated, since both
      // report through the same field. Clearing it keeps a right operand without a collation from
      // appearing to have the left one's.
      auto left = p.collation_context;
      p.collation_context.reset();
      if (auto reg = in_place(rhs)) {
        rr = *reg;
      } else {
        QTRY(translate_expr(p, refs, rhs, rr, r));
      }
      p.collation_context = merge(left, p.collation_context);
    }
    if (meta) {
      QTRY_VOID(emit_binary_condition_insn(p, op, l, rr, t, lhs, rhs, refs, *meta, r));
    } else {
      QTRY_VOID(emit_binary_insn(p, op, l, rr, t, lhs, rhs, refs, r));
    }
    // A comparison yields a truth value, to which no collation applies. Other operators drop a
    // column's collation but pass on an explicit COLLATE, so a comparison around them can still
    // use it.
    if (is_comparison(op) || (p.collation_context && !p.collation_context->is_explicit)) {
      p.collation_context.reset();
    }
    return t;
  }
  // Here the operands hold two or more values each, and only comparisons are defined on rows.
  if (!is_comparison(op)) return Err(TolveError::parse("row value misused"));
  // One block holds both rows, left then right: with two values each and l = 10, the left row is
  // in 10 and 11, the right one in 12 and 13.
  const size_t l = p.alloc_registers(2 * nl);
  QTRY(translate_expr(p, refs, lhs, l, r));
  QTRY(translate_expr(p, refs, rhs, l + nl, r));
  QTRY_VOID(emit_binary_expr_row_valued(p, op, l, l + nl, nl, t, lhs, rhs, refs, r));
  // A row comparison has no direct jump form. Its value, possibly NULL, is computed into `t` first
  // and the jump is taken on that.
  if (meta) emit_cond_jump(p, *meta, t);
  return t;
}

namespace {

// Gives null for anything but a column that can be looked up: another kind of expression, no
// references, an unknown table or an index past the last column. The pointer refers into the
// table's own column list.
const schema::Column* find_column(const ast::Expr& e, const TableReferences* refs) {
  const auto* c = e.as<X::Column>();
  if (!c || !refs) return nullptr;
  const schema::Table* t = refs->find_table_by_internal_id(c->table);
  if (!t || c->column >= t->columns().size()) return nullptr;
  return &t->columns()[c->column];
}

bool any_arg_is_array(const X::FunctionCall& call, const TableReferences* refs) {
  for (const auto& a : call.args) {
    if (expr_is_array(*a, refs)) return true;
  }
  return false;
}

}  // namespace

// Decides from the shape of the expression, without running it; whatever is not recognised counts
// as not an array. For CASE and concatenation one array part is enough.
bool expr_is_array(const ast::Expr& e, const TableReferences* refs) {
  using quarn_common::eq_ignore_ascii_case;
  if (const auto* b = e.as<X::Binary>()) {
    return b->op == Operator::Concat && (expr_is_array(*b->lhs, refs) || expr_is_array(*b->rhs, refs));
  }
  if (const auto* c = e.as<X::Case>()) {
    for (const auto& [w, then] : c->when_then_pairs) {
      if (expr_is_array(*then, refs)) return true;
    }
    return c->else_expr && expr_is_array(**c->else_expr, refs);
  }
  if (e.is<X::Column>()) {
    const schema::Column* col = find_column(e, refs);
    return col && col->array_dimensions() != 0;
  }
  const auto* call = e.as<X::FunctionCall>();
  if (!call) return false;
  // A failed lookup and an unknown name are treated alike here: both go on to the tests by name
  // below.
  if (auto f = functions::Func::resolve_function(call->name.value, call->args.size()); f && *f) {
    if (const auto* agg = (*f)->get_if<functions::AggFunc>(); agg && agg->kind() == functions::AggFunc::Kind::ArrayAgg) {
      return true;
    }
    if (const auto* s = (*f)->get_if<functions::ScalarFunc>()) {
      using S = functions::ScalarFunc;
      switch (*s) {
        case S::Array: case S::ArraySetElement: case S::ArrayAppend: case S::ArrayPrepend: case S::ArrayCat:
        case S::ArrayRemove: case S::ArraySlice: case S::StringToArray:
          return true;
        default:
          break;
      }
    }
  }
  const std::string_view name = call->name.value;
  // These functions return one of their arguments, so the result may be an array as soon as one
  // argument is.
  if (eq_ignore_ascii_case(name, "coalesce") || eq_ignore_ascii_case(name, "ifnull") ||
      eq_ignore_ascii_case(name, "min") || eq_ignore_ascii_case(name, "max")) {
    return any_arg_is_array(*call, refs);
  }
  // Argument 0 is the condition and is not returned, so only the two result arguments count, each
  // checked for presence first.
  if (eq_ignore_ascii_case(name, "iif")) {
    return (call->args.size() > 1 && expr_is_array(*call->args[1], refs)) ||
           (call->args.size() > 2 && expr_is_array(*call->args[2], refs));
  }
  if (eq_ignore_ascii_case(name, "nullif")) return !call->args.empty() && expr_is_array(*call->args[0], refs);
  // Taking an element removes one dimension, so the result is still an array only if the source
  // has more than one.
  if (eq_ignore_ascii_case(name, "array_element")) {
    return refs && !call->args.empty() && expr_array_dimensions(*call->args[0], refs) > 1;
  }
  return false;
}

size_t expr_array_dimensions(const ast::Expr& e, const TableReferences* refs) {
  using quarn_common::eq_ignore_ascii_case;
  if (const auto* call = e.as<X::FunctionCall>()) {
    if (eq_ignore_ascii_case(call->name.value, "array_element") && !call->args.empty()) {
      // Each nested call removes one level: for a column of three dimensions, an element of an
      // element has 3 - 1 - 1 = 1. Zero is kept at zero, as the unsigned subtraction would
      // otherwise wrap to a huge count.
      const size_t d = expr_array_dimensions(*call->args[0], refs);
      return d == 0 ? 0 : d - 1;
    }
    if (eq_ignore_ascii_case(call->name.value, "array")) return 1;
    return 0;
  }
  const schema::Column* col = find_column(e, refs);
  return col ? col->array_dimensions() : 0;
}

}  // namespace quarn_core::translate

/*
 * Translates boolean conditions into jumps rather than values. translate_condition_expr recurses
 * through AND, OR and parentheses, passing down a ConditionMetadata that names the targets for
 * true, false and NULL and says which outcome jumps; the other outcome falls through to the next
 * instruction. Leaves either emit a specialised jump, as null tests and IN lists do, or compute a
 * value into a register and end in emit_cond_jump. Callers must place the labels they pass in,
 * because a nested condition may jump to a target that the top-level mode would reach by falling
 * through.
 */
#include <fmt/format.h>

#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_internal.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

using namespace detail;
using X = ast::Expr;
using vdbe::CmpInsFlags;

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Matches a bare NULL literal only; a parenthesized (NULL) does not count and takes the general
// comparison path.
bool is_null_literal(const ast::Expr& e) {
  const auto* l = e.as<ast::Literal>();
  return l && std::holds_alternative<ast::Literal::Null>(l->v);
}

bool is_bool_literal(const ast::Expr& e) {
  const auto* l = e.as<ast::Literal>();
  return l && (std::holds_alternative<ast::Literal::True>(l->v) || std::holds_alternative<ast::Literal::False>(l->v));
}

// The value into a fresh register, then one jump on its truth.
Result<void> value_then_jump(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e,
                             const ConditionMetadata& m, const Resolver& r) {
  const size_t reg = p.alloc_register();
  QTRY(translate_expr(p, refs, e, reg, r));
  emit_cond_jump(p, m, reg);
  return {};
}

// x IS NULL (is_null) or x IS NOT NULL as one null test.
Result<void> null_test(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& operand, bool is_null,
                       const ConditionMetadata& m, const Resolver& r) {
  const size_t reg = p.alloc_register();
  // Taken before the operand is translated, so that mark_null_only_read knows which instructions
  // produced reg.
  const uint32_t start = p.offset();
  QTRY(translate_expr(p, refs, operand, reg, r));
  p.mark_null_only_read(reg, start);
  // When the jumping outcome coincides with the value being NULL, IsNull is emitted, otherwise
  // NotNull. For x IS NOT NULL in jump-when-false mode both flags are false, so IsNull jumps to
  // the false target; for x IS NULL in that mode NotNull does.
  if (m.jump_if_condition_is_true == is_null) {
    p.emit_insn(insn::IsNull{.reg = reg, .target_pc = m.jump_if_condition_is_true ? m.jump_target_when_true
                                                                                   : m.jump_target_when_false});
  } else {
    p.emit_insn(insn::NotNull{.reg = reg, .target_pc = m.jump_if_condition_is_true ? m.jump_target_when_true
                                                                                    : m.jump_target_when_false});
  }
  return {};
}

// Literals that cannot be NULL, which lets the IN list skip its NULL bookkeeping for them. NULL
// itself must stay out of this set.
bool is_plain_literal(const ast::Expr& e) {
  const auto* l = e.as<ast::Literal>();
  return l && (std::holds_alternative<ast::Literal::Numeric>(l->v) || std::holds_alternative<ast::Literal::String>(l->v) ||
               std::holds_alternative<ast::Literal::Blob>(l->v));
}

}  // namespace

// NULL counts as false in both modes: If does not jump on it and falls through, IfNot jumps to the
// false target. jump_target_when_null is not consulted here.
void emit_cond_jump(ProgramBuilder& p, ConditionMetadata m, size_t reg) {
  if (m.jump_if_condition_is_true) {
    p.emit_insn(insn::If{.reg = reg, .target_pc = m.jump_target_when_true, .jump_if_null = false});
  } else {
    p.emit_insn(insn::IfNot{.reg = reg, .target_pc = m.jump_target_when_false, .jump_if_null = true});
  }
}

Result<void> translate_condition_expr(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e,
                                      ConditionMetadata m, const Resolver& r) {
  if (const auto* b = e.as<X::Binary>()) {
    if (b->op == ast::Operator::And) {
      // The left side falls through to l when true and otherwise leaves for the caller's false or
      // NULL target, even if the caller asked to jump when true. The right side then decides the
      // whole AND, so it gets m unchanged.
      const BranchOffset l = p.allocate_label();
      QTRY_VOID(translate_condition_expr(p, refs, *b->lhs,
                                         {false, l, m.jump_target_when_false, m.jump_target_when_null}, r));
      place(p, l);
      return translate_condition_expr(p, refs, *b->rhs, m, r);
    }
    if (b->op == ast::Operator::Or) {
      // A true left side settles the OR and jumps at once. False and NULL both go on to the right
      // side, so they share the label l, which also spares an IN list on the left from tracking
      // NULLs.
      const BranchOffset l = p.allocate_label();
      QTRY_VOID(translate_condition_expr(p, refs, *b->lhs, {true, m.jump_target_when_true, l, l}, r));
      place(p, l);
      return translate_condition_expr(p, refs, *b->rhs, m, r);
    }
    // Only a NULL on the right is recognised. This has to be tested before the general comparison
    // below, which would otherwise take these operators.
    if ((b->op == ast::Operator::Is || b->op == ast::Operator::IsNot) && is_null_literal(*b->rhs)) {
      return null_test(p, refs, *b->lhs, b->op == ast::Operator::Is, m, r);
    }
    if ((b->op == ast::Operator::Is || b->op == ast::Operator::IsNot) && is_bool_literal(*b->rhs)) {
      return value_then_jump(p, refs, e, m, r);
    }
    const size_t t = p.alloc_register();
    // Given &m, the shared routine emits the jumps itself, so no emit_cond_jump follows.
    // translate_between_expr passes nullptr instead and uses the value left in the register.
    QTRY(binary_expr_shared(p, refs, *b->lhs, *b->rhs, b->op, t, r, &m));
    return {};
  }
  if (e.is<X::Between>()) {
    const size_t reg = p.alloc_register();
    QTRY(translate_between_expr(p, refs, e, reg, r));
    emit_cond_jump(p, m, reg);
    return {};
  }
  if (const auto* n = e.as<X::IsNull>()) return null_test(p, refs, *n->expr, true, m, r);
  if (const auto* n = e.as<X::NotNull>()) return null_test(p, refs, *n->expr, false, m, r);
  if (const auto* like = e.as<X::Like>()) {
    const size_t reg = p.alloc_register();
    QTRY(translate_like_base(p, refs, e, reg, r));
    // translate_like_base leaves the plain match result in reg, and NOT is applied by swapping If
    // and IfNot. The NULL flags do not swap with them: NOT LIKE on a NULL is still not true, so it
    // falls through in jump-when-true mode and jumps to the false target in the other.
    if (!like->not_) {
      emit_cond_jump(p, m, reg);
    } else if (m.jump_if_condition_is_true) {
      p.emit_insn(insn::IfNot{.reg = reg, .target_pc = m.jump_target_when_true, .jump_if_null = false});
    } else {
      p.emit_insn(insn::If{.reg = reg, .target_pc = m.jump_target_when_false, .jump_if_null = true});
    }
    return {};
  }
  if (const auto* in = e.as<X::InList>()) {
    if (!in->not_) return translate_in_list(p, refs, *in->lhs, in->rhs, m, r);
    // NOT IN runs the plain IN with private labels and crosses them over: a match reaches t and
    // goes to the false target, no match reaches f and goes to the true one. As f is a fresh
    // label, it differs from the NULL target, which turns NULL tracking on in translate_in_list.
    // That is needed because 3 NOT IN (1, NULL) is unknown, not true.
    const BranchOffset t = p.allocate_label(), f = p.allocate_label();
    QTRY_VOID(translate_in_list(p, refs, *in->lhs, in->rhs, {m.jump_if_condition_is_true, t, f, m.jump_target_when_null}, r));
    place(p, t);
    p.emit_insn(insn::Goto{.target_pc = m.jump_target_when_false});
    place(p, f);
    p.emit_insn(insn::Goto{.target_pc = m.jump_target_when_true});
    return {};
  }
  if (const auto* par = e.as<X::Parenthesized>()) {
    if (par->exprs.size() != 1) return Err(parse_error("parenthesized conditional should have exactly one expression"));
    return translate_condition_expr(p, refs, *par->exprs[0], m, r);
  }
  if (const auto* s = e.as<X::SubqueryResult>()) {
    if (const auto* ex = std::get_if<ast::SubqueryType::Exists>(&s->query_type.v)) {
      // The call has to come before the jump, since the subroutine is what sets result_reg.
      p.emit_result_subroutine_call(ex->result_reg);
      emit_cond_jump(p, m, ex->result_reg);
      return {};
    }
    // As a condition an unknown IN is false, which frees it from telling
    // NULL from false: a NULL operand or a value not in the set is false at
    // once, without the scan of the set for a NULL that its value needs.
    if (const auto* in = std::get_if<ast::SubqueryType::In>(&s->query_type.v); in && !s->not_in) {
      // Passing the false target for a NULL operand is what makes unknown count as false here. NOT
      // IN is excluded above, as negating such an answer would turn unknown into true.
      const auto [r0, n] = QTRY(in_subquery_operand(p, refs, *s, *in, m.jump_target_when_false, r));
      p.emit_insn(insn::NotFound{.cursor_id = in->cursor_id, .target_pc = m.jump_target_when_false, .record_reg = r0,
                                 .num_regs = n});
      // NotFound has already left for a missing value, so reaching this point means found; in
      // jump-when-false mode that simply falls through.
      if (m.jump_if_condition_is_true) p.emit_insn(insn::Goto{.target_pc = m.jump_target_when_true});
      return {};
    }
    if (const auto* rv = std::get_if<ast::SubqueryType::RowValue>(&s->query_type.v); rv && rv->num_regs != 1) {
      return Err(parse_error(fmt::format("sub-select returns {} columns - expected 1", rv->num_regs)));
    }
    // Scalar subqueries and NOT IN take this path, computing a full value first.
    return value_then_jump(p, refs, e, m, r);
  }
  if (e.is<X::Case>() || e.is<X::Cast>() || e.is<X::Column>() || e.is<X::RowId>() || e.is<X::FunctionCall>() ||
      e.is<ast::Literal>() || e.is<X::Unary>() || e.is<ast::Variable>() || e.is<X::Collate>() ||
      e.is<X::Register>()) {
    return value_then_jump(p, refs, e, m, r);
  }
  if (e.is<X::Id>() || e.is<X::Qualified>() || e.is<X::DoublyQualified>()) {
    return Err(parse_error("DoublyQualified/Id/Qualified should have been rewritten to Column during binding"));
  }
  // Subquery nodes are refused from here on; the form this function can translate is
  // SubqueryResult, handled above.
  if (e.is<X::Exists>()) return Err(parse_error("EXISTS in WHERE clause is not supported"));
  if (e.is<X::FieldAccess>()) {
    return Err(parse_error("struct/union field access cannot be used as a bare boolean condition in WHERE"));
  }
  if (e.is<X::FunctionCallStar>()) return Err(parse_error("FunctionCallStar in WHERE clause is not supported"));
  if (e.is<X::InSelect>()) return Err(parse_error("IN (...subquery) in WHERE clause is not supported"));
  if (e.is<X::InTable>()) return Err(parse_error("Table expression in WHERE clause is not supported"));
  if (e.is<X::Name>()) return Err(parse_error("Name as a direct predicate in WHERE clause is not supported"));
  if (e.is<X::Raise>()) return Err(parse_error("RAISE in WHERE clause is not supported"));
  if (e.is<X::Subquery>()) return Err(parse_error("Subquery in WHERE clause is not supported"));
  if (e.is<X::Default>()) return Err(parse_error("DEFAULT is only valid in INSERT VALUES"));
  // Relies on kNames listing the node kinds in the same order as the variant's alternatives.
  return Err(TolveError::internal(fmt::format("{} reached condition translation", X::kNames[e.v.index()])));
}

// Compares lhs with one element after another and jumps to ok at the first match. lhs may be a row
// value of n columns, held in the n consecutive registers from l, and each element is laid out the
// same way.
Result<void> translate_in_list(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& lhs,
                               const ast::ExprList& rhs, ConditionMetadata m, const Resolver& r) {
  const size_t n = QTRY(expr_vector_size(lhs));
  const size_t l = p.alloc_registers(n);
  // Cleared so that the context read after translating lhs comes from lhs and not from an earlier
  // expression.
  p.collation_context.reset();
  QTRY(translate_expr(p, refs, lhs, l, r));
  const BranchOffset ok = p.allocate_label();
  const ast::Expr* first = &lhs;
  if (const auto* par = lhs.as<X::Parenthesized>(); par && !par->exprs.empty()) first = par->exprs[0].get();
  // For a single value this affinity alone governs the comparisons, without regard to the
  // elements. Row values work out an affinity for each column pair in the loop below.
  const ExprAffinityInfo lhs_affinity = get_expr_affinity_info(*first, refs, &r);
  const char letter = affinity_letter(lhs_affinity.has_affinity ? lhs_affinity.affinity : Affinity::Blob);
  // NULL has to be told from false only if the two lead to different places. When the targets are
  // equal, the tracker register and its instructions are left out.
  const bool tracking = m.jump_target_when_false != m.jump_target_when_null;
  size_t tracker = 0;
  if (tracking) {
    tracker = p.alloc_register();
    // BitAnd gives NULL as soon as one operand is NULL, so the tracker collects NULLs without
    // branching. For 3 IN (1, NULL) it starts as 3 & 3 = 3, skips the literal 1, and becomes 3 &
    // NULL = NULL, which stays NULL through further ANDs.
    p.emit_insn(insn::BitAnd{l, l, tracker});
  }
  // Copied now because translating the elements can replace the builder's collation context.
  const auto lhs_collation = p.collation_context;
  for (size_t i = 0; i < rhs.size(); ++i) {
    const ast::Expr& element = *rhs[i];
    const size_t e = p.alloc_registers(n);
    QTRY(translate_expr(p, refs, element, e, r));
    if (tracking && !is_plain_literal(element)) p.emit_insn(insn::BitAnd{tracker, e, tracker});
    // The last comparison is inverted when nothing is tracked: x IN (1, 2) becomes Eq with 1
    // jumping to ok, then Ne with 2 jumping to the false target, also on NULL. Equality falls
    // through to ok, which saves a Goto.
    const bool final = i + 1 == rhs.size() && !tracking;
    if (n == 1) {
      // "x IN (y, z, ...)" compares with the collation of x.
      std::optional<CollationSeq> coll;
      if (lhs_collation) coll = lhs_collation->collation;
      if (final) {
        p.emit_insn(insn::Ne{l, e, m.jump_target_when_false, CmpInsFlags{}.with_affinity(letter).jump_if_null(), coll});
      } else {
        p.emit_insn(insn::Eq{l, e, ok, CmpInsFlags{}.with_affinity(letter), coll});
      }
      continue;
    }
    // In every element but an untracked last one, a differing column skips to next and the last
    // column's Eq accepts the row. For (1, 2) IN ((1, 3), (1, 2)) the first element passes on 1
    // and fails on 3, then the second one matches.
    const BranchOffset next = p.allocate_label();
    for (size_t c = 0; c < n; ++c) {
      const ast::Expr* ec = &element;
      // Drops redundant single parentheses, then picks the column: for ((1, 2)) and c = 1 it ends
      // at 2. An element that is no parenthesized list is used whole for each column.
      while (const auto* par = ec->as<X::Parenthesized>()) {
        if (par->exprs.size() == 1) {
          ec = par->exprs[0].get();
          continue;
        }
        if (c < par->exprs.size()) ec = par->exprs[c].get();
        break;
      }
      const ast::Expr* lc = &lhs;
      while (const auto* par = lc->as<X::Parenthesized>()) {
        if (par->exprs.size() == 1) {
          lc = par->exprs[0].get();
          continue;
        }
        if (c < par->exprs.size()) lc = par->exprs[c].get();
        break;
      }
      const char cl = affinity_letter(comparison_affinity(get_expr_affinity_info(*lc, refs, &r),
                                                          get_expr_affinity_info(*ec, refs, &r)));
      std::optional<CollationSeq> coll;
      if (final) {
        p.emit_insn(insn::Ne{l + c, e + c, m.jump_target_when_false, CmpInsFlags{}.with_affinity(cl).jump_if_null(), coll});
      } else if (c + 1 < n) {
        p.emit_insn(insn::Ne{l + c, e + c, next, CmpInsFlags{}.with_affinity(cl), coll});
      } else {
        p.emit_insn(insn::Eq{l + c, e + c, ok, CmpInsFlags{}.with_affinity(cl), coll});
      }
    }
    place(p, next);
  }
  if (tracking) {
    // Reached only when no element matched. A NULL in the tracker makes the answer unknown,
    // anything else makes it false.
    p.emit_insn(insn::IsNull{.reg = tracker, .target_pc = m.jump_target_when_null});
    p.emit_insn(insn::Goto{.target_pc = m.jump_target_when_false});
  } else if (rhs.empty()) {
    // An empty list emits no closing Ne, so without this jump control would run on into ok and
    // count as a match.
    p.emit_insn(insn::Goto{.target_pc = m.jump_target_when_false});
  }
  // Entered by the Eq jumps, or by falling out of the inverted last comparison.
  place(p, ok);
  if (m.jump_if_condition_is_true) p.emit_insn(insn::Goto{.target_pc = m.jump_target_when_true});
  // Keeps the collation of lhs or of an element from leaking into the next comparison.
  p.collation_context.reset();
  return {};
}

// Computes lhs once and expands the range test into two comparisons, each yielding a value,
// combined into t. Callers that need a jump add it themselves.
Result<size_t> translate_between_expr(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t t,
                                      const Resolver& r) {
  const auto* b = e.as<X::Between>();
  if (!b) return Err(TolveError::internal("BETWEEN translation given another expression"));
  const size_t v = p.alloc_register();
  QTRY(translate_expr(p, refs, *b->lhs, v, r));
  // The fork carries lhs as a cached expression already held in v, so both comparisons below can
  // reuse that register although they are given the lhs expression again. The entry goes into the
  // fork, not into the caller's resolver.
  Resolver fork = r.fork_with_expr_cache();
  fork.expr_cache_enabled = true;
  if (refs) {
    QTRY_VOID(fork.cache_scalar_expr_reg(*b->lhs, v, false, *refs));
  } else {
    // A row in registers (SET, RETURNING, CHECK): its columns are no table
    // of a FROM clause; the value's collation is the one it was read with.
    const auto& read = p.collation_context;
    fork.expr_to_reg_cache.push_back(CachedExprReg{*b->lhs, v, read ? std::optional(read->collation) : std::nullopt,
                                                   read && read->is_explicit, false});
  }
  // NOT BETWEEN swaps in the opposite operators and joins them with Or: 5 NOT BETWEEN 1 AND 3
  // gives 5 < 1 = 0, 5 > 3 = 1, so 1. NULL bounds follow three-valued logic: 5 BETWEEN NULL AND 3
  // is NULL And 0 = 0, and its negation is NULL Or 1 = 1.
  const ast::Operator lo = b->not_ ? ast::Operator::Less : ast::Operator::GreaterEquals;
  const ast::Operator hi = b->not_ ? ast::Operator::Greater : ast::Operator::LessEquals;
  const size_t a = p.alloc_register();
  QTRY(binary_expr_shared(p, refs, *b->lhs, *b->start, lo, a, fork, nullptr));
  const size_t c = p.alloc_register();
  QTRY(binary_expr_shared(p, refs, *b->lhs, *b->end, hi, c, fork, nullptr));
  if (b->not_) {
    p.emit_insn(insn::Or{a, c, t});
  } else {
    p.emit_insn(insn::And{a, c, t});
  }
  return t;
}

}  // namespace quarn_core::translate

/*
 * Rewrites WHERE terms that are ORs by pulling out the conjuncts shared by all their branches, so
 * that (a AND b) OR (a AND c) becomes (b) OR (c) plus a separate term a. A read-only check first
 * decides whether an OR shares anything; then a copy of the term is split into branches and
 * conjuncts, the shared ones are removed, and the rest is folded back into the same slot. Lifted
 * conjuncts are appended to the list being walked, so the loop later visits them as well.
 */
#include "quarn_core/translate/optimizer/lift_common_subexpressions.h"

#include <algorithm>
#include <utility>

#include "quarn_core/expr_equivalence.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/plan.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;

// Descends only through nodes of the same operator and keeps operands in left-to-right order. A
// parenthesised operand stays whole, so callers strip parentheses first where they need to look
// inside.
void flatten(X e, ast::Operator op, std::vector<X>& out) {
  if (auto* b = e.as<X::Binary>(); b && b->op == op) {
    flatten(std::move(*b->lhs), op, out);
    flatten(std::move(*b->rhs), op, out);
    return;
  }
  out.push_back(std::move(e));
}

// Builds a left-deep chain: a, b, c gives (a op b) op c. The list must not be empty, since the
// first part seeds the result.
X fold(std::vector<X> parts, ast::Operator op) {
  X acc = std::move(parts.front());
  for (size_t i = 1; i < parts.size(); ++i) acc = X::binary(std::move(acc), op, std::move(parts[i]));
  return acc;
}

bool is_or(const X& e) {
  const auto* b = e.as<X::Binary>();
  return b && b->op == ast::Operator::Or;
}

// Calls f on each operand of the chain of `op` at e, left to right, until
// one returns true; whether one did.
template <class F>
bool any_operand(const X& e, ast::Operator op, F&& f) {
  if (const auto* b = e.as<X::Binary>(); b && b->op == op) return any_operand(*b->lhs, op, f) || any_operand(*b->rhs, op, f);
  return f(e);
}

// Whether a conjunct of the OR's first branch is in every other branch:
// read in place and without allocating, since most OR terms share nothing
// and the rewrite below copies the whole term.
Result<bool> has_common_conjunct(const X& or_term) {
  bool bad = false;
  auto branch_of = [&](const X& d) -> const X& {
    const X* e = &d;
    while (const auto* p = e->as<X::Parenthesized>()) {
      if (p->exprs.size() != 1) {
        bad = true;
        break;
      }
      e = p->exprs[0].get();
    }
    return *e;
  };
  // This pass visits the branches only to validate their parentheses, so a malformed later branch
  // is reported before any comparison.
  any_operand(or_term, ast::Operator::Or, [&](const X& d) { return (void)branch_of(d), bad; });
  if (bad) return Err(TolveError::parse("expected single expression in parentheses"));
  const X* first = nullptr;
  any_operand(or_term, ast::Operator::Or, [&](const X& d) { return first = &branch_of(d), true; });
  return any_operand(*first, ast::Operator::And, [&](const X& c) {
    // The first operand visited is the branch c came from, so it is skipped.
    bool leading = true;
    const bool missing = any_operand(or_term, ast::Operator::Or, [&](const X& d) {
      if (std::exchange(leading, false)) return false;
      return !any_operand(branch_of(d), ast::Operator::And,
                          [&](const X& o) { return util::exprs_are_equivalent(c, o); });
    });
    return !missing;
  });
}

}  // namespace

std::vector<X> flatten_or_expr_owned(X e) {
  std::vector<X> out;
  flatten(std::move(e), ast::Operator::Or, out);
  return out;
}

std::vector<X> flatten_and_expr_owned(X e) {
  std::vector<X> out;
  flatten(std::move(e), ast::Operator::And, out);
  return out;
}

Result<void> lift_common_subexpressions_from_binary_or_terms(std::vector<WhereTerm>& where) {
  for (size_t k = 0; k < where.size(); ++k) {
    if (!is_or(where[k].expr) || !QTRY(has_common_conjunct(where[k].expr))) continue;
    std::vector<X> disjuncts = flatten_or_expr_owned(where[k].expr);
    if (disjuncts.size() < 2) return Err(TolveError::internal("an OR term has fewer than two operands"));
    struct Branch {
      std::vector<X> conjuncts;
      size_t parens = 0;
    };
    std::vector<Branch> branches;
    for (auto& d : disjuncts) {
      auto [inner, levels] = QTRY(unwrap_parens_owned(std::move(d)));
      branches.push_back(Branch{flatten_and_expr_owned(std::move(inner)), levels});
    }
    // Starts from the first branch's conjuncts and drops those without an equivalent in some later
    // branch.
    std::vector<X> common = branches.front().conjuncts;
    for (size_t i = 1; i < branches.size() && !common.empty(); ++i) {
      std::erase_if(common, [&](const X& c) {
        return std::none_of(branches[i].conjuncts.begin(), branches[i].conjuncts.end(),
                            [&](const X& o) { return util::exprs_are_equivalent(c, o); });
      });
    }
    if (common.empty()) continue;
    bool emptied = false;
    for (auto& b : branches) {
      std::erase_if(b.conjuncts, [&](const X& c) { return std::find(common.begin(), common.end(), c) != common.end(); });
      emptied = emptied || b.conjuncts.empty();
    }
    // Must be tested before folding, which cannot take an empty list. For a OR (a AND b) the first
    // branch empties, so the OR is marked consumed and only a is appended.
    if (emptied) {
      // One branch is nothing but common conjuncts: they imply the OR.
      where[k].consumed = true;
    } else {
      std::vector<X> rebuilt;
      for (auto& b : branches) {
        X e = fold(std::move(b.conjuncts), ast::Operator::And);
        // Restores as many parenthesis levels as were stripped from the branch.
        for (size_t i = 0; i < b.parens; ++i) e = X::parenthesized(std::move(e));
        rebuilt.push_back(std::move(e));
      }
      where[k].expr = fold(std::move(rebuilt), ast::Operator::Or);
    }
    // Copied out before the appends, which may reallocate the vector. Lifted terms keep the OR's
    // outer-join origin.
    const auto from_outer_join = where[k].from_outer_join;
    for (auto& c : common) where.push_back(WhereTerm{std::move(c), from_outer_join, false});
  }
  return {};
}

}  // namespace quarn_core::translate

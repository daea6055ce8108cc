/*
 * Visits expression nodes and whole SELECT trees in a fixed order, handing each node to a caller's
 * visitor. One explicit-stack loop serves both the const and the mutable walkers; the
 * subquery-aware walker plugs in a hook that recurses into a nested SELECT. The SELECT-level
 * functions only put the clauses in order and call back into the expression walkers. So the
 * read-only family recurses through nested SELECTs of every kind, the mutable one only through
 * CTEs and FROM items. Errors from a visitor or from stack growth pass straight up, while Prune
 * cuts off one node's subtree and lets the walk go on.
 */
#include "quarn_core/translate/expr/expr_walk.h"

#include <new>
#include <vector>

#include "quarn_core/expr_children.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/translate/expr/inline_stack.h"

namespace quarn_core::translate {

namespace {

TolveError out_of_memory() { return TolveError(TolveError::Kind::OutOfMemory); }

// The shared walk: E is Expr or const Expr. `after_visit` runs between the
// visitor and the pushing of children (the subquery walkers hook in there).
template <class E, class Visit, class AfterVisit>
Result<WalkDecision> walk(E& root, Visit&& visit, AfterVisit&& after_visit) {
  // Holds raw pointers to nodes still to be visited. A mutable visitor may therefore rewrite the
  // node it is given and what lies below it, but must not replace an ancestor or a sibling, whose
  // pending pointers would dangle.
  InlineStack<E*, 4> stack;
  InlineStack<E*, 8> children;
  if (!stack.push(&root)) return Err(out_of_memory());
  while (!stack.empty()) {
    E* node = stack.pop();
    WalkDecision d = QTRY(visit(*node));
    // Skips the hook as well as the children, so pruning an EXISTS node also keeps the walk out of
    // its SELECT.
    if (d == WalkDecision::Prune) continue;
    QTRY_VOID(after_visit(*node));
    children.clear();
    // The callback has no way to stop the enumeration or return an error, so a failed push is
    // remembered here and reported once each_child is done; the short circuit keeps later children
    // from being pushed.
    bool ok = true;
    schema::detail::each_child(*node, [&](E& c) { ok = ok && children.push(&c); });
    if (!ok) return Err(out_of_memory());
    // Pushed last to first, so that the leftmost child is popped next. For a + b the stack
    // receives b, then a, and the visitor sees +, a, b. With no children the loop body does not
    // run.
    for (size_t i = children.size(); i-- > 0;) {
      if (!stack.push(children[i])) return Err(out_of_memory());
    }
  }
  // Reached even when the root itself was pruned: a successful walk reports Descend, so callers
  // learn nothing about pruning from the result.
  return WalkDecision::Descend;
}

Result<void> no_after(const ast::Expr&) { return {}; }
Result<void> no_after_mut(ast::Expr&) { return {}; }

// Drops the decision and keeps only the error. Each clause expression is its own walk, so pruning
// one leaves the next untouched.
Result<void> walk_one(const ast::Expr& e, ExprVisitor v) {
  QTRY(walk_expr_with_subqueries(e, v));
  return {};
}

// An item matching none of the three forms has no expression to visit. A parenthesized FROM leads
// back to walk_from_clause_expressions, so nested joins recurse once per level.
Result<void> walk_table_item(const ast::SelectTable& t, ExprVisitor v) {
  if (const auto* call = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
    for (const auto& a : call->args) QTRY_VOID(walk_one(*a, v));
  } else if (const auto* sel = std::get_if<ast::SelectTable::Select>(&t.v)) {
    QTRY(walk_select_expressions_inner(sel->select, v));
  } else if (const auto* sub = std::get_if<ast::SelectTable::Sub>(&t.v)) {
    QTRY(walk_from_clause_expressions(sub->from, v));
  }
  return {};
}

Result<void> walk_bound(const ast::FrameBound& b, ExprVisitor v) {
  if (const auto* p = std::get_if<ast::FrameBound::Preceding>(&b.v)) return walk_one(*p->expr, v);
  if (const auto* f = std::get_if<ast::FrameBound::Following>(&b.v)) return walk_one(*f->expr, v);
  return {};
}

// Tests the nodes at depths 0 to 47 and answers true, without asking `pred`, on reaching one at
// depth 48. False therefore means that every node was tested, whereas true may only mean that the
// nesting is deep.
bool may_contain_at(const ast::Expr& e, quarn_common::FunctionRef<bool(const ast::Expr&)> pred, size_t depth) {
  if (depth == kDirectWalkDepth || pred(e)) return true;
  bool found = false;
  schema::detail::each_child(e, [&](const ast::Expr& c) { found = found || may_contain_at(c, pred, depth + 1); });
  return found;
}

}  // namespace

bool may_contain(const ast::Expr& e, quarn_common::FunctionRef<bool(const ast::Expr&)> pred) {
  return may_contain_at(e, pred, 0);
}

Result<WalkDecision> walk_expr(const ast::Expr& root, ExprVisitor visitor) {
  return walk(root, visitor, no_after);
}

Result<WalkDecision> walk_expr_mut(ast::Expr& root, ExprVisitorMut visitor) {
  return walk(root, visitor, no_after_mut);
}

Result<WalkDecision> walk_expr_with_subqueries(const ast::Expr& root, ExprVisitor visitor) {
  // Runs as the after-visit hook, once the visitor has returned Descend for the node. For x IN
  // (SELECT y) the order is the IN node, then y, then x.
  auto enter = [&](const ast::Expr& e) -> Result<void> {
    // A node is of one kind, so at most one of the three tests sets the pointer; it stays null for
    // all other nodes.
    const ast::Select* sel = nullptr;
    if (const auto* x = e.as<ast::Expr::Exists>()) sel = &x->select;
    if (const auto* x = e.as<ast::Expr::Subquery>()) sel = &x->select;
    if (const auto* x = e.as<ast::Expr::InSelect>()) sel = &x->rhs;
    if (sel) QTRY(walk_select_expressions_inner(*sel, visitor));
    return {};
  };
  return walk(root, visitor, enter);
}

Result<WalkDecision> walk_select_expressions_inner(const ast::Select& select, ExprVisitor visitor) {
  if (select.with) {
    // CTE bodies are entered whether or not the main query refers to them, and before it. Each
    // level of nested CTEs adds one level of recursion.
    for (const auto& cte : select.with->ctes) QTRY(walk_select_expressions_inner(cte.select, visitor));
  }
  QTRY(walk_one_select_expressions(select.body.select, visitor));
  for (const auto& c : select.body.compounds) QTRY(walk_one_select_expressions(c.select, visitor));
  for (const auto& o : select.order_by) QTRY_VOID(walk_one(*o.expr, visitor));
  if (select.limit) {
    QTRY_VOID(walk_one(*select.limit->expr, visitor));
    if (select.limit->offset) QTRY_VOID(walk_one(**select.limit->offset, visitor));
  }
  return WalkDecision::Descend;
}

Result<WalkDecision> walk_one_select_expressions(const ast::OneSelect& one, ExprVisitor visitor) {
  if (const auto* values = std::get_if<ast::OneSelect::Values>(&one.v)) {
    for (const auto& row : values->rows) {
      for (const auto& e : row) QTRY_VOID(walk_one(*e, visitor));
    }
    return WalkDecision::Descend;
  }
  // Relies on a core being either VALUES or a SELECT: with a third alternative std::get would
  // throw std::bad_variant_access.
  const auto& core = std::get<ast::OneSelect::Select>(one.v);
  for (const auto& col : core.columns) {
    if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&col.v)) QTRY_VOID(walk_one(*e->expr, visitor));
  }
  if (core.from) QTRY(walk_from_clause_expressions(*core.from, visitor));
  if (core.where_clause) QTRY_VOID(walk_one(**core.where_clause, visitor));
  if (core.group_by) {
    for (const auto& e : core.group_by->exprs) QTRY_VOID(walk_one(*e, visitor));
    if (core.group_by->having) QTRY_VOID(walk_one(**core.group_by->having, visitor));
  }
  // Covers windows defined in the WINDOW clause; one written inline at a function call is reached
  // through that call's children.
  for (const auto& def : core.window_clause) {
    for (const auto& p : def.window.partition_by) QTRY_VOID(walk_one(*p, visitor));
    for (const auto& o : def.window.order_by) QTRY_VOID(walk_one(*o.expr, visitor));
    if (def.window.frame_clause) {
      QTRY_VOID(walk_bound(def.window.frame_clause->start, visitor));
      if (def.window.frame_clause->end) QTRY_VOID(walk_bound(*def.window.frame_clause->end, visitor));
    }
  }
  return WalkDecision::Descend;
}

Result<WalkDecision> walk_from_clause_expressions(const ast::FromClause& from, ExprVisitor visitor) {
  QTRY_VOID(walk_table_item(*from.select, visitor));
  for (const auto& j : from.joins) {
    QTRY_VOID(walk_table_item(*j.table, visitor));
    if (j.constraint) {
      // Constraints of any other form are passed over, and a join without a constraint adds only
      // its table item.
      if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) QTRY_VOID(walk_one(*on->expr, visitor));
    }
  }
  return WalkDecision::Descend;
}

namespace {

// Unlike walk_one, uses the walker that stays out of SELECTs nested in the expression.
Result<void> walk_one_mut(ast::Expr& e, ExprVisitorMut v) {
  QTRY(walk_expr_mut(e, v));
  return {};
}

Result<void> walk_bound_mut(ast::FrameBound& b, ExprVisitorMut v) {
  if (auto* p = std::get_if<ast::FrameBound::Preceding>(&b.v)) return walk_one_mut(*p->expr, v);
  if (auto* f = std::get_if<ast::FrameBound::Following>(&b.v)) return walk_one_mut(*f->expr, v);
  return {};
}

Result<void> walk_table_item_mut(ast::SelectTable& t, ExprVisitorMut v) {
  if (auto* call = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
    for (auto& a : call->args) QTRY_VOID(walk_one_mut(*a, v));
  } else if (auto* sel = std::get_if<ast::SelectTable::Select>(&t.v)) {
    QTRY_VOID(walk_select_expressions_mut(sel->select, v));
  } else if (auto* sub = std::get_if<ast::SelectTable::Sub>(&t.v)) {
    QTRY_VOID(walk_from_clause_expressions_mut(sub->from, v));
  }
  return {};
}

}  // namespace

// Mirrors walk_select_expressions_inner clause by clause. Callers are promised the same order from
// both, so a clause added to one family has to be added to the other at the same place.
Result<void> walk_select_expressions_mut(ast::Select& select, ExprVisitorMut visitor) {
  if (select.with) {
    for (auto& cte : select.with->ctes) QTRY_VOID(walk_select_expressions_mut(cte.select, visitor));
  }
  QTRY_VOID(walk_one_select_expressions_mut(select.body.select, visitor));
  for (auto& c : select.body.compounds) QTRY_VOID(walk_one_select_expressions_mut(c.select, visitor));
  for (auto& o : select.order_by) QTRY_VOID(walk_one_mut(*o.expr, visitor));
  if (select.limit) {
    QTRY_VOID(walk_one_mut(*select.limit->expr, visitor));
    if (select.limit->offset) QTRY_VOID(walk_one_mut(**select.limit->offset, visitor));
  }
  return {};
}

Result<void> walk_one_select_expressions_mut(ast::OneSelect& one, ExprVisitorMut visitor) {
  if (auto* values = std::get_if<ast::OneSelect::Values>(&one.v)) {
    for (auto& row : values->rows) {
      for (auto& e : row) QTRY_VOID(walk_one_mut(*e, visitor));
    }
    return {};
  }
  auto& core = std::get<ast::OneSelect::Select>(one.v);
  for (auto& col : core.columns) {
    if (auto* e = std::get_if<ast::ResultColumn::Expr>(&col.v)) QTRY_VOID(walk_one_mut(*e->expr, visitor));
  }
  if (core.from) QTRY_VOID(walk_from_clause_expressions_mut(*core.from, visitor));
  if (core.where_clause) QTRY_VOID(walk_one_mut(**core.where_clause, visitor));
  if (core.group_by) {
    for (auto& e : core.group_by->exprs) QTRY_VOID(walk_one_mut(*e, visitor));
    if (core.group_by->having) QTRY_VOID(walk_one_mut(**core.group_by->having, visitor));
  }
  for (auto& def : core.window_clause) {
    for (auto& p : def.window.partition_by) QTRY_VOID(walk_one_mut(*p, visitor));
    for (auto& o : def.window.order_by) QTRY_VOID(walk_one_mut(*o.expr, visitor));
    if (def.window.frame_clause) {
      QTRY_VOID(walk_bound_mut(def.window.frame_clause->start, visitor));
      if (def.window.frame_clause->end) QTRY_VOID(walk_bound_mut(*def.window.frame_clause->end, visitor));
    }
  }
  return {};
}

Result<void> walk_from_clause_expressions_mut(ast::FromClause& from, ExprVisitorMut visitor) {
  QTRY_VOID(walk_table_item_mut(*from.select, visitor));
  for (auto& j : from.joins) {
    QTRY_VOID(walk_table_item_mut(*j.table, visitor));
    if (j.constraint) {
      if (auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) QTRY_VOID(walk_one_mut(*on->expr, visitor));
    }
  }
  return {};
}

Result<bool> expr_contains_nondeterministic_scalar_function(const ast::Expr& e, const ext::SymbolTable* symbols) {
  bool found = false;
  auto visit = [&](const ast::Expr& node) -> Result<WalkDecision> {
    // Only an error can end a walk early, so after a hit the nodes still pending are popped and
    // pruned one by one, without resolving their names.
    if (found) return WalkDecision::Prune;
    const ast::Name* name = nullptr;
    // Stays 0 for the star form, which has no argument list.
    size_t argc = 0;
    if (const auto* call = node.as<ast::Expr::FunctionCall>()) {
      name = &call->name;
      argc = call->args.size();
    } else if (const auto* star = node.as<ast::Expr::FunctionCallStar>()) {
      name = &star->name;
    }
    if (!name) return WalkDecision::Descend;
    // Built-ins are looked up first, so an extension function with the name of a built-in is not
    // consulted. QTRY passes on the error for a wrong argument count.
    auto builtin = QTRY(functions::Func::resolve_function(name->value, argc));
    if (builtin) {
      if (const auto* s = builtin->get_if<functions::ScalarFunc>(); s && !functions::is_deterministic(*s)) {
        found = true;
        return WalkDecision::Prune;
      }
      // A deterministic or non-scalar built-in does not settle the answer, since its arguments
      // may: in sum(random()) the walk passes sum and then tests random.
      return WalkDecision::Descend;
    }
    // Without a symbol table, or with a name it does not hold, the call counts as deterministic
    // here and no error is raised for the unknown name.
    if (symbols) {
      if (auto ext = symbols->resolve_function(name->value, argc)) {
        if (ext->kind == functions::ExternalFunc::Kind::Scalar && !ext->deterministic) {
          found = true;
          return WalkDecision::Prune;
        }
      }
    }
    return WalkDecision::Descend;
  };
  QTRY(walk_expr_with_subqueries(e, visit));
  return found;
}

bool expr_holds_subquery_result(const ast::Expr& e) {
  bool found = false;
  (void)walk_expr(e, [&](const ast::Expr& node) -> Result<WalkDecision> {
    // Any subquery's result node counts, whatever its id; expr_references_subquery_id below asks
    // for one particular id.
    found = found || node.is<ast::Expr::SubqueryResult>();
    return found ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return found;
}

bool expr_references_subquery_id(const ast::Expr& e, ast::TableInternalId subquery_id) {
  bool found = false;
  auto visit = [&](const ast::Expr& node) -> Result<WalkDecision> {
    if (const auto* r = node.as<ast::Expr::SubqueryResult>(); r && r->subquery_id == subquery_id) {
      found = true;
      // Prunes only below the match. The remaining nodes are still visited, which cannot change
      // `found` back.
      return WalkDecision::Prune;
    }
    return WalkDecision::Descend;
  };
  (void)walk_expr(e, visit);
  return found;
}

}  // namespace quarn_core::translate

/*
 * Turns a WHERE expression into separate terms and works out which joined tables an expression
 * reads. parse_where splits at AND, binds each piece, rewrites BETWEEN and then splits again,
 * because the rewrite can create new ANDs. The table mask comes from a walk over the bound
 * expression that sets one bit for each table position it meets. Both rely on earlier steps: the
 * mask needs bound column nodes and the list of subqueries the expression refers to.
 */
#include "quarn_core/translate/planner.h"

#include "quarn_core/expr_children.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/plan_rooms.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;

// Recurses into the left side and loops on the right, so pieces come out in written order: (a AND
// b) AND c pushes a, b, c. Each recursion copies push, which must therefore keep its state by
// reference.
template <class Push>
void split_and(const X& predicate, Push push) {
  const X* e = &predicate;
  for (;;) {
    // Parentheses around one expression are dropped, while a row value such as (a, b) has two
    // entries and is pushed whole.
    if (const auto* p = e->as<X::Parenthesized>(); p && p->exprs.size() == 1) {
      e = p->exprs[0].get();
      continue;
    }
    if (const auto* b = e->as<X::Binary>(); b && b->op == ast::Operator::And) {
      split_and(*b->lhs, push);
      e = b->rhs.get();
      continue;
    }
    push(*e);
    return;
  }
}

// As split_and, handing each conjunct over by move.
template <class Push>
void split_and_moving(X& predicate, Push push) {
  // Only the conjuncts are moved out. The AND and parenthesis nodes above them stay behind with
  // moved-from children, so the predicate must not be read afterwards.
  X* e = &predicate;
  for (;;) {
    if (auto* p = e->as<X::Parenthesized>(); p && p->exprs.size() == 1) {
      e = p->exprs[0].get();
      continue;
    }
    if (auto* b = e->as<X::Binary>(); b && b->op == ast::Operator::And) {
      split_and_moving(*b->lhs, push);
      e = b->rhs.get();
      continue;
    }
    push(std::move(*e));
    return;
  }
}

}  // namespace

// The new terms carry no outer-join mark, so a caller that splits an existing term must copy the
// mark over, as parse_where does.
void break_predicate_at_and_boundaries(const X& predicate, std::vector<WhereTerm>& out) {
  split_and(predicate, [&](const X& e) { out.push_back(WhereTerm{e, std::nullopt, false}); });
}

void break_predicate_at_and_boundaries(const X& predicate, std::vector<X>& out) {
  split_and(predicate, [&](const X& e) { out.push_back(e); });
}

Result<void> rewrite_between_exprs(X& root) {
  // Most of the cost is avoided for expressions without BETWEEN: they are left untouched and the
  // mutable walk never starts.
  if (!may_contain(root, [](const X& e) { return e.as<X::Between>() != nullptr; })) return {};
  QTRY(walk_expr_mut(root, [](X& e) -> Result<WalkDecision> {
    auto* b = e.as<X::Between>();
    if (!b) return WalkDecision::Descend;
    // The tested value appears in both comparisons, hence one copy, taken before the original is
    // moved. All operands must leave the node before e is assigned, since b points into e.
    X lhs_copy = *b->lhs;
    X lhs = std::move(*b->lhs);
    X start = std::move(*b->start);
    X end = std::move(*b->end);
    if (b->not_) {
      e = X::binary(X::binary(std::move(lhs_copy), ast::Operator::Less, std::move(start)), ast::Operator::Or,
                    X::binary(std::move(lhs), ast::Operator::Greater, std::move(end)));
    } else {
      e = X::binary(X::binary(std::move(lhs_copy), ast::Operator::GreaterEquals, std::move(start)),
                    ast::Operator::And, X::binary(std::move(lhs), ast::Operator::LessEquals, std::move(end)));
    }
    // Going on into the new node reaches a BETWEEN nested in an operand, in both copies of the
    // tested value.
    return WalkDecision::Descend;
  }));
  return {};
}

Result<void> parse_where(X* where, TableReferences& refs, const std::vector<ResultSetColumn>* result_columns,
                         std::vector<WhereTerm>& out, const Resolver& resolver) {
  if (!where) return {};
  // Terms already in the list stay as they are; the loops below begin at the first new one.
  const size_t start = out.size();
  // Counted first, so that the terms (an expression each) are placed once
  // rather than moved along as the list grows.
  size_t conjuncts = 0;
  split_and(*where, [&](const X&) { ++conjuncts; });
  // Must come before reserve: the spare list is taken only while out has no room of its own, which
  // also means that no existing terms are replaced.
  if (auto* rooms = plan_rooms()) take_plan_room(out, rooms->terms);
  out.reserve(start + conjuncts);
  split_and_moving(*where, [&](X&& e) { out.push_back(WhereTerm{std::move(e), std::nullopt, false}); });
  for (size_t i = start; i < out.size(); ++i) {
    // Binding comes first, so the rewrite sees the expression that binding leaves. After an error
    // here, out keeps the terms added so far and where has already lost its conjuncts.
    QTRY(bind_and_rewrite_expr(out[i].expr, &refs, result_columns, resolver, IdentifierBindingMode::ColumnsFirst));
    QTRY_VOID(rewrite_between_exprs(out[i].expr));
  }
  // Example: a = 1 AND b BETWEEN 2 AND 5 AND c = 3 starts as three terms. At i = 1 the second has
  // become b >= 2 AND b <= 5; it is replaced by two pieces and i moves to 3, which is c = 3,
  // leaving four terms. A NOT BETWEEN becomes an OR and stays one term.
  for (size_t i = start; i < out.size();) {
    const auto* b = out[i].expr.as<X::Binary>();
    if (!b || b->op != ast::Operator::And) {
      ++i;
      continue;
    }
    WhereTerm removed = std::move(out[i]);
    out.erase(out.begin() + static_cast<ptrdiff_t>(i));
    std::vector<WhereTerm> pieces;
    break_predicate_at_and_boundaries(removed.expr, pieces);
    for (auto& p : pieces) p.from_outer_join = removed.from_outer_join;
    const size_t n = pieces.size();
    out.insert(out.begin() + static_cast<ptrdiff_t>(i), std::make_move_iterator(pieces.begin()),
               std::make_move_iterator(pieces.end()));
    i += n;
  }
  return {};
}

namespace {

// The mask walk runs several times for each WHERE term of every statement
// compiled: a plain recursion over the children costs a fraction of the
// general walk's visitor calls. Nesting deeper than kDirectWalkDepth goes on
// through the general walk, whose stack is on the heap, so hostile depth
// cannot exhaust the thread's stack.

struct MaskWalk {
  const TableReferences& refs;
  const std::vector<NonFromClauseSubquery>& subqueries;
  BitSet mask;

  // With joined tables t1 and t2, the id of t2 sets bit 1. An outer reference is accepted without
  // a bit, and an unknown id is an error. A false result from set is reported as out of memory.
  Result<void> mark(TableInternalId id) {
    for (size_t i = 0; i < refs.joined_tables.size(); ++i) {
      if (refs.joined_tables[i].internal_id == id) {
        if (!mask.set(i)) return Err(TolveError(TolveError::Kind::OutOfMemory));
        return {};
      }
    }
    for (const auto& o : refs.outer_query_refs) {
      if (o.internal_id == id) return {};
    }
    return Err(TolveError::parse("table not found in joined_tables"));
  }

  // The node's own tables, not its children's.
  Result<void> visit(const X& node) {
    if (const auto* c = node.as<X::Column>()) return mark(c->table);
    if (const auto* r = node.as<X::RowId>()) return mark(r->table);
    if (const auto* s = node.as<X::SubqueryResult>()) {
      const NonFromClauseSubquery* sub = nullptr;
      for (const auto& q : subqueries) {
        if (q.internal_id == s->subquery_id) sub = &q;
      }
      if (!sub) return Err(TolveError::parse("subquery not found"));
      std::vector<TableInternalId> ids;
      // An evaluated subquery no longer has a plan to ask, so its outer ids were stored with the
      // state.
      if (const auto* ev = std::get_if<SubqueryState::Evaluated>(&sub->state.v)) {
        ids = ev->outer_ref_ids;
      } else if (const auto& plan = std::get<SubqueryState::Unevaluated>(sub->state.v).plan) {
        ids = (**plan).used_outer_query_ref_ids();
      }
      // Ids that match no joined table belong to a scope further out and are passed over, not
      // refused as in mark. With tables t1, t2, the term t1.a = (SELECT max(x) FROM u WHERE u.y =
      // t2.b) gives bits 0 and 1.
      for (TableInternalId id : ids) {
        for (size_t i = 0; i < refs.joined_tables.size(); ++i) {
          if (refs.joined_tables[i].internal_id == id && !mask.set(i)) {
            return Err(TolveError(TolveError::Kind::OutOfMemory));
          }
        }
      }
    }
    return {};
  }

  // Pre-order, children left to right: the general walk's order, so the
  // first error met is the same.
  Result<void> direct(const X& node, size_t depth) {
    // Tested before the visit because the general walk visits this node itself.
    if (depth == kDirectWalkDepth) return general(node);
    QTRY_VOID(visit(node));
    Result<void> r;
    schema::detail::each_child(node, [&](const X& child) {
      // The check keeps the first error from being overwritten by a later child.
      if (r) r = direct(child, depth + 1);
    });
    return r;
  }

  Result<void> general(const X& root) {
    QTRY(walk_expr(root, [&](const X& node) -> Result<WalkDecision> {
      QTRY_VOID(visit(node));
      return WalkDecision::Descend;
    }));
    return {};
  }
};

}  // namespace

// An expression that reads no table, such as 1 = 1, gives an empty mask.
Result<BitSet> table_mask_from_expr(const X& e, const TableReferences& refs,
                                    const std::vector<NonFromClauseSubquery>& subqueries) {
  MaskWalk w{refs, subqueries, {}};
  QTRY_VOID(w.direct(e, 0));
  return std::move(w.mask);
}

// Takes the limit by value so that its expressions can be moved out. Without OFFSET the second
// part is empty, which is distinct from a written OFFSET 0.
Result<std::pair<X, std::optional<X>>> parse_limit(ast::Limit limit, const Resolver& resolver) {
  X count = std::move(*limit.expr);
  QTRY(bind_and_rewrite_expr(count, nullptr, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
  std::optional<X> offset;
  if (limit.offset) {
    offset = std::move(**limit.offset);
    QTRY(bind_and_rewrite_expr(*offset, nullptr, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
  }
  return std::pair{std::move(count), std::move(offset)};
}

}  // namespace quarn_core::translate

/*
 * Screens and rewrites the grouping parts of a SELECT while it is being planned, and checks the
 * resulting plan. The HAVING and column-number functions change expressions in place, and so run
 * during planning. The two validators only read a SelectPlan, and each looks at what earlier steps
 * have put into it. The outer-scope check follows subqueries into their own plans by mutual
 * recursion, always measuring against the tables of the query that owns the GROUP BY. Refusals
 * come back as parse errors, and the first one found ends the check.
 */
#include "quarn_core/translate/select_checks.h"

#include <fmt/format.h>

#include "quarn_core/column.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/aggregate_resolution.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// The argument count takes part in the lookup, so one name can be an aggregate at one count and
// not at another; the star form is looked up with a count of 0. A lookup that fails reads as "not
// an aggregate" here, and its error is dropped.
bool is_aggregate_call(const X& node) {
  const ast::Name* name = nullptr;
  size_t argc = 0;
  if (const auto* f = node.as<X::FunctionCall>()) {
    name = &f->name;
    argc = f->args.size();
  } else if (const auto* f = node.as<X::FunctionCallStar>()) {
    name = &f->name;
  } else {
    return false;
  }
  auto func = functions::Func::resolve_function(util::normalize_ident(name->value), argc);
  return func && *func && (**func).get_if<functions::AggFunc>();
}

// Works on names, so it needs the conjunct still unbound. With SELECT count(*) AS n and HAVING
// sum(n) > 1, the outer walk stops at sum, the inner walk finds the identifier n, and the column
// of that alias contains an aggregate, so the clause is refused. HAVING n > 1 passes, as n stands
// outside any aggregate call.
Result<void> check_aliased_aggregates(const X& conjunct, const std::vector<ResultSetColumn>& columns) {
  QTRY(walk_expr(conjunct, [&](const X& node) -> Result<WalkDecision> {
    if (!is_aggregate_call(node)) return WalkDecision::Descend;
    QTRY(walk_expr(node, [&](const X& inner) -> Result<WalkDecision> {
      const auto* id = inner.as<X::Id>();
      if (!id) return WalkDecision::Descend;
      const std::string lower = util::normalize_ident(id->name.value);
      for (const auto& rc : columns) {
        if (!rc.alias || util::normalize_ident(*rc.alias) != lower) continue;
        if (rc.contains_aggregates) return Err(parse_error(fmt::format("misuse of aliased aggregate {}", lower)));
        // The first column with the alias decides; a later column of the same alias is not
        // consulted.
        break;
      }
      return WalkDecision::Descend;
    }));
    // The inner walk has already covered the whole subtree, nested calls included.
    return WalkDecision::Prune;
  }));
  return {};
}

// The text of an unsigned decimal integer (a leading "+" allowed); none
// for anything else or an overflow.
std::optional<uint64_t> column_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Also catches a lone "+", which is empty once its sign is removed.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a next digit 5 still
    // fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The pointer leads into e, so it is good only until that node is overwritten.
const std::string* numeric_text(const X& e) {
  const auto* lit = e.as<ast::Literal>();
  const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
  return num ? &num->text : nullptr;
}

}  // namespace

// All conjuncts pass the alias check before any is bound, because that check looks for plain
// identifiers, which binding may rewrite. Binding then comes before the aggregates are collected,
// so that the collected ones hold bound arguments.
Result<std::vector<X>> process_having_clause(X having, TableReferences& refs, std::vector<ResultSetColumn>& columns,
                                             const Resolver& resolver, std::vector<Aggregate>& aggregates) {
  std::vector<X> conjuncts;
  break_predicate_at_and_boundaries(having, conjuncts);
  for (const auto& c : conjuncts) QTRY_VOID(check_aliased_aggregates(c, columns));
  for (auto& c : conjuncts) {
    QTRY(bind_and_rewrite_expr(c, &refs, &columns, resolver, IdentifierBindingMode::ColumnsFirst));
    QTRY(resolve_window_and_aggregate_functions(c, resolver, aggregates));
  }
  return conjuncts;
}

// The first loop moves target below COLLATE and single parentheses, and only target is replaced: 2
// COLLATE NOCASE becomes a copy of column 2 still under its COLLATE. A term that turns out not to
// be a column number is left unchanged and counts as success.
Result<void> replace_column_number_with_copy_of_column_expr(X& e, const std::vector<ResultSetColumn>& columns,
                                                            std::string_view clause) {
  X* target = &e;
  for (;;) {
    if (auto* c = target->as<X::Collate>()) {
      target = &*c->expr;
    } else if (auto* par = target->as<X::Parenthesized>()) {
      // A list of several expressions is a row value, not a parenthesized number.
      if (par->exprs.size() != 1) return {};
      target = &*par->exprs.front();
    } else {
      break;
    }
  }
  const size_t n = columns.size();
  auto out_of_range = [&] {
    return Err(parse_error(fmt::format("1st {} term out of range - should be between 1 and {}", clause, n)));
  };
  // Signs and parentheses around the number fold into it: -(-1) is column
  // 1, -(+1) out of range.
  const X* number = target;
  // Only number descends from here; target stays at the outermost sign, so replacing it removes
  // the signs too.
  bool minus = false;
  for (;;) {
    if (const auto* u = number->as<X::Unary>()) {
      if (u->op != ast::UnaryOperator::Negative && u->op != ast::UnaryOperator::Positive) return {};
      // A minus flips the flag and a plus leaves it, so two minuses cancel.
      minus = minus != (u->op == ast::UnaryOperator::Negative);
      number = &*u->expr;
    } else if (const auto* par = number->as<X::Parenthesized>()) {
      if (par->exprs.size() != 1) return {};
      number = &*par->exprs.front();
    } else {
      break;
    }
  }
  const std::string* text = numeric_text(*number);
  if (!text || text->empty()) return {};
  const auto k = column_number(*text);
  // A negated integer is refused whatever its size, so -2 fails even with two columns, while -1.5
  // yields no k and stays an ordinary expression.
  if (minus) return k && (*text)[0] != '+' ? out_of_range() : Result<void>{};
  if (!k) return {};
  // With 3 columns, 1 to 3 become the indexes 0 to 2, and 0 or 4 is refused, so the k - 1 below
  // can neither wrap nor pass the end.
  if (*k < 1 || *k > n) return out_of_range();
  *target = columns[*k - 1].expr;
  return {};
}

namespace {

// No column means that the rowid was read. A column that has no name, or lies past the table's
// columns, is shown as "?".
TolveError no_such_outer_column(const OuterQueryReference& o, std::optional<size_t> column) {
  std::string name = "rowid";
  if (column) {
    const auto& cols = o.table.columns();
    name = *column < cols.size() && cols[*column].name ? *cols[*column].name : "?";
  }
  return TolveError::parse(fmt::format("no such column: {}.{}", o.identifier, name));
}

const OuterQueryReference* find_outer(const TableReferences& refs, TableInternalId id) {
  for (const auto& o : refs.outer_query_refs) {
    if (o.internal_id == id) return &o;
  }
  return nullptr;
}

Result<void> reject_outer_scope_refs_inside_plan(const Plan& plan, const TableReferences& owner);

// owner stays the same at every depth of the recursion, while s is the plan being searched.
Result<void> reject_outer_scope_refs_inside_select_plan(const SelectPlan& s, const TableReferences& owner) {
  for (const auto& o : s.table_references.outer_query_refs) {
    // In scope but never read: harmless to the GROUP BY.
    if (o.col_used_mask.empty() && !o.rowid_referenced) continue;
    // A subquery may read the tables of the grouped query itself. Their ids are not among owner's
    // outer references, so they pass.
    if (!find_outer(owner, o.internal_id)) continue;
    std::optional<size_t> lowest;
    // Takes the mask's first entry alone, for the message. When just the rowid was read the mask
    // is empty and the message names the rowid.
    for (size_t c : o.col_used_mask) {
      lowest = c;
      break;
    }
    return Err(no_such_outer_column(o, lowest));
  }
  for (const auto& sub : s.non_from_clause_subqueries) {
    const auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v);
    if (u && u->plan) QTRY_VOID(reject_outer_scope_refs_inside_plan(**u->plan, owner));
  }
  for (const auto& jt : s.table_references.joined_tables) {
    if (const auto* sq = jt.table.subquery(); sq && (*sq)->plan) {
      QTRY_VOID(reject_outer_scope_refs_inside_plan(*(*sq)->plan, owner));
    }
  }
  return {};
}

Result<void> reject_outer_scope_refs_inside_plan(const Plan& plan, const TableReferences& owner) {
  for (const SelectPlan* arm : plan.selects()) QTRY_VOID(reject_outer_scope_refs_inside_select_plan(*arm, owner));
  return {};
}

}  // namespace

// A subquery in a term is found by its id and searched only while it is Unevaluated and still
// holds its plan, so this has to run after subqueries are planned and before their plans are
// taken. In SELECT (SELECT count(*) FROM u GROUP BY t.a) FROM t, the inner plan has t as an outer
// reference and is refused.
Result<void> validate_group_by_outer_scope_refs(const SelectPlan& plan) {
  if (plan.table_references.outer_query_refs.empty() || !plan.group_by || plan.group_by->exprs.empty()) return {};
  const auto& refs = plan.table_references;
  for (const auto& e : plan.group_by->exprs) {
    QTRY(walk_expr(e, [&](const X& node) -> Result<WalkDecision> {
      if (const auto* c = node.as<X::Column>()) {
        if (const auto* o = find_outer(refs, c->table)) return Err(no_such_outer_column(*o, c->column));
      } else if (const auto* r = node.as<X::RowId>()) {
        if (const auto* o = find_outer(refs, r->table)) return Err(no_such_outer_column(*o, std::nullopt));
      } else if (const auto* sr = node.as<X::SubqueryResult>()) {
        for (const auto& sub : plan.non_from_clause_subqueries) {
          const auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v);
          if (sub.internal_id == sr->subquery_id && u && u->plan) {
            QTRY_VOID(reject_outer_scope_refs_inside_plan(**u->plan, refs));
          }
        }
      }
      return WalkDecision::Descend;
    }));
  }
  return {};
}

// A row value such as (1, 2) has width 2 and gives "result column must return 1 value, got 2".
// Clauses are checked in the order below, which decides the message when several are wrong.
Result<void> validate_expr_correct_column_counts(const SelectPlan& plan) {
  auto check = [](const X& e, const char* what) -> Result<void> {
    const size_t w = QTRY(expr_vector_size(e));
    if (w != 1) return Err(parse_error(fmt::format("{} must return 1 value, got {}", what, w)));
    return {};
  };
  for (const auto& rc : plan.result_columns) QTRY_VOID(check(rc.expr, "result column"));
  for (const auto& t : plan.order_by) QTRY_VOID(check(t.expr, "order by expression"));
  if (plan.group_by) {
    for (const auto& g : plan.group_by->exprs) QTRY_VOID(check(g, "group by expression"));
    if (plan.group_by->having) {
      for (const auto& h : *plan.group_by->having) QTRY_VOID(check(h, "having expression"));
    }
  }
  for (const auto& a : plan.aggregates) {
    for (const auto& arg : a.args) QTRY_VOID(check(arg, "aggregate argument"));
  }
  for (const auto& w : plan.where_clause) QTRY_VOID(check(w.expr, "where clause expression"));
  for (const auto& row : plan.values) {
    for (const auto& v : row) QTRY_VOID(check(v, "value"));
  }
  if (plan.limit) QTRY_VOID(check(*plan.limit, "limit expression"));
  if (plan.offset) QTRY_VOID(check(*plan.offset, "offset expression"));
  return {};
}

}  // namespace quarn_core::translate

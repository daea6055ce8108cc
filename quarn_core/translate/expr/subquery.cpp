#include "quarn_core/translate/expr/subquery.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/aggregate_resolution.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

constexpr const char* kClauseNames[] = {"SELECT list", "WHERE", "GROUP BY", "HAVING", "ORDER BY", "LIMIT/OFFSET"};

struct WalkCtx {
  vdbe::ProgramBuilder& program;
  const TableReferences* outer;  // null: the subquery sees no enclosing table
  Resolver& resolver;
  const std::shared_ptr<Connection>& connection;
  std::vector<NonFromClauseSubquery>& out;
  SubqueryOrigin origin;
  size_t clause;
  bool correlation_allowed;
};

// Every enclosing scope, nearest first: the enclosing query's own tables,
// then what that query itself sees one scope further out.
Result<std::vector<OuterQueryReference>> outer_refs_of(const TableReferences* refs) {
  std::vector<OuterQueryReference> out;
  if (!refs) return out;
  out.reserve(refs->joined_tables.size() + refs->outer_query_refs.size());
  for (const auto& jt : refs->joined_tables) {
    OuterQueryReference o;
    o.identifier = jt.identifier;
    o.internal_id = jt.internal_id;
    o.table = jt.table;
    o.using_dedup_hidden_cols = QTRY(jt.using_dedup_hidden_cols());
    if (const auto* sq = jt.table.subquery(); sq && (*sq)->cte) o.cte_id = (*sq)->cte->id;
    out.push_back(std::move(o));
  }
  for (const auto& oq : refs->outer_query_refs) {
    OuterQueryReference o = oq;
    o.col_used_mask = BitSet();
    o.rowid_referenced = false;
    o.scope_depth = oq.scope_depth + 1;
    out.push_back(std::move(o));
  }
  return out;
}

bool is_literal_zero_or_one(const X& e) {
  const auto* lit = e.as<ast::Literal>();
  const auto* n = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
  if (!n) return false;
  auto v = util::parse_numeric_literal(n->text);
  return v && v->is_integer() && (v->as_integer() == 0 || v->as_integer() == 1);
}

bool is_literal(const X& e) {
  const X* x = &e;
  if (const auto* u = x->as<X::Unary>(); u && (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive)) {
    x = u->expr.get();
  }
  return x->is<ast::Literal>();
}

bool is_correlated_select(const SelectPlan& s) {
  std::vector<TableInternalId> local;
  return select_plan_has_outer_scope_dependency_with_tables(s, local);
}

Result<SelectPlan> take_single_select(Plan plan) {
  if (!plan.select()) {
    return Err(parse_error("compound SELECT queries not supported yet in WHERE clause subqueries"));
  }
  return std::move(std::get<SelectPlan>(plan.v));
}

// The width of an IN's left operand: a parenthesized list counts its items.
std::vector<const X*> lhs_components(const X& lhs) {
  const X* e = &lhs;
  while (const auto* par = e->as<X::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    e = par->exprs[0].get();
  }
  std::vector<const X*> out;
  if (const auto* par = e->as<X::Parenthesized>()) {
    for (const auto& x : par->exprs) out.push_back(x.get());
  } else {
    out.push_back(e);
  }
  return out;
}

char affinity_letter_of(Affinity a) {
  switch (a) {
    case Affinity::Blob: return 'A';
    case Affinity::Text: return 'B';
    case Affinity::Numeric: return 'C';
    case Affinity::Integer: return 'D';
    case Affinity::Real: return 'E';
  }
  return 'A';
}

Result<void> plan_in(WalkCtx& c, X& node, TableInternalId id, std::vector<OuterQueryReference> outer) {
  auto& in = *node.as<X::InSelect>();
  X lhs = std::move(*in.lhs);
  const bool not_in = in.not_;
  Plan plan = QTRY(prepare_select_plan(std::move(in.rhs), c.resolver, c.program, outer, QueryDestination{}, c.connection));
  SelectPlan& target = plan.select() ? std::get<SelectPlan>(plan.v) : plan.compound()->right_most;
  const auto components = lhs_components(lhs);
  const size_t width = target.result_columns.size();
  if (components.size() != width) {
    return Err(parse_error(fmt::format("sub-select returns {} columns - expected {}", width, components.size())));
  }
  std::string aff;
  auto index = std::make_shared<schema::Index>();
  index->name = fmt::format("ephemeral_index_where_sub_{}", id.id);
  index->ephemeral = true;
  index->has_rowid = false;
  for (size_t i = 0; i < width; ++i) {
    const auto& rc = target.result_columns[i];
    const auto l = get_expr_affinity_info(*components[i], c.outer, &c.resolver);
    const auto r = get_expr_affinity_info(rc.expr, &target.table_references, &c.resolver);
    Affinity a = Affinity::Blob;
    if (l.has_affinity && r.has_affinity) {
      a = comparison_affinity(l, r);
    } else if (l.has_affinity) {
      a = l.affinity;
    } else if (r.has_affinity) {
      a = r.affinity;
    }
    aff.push_back(affinity_letter_of(a));
    std::optional<CollationSeq> coll;
    if (c.outer) coll = QTRY(value_collation(*components[i], *c.outer, c.resolver.symbol_table()));
    if (!coll) coll = QTRY(value_collation(rc.expr, target.table_references, c.resolver.symbol_table()));
    schema::IndexColumn col;
    col.name = std::string(rc.name(target.table_references).value_or(""));
    col.pos_in_table = i;
    col.collation = coll;
    index->columns.push_back(std::move(col));
  }
  auto desc = std::make_shared<vdbe::IndexDesc>();
  desc->name = index->name;
  desc->has_rowid = false;
  for (const auto& col : index->columns) desc->columns.push_back(vdbe::IndexColumnDesc{col.name, col.order, col.collation});
  const size_t cursor = c.program.alloc_cursor_index(std::nullopt, std::move(desc));
  ast::SharedText shared(aff);
  target.query_destination.v = QueryDestination::EphemeralIndex{cursor, index, shared.text, false};
  const bool correlated = plan_has_outer_scope_dependency(plan);
  ast::SubqueryType type{ast::SubqueryType::In{cursor, shared}};
  node = X::SubqueryResult{id, ast::OptExpr(ast::Box<X>(std::move(lhs))), not_in, type};
  if (correlated && !c.correlation_allowed) {
    return Err(parse_error(fmt::format("correlated subqueries in {} clause are not supported yet", kClauseNames[c.clause])));
  }
  NonFromClauseSubquery sub;
  sub.internal_id = id;
  sub.query_type = type;
  sub.state.v = SubqueryState::Unevaluated{ast::Box<Plan>(std::move(plan))};
  sub.correlated = correlated;
  sub.origin = c.origin;
  c.out.push_back(std::move(sub));
  return {};
}

Result<void> plan_one(WalkCtx& c, X& node) {
  const TableInternalId id(c.program.next_table_reference_id());
  auto outer = QTRY(outer_refs_of(c.outer));
  if (node.is<X::InSelect>()) return plan_in(c, node, id, std::move(outer));
  ast::SubqueryType type{ast::SubqueryType::Exists{}};
  SelectPlan plan;
  bool implied_limit = false;
  if (auto* ex = node.as<X::Exists>()) {
    const size_t reg = c.program.alloc_register();
    ast::Select sel = std::move(ex->select);
    type.v = ast::SubqueryType::Exists{reg};
    node = X::SubqueryResult{id, std::nullopt, false, type};
    plan = QTRY(take_single_select(QTRY(prepare_select_plan(
        std::move(sel), c.resolver, c.program, outer, QueryDestination{QueryDestination::ExistsSubqueryResult{reg}},
        c.connection))));
    // Only whether a row exists matters: the first one ends the search.
    if (!plan.limit && !plan.offset) {
      plan.limit = X::numeric("1");
      implied_limit = true;
    }
  } else {
    auto& sq = *node.as<X::Subquery>();
    ast::Select sel = std::move(sq.select);
    node = X::SubqueryResult{id, std::nullopt, false, ast::SubqueryType{ast::SubqueryType::RowValue{0, 0}}};
    plan = QTRY(take_single_select(
        QTRY(prepare_select_plan(std::move(sel), c.resolver, c.program, outer, QueryDestination{}, c.connection))));
    const size_t n = plan.result_columns.size();
    const size_t first = c.program.alloc_registers(n);
    if (n == 1) {
      c.resolver.set_subquery_result_affinity(
          id, get_expr_affinity_info(plan.result_columns[0].expr, &plan.table_references, &c.resolver));
    }
    plan.query_destination.v = QueryDestination::RowValueSubqueryResult{first, n};
    // At most one row is read: the first. A LIMIT that is not a literal is
    // kept and capped at one when it is loaded, so that LIMIT ? bound to 0
    // still gives no row.
    if (!plan.limit) {
      plan.limit = X::numeric("1");
    } else if (!is_literal_zero_or_one(*plan.limit)) {
      if (is_literal(*plan.limit)) {
        plan.limit = X::numeric("1");
      } else {
        plan.limit_capped_at_one = true;
      }
    }
    type.v = ast::SubqueryType::RowValue{first, n};
    std::get<X::SubqueryResult>(node.v).query_type = type;
  }
  const bool correlated = is_correlated_select(plan);
  if (correlated && !c.correlation_allowed) {
    return Err(parse_error(fmt::format("correlated subqueries in {} clause are not supported yet", kClauseNames[c.clause])));
  }
  NonFromClauseSubquery sub;
  sub.internal_id = id;
  sub.query_type = type;
  sub.state.v = SubqueryState::Unevaluated{ast::Box<Plan>(Plan{std::move(plan)})};
  sub.correlated = correlated;
  sub.implied_limit = implied_limit;
  sub.origin = c.origin;
  c.out.push_back(std::move(sub));
  return {};
}

// A condition whose value and errors depend only on the row it reads and
// the statement's parameters: no function, subquery or other call in it.
bool is_plain_condition(const X& e) {
  bool plain = true;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    if (n.is<ast::Literal>() || n.is<ast::Variable>() || n.is<X::Id>() || n.is<X::Qualified>() || n.is<X::Binary>() ||
        n.is<X::Unary>() || n.is<X::Parenthesized>() || n.is<X::IsNull>() || n.is<X::NotNull>() ||
        n.is<X::Between>()) {
      return WalkDecision::Descend;
    }
    plain = false;
    return WalkDecision::Prune;
  });
  return plain;
}

// `SELECT col FROM table [WHERE plain condition]` and nothing more: the
// core of such a subquery, else null.
const ast::OneSelect::Select* lone_column_select(const X& node) {
  const auto* sq = node.as<X::Subquery>();
  if (!sq) return nullptr;
  const ast::Select& s = sq->select;
  if (s.with || !s.order_by.empty() || s.limit || !s.body.compounds.empty()) return nullptr;
  const auto* one = std::get_if<ast::OneSelect::Select>(&s.body.select.v);
  if (!one || one->distinctness || one->group_by || !one->window_clause.empty() || one->columns.size() != 1) {
    return nullptr;
  }
  const auto* col = std::get_if<ast::ResultColumn::Expr>(&one->columns[0].v);
  if (!col || !(col->expr->is<X::Id>() || col->expr->is<X::Qualified>())) return nullptr;
  if (!one->from || !one->from->joins.empty() || !std::holds_alternative<ast::SelectTable::Table>(one->from->select->v)) {
    return nullptr;
  }
  if (one->where_clause && !is_plain_condition(**one->where_clause)) return nullptr;
  return one;
}

// At most one row of the plan's one table meets its condition: an
// equality of its rowid, or of every column of a unique index compared as
// that index orders them, to a literal or a parameter. Of several rows the
// first found would depend on the columns read (an index that covers them
// is walked instead of the table), so only then may one run read for all.
Result<bool> reads_at_most_one_row(const SelectPlan& plan, const Resolver& r) {
  const JoinedTable& jt = plan.table_references.joined_tables[0];
  const auto& table = **jt.table.btree();
  std::vector<size_t> equal;
  for (const WhereTerm& term : plan.where_clause) {
    const auto* b = term.expr.as<X::Binary>();
    if (!b || b->op != ast::Operator::Equals) continue;
    const X* col = &*b->lhs;
    const X* val = &*b->rhs;
    if (!col->is<X::Column>() && !col->is<X::RowId>()) std::swap(col, val);
    if (!val->is<ast::Variable>() && !val->is<ast::Literal>()) continue;
    if (const auto* rid = col->as<X::RowId>(); rid && rid->table == jt.internal_id) return true;
    const auto* c = col->as<X::Column>();
    if (!c || c->table != jt.internal_id) continue;
    if (c->is_rowid_alias) return true;
    equal.push_back(c->column);
  }
  if (equal.empty()) return false;
  const auto schema = QTRY(r.schema_of(jt.database_id));
  for (const auto& ix : schema->get_indices(table.name)) {
    if (!ix->unique || ix->where_clause || ix->index_method || ix->columns.empty()) continue;
    bool all = true;
    for (const auto& ic : ix->columns) {
      all = all && !ic.expr && ic.pos_in_table < table.columns.size() &&
            std::find(equal.begin(), equal.end(), ic.pos_in_table) != equal.end() &&
            (!ic.collation || *ic.collation == table.columns[ic.pos_in_table].collation());
    }
    if (all) return true;
  }
  return false;
}

// Subqueries of one row that read different columns of the same row of
// one table (an upsert's COALESCE((SELECT a FROM t WHERE k=?1), ..) per
// column) run as one: a single search reads every column they want, each
// into its own register, where each would have searched again. Whichever
// is read first runs it; the others find their values there. Only plain
// columns of a stored table through a plain condition qualify, so nothing
// in the shared run can fail or differ where the separate runs would not.
// The planned subqueries' nodes become their results; the rest is left to
// plan_in_expr.
Result<void> plan_shared_row_subqueries(WalkCtx& c, const std::vector<X*>& exprs) {
  // The plan's text names each subquery as it was written.
  if (c.program.query_mode() == vdbe::QueryMode::ExplainQueryPlan) return {};
  std::vector<X*> found;
  for (X* e : exprs) {
    QTRY(walk_expr_mut(*e, [&](X& n) -> Result<WalkDecision> {
      if (!n.is<X::Subquery>()) return WalkDecision::Descend;
      if (lone_column_select(n)) found.push_back(&n);
      return WalkDecision::Prune;
    }));
  }
  std::vector<bool> grouped(found.size(), false);
  for (size_t i = 0; i < found.size(); ++i) {
    if (grouped[i]) continue;
    const auto* a = lone_column_select(*found[i]);
    std::vector<X*> members{found[i]};
    for (size_t j = i + 1; j < found.size(); ++j) {
      const auto* b = lone_column_select(*found[j]);
      if (!grouped[j] && b->from == a->from && b->where_clause == a->where_clause) {
        members.push_back(found[j]);
        grouped[j] = true;
      }
    }
    if (members.size() < 2) continue;
    ast::Select merged = members[0]->as<X::Subquery>()->select;
    auto& columns = std::get<ast::OneSelect::Select>(merged.body.select.v).columns;
    for (size_t k = 1; k < members.size(); ++k) columns.push_back(lone_column_select(*members[k])->columns[0]);
    const TableInternalId id(c.program.next_table_reference_id());
    auto outer = QTRY(outer_refs_of(c.outer));
    // One that does not plan as expected is planned alone, each member on
    // its own, and any error is theirs.
    auto planned = prepare_select_plan(std::move(merged), c.resolver, c.program, outer, QueryDestination{}, c.connection);
    if (!planned || !planned->select()) continue;
    SelectPlan plan = std::move(std::get<SelectPlan>(planned->v));
    const auto& refs = plan.table_references;
    const size_t n = members.size();
    bool shape = refs.joined_tables.size() == 1 && refs.joined_tables[0].table.btree() && plan.aggregates.empty() &&
                 !plan.window && !plan.group_by && plan.order_by.empty() && !plan.limit && !plan.offset &&
                 plan.non_from_clause_subqueries.empty() && plan.result_columns.size() == n &&
                 !is_correlated_select(plan);
    for (const auto& rc : plan.result_columns) shape = shape && (rc.expr.is<X::Column>() || rc.expr.is<X::RowId>());
    if (!shape || !QTRY(reads_at_most_one_row(plan, c.resolver))) continue;
    const size_t first = c.program.alloc_registers(n);
    for (size_t k = 0; k < n; ++k) {
      const TableInternalId own = k == 0 ? id : TableInternalId(c.program.next_table_reference_id());
      c.resolver.set_subquery_result_affinity(
          own, get_expr_affinity_info(plan.result_columns[k].expr, &plan.table_references, &c.resolver));
      *members[k] = X::SubqueryResult{own, std::nullopt, false, ast::SubqueryType{ast::SubqueryType::RowValue{first + k, 1}}};
    }
    plan.query_destination.v = QueryDestination::RowValueSubqueryResult{first, n};
    plan.limit = X::numeric("1");
    NonFromClauseSubquery sub;
    sub.internal_id = id;
    sub.query_type = ast::SubqueryType{ast::SubqueryType::RowValue{first, n}};
    sub.state.v = SubqueryState::Unevaluated{ast::Box<Plan>(Plan{std::move(plan)})};
    sub.correlated = false;
    sub.origin = c.origin;
    c.out.push_back(std::move(sub));
  }
  return {};
}

Result<void> plan_in_expr(WalkCtx& c, X& e) {
  const auto is_subquery = [](const X& n) { return n.is<X::Exists>() || n.is<X::Subquery>() || n.is<X::InSelect>(); };
  if (!may_contain(e, is_subquery)) return {};
  QTRY(walk_expr_mut(e, [&](X& node) -> Result<WalkDecision> {
    if (is_subquery(node)) QTRY_VOID(plan_one(c, node));
    return WalkDecision::Descend;
  }));
  return {};
}

SubqueryEvalPhase phase_of(SubqueryOrigin origin, bool grouped) {
  // A result column of a grouped query is computed per group too: run per
  // row, its subquery would leave the value of the last row read.
  if (grouped && (origin == SubqueryOrigin::SelectHaving || origin == SubqueryOrigin::SelectOrderBy ||
                  origin == SubqueryOrigin::SelectList)) {
    return SubqueryEvalPhase::GroupedOutput;
  }
  return SubqueryEvalPhase::BeforeLoop;
}

Result<void> propagate_from_plan(TableReferences& refs, const Plan& plan);

Result<void> propagate_from_select(TableReferences& refs, const SelectPlan& inner) {
  for (const auto& oq : inner.table_references.outer_query_refs) {
    if (oq.col_used_mask.empty()) continue;
    if (JoinedTable* jt = refs.find_joined_table_by_internal_id(oq.internal_id)) {
      for (size_t c : oq.col_used_mask) QTRY_VOID(jt->mark_column_used(c));
      continue;
    }
    if (OuterQueryReference* o = refs.find_outer_query_ref_by_internal_id(oq.internal_id)) {
      if (!o->col_used_mask.union_with(oq.col_used_mask)) return Err(TolveError(TolveError::Kind::OutOfMemory));
    }
  }
  for (const auto& jt : inner.table_references.joined_tables) {
    if (const auto* sq = jt.table.subquery(); sq && (*sq)->plan) QTRY_VOID(propagate_from_plan(refs, *(*sq)->plan));
  }
  return {};
}

Result<void> propagate_from_plan(TableReferences& refs, const Plan& plan) {
  if (!plan.select() && !plan.compound()) {
    return Err(TolveError::internal("DELETE/UPDATE plans should not appear in FROM clause subqueries"));
  }
  for (const SelectPlan* s : plan.selects()) QTRY_VOID(propagate_from_select(refs, *s));
  return {};
}

bool contains(const std::vector<TableInternalId>& ids, TableInternalId id) {
  for (auto x : ids) {
    if (x == id) return true;
  }
  return false;
}

// The deepest loop position of the enclosing query that the SELECT reads.
void eval_depth_for_select(const SelectPlan& s, const std::vector<JoinOrderMember>& order, std::optional<size_t>& r) {
  auto raise = [&](TableInternalId id) {
    for (size_t pos = 0; pos < order.size(); ++pos) {
      if (order[pos].table_id == id && (!r || *r < pos)) r = pos;
    }
  };
  if (!order.empty()) {
    for (const auto& oq : s.table_references.outer_query_refs) {
      if (!oq.col_used_mask.empty() || oq.rowid_referenced) raise(oq.internal_id);
    }
  }
  for (const auto& sub : s.non_from_clause_subqueries) {
    if (const auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v); u && u->plan) {
      for (const SelectPlan* inner : (**u->plan).selects()) eval_depth_for_select(*inner, order, r);
    }
  }
  for (const auto& jt : s.table_references.joined_tables) {
    if (const auto* sq = jt.table.subquery(); sq && (*sq)->plan) {
      for (const SelectPlan* inner : (*sq)->plan->selects()) eval_depth_for_select(*inner, order, r);
    }
  }
}

}  // namespace

bool select_plan_has_outer_scope_dependency_with_tables(const SelectPlan& plan, std::vector<TableInternalId>& local) {
  const size_t mark = local.size();
  for (const auto& jt : plan.table_references.joined_tables) local.push_back(jt.internal_id);
  bool result = false;
  for (const auto& oq : plan.table_references.outer_query_refs) {
    if ((!oq.col_used_mask.empty() || oq.rowid_referenced) && !contains(local, oq.internal_id)) result = true;
  }
  for (size_t i = 0; !result && i < plan.non_from_clause_subqueries.size(); ++i) {
    const auto& sub = plan.non_from_clause_subqueries[i];
    if (const auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v)) {
      if (!u->plan) continue;
      for (const SelectPlan* s : (**u->plan).selects()) {
        if (select_plan_has_outer_scope_dependency_with_tables(*s, local)) result = true;
      }
    } else {
      for (auto id : std::get<SubqueryState::Evaluated>(sub.state.v).outer_ref_ids) {
        if (!contains(local, id)) result = true;
      }
    }
  }
  for (size_t i = 0; !result && i < plan.table_references.joined_tables.size(); ++i) {
    const auto* sq = plan.table_references.joined_tables[i].table.subquery();
    if (!sq || !(*sq)->plan) continue;
    for (const SelectPlan* s : (*sq)->plan->selects()) {
      if (select_plan_has_outer_scope_dependency_with_tables(*s, local)) result = true;
    }
  }
  local.resize(mark);
  return result;
}

bool plan_has_outer_scope_dependency(const Plan& plan) {
  std::vector<TableInternalId> local;
  for (const SelectPlan* s : plan.selects()) {
    if (select_plan_has_outer_scope_dependency_with_tables(*s, local)) return true;
  }
  return false;
}

std::optional<size_t> eval_depth_for_plan(const Plan& plan, const std::vector<JoinOrderMember>& join_order) {
  std::optional<size_t> r;
  for (const SelectPlan* s : plan.selects()) eval_depth_for_select(*s, join_order, r);
  return r;
}

Result<void> update_column_used_masks(TableReferences& refs, const std::vector<NonFromClauseSubquery>& subqueries) {
  for (const auto& sub : subqueries) {
    const auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v);
    if (!u) return Err(TolveError::internal("subquery has already been evaluated"));
    if (!u->plan) return Err(TolveError::internal("subquery has no plan"));
    QTRY_VOID(propagate_from_plan(refs, **u->plan));
  }
  for (size_t i = 0; i < refs.joined_tables.size(); ++i) {
    const auto* sq = refs.joined_tables[i].table.subquery();
    if (!sq || !(*sq)->plan) continue;
    auto plan = (*sq)->plan;
    QTRY_VOID(propagate_from_plan(refs, *plan));
  }
  return {};
}

Result<void> plan_subqueries_from_select_plan(vdbe::ProgramBuilder& p, SelectPlan& plan, Resolver& resolver,
                                              const std::shared_ptr<Connection>& connection) {
  auto& subs = plan.non_from_clause_subqueries;
  const size_t before = subs.size();
  auto ctx = [&](SubqueryOrigin origin, size_t clause, bool allowed, bool sees_tables) {
    return WalkCtx{p, sees_tables ? &plan.table_references : nullptr, resolver, connection, subs, origin, clause, allowed};
  };
  {
    auto c = ctx(SubqueryOrigin::SelectWhere, 1, true, true);
    for (auto& t : plan.where_clause) QTRY_VOID(plan_in_expr(c, t.expr));
  }
  const bool grouped = plan.group_by && !plan.group_by->exprs.empty();
  if (plan.group_by) {
    auto c = ctx(SubqueryOrigin::SelectGroupBy, 2, true, true);
    for (auto& e : plan.group_by->exprs) QTRY_VOID(plan_in_expr(c, e));
    if (plan.group_by->having) {
      auto h = ctx(SubqueryOrigin::SelectHaving, 3, grouped, true);
      for (auto& e : *plan.group_by->having) QTRY_VOID(plan_in_expr(h, e));
    }
  }
  {
    auto c = ctx(SubqueryOrigin::SelectList, 0, true, true);
    for (auto& rc : plan.result_columns) QTRY_VOID(plan_in_expr(c, rc.expr));
  }
  {
    auto c = ctx(SubqueryOrigin::SelectOrderBy, 4, true, true);
    for (auto& o : plan.order_by) QTRY_VOID(plan_in_expr(c, o.expr));
  }
  {
    auto c = ctx(SubqueryOrigin::SelectLimitOffset, 5, false, false);
    if (plan.limit) QTRY_VOID(plan_in_expr(c, *plan.limit));
    if (plan.offset) QTRY_VOID(plan_in_expr(c, *plan.offset));
  }
  if (subs.size() == before) return {};
  if (!plan.aggregates.empty()) {
    std::vector<Aggregate> aggs;
    for (const auto& rc : plan.result_columns) QTRY(resolve_window_and_aggregate_functions(rc.expr, resolver, aggs));
    if (plan.group_by && plan.group_by->having) {
      for (const auto& e : *plan.group_by->having) QTRY(resolve_window_and_aggregate_functions(e, resolver, aggs));
    }
    for (const auto& o : plan.order_by) QTRY(resolve_window_and_aggregate_functions(o.expr, resolver, aggs));
    plan.aggregates = std::move(aggs);
  }
  // In a grouped query a subquery outside the aggregates runs once per
  // group, over the group's values; one inside an aggregate's argument or
  // FILTER feeds the aggregate a value per row, so it runs in the loops.
  std::vector<TableInternalId> per_row;
  if (grouped) {
    auto note = [&](const X& e) -> Result<WalkDecision> {
      if (const auto* r = e.as<X::SubqueryResult>()) per_row.push_back(r->subquery_id);
      return WalkDecision::Descend;
    };
    for (const auto& a : plan.aggregates) {
      for (const auto& arg : a.args) QTRY(walk_expr(arg, note));
      if (a.filter_expr) QTRY(walk_expr(*a.filter_expr, note));
    }
  }
  for (auto& s : subs) {
    const bool in_aggregate = std::find(per_row.begin(), per_row.end(), s.internal_id) != per_row.end();
    s.eval_phase = in_aggregate ? SubqueryEvalPhase::BeforeLoop : phase_of(s.origin, grouped);
    // Only a correlated one: an uncorrelated subquery runs once behind Once,
    // whose jump past a finished run cannot return to a caller.
    s.on_demand = !grouped && !plan.window && s.correlated && s.origin == SubqueryOrigin::SelectList &&
                  !std::holds_alternative<ast::SubqueryType::In>(s.query_type.v);
  }
  return update_column_used_masks(plan.table_references, subs);
}

Result<void> plan_subqueries_from_values(vdbe::ProgramBuilder& p, SelectPlan& plan, Resolver& resolver,
                                         const std::shared_ptr<Connection>& connection) {
  WalkCtx c{p, &plan.table_references, resolver, connection, plan.non_from_clause_subqueries,
            SubqueryOrigin::SelectList, 0, true};
  for (auto& row : plan.values) {
    for (auto& e : row) QTRY_VOID(plan_in_expr(c, e));
  }
  return update_column_used_masks(plan.table_references, plan.non_from_clause_subqueries);
}

Result<void> plan_row_subqueries(vdbe::ProgramBuilder& p, std::vector<NonFromClauseSubquery>& out,
                                 TableReferences& refs, std::vector<ast::Expr*> exprs, SubqueryOrigin origin,
                                 Resolver& resolver, const std::shared_ptr<Connection>& connection, bool one_row) {
  WalkCtx c{p, &refs, resolver, connection, out, origin, 0, true};
  if (one_row) QTRY_VOID(plan_shared_row_subqueries(c, exprs));
  for (auto* e : exprs) QTRY_VOID(plan_in_expr(c, *e));
  // Only where a CASE or coalesce branch reads the value; a correlated one
  // again for every row, an uncorrelated one once.
  for (auto& s : out) s.on_demand = true;
  return update_column_used_masks(refs, out);
}

Result<void> emit_non_from_clause_subquery(vdbe::ProgramBuilder& p, const Resolver& resolver, Plan plan,
                                           const ast::SubqueryType& type, bool correlated, bool keep_expr_cache,
                                           bool on_demand) {
  p.enter_nested();
  struct Leave {
    vdbe::ProgramBuilder& p;
    ~Leave() { p.leave_nested(); }
  } leave{p};
  const size_t n = p.next_subquery_id();
  const bool explain_row = p.query_mode() == vdbe::QueryMode::ExplainQueryPlan;
  if (explain_row) {
    const char* kind = std::holds_alternative<ast::SubqueryType::In>(type.v) ? "LIST" : "SCALAR";
    p.emit_explain(fmt::format("{}{} SUBQUERY {}", correlated ? "CORRELATED " : "", kind, n), true);
  }
  std::optional<size_t> return_reg;
  std::optional<vdbe::BranchOffset> skip;
  const auto* ex = std::get_if<ast::SubqueryType::Exists>(&type.v);
  const auto* rv = std::get_if<ast::SubqueryType::RowValue>(&type.v);
  const auto* in = std::get_if<ast::SubqueryType::In>(&type.v);
  if (on_demand) {
    // The body sits here, where the tables it reads have their rows, but is
    // stepped over; each read of its value calls it.
    skip = p.allocate_label();
    p.emit_insn(insn::Goto{.target_pc = *skip});
    const auto body = p.allocate_label();
    QTRY_VOID(p.preassign_label_to_next_insn(body));
    return_reg = p.alloc_register();
    const vdbe::ProgramBuilder::Subroutine call{*return_reg, body};
    if (ex) {
      p.set_result_subroutine(ex->result_reg, call);
    } else if (rv && rv->num_regs > 0) {
      // Each register: subqueries that share one run read their own.
      for (size_t k = 0; k < rv->num_regs; ++k) p.set_result_subroutine(rv->result_reg_start + k, call);
    } else if (in) {
      p.set_in_subroutine(in->cursor_id, call);
    }
  }
  // One that reads no enclosing row runs once: a later call returns at
  // once with the first run's result.
  std::optional<vdbe::BranchOffset> once_done;
  if (!correlated) {
    once_done = p.allocate_label();
    p.emit_insn(insn::Once{.target_pc_when_reentered = *once_done});
  }
  if (!on_demand && !in) {
    return_reg = p.alloc_register();
    p.emit_insn(insn::BeginSubrtn{.dest = *return_reg, .dest_end = std::nullopt});
  }
  if (ex) {
    p.emit_insn(insn::Integer{.value = 0, .dest = ex->result_reg});
  } else if (rv) {
    if (rv->num_regs > 0) {
      p.emit_insn(insn::Null{.dest = rv->result_reg_start,
                             .dest_end = rv->num_regs > 1 ? std::optional(rv->result_reg_start + rv->num_regs - 1)
                                                          : std::nullopt});
    }
  } else {
    p.emit_insn(insn::OpenEphemeral{.cursor_id = in->cursor_id, .is_table = false});
  }
  const uint32_t body_at = p.offset();
  if (auto* s = std::get_if<SelectPlan>(&plan.v)) {
    QTRY_VOID(emit_select_body(p, resolver, std::move(*s), keep_expr_cache));
  } else if (auto* c = plan.compound()) {
    QTRY_VOID(emit_compound_select_body(p, resolver, std::move(*c), keep_expr_cache));
  } else {
    return Err(TolveError::internal("a subquery is a SELECT"));
  }
  // A value run once is in its registers when the body ends, and nothing
  // reads the tables' cursors again this run: closed (parked) here, they
  // hear of no write the rest of the statement makes to those trees (an
  // upsert's own writes, told to its subqueries' cursors, saved both their
  // positions at every row). The next run's opens take them back. The
  // cursor of an IN list is read after the body and stays.
  if (!correlated && !in) {
    std::vector<size_t> opened;
    for (uint32_t at = body_at; at < p.offset(); ++at) {
      const auto* o = get_if<insn::OpenRead>(&p.insns()[at]);
      if (o && o->db == 0 && std::find(opened.begin(), opened.end(), o->cursor_id) == opened.end())
        opened.push_back(o->cursor_id);
    }
    for (size_t id : opened) p.emit_insn(insn::Close{.cursor_id = id});
  }
  if (on_demand && once_done) QTRY_VOID(p.preassign_label_to_next_insn(*once_done));
  if (return_reg) p.emit_insn(insn::Return{.return_reg = *return_reg, .can_fallthrough = !skip});
  if (skip) QTRY_VOID(p.preassign_label_to_next_insn(*skip));
  if (explain_row) QTRY_VOID(p.pop_current_parent_explain());
  if (!on_demand && once_done) QTRY_VOID(p.preassign_label_to_next_insn(*once_done));
  return {};
}

Result<void> emit_subqueries_due_listed(vdbe::ProgramBuilder& p, const Resolver& resolver,
                                        std::vector<NonFromClauseSubquery>& subqueries,
                                        const std::vector<JoinOrderMember>& join_order, std::optional<size_t> depth,
                                        SubqueryEvalPhase phase, const std::vector<TableInternalId>* only) {
  // Inside a subquery run once per group, the enclosing query's columns
  // are the group's values in registers, not its cursor's: a subquery
  // nested here reads them there too. Only column values pass, and only of
  // tables outside this query, so that nothing of this query's own
  // (its aggregates, its rows) stands in for the nested one's.
  std::optional<Resolver> outer_values;
  auto values_resolver = [&]() -> const Resolver& {
    if (!resolver.expr_cache_enabled) return resolver;
    if (!outer_values) {
      outer_values.emplace(resolver.fork_with_expr_cache());
      std::erase_if(outer_values->expr_to_reg_cache, [&](const CachedExprReg& c) {
        const TableInternalId* id = nullptr;
        if (const auto* col = c.expr.as<ast::Expr::Column>()) id = &col->table;
        if (const auto* row = c.expr.as<ast::Expr::RowId>()) id = &row->table;
        if (!id) return true;
        for (const auto& m : join_order) {
          if (m.table_id == *id) return true;
        }
        return false;
      });
    }
    return *outer_values;
  };
  for (auto& sub : subqueries) {
    auto* u = std::get_if<SubqueryState::Unevaluated>(&sub.state.v);
    if (!u || !u->plan || sub.eval_phase != phase) continue;
    if (only && std::find(only->begin(), only->end(), sub.internal_id) == only->end()) continue;
    const Plan& plan = **u->plan;
    const auto at = eval_depth_for_plan(plan, join_order);
    if (at != depth) continue;
    std::vector<TableInternalId> outer_ids = plan.used_outer_query_ref_ids();
    Plan taken = std::move(**u->plan);
    SubqueryState::Evaluated ev;
    if (at) {
      ev.evaluated_at.v = EvalAt::Loop{*at};
    } else {
      ev.evaluated_at.v = EvalAt::BeforeLoop{};
    }
    ev.outer_ref_ids = std::move(outer_ids);
    sub.state.v = std::move(ev);
    const Resolver& r = values_resolver();
    QTRY_VOID(emit_non_from_clause_subquery(p, r, std::move(taken), sub.query_type, sub.correlated,
                                            r.expr_cache_enabled, sub.on_demand));
    p.shared_read_subquery_done();
  }
  return {};
}

}  // namespace quarn_core::translate

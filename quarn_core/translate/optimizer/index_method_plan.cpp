/*
 * Matches queries against the SELECT patterns that index methods declare, and turns a match into a
 * query of the method. try_match_index_method_pattern does the comparison and collects the
 * pattern's parameters without changing the query. index_method_candidates uses it to offer priced
 * candidates from the WHERE terms alone, while plan_index_method_access takes the first match for
 * a single-table SELECT and rewrites the plan at once. transform_match_to_fts_match is a separate
 * step that turns MATCH operators into fts_match calls.
 */
#include "quarn_core/translate/optimizer/index_method_plan.h"

#include <algorithm>

#include "quarn_core/expr_equivalence.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/operation.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

using X = ast::Expr;

namespace {

// The pattern expression's parameters captured from `query`: full-text
// calls name their columns in any order.
std::optional<util::ParamMap> capture(const ast::Expr& pattern, const ast::Expr& query) {
  if (const size_t n = util::count_fts_column_args(pattern)) {
    return util::try_capture_parameters_column_agnostic(pattern, query, n);
  }
  return util::try_capture_parameters(pattern, query);
}

void merge(util::ParamMap& into, util::ParamMap&& from) {
  for (auto& [k, v] : from) into.insert_or_assign(k, std::move(v));
}

// A parenthesized list is judged by its first entry, at any nesting: ((a), b) gives a's table. An
// expression of another kind, such as a literal, gives none.
std::optional<TableInternalId> table_id_of(const ast::Expr& e) {
  if (const auto* c = e.as<X::Column>()) return c->table;
  if (const auto* p = e.as<X::Parenthesized>(); p && !p->exprs.empty()) return table_id_of(*p->exprs.front());
  return std::nullopt;
}

// Whether `e` reads a column or the rowid of table `id` (outside nested
// SELECTs): such a value is not known before the table's rows are read.
bool reads_table(const ast::Expr& e, TableInternalId id) {
  bool reads = false;
  (void)walk_expr(e, [&](const ast::Expr& n) -> Result<WalkDecision> {
    if (const auto* c = n.as<X::Column>(); c && c->table == id) reads = true;
    if (const auto* r = n.as<X::RowId>(); r && r->table == id) reads = true;
    return WalkDecision::Descend;
  });
  return reads;
}

}  // namespace

// Each clause the pattern has must be found in the query, and the first mismatch ends the attempt.
// Captured parameters gather in a local match, so a caller can go on to the next pattern after a
// refusal.
std::optional<IndexMethodPatternMatch> try_match_index_method_pattern(
    const ast::Select& pattern, const JoinedTable& table, const std::vector<WhereTerm>& where,
    const std::vector<OrderTerm>& order_by, const LimitExpr& limit,
    const LimitExpr& offset, size_t pattern_idx) {
  const auto* core = std::get_if<ast::OneSelect::Select>(&pattern.body.select.v);
  if (pattern.with || !pattern.body.compounds.empty() || !core) return std::nullopt;
  if (!core->from || !core->from->joins.empty()) return std::nullopt;
  const auto* from = std::get_if<ast::SelectTable::Table>(&core->from->select->v);
  if (!from || from->name.name.value != table.table.name()) return std::nullopt;
  // The pattern names columns as text, while the query's are already bound to a table id. Binding
  // a copy makes the two comparable and leaves the shared pattern unbound for other tables.
  auto bound = [&](const ast::Expr& e) {
    ast::Expr copy = e;
    util::simple_bind_expr(table.table, table.internal_id, core->columns, copy);
    return copy;
  };

  IndexMethodPatternMatch m;
  m.pattern_idx = pattern_idx;
  m.result_columns = core->columns;
  if (!pattern.order_by.empty()) {
    if (order_by.size() != pattern.order_by.size()) return std::nullopt;
    for (size_t k = 0; k < order_by.size(); ++k) {
      const auto& want = pattern.order_by[k];
      // A direction left out of the pattern means ascending, so a pattern's ORDER BY x does not
      // match the query's ORDER BY x DESC. A term with its own NULLS placement is refused in
      // either direction.
      if (want.order.value_or(ast::SortOrder::Asc) != order_by[k].order || order_by[k].nulls) return std::nullopt;
      auto got = capture(bound(*want.expr), order_by[k].expr);
      if (!got) return std::nullopt;
      merge(m.parameters, std::move(*got));
    }
    m.order_by_consumed = true;
  }
  // A pattern with a LIMIT cannot serve a query without one. The reverse is allowed:
  // limit_consumed stays false and the LIMIT remains with the query.
  if (pattern.limit) {
    if (!limit) return std::nullopt;
    // The method's best rows in its own order are the query's first rows
    // only when the query asks for no other order.
    if (pattern.order_by.empty() && !order_by.empty()) return std::nullopt;
    auto got = capture(bound(*pattern.limit->expr), *limit);
    if (!got) return std::nullopt;
    merge(m.parameters, std::move(*got));
    // An OFFSET the pattern does not take must stay with the query, which
    // then cannot hand its LIMIT to the method either.
    if (pattern.limit->offset) {
      if (!offset) return std::nullopt;
      auto off = capture(bound(**pattern.limit->offset), *offset);
      if (!off) return std::nullopt;
      merge(m.parameters, std::move(*off));
    } else if (offset) {
      return std::nullopt;
    }
    m.limit_consumed = true;
  }
  const bool shaped = m.order_by_consumed || m.limit_consumed;
  if (core->where_clause) {
    const ast::Expr want = bound(**core->where_clause);
    // The pattern's whole WHERE has to match a single term, and the first that fits is taken.
    // Terms of an outer join's ON clause are skipped, since they decide which rows pair up rather
    // than which rows remain.
    for (size_t k = 0; k < where.size() && !m.consumed_where_term; ++k) {
      if (where[k].consumed || where[k].from_outer_join) continue;
      if (auto got = capture(want, where[k].expr)) {
        merge(m.parameters, std::move(*got));
        m.consumed_where_term = k;
      }
    }
    if (!m.consumed_where_term) return std::nullopt;
    // A remaining term would filter rows only after the method had cut them off. With LIMIT 10,
    // the method would return 10 rows, the term might reject 4, and the query would give 6
    // although further rows qualify.
    if (where.size() > 1 && shaped) return std::nullopt;
  } else if (!where.empty() && shaped) {
    return std::nullopt;
  }
  // The method's arguments are computed before its first row.
  for (const auto& [k, v] : m.parameters) {
    if (reads_table(v, table.internal_id)) return std::nullopt;
  }
  return m;
}

// Arguments go by ascending parameter number, with gaps closed: parameters 3 and 1 give a list
// holding 1's value, then 3's.
std::vector<ast::Expr> sorted_arguments_from_parameters(const util::ParamMap& parameters) {
  std::vector<std::pair<int32_t, const ast::Expr*>> items;
  items.reserve(parameters.size());
  for (const auto& [k, v] : parameters) items.emplace_back(k, &v);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ast::Expr> out;
  out.reserve(items.size());
  for (const auto& [k, v] : items) out.push_back(*v);
  return out;
}

IndexMethodQuery IndexMethodCandidate::to_query() const {
  return IndexMethodQuery{index, pattern_idx, arguments, covered_columns};
}

// With no order or limit passed in, a pattern that has either cannot match here. The WHERE terms
// are not marked consumed; the candidate's match records which one it would answer.
std::vector<IndexMethodCandidate> index_method_candidates(const JoinedTable& table, size_t table_idx,
                                                         const schema::Schema& schema,
                                                         const std::vector<WhereTerm>& where, double base_rows) {
  std::vector<IndexMethodCandidate> out;
  const auto* bt = table.table.btree();
  if (!bt || table.indexed) return out;
  static const std::vector<OrderTerm> kNoOrder;
  // The catalog's own list, as in plan_index_method_access below: no copy
  // of the table's indexes for the few that have a method.
  const auto listed = schema.indexes.find((*bt)->name);
  if (listed == schema.indexes.end()) return out;
  for (const auto& ix : listed->second) {
    if (!ix->index_method) continue;
    const auto def = ix->index_method->definition();
    if (def.is_backing_btree) continue;
    for (size_t p = 0; p < def.patterns.size(); ++p) {
      auto m = try_match_index_method_pattern(*def.patterns[p], table, where, kNoOrder, std::nullopt, std::nullopt, p);
      if (!m) continue;
      IndexMethodCandidate c;
      c.table_idx = table_idx;
      c.index = ix;
      c.pattern_idx = p;
      size_t next = kCoveredColumnBase;
      for (size_t i = 0; i < m->result_columns.size(); ++i) {
        const auto* e = std::get_if<ast::ResultColumn::Expr>(&m->result_columns[i].v);
        if (!e) continue;
        ast::Expr bound = *e->expr;
        util::simple_bind_expr(table.table, table.internal_id, m->result_columns, bound);
        // Numbers go only to the columns that can be substituted: if result columns 0 and 2 can
        // be, the base number maps to 0 and the next to 2.
        if (util::try_substitute_parameters(bound, m->parameters)) c.covered_columns[next++] = i;
      }
      c.arguments = sorted_arguments_from_parameters(m->parameters);
      // The method prices the query without being opened; a cursor it
      // cannot make leaves the candidate unpriced.
      if (auto cursor = ix->index_method->init()) {
        if (auto e = (*cursor)->estimate_cost(p, base_rows)) c.estimate = IndexMethodEstimate{e->cost, e->rows};
      }
      // Moved last, because the arguments and covered columns above are built from it.
      c.match = std::move(*m);
      out.push_back(std::move(c));
      break;
    }
  }
  return out;
}

// No price is compared here: the first index and pattern that match are taken. Until then the plan
// is left as it was, so a false result means it is unchanged.
Result<bool> plan_index_method_access(SelectPlan& plan, const Resolver& resolver) {
  auto& tables = plan.table_references.joined_tables;
  if (tables.size() != 1 || plan.group_by) return false;
  // Aggregates, DISTINCT and windows see every row before the LIMIT
  // applies: the method cannot stop early for them.
  const bool limit_on_rows = plan.aggregates.empty() && !plan.distinctness.is_distinct() && !plan.window;
  // Passing this in place of the query's LIMIT also rules out patterns that have a LIMIT, while
  // those without one can still match.
  const LimitExpr no_limit;
  JoinedTable& jt = tables.front();
  const auto* bt = jt.table.btree();
  if (jt.indexed || !bt) return false;
  auto schema = resolver.schema_of(jt.database_id);
  if (!schema || !*schema) return false;
  // The catalog's own list, not a copy of it: most tables have no index
  // method, and backing B-trees are passed over below as the copy would.
  const auto* listed = resolver.listed_indexes(**schema, **bt);
  if (!listed) return false;
  for (const auto& ix : *listed) {
    if (!ix->index_method) continue;
    const auto def = ix->index_method->definition();
    if (def.is_backing_btree) continue;
    for (size_t p = 0; p < def.patterns.size(); ++p) {
      auto m = try_match_index_method_pattern(*def.patterns[p], jt, plan.where_clause, plan.order_by,
                                              limit_on_rows ? plan.limit : no_limit,
                                              limit_on_rows ? plan.offset : no_limit, p);
      if (!m) continue;
      // The plan is changed from here on, so no later step may give the pattern up.
      if (m->consumed_where_term) plan.where_clause[*m->consumed_where_term].consumed = true;
      std::map<size_t, size_t> covered;
      size_t next = kCoveredColumnBase;
      for (size_t i = 0; i < m->result_columns.size(); ++i) {
        const auto* e = std::get_if<ast::ResultColumn::Expr>(&m->result_columns[i].v);
        if (!e) continue;
        ast::Expr bound = *e->expr;
        util::simple_bind_expr(jt.table, jt.internal_id, m->result_columns, bound);
        auto substituted = util::try_substitute_parameters(bound, m->parameters);
        if (!substituted) continue;
        // Each equivalent result column gets a number of its own, even for a repeated expression:
        // selecting the same score twice yields two numbers that both map to pattern column i.
        for (auto& column : plan.result_columns) {
          if (!util::exprs_are_equivalent(**substituted, column.expr)) continue;
          column.expr = X::Column{std::nullopt, jt.internal_id, next, false};
          covered[next++] = i;
        }
      }
      // A match that took the ORDER BY or LIMIT already meets this condition through the refusals
      // in try_match_index_method_pattern, so the two places have to stay in step.
      const bool where_matched =
          plan.where_clause.empty() || (plan.where_clause.size() == 1 && m->consumed_where_term);
      if (where_matched && m->order_by_consumed) plan.order_by.clear();
      if (where_matched && m->limit_consumed) {
        // The OFFSET can go too: a match that took the LIMIT either captured it or found none.
        plan.limit.reset();
        plan.offset.reset();
      }
      jt.op = Operation{IndexMethodQuery{ix, p, sorted_arguments_from_parameters(m->parameters), std::move(covered)}};
      return true;
    }
  }
  return false;
}

// (a, b) MATCH 'x' becomes fts_match(a, b, 'x'), and a NOT MATCH becomes NOT around the call. The
// left side must lead to a table with a full-text index.
Result<void> transform_match_to_fts_match(std::vector<WhereTerm>& where, const Resolver& resolver,
                                          const std::vector<JoinedTable>& tables) {
  bool failed = false;
  auto has_fts = [&](const JoinedTable& jt) {
    const auto* bt = jt.table.btree();
    if (!bt) return false;
    auto schema = resolver.schema_of(jt.database_id);
    return schema && *schema && (*schema)->has_fts_index((*bt)->name);
  };
  const auto is_match = [](const X& e) {
    const auto* like = e.as<X::Like>();
    return like && like->op == ast::LikeOperator::Match;
  };
  for (auto& term : where) {
    if (!may_contain(term.expr, is_match)) continue;
    QTRY_VOID(walk_expr_mut(term.expr, [&](ast::Expr& e) -> Result<WalkDecision> {
      const auto* like = e.as<X::Like>();
      if (!like || like->op != ast::LikeOperator::Match) return WalkDecision::Descend;
      const auto id = table_id_of(*like->lhs);
      const auto found = id ? std::find_if(tables.begin(), tables.end(),
                                           [&](const JoinedTable& t) { return t.internal_id == *id; })
                            : tables.end();
      if (found == tables.end() || !has_fts(*found)) {
        // One MATCH that cannot be served fails the whole call, but only after all terms are
        // walked; those rewritten by then stay rewritten.
        failed = true;
        return WalkDecision::Descend;
      }
      X::FunctionCall call;
      call.name = ast::Name::bare("fts_match");
      if (const auto* list = like->lhs->as<X::Parenthesized>()) {
        for (const auto& c : list->exprs) call.args.emplace_back(ast::Expr(*c));
      } else {
        call.args.emplace_back(ast::Expr(*like->lhs));
      }
      call.args.emplace_back(ast::Expr(*like->rhs));
      ast::Expr replacement = std::move(call);
      if (like->not_) replacement = X::Unary{ast::UnaryOperator::Not, std::move(replacement)};
      // `like` points into `e`, so its operands and its NOT flag must be read before this
      // assignment destroys them.
      e = std::move(replacement);
      return WalkDecision::Descend;
    }));
  }
  if (failed) return Err(TolveError::parse("unable to use function MATCH in the requested context"));
  return {};
}

}  // namespace quarn_core::translate

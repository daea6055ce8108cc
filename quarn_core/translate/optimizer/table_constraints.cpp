#include "quarn_core/translate/optimizer/table_constraints.h"

#include <algorithm>
#include <cmath>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/optimizer/access_planner_internal.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate::access {

namespace {

Op flip(Op op) {
  switch (op) {
    case Op::Less: return Op::Greater;
    case Op::LessEquals: return Op::GreaterEquals;
    case Op::Greater: return Op::Less;
    case Op::GreaterEquals: return Op::LessEquals;
    default: return op;
  }
}

Result<CollationSeq> comparison_collation(const AccessPlanState& ap, const X& lhs, const X& rhs) {
  const auto* syms = ap.resolver.symbol_table();
  const auto a = QTRY(get_collseq_parts_from_expr_with_symbols(lhs, ap.tables, syms));
  const auto b = QTRY(get_collseq_parts_from_expr_with_symbols(rhs, ap.tables, syms));
  if (a.explicit_collation) return *a.explicit_collation;
  if (b.explicit_collation) return *b.explicit_collation;
  // A column compares under its own collation, BINARY when it declares
  // none, the left one first.
  if (a.column_collation) return *a.column_collation;
  if (unwrap(lhs).is<X::Column>()) return CollationSeq::binary();
  if (b.column_collation) return *b.column_collation;
  return CollationSeq::binary();
}

// An expression that reads columns of `jt` and of no other table, as an
// expression index would hold it; nothing for anything else.
std::optional<X> index_expression_of(const AccessPlanState& ap, const X& e, const JoinedTable& jt) {
  const X& u = unwrap(e);
  if (u.is<X::Column>() || u.is<X::RowId>()) return std::nullopt;
  auto usage = single_table_column_usage(u);
  if (!usage || usage->first != jt.internal_id) return std::nullopt;
  return normalize_expr_for_index_matching(u, jt, ap.tables);
}

// One row of the table in the statistics' count, or of the assumed one.
double one_row(const TableInfo& info) {
  return 1.0 / (info.stat_rows > 0 ? info.stat_rows : DEFAULT_PARAMS.default_table_rows);
}

double eq_selectivity(const TableInfo& info, const Constraint& k) {
  if (k.expr) return DEFAULT_PARAMS.eq_selectivity_no_index;
  if (!k.column) return one_row(info);
  if (info.bt && info.bt->columns[*k.column].primary_key()) return one_row(info);
  const auto* st = info.schema && info.bt ? info.schema->analyze_stats.table_stats(info.bt->name) : nullptr;
  for (const auto& ix : info.indexes) {
    if (ix->index_method || ix->columns.empty() || ix->columns[0].pos_in_table != *k.column) continue;
    if (ix->unique && ix->columns.size() == 1) return one_row(info);
    if (!st) return DEFAULT_PARAMS.eq_selectivity_index_no_stats;
    const auto* is = st->index_stats_of(ix->name);
    if (is && is->total_rows && *is->total_rows > 0 && !is->avg_rows_per_distinct_prefix.empty() &&
        is->avg_rows_per_distinct_prefix[0] > 0) {
      return static_cast<double>(is->avg_rows_per_distinct_prefix[0]) / static_cast<double>(*is->total_rows);
    }
  }
  return DEFAULT_PARAMS.eq_selectivity_no_index;
}

double op_selectivity(Op op) {
  switch (op) {
    case Op::Less:
    case Op::LessEquals:
    case Op::Greater:
    case Op::GreaterEquals: return DEFAULT_PARAMS.range_selectivity;
    case Op::Is: return DEFAULT_PARAMS.is_null_selectivity;
    case Op::IsNot: return DEFAULT_PARAMS.is_not_null_selectivity;
    default: return DEFAULT_PARAMS.other_selectivity;
  }
}

// The equality constraint of `in` (the IN term `expr`, term `term`) on
// `column`, and whether every value is a single value. For a list of
// single values (the seekable kind when not negated) it carries the left
// side's affinity and collation, under which the IN test compares.
Result<std::pair<Constraint, bool>> in_list_constraint(const AccessPlanState& ap, const X::InList& in, size_t term,
                                                       std::optional<size_t> column, const X& expr) {
  Constraint k;
  k.term = term;
  k.column = column;
  k.op = Op::Equals;
  k.other = &expr;
  k.in_list = true;
  k.in_values = in.rhs.size();
  bool single = true;
  for (const auto& v : in.rhs) {
    if (QTRY(expr_vector_size(*v)) != 1) single = false;
    k.mask |= mask_bits(QTRY(table_mask_from_expr(*v, ap.tables, ap.subqueries)));
  }
  if (single && !in.not_) {
    const auto info_l = get_expr_affinity_info(*in.lhs, &ap.tables, &ap.resolver);
    k.affinity = info_l.has_affinity ? info_l.affinity : Affinity::Blob;
    const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(*in.lhs, ap.tables, ap.resolver.symbol_table()));
    k.collation = parts.explicit_collation ? *parts.explicit_collation
                  : parts.column_collation ? *parts.column_collation
                                           : CollationSeq::binary();
  }
  return std::pair{std::move(k), single};
}

// For an OR whose every branch is an equality between one and the same
// column of table t and a value of other tables: the number of branches
// and the tables the values read.
Result<std::optional<std::pair<size_t, TableMask>>> equality_alternatives(const AccessPlanState& ap, const X& e,
                                                                          size_t t) {
  const auto* top = e.as<X::Binary>();
  if (!top || top->op != Op::Or) return std::optional<std::pair<size_t, TableMask>>{};
  const TableInternalId id = ap.tables.joined_tables[t].internal_id;
  std::optional<std::optional<size_t>> column;
  size_t count = 0;
  TableMask mask = 0;
  std::vector<const X*> stack{&e};
  while (!stack.empty()) {
    const X& u = unwrap(*stack.back());
    stack.pop_back();
    const auto* b = u.as<X::Binary>();
    if (!b) return std::optional<std::pair<size_t, TableMask>>{};
    if (b->op == Op::Or) {
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
      continue;
    }
    if (b->op != Op::Equals) return std::optional<std::pair<size_t, TableMask>>{};
    bool matched = false;
    for (int side = 0; side < 2 && !matched; ++side) {
      const auto col = key_column_of(side == 0 ? *b->lhs : *b->rhs, id);
      if (!col || (column && *column != *col)) continue;
      const TableMask m =
          mask_bits(QTRY(table_mask_from_expr(side == 0 ? *b->rhs : *b->lhs, ap.tables, ap.subqueries)));
      if (m & (TableMask{1} << t)) continue;
      column = *col;
      mask |= m;
      matched = true;
    }
    if (!matched) return std::optional<std::pair<size_t, TableMask>>{};
    ++count;
  }
  return std::optional<std::pair<size_t, TableMask>>{std::pair{count, mask}};
}

// The bounds each branch of OR term `i` puts on columns of the table;
// nothing is kept unless every branch has one.
Result<void> collect_or_term(const AccessPlanState& ap, TableInfo& info, size_t i, const X& e) {
  const auto* top = e.as<X::Binary>();
  if (!top || top->op != Op::Or || !info.bt) return {};
  const JoinedTable& jt = *info.jt;
  TableInfo::OrTerm ot;
  ot.term = i;
  std::vector<const X*> branches;
  std::vector<const X*> stack{&e};
  while (!stack.empty()) {
    const X* x = stack.back();
    stack.pop_back();
    const auto* b = x->as<X::Binary>();
    if (b && b->op == Op::Or) {
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
    } else {
      branches.push_back(x);
    }
  }
  for (const X* branch : branches) {
    std::vector<Constraint> bounds;
    size_t leaves = 0;  // conjuncts other than AND: each gives one bound or none
    std::vector<const X*> conjuncts{&unwrap(*branch)};
    while (!conjuncts.empty()) {
      const X& c = unwrap(*conjuncts.back());
      conjuncts.pop_back();
      if (const auto* a = c.as<X::Binary>(); !a || a->op != Op::And) ++leaves;
      if (const auto* in = c.as<X::InList>(); in && !in->not_ && !in->rhs.empty()) {
        const auto col = key_column_of(*in->lhs, jt.internal_id);
        if (!col || QTRY(expr_vector_size(*in->lhs)) != 1) continue;
        auto [k, single] = QTRY(in_list_constraint(ap, *in, i, *col, c));
        if (!single) continue;
        Constraint one = k;
        one.in_list = false;
        k.selectivity = std::min(eq_selectivity(info, one) * static_cast<double>(k.in_values), 1.0);
        bounds.push_back(std::move(k));
        continue;
      }
      const auto* b = c.as<X::Binary>();
      if (!b) continue;
      if (b->op == Op::And) {
        conjuncts.push_back(b->rhs.get());
        conjuncts.push_back(b->lhs.get());
        continue;
      }
      if (!is_seek_op(b->op)) continue;
      for (int side = 0; side < 2; ++side) {
        const X& mine = side == 0 ? *b->lhs : *b->rhs;
        const X& other = side == 0 ? *b->rhs : *b->lhs;
        const auto col = key_column_of(mine, jt.internal_id);
        if (!col) continue;
        if (QTRY(expr_vector_size(other)) != 1 || QTRY(expr_vector_size(mine)) != 1) break;
        Constraint k;
        k.term = i;
        k.column = *col;
        k.op = side == 0 ? b->op : flip(b->op);
        k.other = &other;
        k.mask = mask_bits(QTRY(table_mask_from_expr(other, ap.tables, ap.subqueries)));
        k.affinity = comparison_affinity(get_expr_affinity_info(mine, &ap.tables, &ap.resolver),
                                         get_expr_affinity_info(other, &ap.tables, &ap.resolver));
        k.collation =
            side == 0 ? QTRY(comparison_collation(ap, mine, other)) : QTRY(comparison_collation(ap, other, mine));
        k.selectivity = k.op == Op::Equals ? eq_selectivity(info, k) : op_selectivity(k.op);
        bounds.push_back(std::move(k));
        break;
      }
    }
    if (bounds.empty()) return {};
    ot.whole.push_back(leaves == bounds.size());
    ot.branches.push_back(std::move(bounds));
  }
  info.ors.push_back(std::move(ot));
  return {};
}

// A value the same every time it is computed within one run, reading no
// table: a literal, a parameter, or arithmetic of such values. A bound
// carried to another table is computed once for each table's test.
bool is_fixed_value(const X& e) {
  const X& v = unwrap(e);
  if (is_plain_value(v)) return true;
  if (const auto* u = v.as<X::Unary>()) {
    return (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive) && is_fixed_value(*u->expr);
  }
  const auto* b = v.as<X::Binary>();
  if (!b) return false;
  switch (b->op) {
    case Op::Add:
    case Op::Subtract:
    case Op::Multiply:
    case Op::Divide:
    case Op::Modulus: return is_fixed_value(*b->lhs) && is_fixed_value(*b->rhs);
    default: return false;
  }
}

// Whether a plain column compares under BINARY and declares no collation.
Result<bool> binary_column(const AccessPlanState& ap, const X& e) {
  const auto parts = QTRY(get_collseq_parts_from_expr_with_symbols(e, ap.tables, ap.resolver.symbol_table()));
  if (parts.explicit_collation) return false;
  return !parts.column_collation || *parts.column_collation == CollationSeq::binary();
}

// Whether the table is joined by a plain inner join: its rows and the
// WHERE terms on them are the statement's own, not an outer join's NULL row
// nor a semi- or anti-join's test of an EXISTS.
bool inner_joined(const JoinedTable& jt) { return !jt.join_info || jt.join_info->join_type == JoinType::Inner; }

// The table of the FROM clause whose id is `id`, when it is inner-joined.
std::optional<size_t> inner_table_of(const AccessPlanState& ap, TableInternalId id) {
  for (size_t s = 0; s < ap.tables.joined_tables.size(); ++s) {
    const JoinedTable& jt = ap.tables.joined_tables[s];
    if (jt.internal_id == id) return inner_joined(jt) ? std::optional<size_t>{s} : std::nullopt;
  }
  return std::nullopt;
}

// With a WHERE equality t.c = s.x between plain columns of two inner-joined
// tables, a range bound on s.x by a fixed value bounds t.c too: a join
// whose range is written on one table may then walk the other's index
// over that range and look the first table's rows up by the equality.
// Only where the two comparisons agree on every pair of values: both
// columns of one affinity, compared under BINARY.
Result<void> collect_carried_bounds(AccessPlanState& ap, TableInfo& info, size_t t) {
  if (!inner_joined(*info.jt)) return {};
  const TableMask self = TableMask{1} << t;
  const size_t own = info.constraints.size();
  for (size_t c = 0; c < own; ++c) {
    const Constraint eq = info.constraints[c];
    const WhereTerm& term = ap.where[eq.term];
    if (eq.op != Op::Equals || !eq.seekable || eq.in_list || eq.expr || eq.carried || term.from_outer_join) continue;
    const auto* b = unwrap(term.expr).as<X::Binary>();
    if (!b) continue;
    const X& mine = eq.table_side_is_lhs ? *b->lhs : *b->rhs;
    const X& theirs = unwrap(eq.table_side_is_lhs ? *b->rhs : *b->lhs);
    TableInternalId sid{};
    if (const auto* col = theirs.as<X::Column>()) sid = col->table;
    else if (const auto* rid = theirs.as<X::RowId>()) sid = rid->table;
    else continue;
    const std::optional<size_t> s = inner_table_of(ap, sid);
    if (!s || *s == t) continue;
    const auto their_col = key_column_of(theirs, sid);
    if (!their_col) continue;
    const auto mine_aff = get_expr_affinity_info(mine, &ap.tables, &ap.resolver);
    const auto their_aff = get_expr_affinity_info(theirs, &ap.tables, &ap.resolver);
    if (!mine_aff.has_affinity || !their_aff.has_affinity || mine_aff.affinity != their_aff.affinity) continue;
    if (!QTRY(binary_column(ap, mine)) || !QTRY(binary_column(ap, theirs))) continue;
    const TableMask pair = self | (TableMask{1} << *s);
    for (size_t j = 0; j < ap.where.size(); ++j) {
      const WhereTerm& bound = ap.where[j];
      if (j == eq.term || bound.consumed || bound.from_outer_join) continue;
      const auto* r = unwrap(bound.expr).as<X::Binary>();
      if (!r || !is_seek_op(r->op) || r->op == Op::Equals) continue;
      for (int side = 0; side < 2; ++side) {
        const X& col = side == 0 ? *r->lhs : *r->rhs;
        const X& value = side == 0 ? *r->rhs : *r->lhs;
        if (!unwrap(col).is<X::Column>() && !unwrap(col).is<X::RowId>()) continue;
        if (key_column_of(col, sid) != their_col || !is_fixed_value(value)) continue;
        if (!QTRY(binary_column(ap, col))) break;
        const TableMask m = mask_bits(QTRY(table_mask_from_expr(value, ap.tables, ap.subqueries)));
        if (m & pair) break;
        Constraint k;
        k.term = j;
        k.column = eq.column;
        k.op = side == 0 ? r->op : flip(r->op);
        k.other = &value;
        k.table_side_is_lhs = side == 0;
        k.mask = m;
        k.affinity = comparison_affinity(mine_aff, get_expr_affinity_info(value, &ap.tables, &ap.resolver));
        k.collation = CollationSeq::binary();
        k.selectivity = op_selectivity(k.op);
        k.carried = true;
        k.carried_from = *s;
        info.constraints.push_back(std::move(k));
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<void> collect_constraints(AccessPlanState& ap, size_t t) {
  TableInfo& info = ap.infos[t];
  const JoinedTable& jt = *info.jt;
  const bool outer = is_outer_join(jt);
  const TableMask self = TableMask{1} << t;
  // Mostly one constraint per term that reads the table: the list takes
  // room for them at once.
  size_t touching = 0;
  for (size_t i = 0; i < ap.term_masks.size(); ++i) touching += (ap.term_masks[i] & self) ? 1 : 0;
  info.constraints.reserve(info.constraints.size() + (ap.term_masks.size() < ap.where.size() ? ap.where.size() : touching));
  for (size_t i = 0; i < ap.where.size(); ++i) {
    const WhereTerm& term = ap.where[i];
    // A term that reads none of the table's columns says nothing of it (a
    // long join would otherwise look at every term once per table).
    if (term.consumed || (i < ap.term_masks.size() && !(ap.term_masks[i] & self))) continue;
    // An ON term of an outer join restricts only that join's table; the
    // table of an outer join is sought only with its own ON terms, so the
    // WHERE terms still judge its NULL row.
    if (term.from_outer_join ? *term.from_outer_join != jt.internal_id : outer) continue;
    const X& e = unwrap(term.expr);
    if (const auto* b = e.as<X::Binary>(); b && (is_seek_op(b->op) || b->op == Op::NotEquals ||
                                                 b->op == Op::Is || b->op == Op::IsNot)) {
      for (int side = 0; side < 2; ++side) {
        const X& mine = side == 0 ? *b->lhs : *b->rhs;
        const X& other = side == 0 ? *b->rhs : *b->lhs;
        auto col = key_column_of(mine, jt.internal_id);
        std::optional<X> key_expr;
        if (!col) {
          key_expr = index_expression_of(ap, mine, jt);
          if (!key_expr) continue;
          col = std::optional<size_t>{};
        }
        if (QTRY(expr_vector_size(other)) != 1 || QTRY(expr_vector_size(mine)) != 1) break;
        Constraint k;
        k.term = i;
        k.column = *col;
        if (key_expr) k.expr = ast::Box<X>(std::move(*key_expr));
        k.op = side == 0 ? b->op : flip(b->op);
        k.other = &other;
        k.table_side_is_lhs = side == 0;
        k.mask = mask_bits(QTRY(table_mask_from_expr(other, ap.tables, ap.subqueries)));
        k.seekable = is_seek_op(b->op);
        if (k.seekable) {
          k.affinity = comparison_affinity(get_expr_affinity_info(mine, &ap.tables, &ap.resolver),
                                           get_expr_affinity_info(other, &ap.tables, &ap.resolver));
          k.collation =
            side == 0 ? QTRY(comparison_collation(ap, mine, other)) : QTRY(comparison_collation(ap, other, mine));
        }
        k.selectivity = k.op == Op::Equals ? eq_selectivity(info, k) : op_selectivity(k.op);
        info.constraints.push_back(std::move(k));
        break;
      }
    } else if (auto any_of = QTRY(equality_alternatives(ap, e, t))) {
      // x = 1 OR x = 2 narrows like the IN list it amounts to.
      Constraint k;
      k.term = i;
      k.op = Op::NotEquals;
      k.seekable = false;
      k.mask = any_of->second;
      k.selectivity = std::min(static_cast<double>(any_of->first) /
                                   (info.stat_rows > 0 ? info.stat_rows : DEFAULT_PARAMS.default_table_rows),
                               1.0);
      info.constraints.push_back(std::move(k));
    } else if (const auto* like = e.as<X::Like>()) {
      if (!key_column_of(*like->lhs, jt.internal_id)) continue;
      Constraint k;
      k.term = i;
      k.op = Op::NotEquals;
      k.seekable = false;
      k.mask = mask_bits(QTRY(table_mask_from_expr(*like->rhs, ap.tables, ap.subqueries)));
      k.selectivity = like->not_ ? DEFAULT_PARAMS.not_like_selectivity : DEFAULT_PARAMS.like_selectivity;
      info.constraints.push_back(std::move(k));
    } else if (const auto* in = e.as<X::InList>(); in && !in->rhs.empty()) {
      auto col = key_column_of(*in->lhs, jt.internal_id);
      if (!col) continue;
      auto [k, single] = QTRY(in_list_constraint(ap, *in, i, *col, e));
      const double n = static_cast<double>(in->rhs.size());
      if (in->not_) {
        k.selectivity = std::max(std::pow(0.9, n), 0.01);
      } else {
        k.selectivity = std::min(n / (info.stat_rows > 0 ? info.stat_rows : DEFAULT_PARAMS.default_table_rows), 1.0);
      }
      k.seekable = single && !in->not_;
      info.constraints.push_back(std::move(k));
    }
    if (!outer && !term.from_outer_join) QTRY_VOID(collect_or_term(ap, info, i, e));
  }
  QTRY_VOID(collect_carried_bounds(ap, info, t));
  return {};
}

double self_selectivity(const AccessPlanState& ap, size_t t) {
  double s = 1;
  for (const auto& k : ap.infos[t].constraints) {
    if (!k.carried && (k.mask == 0 || k.mask == (TableMask{1} << t))) s *= k.selectivity;
  }
  return std::clamp(s, 0.0, 1.0);
}

// A term "hidden column of jt = value" or "hidden column IS NULL" (value
// null): the column and the value.
std::optional<std::pair<size_t, const X*>> hidden_column_term(const X& term, const JoinedTable& jt) {
  const X& e = unwrap(term);
  const X* column = nullptr;
  const X* value = nullptr;
  if (const auto* n = e.as<X::IsNull>()) {
    column = n->expr.get();
  } else if (const auto* b = e.as<X::Binary>(); b && b->op == Op::Equals) {
    column = b->lhs.get();
    value = b->rhs.get();
    const auto* c = unwrap(*column).as<X::Column>();
    if (!c || c->table != jt.internal_id) std::swap(column, value);
  }
  if (!column) return std::nullopt;
  const auto* c = unwrap(*column).as<X::Column>();
  const auto& cols = jt.table.columns();
  if (!c || c->table != jt.internal_id || c->column >= cols.size() || !cols[c->column].hidden()) return std::nullopt;
  return std::pair{c->column, value};
}

std::optional<VirtualTerm> virtual_table_term(const X& term, const JoinedTable& jt) {
  if (auto hidden = hidden_column_term(term, jt)) {
    return VirtualTerm{hidden->first, VirtualConstraintOp::Eq, hidden->second};
  }
  const auto* b = unwrap(term).as<X::Binary>();
  if (!b) return std::nullopt;
  std::optional<VirtualConstraintOp> op;
  std::optional<VirtualConstraintOp> flipped;
  switch (b->op) {
    case Op::Equals: op = flipped = VirtualConstraintOp::Eq; break;
    case Op::NotEquals: op = flipped = VirtualConstraintOp::Ne; break;
    case Op::Less: op = VirtualConstraintOp::Lt, flipped = VirtualConstraintOp::Gt; break;
    case Op::LessEquals: op = VirtualConstraintOp::Le, flipped = VirtualConstraintOp::Ge; break;
    case Op::Greater: op = VirtualConstraintOp::Gt, flipped = VirtualConstraintOp::Lt; break;
    case Op::GreaterEquals: op = VirtualConstraintOp::Ge, flipped = VirtualConstraintOp::Le; break;
    default: return std::nullopt;
  }
  auto column_of = [&](const X& e) -> std::optional<size_t> {
    const auto* c = unwrap(e).as<X::Column>();
    if (!c || c->table != jt.internal_id || c->column >= jt.table.columns().size()) return std::nullopt;
    return c->column;
  };
  if (auto c = column_of(*b->lhs)) return VirtualTerm{*c, *op, b->rhs.get()};
  if (auto c = column_of(*b->rhs)) return VirtualTerm{*c, *flipped, b->lhs.get()};
  return std::nullopt;
}

}  // namespace quarn_core::translate::access

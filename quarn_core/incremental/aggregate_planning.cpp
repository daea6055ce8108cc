// Aggregation planning: an optional pre-projection that computes grouping
// keys and aggregate arguments which are not plain columns, the Aggregate
// (grouping columns, then one column per distinct aggregate call), and a
// Projection on top unless it would only repeat the Aggregate's columns.
// The circuit compiler relies on this shape: grouping keys and aggregate
// arguments are column references, and each aggregate call occurs once.
#include "quarn_core/incremental/aggregate_planning.h"

#include <algorithm>

#include "quarn_core/incremental/logical_expr_translation.h"
#include "quarn_core/incremental/logical_plan_builder.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;
using E = LogicalExpr;

bool contains_aggregate(const LogicalExpr& e) {
  if (e.is<E::AggregateFunction>()) return true;
  if (const auto* b = e.as<E::BinaryExpr>()) return contains_aggregate(*b->left) || contains_aggregate(*b->right);
  if (const auto* u = e.as<E::UnaryExpr>()) return contains_aggregate(*u->expr);
  if (const auto* a = e.as<E::Alias>()) return contains_aggregate(*a->expr);
  if (const auto* f = e.as<E::ScalarFunction>()) return std::ranges::any_of(f->args, contains_aggregate);
  if (const auto* c = e.as<E::Case>()) {
    for (const auto& [w, t] : c->when_then) {
      if (contains_aggregate(w) || contains_aggregate(t)) return true;
    }
    return c->else_expr && contains_aggregate(**c->else_expr);
  }
  return false;
}

bool is_constant_expr(const LogicalExpr& e) {
  if (e.is<E::Literal>()) return true;
  if (const auto* b = e.as<E::BinaryExpr>()) return is_constant_expr(*b->left) && is_constant_expr(*b->right);
  if (const auto* u = e.as<E::UnaryExpr>()) return is_constant_expr(*u->expr);
  if (const auto* a = e.as<E::Alias>()) return is_constant_expr(*a->expr);
  if (const auto* f = e.as<E::ScalarFunction>()) return std::ranges::all_of(f->args, is_constant_expr);
  return false;
}

bool is_valid_in_group_by(const LogicalExpr& e, const std::vector<LogicalExpr>& groups) {
  const LogicalExpr& bare = strip_alias(e);
  for (const auto& g : groups) {
    if (strip_alias(g) == bare) return true;
  }
  if (e.is<E::Literal>() || e.is<E::AggregateFunction>()) return true;
  if (const auto* c = e.as<E::Column>()) {
    return std::ranges::any_of(groups, [&](const LogicalExpr& g) {
      const auto* gc = g.as<E::Column>();
      return gc && gc->name == c->name;
    });
  }
  auto valid = [&](const LogicalExpr& x) { return is_valid_in_group_by(x, groups); };
  if (const auto* b = e.as<E::BinaryExpr>()) return valid(*b->left) && valid(*b->right);
  if (const auto* u = e.as<E::UnaryExpr>()) return valid(*u->expr);
  if (const auto* a = e.as<E::Alias>()) return valid(*a->expr);
  if (const auto* f = e.as<E::ScalarFunction>()) return std::ranges::all_of(f->args, valid);
  return false;
}

LogicalExpr replace_aggregates_with_columns_dedup(const LogicalExpr& e,
                                                  std::vector<std::pair<LogicalExpr, std::string>>& new_aggregates,
                                                  std::map<std::string, std::string>& key_map, size_t& counter) {
  auto again = [&](const LogicalExpr& x) { return replace_aggregates_with_columns_dedup(x, new_aggregates, key_map, counter); };
  if (e.is<E::AggregateFunction>()) {
    std::string key = e.debug();
    if (auto it = key_map.find(key); it != key_map.end()) return E::column(it->second);
    std::string name = "__agg_" + std::to_string(counter++);
    key_map.emplace(std::move(key), name);
    new_aggregates.emplace_back(e, name);
    return E::column(std::move(name));
  }
  if (const auto* b = e.as<E::BinaryExpr>()) {
    LogicalExpr left = again(*b->left);
    return E::BinaryExpr{std::move(left), b->op, again(*b->right)};
  }
  if (const auto* u = e.as<E::UnaryExpr>()) return E::UnaryExpr{u->op, again(*u->expr)};
  if (const auto* f = e.as<E::ScalarFunction>()) {
    E::ScalarFunction out{f->fun, {}};
    for (const auto& a : f->args) out.args.push_back(again(a));
    return out;
  }
  if (const auto* c = e.as<E::Case>()) {
    E::Case out;
    if (c->expr) out.expr = again(**c->expr);
    for (const auto& [w, t] : c->when_then) {
      LogicalExpr when = again(w);
      out.when_then.emplace_back(std::move(when), again(t));
    }
    if (c->else_expr) out.else_expr = again(**c->else_expr);
    return out;
  }
  if (const auto* a = e.as<E::Alias>()) return E::Alias{again(*a->expr), a->alias};
  return e;
}

namespace {

// The pre-projection's column for a plain column reference: its name and
// qualifier, no table alias.
ColumnInfo plain_column_info(const E::Column& c, const LogicalExpr& e, const LogicalSchema& input) {
  return ColumnInfo{c.name, infer_expr_type(e, input), std::nullopt, c.table, std::nullopt, std::nullopt, std::nullopt};
}

// A reference to grouping column j of the Aggregate's output. Columns are
// found by name, the first match winning: when an earlier column has the
// same name (GROUP BY t.a, u.a) the reference names its table too, or it
// would read the other column.
LogicalExpr group_column_ref(const LogicalSchema& agg_schema, size_t j) {
  const ColumnInfo& c = agg_schema.columns[j];
  for (size_t i = 0; i < j; ++i) {
    if (agg_schema.columns[i].name == c.name) {
      return E::column(c.name, c.table_alias ? c.table_alias : c.table);
    }
  }
  return E::column(c.name);
}

}  // namespace

Result<PlanRef> LogicalPlanBuilder::build_aggregate_internal(PlanRef input, std::vector<LogicalExpr> group_exprs,
                                                             const std::vector<ast::ResultColumn>& columns) {
  const LogicalSchema& in = *input->schema();

  // 1. The result expressions, and the aliases GROUP BY may name.
  std::vector<LogicalExpr> select_exprs;
  std::map<std::string, LogicalExpr> aliases;
  for (const auto& rc : columns) {
    const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v);
    if (!e) continue;
    LogicalExpr expr = QTRY(build_expr(*e->expr, in));
    if (auto alias = written_alias(rc)) aliases.insert_or_assign(*alias, expr);
    select_exprs.push_back(std::move(expr));
  }

  // 2. GROUP BY 2 is the second result expression, GROUP BY k its alias's
  // expression; an ordinal out of range stays a constant.
  for (auto& g : group_exprs) {
    if (const auto* l = g.as<E::Literal>()) {
      if (l->value.is_integer() && l->value.as_integer() >= 1 &&
          static_cast<uint64_t>(l->value.as_integer()) <= select_exprs.size()) {
        g = select_exprs[static_cast<size_t>(l->value.as_integer() - 1)];
      }
    } else if (const auto* c = g.as<E::Column>(); c && !c->table) {
      if (auto it = aliases.find(c->name); it != aliases.end()) g = it->second;
    }
  }

  // 3. The grouping columns of the Aggregate's output.
  LogicalSchema agg_schema;
  for (size_t i = 0; i < group_exprs.size(); ++i) {
    const LogicalExpr& g = group_exprs[i];
    if (const auto* c = g.as<E::Column>()) {
      if (auto found = in.find_column(c->name, c->table)) agg_schema.columns.push_back(*found->second);
      else agg_schema.columns.push_back(ColumnInfo{c->name, infer_expr_type(g, in), std::nullopt, c->table, std::nullopt,
                                                   std::nullopt, std::nullopt});
    } else {
      agg_schema.columns.push_back(ColumnInfo::computed("__group_" + std::to_string(i), infer_expr_type(g, in)));
    }
  }
  auto name_taken = [&](const std::string& name) {
    return std::ranges::any_of(agg_schema.columns, [&](const ColumnInfo& c) { return c.name == name; });
  };

  // 4. One projection expression per result column, over the Aggregate's
  // output; aggregate calls become columns of it, each call once.
  std::vector<LogicalExpr> aggregates;
  std::map<std::string, std::string> key_map;
  std::vector<LogicalExpr> projection;
  std::vector<std::string> output_names;
  for (const auto& rc : columns) {
    const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v);
    if (!e) {
      return Err(TolveError::parse(group_exprs.empty() ? "* not supported with aggregate functions"
                                                       : "* not supported with GROUP BY"));
    }
    LogicalExpr expr = QTRY(build_expr(*e->expr, in));
    std::string output = written_alias(rc).value_or(expr_to_column_name(*e->expr));
    if (expr.is<E::AggregateFunction>()) {
      std::string key = expr.debug();
      if (auto it = key_map.find(key); it != key_map.end()) {
        projection.push_back(E::column(it->second));
      } else {
        // Two calls named alike (sum(a), sum(b)) get columns of their own:
        // a column is found by its name, so a shared name would read the
        // first call's result for both.
        std::string column = name_taken(output) ? "__agg_" + std::to_string(key_map.size()) : output;
        agg_schema.columns.push_back(ColumnInfo::computed(column, infer_expr_type(expr, in)));
        key_map.emplace(std::move(key), column);
        aggregates.push_back(std::move(expr));
        projection.push_back(E::column(std::move(column)));
      }
    } else if (contains_aggregate(expr)) {
      std::vector<std::pair<LogicalExpr, std::string>> found;
      size_t counter = key_map.size();
      projection.push_back(replace_aggregates_with_columns_dedup(expr, found, key_map, counter));
      for (auto& [call, name] : found) {
        agg_schema.columns.push_back(ColumnInfo::computed(name, infer_expr_type(call, in)));
        aggregates.push_back(std::move(call));
      }
    } else if (!group_exprs.empty()) {
      if (!is_constant_expr(expr) && !is_valid_in_group_by(expr, group_exprs)) {
        return Err(TolveError::parse("Column '" + output +
                                     "' must appear in the GROUP BY clause or be used in an aggregate function"));
      }
      const LogicalExpr& bare = strip_alias(expr);
      auto match = std::ranges::find_if(group_exprs, [&](const LogicalExpr& g) { return strip_alias(g) == bare; });
      if (match != group_exprs.end()) {
        projection.push_back(group_column_ref(agg_schema, static_cast<size_t>(match - group_exprs.begin())));
      } else {
        projection.push_back(std::move(expr));
      }
    } else {
      if (!is_constant_expr(expr)) {
        return Err(TolveError::parse("Column '" + output +
                                     "' must be used in an aggregate function when using aggregates without GROUP BY"));
      }
      projection.push_back(std::move(expr));
    }
    output_names.push_back(std::move(output));
  }

  // 5. The pre-projection: grouping keys and aggregate arguments that are
  // not plain columns are computed below the Aggregate under names of
  // their own.
  std::vector<LogicalExpr> pre_exprs;
  LogicalSchema pre_schema;
  size_t counter = 0;
  bool named = false;
  std::vector<LogicalExpr> pre_groups;
  for (const auto& g : group_exprs) {
    if (const auto* c = g.as<E::Column>()) {
      pre_exprs.push_back(g);
      pre_schema.columns.push_back(plain_column_info(*c, g, in));
      pre_groups.push_back(g);
    } else {
      std::string name = "__group_proj_" + std::to_string(counter++);
      pre_exprs.push_back(g);
      pre_schema.columns.push_back(ColumnInfo::computed(name, infer_expr_type(g, in)));
      pre_groups.push_back(E::column(std::move(name)));
      named = true;
    }
  }
  std::vector<LogicalExpr> pre_aggregates;
  for (const auto& call : aggregates) {
    const auto& f = std::get<E::AggregateFunction>(call.v);
    E::AggregateFunction rewritten{f.fun, {}, f.distinct};
    for (const auto& arg : f.args) {
      if (const auto* c = arg.as<E::Column>()) {
        if (std::ranges::find(pre_exprs, arg) == pre_exprs.end()) {
          pre_exprs.push_back(arg);
          pre_schema.columns.push_back(plain_column_info(*c, arg, in));
        }
        rewritten.args.push_back(arg);
      } else {
        std::string name = "__agg_arg_proj_" + std::to_string(counter++);
        pre_exprs.push_back(arg);
        pre_schema.columns.push_back(ColumnInfo::computed(name, infer_expr_type(arg, in)));
        rewritten.args.push_back(E::column(std::move(name)));
        named = true;
      }
    }
    pre_aggregates.push_back(std::move(rewritten));
  }

  // 6, 7. The Aggregate, over the pre-projection when it computes anything.
  PlanRef aggregate;
  SchemaRef agg_ref = std::move(agg_schema);
  if (named) {
    PlanRef pre = make_plan(LogicalPlan::Projection{std::move(input), std::move(pre_exprs), std::move(pre_schema)});
    aggregate = make_plan(LogicalPlan::Aggregate{std::move(pre), std::move(pre_groups), std::move(pre_aggregates), agg_ref});
  } else {
    aggregate = make_plan(LogicalPlan::Aggregate{std::move(input), std::move(group_exprs), std::move(aggregates), agg_ref});
  }

  // 8. The result columns, unless they are the Aggregate's columns as they stand.
  const auto& agg_columns = agg_ref->columns;
  bool identity = projection.size() == agg_columns.size();
  for (size_t i = 0; identity && i < projection.size(); ++i) {
    const auto* c = projection[i].as<E::Column>();
    // By where the column resolves, not only by its name: with two columns
    // of one name, names alone would take a swap for the identity.
    const auto found = c ? agg_ref->find_column(c->name, c->table) : std::nullopt;
    identity = found && found->first == i && output_names[i] == agg_columns[i].name;
  }
  if (identity) return aggregate;
  LogicalSchema out;
  for (size_t i = 0; i < projection.size(); ++i) {
    out.columns.push_back(ColumnInfo::computed(output_names[i], infer_expr_type(projection[i], *agg_ref)));
  }
  return make_plan(LogicalPlan::Projection{std::move(aggregate), std::move(projection), std::move(out)});
}

}  // namespace quarn_core::incremental

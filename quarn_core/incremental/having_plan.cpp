#include "quarn_core/incremental/having_plan.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quarn_core::incremental {

namespace {

using E = LogicalExpr;
using L = LogicalPlan;

// `e` with each direct sub-expression replaced by `f` of it; subqueries are
// kept as they are.
Result<LogicalExpr> map_children(const LogicalExpr& e, const std::function<Result<LogicalExpr>(const LogicalExpr&)>& f) {
  auto box = [&](const LogicalExprBox& b) -> Result<LogicalExprBox> { return LogicalExprBox(QTRY(f(*b))); };
  auto list = [&](const std::vector<LogicalExpr>& xs) -> Result<std::vector<LogicalExpr>> {
    std::vector<LogicalExpr> out;
    out.reserve(xs.size());
    for (const auto& x : xs) out.push_back(QTRY(f(x)));
    return out;
  };
  if (const auto* b = e.as<E::BinaryExpr>()) return E::BinaryExpr{QTRY(box(b->left)), b->op, QTRY(box(b->right))};
  if (const auto* u = e.as<E::UnaryExpr>()) return E::UnaryExpr{u->op, QTRY(box(u->expr))};
  if (const auto* s = e.as<E::ScalarFunction>()) return E::ScalarFunction{s->fun, QTRY(list(s->args))};
  if (const auto* a = e.as<E::Alias>()) return E::Alias{QTRY(box(a->expr)), a->alias};
  if (const auto* n = e.as<E::IsNull>()) return E::IsNull{QTRY(box(n->expr)), n->negated};
  if (const auto* c = e.as<E::Cast>()) return E::Cast{QTRY(box(c->expr)), c->type_name};
  if (const auto* i = e.as<E::InList>()) return E::InList{QTRY(box(i->expr)), QTRY(list(i->list)), i->negated};
  if (const auto* b = e.as<E::Between>()) {
    return E::Between{QTRY(box(b->expr)), QTRY(box(b->low)), QTRY(box(b->high)), b->negated};
  }
  if (const auto* l = e.as<E::Like>()) return E::Like{QTRY(box(l->expr)), QTRY(box(l->pattern)), l->escape, l->negated, l->op};
  if (const auto* c = e.as<E::Case>()) {
    E::Case out;
    if (c->expr) out.expr = QTRY(box(*c->expr));
    for (const auto& [w, t] : c->when_then) {
      LogicalExpr when = QTRY(f(w));
      out.when_then.emplace_back(std::move(when), QTRY(f(t)));
    }
    if (c->else_expr) out.else_expr = QTRY(box(*c->else_expr));
    return out;
  }
  return e;
}

// Whether the condition cannot be evaluated on its input's rows as they
// are: it calls an aggregate, names a column the input does not have, or
// one the grouped rows have with another meaning.
bool needs_rewrite(const LogicalExpr& e, const std::function<bool(const E::Column&)>& unclear) {
  if (e.is<E::AggregateFunction>()) return true;
  if (const auto* c = e.as<E::Column>()) return unclear(*c);
  bool found = false;
  (void)map_children(e, [&](const LogicalExpr& x) -> Result<LogicalExpr> {
    found = found || needs_rewrite(x, unclear);
    return LogicalExpr();
  });
  return found;
}

TolveError refusal(std::string m) { return TolveError::parse(std::move(m)); }

// A reference to column `i` of `schema` that finds that column (and not an
// earlier one of the same name), or nothing when none does.
std::optional<LogicalExpr> reference_to(const LogicalSchema& schema, size_t i) {
  const ColumnInfo& c = schema.columns[i];
  std::vector<std::optional<std::string>> qualifiers = {std::nullopt};
  if (c.table_alias) qualifiers.push_back(c.table_alias);
  if (c.table) qualifiers.push_back(c.table);
  for (auto& q : qualifiers) {
    const auto found = schema.find_column(c.name, q);
    if (found && found->first == i) return E::column(c.name, std::move(q));
  }
  return std::nullopt;
}

// The filter operator finds a column by its name alone: every reference of
// the condition must find its column so.
Result<LogicalExpr> by_name_alone(const LogicalExpr& e, const LogicalSchema& schema) {
  if (const auto* c = e.as<E::Column>()) {
    const auto found = schema.find_column(c->name, c->table);
    const auto first = schema.find_column(c->name, std::nullopt);
    if (!found || !first || found->first != first->first) {
      return Err(TolveError::parse("HAVING over columns of one name is not supported in incremental views"));
    }
    return E::column(c->name);
  }
  return map_children(e, [&](const LogicalExpr& x) { return by_name_alone(x, schema); });
}

// The rows the aggregate groups: below the projection aggregation planning
// puts under it (which names the values it computes so), else its input (a
// subquery's projection is those rows themselves).
const L::Projection* planned_projection(const L::Aggregate& agg) {
  const auto* pre = agg.input->as<L::Projection>();
  if (!pre) return nullptr;
  const bool planned = std::ranges::any_of(pre->schema->columns, [](const ColumnInfo& c) {
    return c.name.starts_with("__group_proj_") || c.name.starts_with("__agg_arg_proj_");
  });
  return planned ? pre : nullptr;
}
SchemaRef grouped_rows(const L::Aggregate& agg) {
  const auto* pre = planned_projection(agg);
  return pre ? pre->input->schema() : agg.input->schema();
}

// The grouping column (its position in the aggregate's output) that a
// column of the filter's input stands for, if it stands for one.
std::optional<size_t> shown_group(const LogicalSchema& shown, const L::Projection* result, const L::Aggregate& agg,
                                  const E::Column& c) {
  const auto found = shown.find_column(c.name, c.table);
  if (!found) return std::nullopt;
  size_t at = found->first;
  if (result) {
    const auto* r = strip_alias(result->exprs[at]).as<E::Column>();
    const auto g = r ? agg.schema->find_column(r->name, r->table) : std::nullopt;
    if (!g) return std::nullopt;
    at = g->first;
  }
  if (at >= agg.group_expr.size()) return std::nullopt;
  return at;
}

// Whether a name means one thing to the filter's input and another to the
// grouped rows: SQL's HAVING takes the grouped rows' column.
bool meanings_differ(const LogicalSchema& shown, const L::Projection* result, const L::Aggregate& agg,
                     const LogicalSchema& rows, const E::Column& c) {
  const auto f = rows.find_column(c.name, c.table);
  if (!f || !shown.find_column(c.name, c.table)) return false;
  const auto g = shown_group(shown, result, agg, c);
  return !g || !(agg.schema->columns[*g] == *f->second);
}

// The rewrite of one HAVING: the aggregate grows by the calls it needs,
// and its input by the arguments those calls compute.
class HavingRewrite {
 public:
  HavingRewrite(const L::Aggregate& agg, const L::Projection* result, const LogicalSchema& shown)
      : agg_(agg), result_(result), shown_(shown), aggr_expr_(agg.aggr_expr), schema_(*agg.schema) {
    if (const auto* pre = planned_projection(agg)) pre_ = *pre;
    from_ = pre_ ? pre_->input->schema() : agg.input->schema();
  }

  Result<LogicalExpr> map(const LogicalExpr& e) {
    if (const auto* f = e.as<E::AggregateFunction>()) return call_column(*f);
    if (const auto* c = e.as<E::Column>()) return column(*c);
    return map_children(e, [this](const LogicalExpr& x) { return map(x); });
  }

  // The aggregate with what the condition added.
  PlanRef aggregate() const {
    PlanRef input = pre_ ? make_plan(*pre_) : agg_.input;
    return make_plan(L::Aggregate{std::move(input), agg_.group_expr, aggr_expr_, SchemaRef(schema_)});
  }
  bool added_columns() const { return schema_.columns.size() != agg_.schema->columns.size(); }

 private:
  const LogicalSchema& input_schema() const { return pre_ ? *pre_->schema : *agg_.input->schema(); }

  std::string fresh_name(const std::string& base, const LogicalSchema& s) const {
    for (size_t n = 0;; ++n) {
      std::string name = base + std::to_string(n);
      if (!std::ranges::any_of(s.columns, [&](const ColumnInfo& c) { return c.name == name; })) return name;
    }
  }

  // The aggregate reads its arguments from its input: a column there as it
  // is, anything else as a column the input computes (made to compute it
  // when it does not yet).
  Result<LogicalExpr> argument(const LogicalExpr& a) {
    if (const auto* c = a.as<E::Column>(); c && input_schema().find_column(c->name, c->table)) return a;
    if (pre_) {
      const auto at = std::ranges::find(pre_->exprs, a);
      if (at != pre_->exprs.end()) {
        return E::column(pre_->schema->columns[static_cast<size_t>(at - pre_->exprs.begin())].name);
      }
    } else {
      // An input of the aggregate's own input's columns, each reference
      // finding the column it copies, so that the grouping columns and the
      // other calls read what they read before.
      const LogicalSchema& in = *agg_.input->schema();
      L::Projection pre{agg_.input, {}, in};
      for (size_t i = 0; i < in.columns.size(); ++i) {
        auto ref = reference_to(in, i);
        if (!ref) return Err(refusal("HAVING over columns of one name is not supported in incremental views"));
        pre.exprs.push_back(std::move(*ref));
      }
      pre_ = std::move(pre);
    }
    LogicalSchema s = *pre_->schema;
    // A plain column not among the input's keeps its name and qualifier.
    std::string name;
    if (const auto* c = a.as<E::Column>()) {
      s.columns.push_back(ColumnInfo{c->name, infer_expr_type(a, *pre_->input->schema()), std::nullopt, c->table,
                                     std::nullopt, std::nullopt, std::nullopt});
      pre_->exprs.push_back(a);
      pre_->schema = std::move(s);
      return a;
    }
    name = fresh_name("__having_arg_", s);
    s.columns.push_back(ColumnInfo::computed(name, infer_expr_type(a, *pre_->input->schema())));
    pre_->exprs.push_back(a);
    pre_->schema = std::move(s);
    return E::column(std::move(name));
  }

  // The aggregate's column holding the call's value.
  Result<LogicalExpr> call_column(const E::AggregateFunction& f) {
    E::AggregateFunction call{f.fun, {}, f.distinct};
    for (const auto& a : f.args) call.args.push_back(QTRY(argument(a)));
    const size_t groups = agg_.group_expr.size();
    for (size_t i = 0; i < aggr_expr_.size(); ++i) {
      if (strip_alias(aggr_expr_[i]) == LogicalExpr(call)) return E::column(schema_.columns[groups + i].name);
    }
    std::string name = fresh_name("__having_", schema_);
    schema_.columns.push_back(ColumnInfo::computed(name, infer_expr_type(LogicalExpr(call), input_schema())));
    aggr_expr_.emplace_back(std::move(call));
    return E::column(std::move(name));
  }

  // A name outside an aggregate call, found as SQL finds it: a column of
  // the rows grouped first (which must be a grouping column: any other
  // would take some row's value), then a result column's name.
  Result<LogicalExpr> column(const E::Column& c) {
    const auto refuse = [&] {
      return Err(refusal(fmt::format("Column '{}' in HAVING must appear in the GROUP BY clause or be used in an "
                                     "aggregate function for incremental views",
                                     c.name)));
    };
    if (meanings_differ(shown_, result_, agg_, *from_, c)) return refuse();
    if (const auto in = from_->find_column(c.name, c.table)) {
      // A grouping column carries the description of the column it groups.
      for (size_t j = 0; j < agg_.group_expr.size(); ++j) {
        if (agg_.group_expr[j].is<E::Column>() && schema_.columns[j] == *in->second) {
          auto ref = reference_to(schema_, j);
          if (!ref) return Err(refusal("HAVING over columns of one name is not supported in incremental views"));
          return *ref;
        }
      }
      return refuse();
    }
    if (c.table) return refuse();
    if (result_) {
      const auto& out = result_->schema->columns;
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].name == c.name) return strip_alias(result_->exprs[i]);
      }
      return refuse();
    }
    // Without a projection above it the aggregate's own columns are the
    // result's.
    if (agg_.schema->find_column(c.name, std::nullopt)) return LogicalExpr(c);
    return refuse();
  }

  const L::Aggregate& agg_;
  const L::Projection* result_;
  const LogicalSchema& shown_;
  std::vector<LogicalExpr> aggr_expr_;
  LogicalSchema schema_;
  std::optional<L::Projection> pre_;
  SchemaRef from_;
};

}  // namespace

Result<std::optional<PlanRef>> having_as_plan(const LogicalPlan::Filter& f) {
  const auto* result = f.input->as<L::Projection>();
  const auto* agg = result ? result->input->as<L::Aggregate>() : f.input->as<L::Aggregate>();
  if (!agg) return std::optional<PlanRef>();
  const LogicalSchema& shown = *f.input->schema();
  const SchemaRef rows = grouped_rows(*agg);
  const auto unclear = [&](const E::Column& c) {
    return !shown.find_column(c.name, c.table) || meanings_differ(shown, result, *agg, *rows, c);
  };
  if (!needs_rewrite(f.predicate, unclear)) return std::optional<PlanRef>();
  HavingRewrite rewrite(*agg, result, shown);
  const LogicalExpr mapped = QTRY(rewrite.map(f.predicate));
  PlanRef grouped = rewrite.aggregate();
  LogicalExpr predicate = QTRY(by_name_alone(mapped, *grouped->schema()));
  PlanRef filtered = make_plan(L::Filter{std::move(grouped), std::move(predicate)});
  if (result) return std::optional(make_plan(L::Projection{std::move(filtered), result->exprs, result->schema}));
  if (!rewrite.added_columns()) return std::optional(std::move(filtered));
  // The aggregate's own columns, without those the condition added.
  const LogicalSchema& own = *agg->schema;
  const LogicalSchema& grown = *filtered->schema();
  std::vector<LogicalExpr> exprs;
  for (size_t i = 0; i < own.columns.size(); ++i) {
    auto ref = reference_to(grown, i);
    if (!ref) return Err(refusal("HAVING over columns of one name is not supported in incremental views"));
    exprs.push_back(std::move(*ref));
  }
  return std::optional(make_plan(L::Projection{std::move(filtered), std::move(exprs), agg->schema}));
}

}  // namespace quarn_core::incremental

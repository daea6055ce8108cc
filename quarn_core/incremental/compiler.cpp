#include "quarn_core/incremental/compiler.h"

#include <fmt/format.h>

#include "quarn_common/stack_room.h"
#include "quarn_core/incremental/filter_compiler.h"
#include "quarn_core/incremental/logical_to_ast.h"
#include "quarn_core/incremental/merge_operator.h"
#include "quarn_core/incremental/project_operator.h"
#include "quarn_core/incremental/stateless_operators.h"

namespace quarn_core::incremental {

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

std::vector<DbspExpr> column_descriptions(const LogicalSchema& schema) {
  std::vector<DbspExpr> out;
  for (const auto& c : schema.columns) out.push_back(DbspExpr{DbspExpr::Column{c.name}});
  return out;
}

}  // namespace

std::vector<std::string> input_column_names(const LogicalSchema& schema) {
  std::vector<std::string> out;
  out.reserve(schema.columns.size());
  for (const auto& c : schema.columns) out.push_back(c.name);
  return out;
}

Result<std::shared_ptr<ExpressionDatabase>> DbspCompiler::expression_database() {
  if (!edb_) edb_ = QTRY(ExpressionDatabase::open());
  return edb_;
}

Result<std::pair<CompiledExpression, std::optional<std::string>>> DbspCompiler::compile_expression(
    const LogicalExpr& e, const LogicalSchema& schema) {
  if (const auto* a = e.as<LogicalExpr::Alias>()) {
    auto inner = QTRY(compile_expression(*a->expr, schema));
    inner.second = a->alias;
    return inner;
  }
  const auto ast = QTRY(logical_to_ast_expr_with_schema(e, schema));
  const auto names = input_column_names(schema);
  auto compiled = QTRY(CompiledExpression::compile(ast, names, QTRY(expression_database()), &schema));
  return std::pair{std::move(compiled), std::optional<std::string>()};
}

Result<DbspCircuit> DbspCompiler::compile(const LogicalPlan& plan, DbspCircuit circuit) {
  DbspCompiler compiler(std::move(circuit));
  const int64_t root = QTRY(compiler.compile_plan(plan));
  compiler.circuit_.root = root;
  compiler.circuit_.output_schema = plan.schema();
  return std::move(compiler).take_circuit();
}

Result<int64_t> DbspCompiler::compile_plan(const LogicalPlan& plan) {
  if (quarn_common::stack_nearly_exhausted()) return Err(parse_error(quarn_common::kNestedTooDeeply));
  if (const auto* scan = plan.as<LogicalPlan::TableScan>()) {
    return circuit_.add_node(DbspOperator{DbspOperator::Input{scan->table_name, scan->schema}}, {},
                             std::make_unique<InputOperator>(scan->table_name));
  }
  if (const auto* p = plan.as<LogicalPlan::Projection>()) return compile_projection(*p);
  if (const auto* f = plan.as<LogicalPlan::Filter>()) return compile_filter(*f);
  if (const auto* u = plan.as<LogicalPlan::Union>()) return compile_union(*u);
  // The operators these need keep state in the view's state table; until
  // they can be built, such a view is refused whole.
  if (plan.is<LogicalPlan::Distinct>()) {
    return Err(parse_error("DISTINCT is not supported in materialized views yet"));
  }
  if (plan.is<LogicalPlan::Aggregate>()) {
    return Err(parse_error("Aggregation is not supported in materialized views yet"));
  }
  if (plan.is<LogicalPlan::Join>()) return Err(parse_error("Joins are not supported in materialized views yet"));
  return Err(parse_error(fmt::format(
      "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union are supported, "
      "got: \"{}\"",
      plan.name())));
}

Result<int64_t> DbspCompiler::compile_projection(const LogicalPlan::Projection& p) {
  const int64_t input = QTRY(compile_plan(*p.input));
  const LogicalSchema& in_schema = *p.input->schema();
  std::vector<DbspExpr> exprs;
  std::vector<CompiledExpression> columns;
  std::vector<std::optional<std::string>> aliases;
  for (const auto& e : p.exprs) {
    exprs.push_back(compile_expr(e));
    auto [compiled, alias] = QTRY(compile_expression(e, in_schema));
    columns.push_back(std::move(compiled));
    aliases.push_back(std::move(alias));
  }
  auto op = QTRY(ProjectOperator::from_compiled(std::move(columns), aliases, input_column_names(in_schema),
                                                input_column_names(*p.schema)));
  return circuit_.add_node(DbspOperator{DbspOperator::Projection{std::move(exprs), p.schema}}, {input},
                           std::move(op));
}

Result<int64_t> DbspCompiler::compile_filter(const LogicalPlan::Filter& f) {
  const int64_t input = QTRY(compile_plan(*f.input));
  const SchemaRef& in_ref = f.input->schema();
  const LogicalSchema& in_schema = *in_ref;
  if (!predicate_needs_projection(f.predicate, in_schema)) {
    auto predicate = QTRY(compile_filter_predicate(f.predicate, in_schema));
    return circuit_.add_node(DbspOperator{DbspOperator::Filter{compile_expr(f.predicate)}}, {input},
                             std::make_unique<FilterOperator>(std::move(predicate)));
  }
  // Project each complex part into a temporary column, filter on those,
  // then project the temporary columns away.
  std::vector<LogicalExpr> parts;
  std::vector<std::string> temp_names;
  const LogicalExpr rewritten = replace_complex_with_temp(f.predicate, in_schema, parts, temp_names);
  const auto names = input_column_names(in_schema);
  const size_t n = names.size();

  LogicalSchema temp_schema = in_schema;
  std::vector<CompiledExpression> columns;
  std::vector<std::optional<std::string>> aliases(n);
  for (size_t i = 0; i < n; ++i) columns.push_back(CompiledExpression::column(i, n));
  for (size_t i = 0; i < parts.size(); ++i) {
    columns.push_back(QTRY(compile_expression(parts[i], in_schema)).first);
    aliases.emplace_back(temp_names[i]);
    temp_schema.columns.push_back(ColumnInfo::computed(temp_names[i], schema::Type::Integer));
  }
  std::vector<std::string> first_out = names;
  first_out.insert(first_out.end(), temp_names.begin(), temp_names.end());
  auto first = QTRY(ProjectOperator::from_compiled(std::move(columns), aliases, names, first_out));
  SchemaRef temp_ref(std::move(temp_schema));
  const int64_t first_id = circuit_.add_node(
      DbspOperator{DbspOperator::Projection{column_descriptions(in_schema), temp_ref}}, {input}, std::move(first));

  auto predicate = QTRY(compile_filter_predicate(rewritten, *temp_ref));
  const int64_t filter_id = circuit_.add_node(DbspOperator{DbspOperator::Filter{compile_expr(rewritten)}},
                                              {first_id}, std::make_unique<FilterOperator>(std::move(predicate)));

  std::vector<CompiledExpression> pass;
  for (size_t i = 0; i < n; ++i) pass.push_back(CompiledExpression::column(i, first_out.size()));
  auto second = QTRY(ProjectOperator::from_compiled(std::move(pass), std::vector<std::optional<std::string>>(n),
                                                    first_out, names));
  return circuit_.add_node(DbspOperator{DbspOperator::Projection{column_descriptions(in_schema), in_ref}},
                           {filter_id}, std::move(second));
}

Result<int64_t> DbspCompiler::compile_union(const LogicalPlan::Union& u) {
  if (u.inputs.size() != 2) return Err(parse_error(fmt::format("UNION requires exactly 2 inputs, got {}", u.inputs.size())));
  std::string left_id = extract_source_identifier(*u.inputs[0]);
  std::string right_id = extract_source_identifier(*u.inputs[1]);
  // Both sides reading the same source would give their rows the same
  // output rowids.
  if (left_id == right_id) {
    left_id += "#left";
    right_id += "#right";
  }
  const int64_t left = QTRY(compile_plan(*u.inputs[0]));
  const int64_t right = QTRY(compile_plan(*u.inputs[1]));
  UnionMode mode;
  if (u.all) mode.v = UnionMode::All{std::move(left_id), std::move(right_id)};
  auto op = std::make_unique<MergeOperator>(circuit_.next_id(), std::move(mode));
  return circuit_.add_node(DbspOperator{DbspOperator::Merge{u.schema}}, {left, right}, std::move(op));
}

std::string DbspCompiler::extract_source_identifier(const LogicalPlan& plan) {
  using L = LogicalPlan;
  if (const auto* s = plan.as<L::TableScan>()) return s->table_name;
  if (const auto* p = plan.as<L::Projection>()) return extract_source_identifier(*p->input);
  if (const auto* f = plan.as<L::Filter>()) return extract_source_identifier(*f->input);
  if (const auto* s = plan.as<L::Sort>()) return extract_source_identifier(*s->input);
  if (const auto* l = plan.as<L::Limit>()) return extract_source_identifier(*l->input);
  if (const auto* w = plan.as<L::WithCTE>()) return extract_source_identifier(*w->body);
  if (const auto* a = plan.as<L::Aggregate>()) return "agg_" + extract_source_identifier(*a->input);
  if (const auto* j = plan.as<L::Join>()) {
    return "join_" + extract_source_identifier(*j->left) + "_" + extract_source_identifier(*j->right);
  }
  if (const auto* u = plan.as<L::Union>()) {
    if (u->inputs.empty()) return "union_empty";
    std::string out = "union";
    for (const auto& in : u->inputs) out += "_" + extract_source_identifier(*in);
    return out;
  }
  if (const auto* d = plan.as<L::Distinct>()) return "distinct_" + extract_source_identifier(*d->input);
  if (plan.is<L::EmptyRelation>()) return "empty";
  if (plan.is<L::Values>()) return "values";
  if (const auto* c = plan.as<L::CTERef>()) return "cte_" + c->name;
  return "unknown";
}

}  // namespace quarn_core::incremental

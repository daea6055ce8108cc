/*
 * Turns a view's logical plan into circuit nodes by walking it recursively: compile_plan picks a
 * method by the kind of plan, and that method compiles the plan's inputs, builds an operator on
 * top of them and returns the id of the node that yields the plan's rows. Aggregate, grouping and
 * join columns are resolved to positions in the input schema, while projected expressions become
 * compiled programs that share one expression database. Operators that take a node id are built
 * with the circuit's next id, so no node may be added between building such an operator and adding
 * its own. A plan that cannot be kept incrementally ends in a parse error, which passes up through
 * the recursion and leaves the caller of the static compile without a circuit.
 */
#include "quarn_core/incremental/compiler.h"


#include <fmt/format.h>

#include "quarn_common/stack_room.h"
#include "quarn_core/incremental/aggregate_operator.h"
#include "quarn_core/incremental/filter_compiler.h"
#include "quarn_core/incremental/having_plan.h"
#include "quarn_core/incremental/join_operator.h"
#include "quarn_core/incremental/logical_to_ast.h"
#include "quarn_core/incremental/merge_operator.h"
#include "quarn_core/incremental/project_operator.h"
#include "quarn_core/incremental/stateless_operators.h"

namespace quarn_core::incremental {

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Describes a node that passes its columns through unchanged. Qualifiers are left out, so two
// columns of the same name from different tables get the same description.
std::vector<DbspExpr> column_descriptions(const LogicalSchema& schema) {
  std::vector<DbspExpr> out;
  for (const auto& c : schema.columns) out.push_back(DbspExpr{DbspExpr::Column{c.name}});
  return out;
}

}  // namespace

// Operators and compiled expressions address columns by position, so index i here has to stay
// index i of the schema; leaving a name out or sorting the list would make them read the wrong
// column.
std::vector<std::string> input_column_names(const LogicalSchema& schema) {
  std::vector<std::string> out;
  out.reserve(schema.columns.size());
  for (const auto& c : schema.columns) out.push_back(c.name);
  return out;
}

Result<std::shared_ptr<ExpressionDatabase>> DbspCompiler::expression_database() {
  // A failed open returns before the assignment, so edb_ stays empty and a later call tries again.
  // Once set, the same database is handed to every expression this compiler compiles.
  if (!edb_) edb_ = QTRY(ExpressionDatabase::open());
  return edb_;
}

Result<std::pair<CompiledExpression, std::optional<std::string>>> DbspCompiler::compile_expression(
    const LogicalExpr& e, const LogicalSchema& schema) {
  // An alias does not change the value, so only the expression beneath it is compiled. The name is
  // set after the recursive call and so replaces an inner one: for (a AS x) AS y the inner call
  // returns x and this one overwrites it with y.
  if (const auto* a = e.as<LogicalExpr::Alias>()) {
    auto inner = QTRY(compile_expression(*a->expr, schema));
    inner.second = a->alias;
    return inner;
  }
  // The expression goes through the SQL syntax tree, with `schema` used to resolve its columns,
  // and the program then receives the same columns as a list of names. Both must describe the same
  // row layout.
  const auto ast = QTRY(logical_to_ast_expr_with_schema(e, schema));
  const auto names = input_column_names(schema);
  auto compiled = QTRY(CompiledExpression::compile(ast, names, QTRY(expression_database()), &schema));
  return std::pair{std::move(compiled), std::optional<std::string>()};
}

Result<DbspCircuit> DbspCompiler::compile(const LogicalPlan& plan, DbspCircuit circuit) {
  // The compiler owns the circuit while it works, and it is handed back only after the whole plan
  // has compiled. On an error the partly filled circuit is destroyed together with the compiler.
  DbspCompiler compiler(std::move(circuit));
  const int64_t root = QTRY(compiler.compile_plan(plan));
  compiler.circuit_.root = root;
  compiler.circuit_.output_schema = plan.schema();
  return std::move(compiler).take_circuit();
}

Result<int64_t> DbspCompiler::compile_plan(const LogicalPlan& plan) {
  // Each level of the plan takes at least one more stack frame here and in the compile methods
  // that call back. The check turns a very deeply nested plan into an error before the stack runs
  // out.
  if (quarn_common::stack_nearly_exhausted()) return Err(parse_error(quarn_common::kNestedTooDeeply));
  if (const auto* scan = plan.as<LogicalPlan::TableScan>()) {
    // A scan is a leaf: its node has no inputs, and the operator knows its table by name alone.
    return circuit_.add_node(DbspOperator{DbspOperator::Input{scan->table_name, scan->schema}}, {},
                             std::make_unique<InputOperator>(scan->table_name));
  }
  if (const auto* p = plan.as<LogicalPlan::Projection>()) return compile_projection(*p);
  if (const auto* f = plan.as<LogicalPlan::Filter>()) return compile_filter(*f);
  if (const auto* u = plan.as<LogicalPlan::Union>()) return compile_union(*u);
  if (const auto* a = plan.as<LogicalPlan::Aggregate>()) return compile_aggregate(*a);
  if (const auto* d = plan.as<LogicalPlan::Distinct>()) return compile_distinct(*d);
  if (const auto* j = plan.as<LogicalPlan::Join>()) return compile_join(*j);
  // Sort, Limit, WithCTE, CTERef, Values and EmptyRelation end up here as well, although
  // extract_source_identifier can name them.
  return Err(parse_error(fmt::format(
      "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union are supported, "
      "got: \"{}\"",
      plan.name())));
}

Result<int64_t> DbspCompiler::compile_projection(const LogicalPlan::Projection& p) {
  const int64_t input = QTRY(compile_plan(*p.input));
  // Expressions are compiled against the schema of the rows coming in, while p.schema names the
  // columns going out.
  const LogicalSchema& in_schema = *p.input->schema();
  std::vector<DbspExpr> exprs;
  std::vector<CompiledExpression> columns;
  std::vector<std::optional<std::string>> aliases;
  // The three lists grow together, so entry i of each belongs to output column i.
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
  // When the filter can be restated as another plan, that plan is compiled in its place. This has
  // to come before the input is compiled, or the input's nodes would be added once here and again
  // for the restated plan.
  if (auto having = QTRY(having_as_plan(f))) return compile_plan(**having);
  const int64_t input = QTRY(compile_plan(*f.input));
  const SchemaRef& in_ref = f.input->schema();
  const LogicalSchema& in_schema = *in_ref;
  // The short way: a predicate that can be tested directly on the input's columns needs a single
  // filter node and no temporary columns.
  if (!predicate_needs_projection(f.predicate, in_schema)) {
    auto predicate = QTRY(compile_filter_predicate(f.predicate, in_schema));
    return circuit_.add_node(DbspOperator{DbspOperator::Filter{compile_expr(f.predicate)}}, {input},
                             std::make_unique<FilterOperator>(std::move(predicate)));
  }
  // Project each complex part into a temporary column, filter on those,
  // then project the temporary columns away.
  std::vector<LogicalExpr> parts;
  std::vector<std::string> temp_names;
  // Fills `parts` and `temp_names` in step: the value of parts[i] is stored under temp_names[i],
  // the name by which `rewritten` refers to it.
  const LogicalExpr rewritten = replace_complex_with_temp(f.predicate, in_schema, parts, temp_names);
  const auto names = input_column_names(in_schema);
  const size_t n = names.size();

  LogicalSchema temp_schema = in_schema;
  std::vector<CompiledExpression> columns;
  // The first n entries stay empty because the passed-through columns keep their names; the loop
  // below appends one alias for each temporary column, which keeps this list as long as `columns`.
  std::vector<std::optional<std::string>> aliases(n);
  // The input columns come first and keep their positions. With 3 input columns and 2 complex
  // parts, positions 0 to 2 are the input and 3 to 4 the temporary values, and the last projection
  // relies on this when it takes the first n.
  for (size_t i = 0; i < n; ++i) columns.push_back(CompiledExpression::column(i, n));
  for (size_t i = 0; i < parts.size(); ++i) {
    // The parts are compiled against the input schema, not the widened one, so a part cannot refer
    // to another temporary column. An alias on the part is dropped, since the temporary name takes
    // its place.
    columns.push_back(QTRY(compile_expression(parts[i], in_schema)).first);
    aliases.emplace_back(temp_names[i]);
    temp_schema.columns.push_back(ColumnInfo::computed(temp_names[i], schema::Type::Integer));
  }
  // Must list the names in the same order as temp_schema.columns: the input's, then the temporary
  // ones.
  std::vector<std::string> first_out = names;
  first_out.insert(first_out.end(), temp_names.begin(), temp_names.end());
  auto first = QTRY(ProjectOperator::from_compiled(std::move(columns), aliases, names, first_out));
  SchemaRef temp_ref(std::move(temp_schema));
  const int64_t first_id = circuit_.add_node(
      DbspOperator{DbspOperator::Projection{column_descriptions(in_schema), temp_ref}}, {input}, std::move(first));

  // Compiled against the widened schema, because the rewritten predicate names temporary columns
  // that the input schema does not have.
  auto predicate = QTRY(compile_filter_predicate(rewritten, *temp_ref));
  const int64_t filter_id = circuit_.add_node(DbspOperator{DbspOperator::Filter{compile_expr(rewritten)}},
                                              {first_id}, std::make_unique<FilterOperator>(std::move(predicate)));

  std::vector<CompiledExpression> pass;
  // The rows arriving here still have the widened width, hence first_out.size() and not n as the
  // column count. In the example of 3 columns and 2 parts, columns 0, 1 and 2 of 5 are kept.
  for (size_t i = 0; i < n; ++i) pass.push_back(CompiledExpression::column(i, first_out.size()));
  auto second = QTRY(ProjectOperator::from_compiled(std::move(pass), std::vector<std::optional<std::string>>(n),
                                                    first_out, names));
  // The id returned is that of this last projection, so a consumer reads rows laid out by the
  // filter's input schema and never meets the temporary columns.
  return circuit_.add_node(DbspOperator{DbspOperator::Projection{column_descriptions(in_schema), in_ref}},
                           {filter_id}, std::move(second));
}

Result<int64_t> DbspCompiler::compile_union(const LogicalPlan::Union& u) {
  if (u.inputs.size() != 2) return Err(parse_error(fmt::format("UNION requires exactly 2 inputs, got {}", u.inputs.size())));
  // The identifiers look through projections and filters, so SELECT a FROM t and SELECT b FROM t
  // WHERE c both yield "t" and count as the same source.
  std::string left_id = extract_source_identifier(*u.inputs[0]);
  std::string right_id = extract_source_identifier(*u.inputs[1]);
  // Both sides reading the same source would give their rows the same
  // output rowids.
  if (left_id == right_id) {
    // For two reads of t the identifiers become "t#left" and "t#right". They differ by side only,
    // so swapping the inputs of such a union also swaps the identifiers of their rows.
    left_id += "#left";
    right_id += "#right";
  }
  // Left is compiled before right, and the node's input list below keeps that order, matching the
  // order of the identifiers in the mode.
  const int64_t left = QTRY(compile_plan(*u.inputs[0]));
  const int64_t right = QTRY(compile_plan(*u.inputs[1]));
  UnionMode mode;
  // Without ALL the mode keeps its default value and the two identifiers go unused.
  if (u.all) mode.v = UnionMode::All{std::move(left_id), std::move(right_id)};
  // next_id() may be read only now, after both inputs have added their nodes. Read earlier, it
  // would be the id of a node below, and the operator's state keys would not match its own node.
  auto op = std::make_unique<MergeOperator>(circuit_.next_id(), std::move(mode));
  return circuit_.add_node(DbspOperator{DbspOperator::Merge{u.schema}}, {left, right}, std::move(op));
}

namespace {

// One entry for each column, in schema order, so it can be indexed with the same positions as the
// column names. A column without a collation of its own gets BINARY.
std::vector<CollationSeq> column_collations(const LogicalSchema& schema) {
  std::vector<CollationSeq> out;
  out.reserve(schema.columns.size());
  for (const auto& c : schema.columns) out.push_back(c.collation.value_or(CollationSeq::binary()));
  return out;
}

// One aggregate call of the plan as the operator's aggregate; only the
// first argument is looked at.
Result<AggregateFunction> map_aggregate(const LogicalExpr::AggregateFunction& f, const LogicalSchema& in) {
  using AK = functions::AggFunc::Kind;
  using K = AggregateFunction::Kind;
  const char* name = nullptr;
  K kind = K::Count;
  const char* not_column = "Only column references are supported in aggregate functions for incremental views";
  switch (f.fun.kind()) {
    case AK::Count:
    case AK::Count0:
      // COUNT without arguments counts rows and needs no column. With DISTINCT but no argument the
      // call goes on and is refused below for the missing argument.
      if (f.args.empty() && !f.distinct) return AggregateFunction::count();
      // COUNT(x) counts the rows where x is not NULL.
      name = f.distinct ? "COUNT(DISTINCT)" : "COUNT";
      kind = f.distinct ? K::CountDistinct : K::CountColumn;
      break;
    case AK::Sum:
      name = "SUM";
      kind = f.distinct ? K::SumDistinct : K::Sum;
      break;
    case AK::Avg:
      name = "AVG";
      kind = f.distinct ? K::AvgDistinct : K::Avg;
      break;
    case AK::Min:
      name = "MIN";
      // DISTINCT is not looked at for MIN and MAX: repeated values cannot change the smallest or
      // largest one.
      kind = K::Min;
      not_column = "Only column references are supported in MIN for incremental views";
      break;
    case AK::Max:
      name = "MAX";
      kind = K::Max;
      not_column = "Only column references are supported in MAX for incremental views";
      break;
    default:
      return Err(TolveError::parse(fmt::format("Unsupported aggregate function in DBSP compiler: {}", f.fun.debug())));
  }
  if (f.args.empty()) return Err(TolveError::parse(fmt::format("{} requires an argument", name)));
  // An alias around the argument is ignored, but an expression such as SUM(a + b) is refused: the
  // operator is given a column position and has nothing to evaluate an expression with.
  const auto* c = strip_alias(f.args.front()).as<LogicalExpr::Column>();
  if (!c) return Err(TolveError::parse(not_column));
  const auto found = in.find_column(c->name, c->table);
  if (!found) return Err(TolveError::parse(fmt::format("{} column '{}' not found in input", name, c->name)));
  // The position is that of the column in the aggregate's input row, not in its output.
  return AggregateFunction::of(kind, static_cast<uint32_t>(found->first));
}

// A column without a declared affinity is not numeric, so key_conversion may convert its values to
// suit a numeric partner.
bool numeric_affinity(const std::optional<Affinity>& a) {
  return a && (*a == Affinity::Integer || *a == Affinity::Real || *a == Affinity::Numeric);
}

// What SQL converts before comparing two columns with =: a numeric side
// turns numeric text of the other side into a number; a TEXT side turns
// numbers of a side without affinity into text.
JoinOperator::KeyConversion key_conversion(const ColumnInfo& l, const ColumnInfo& r) {
  JoinOperator::KeyConversion out;
  const bool ln = numeric_affinity(l.affinity);
  const bool rn = numeric_affinity(r.affinity);
  const auto text = [](const ColumnInfo& c) { return c.affinity && *c.affinity == Affinity::Text; };
  const auto none = [](const ColumnInfo& c) { return !c.affinity || *c.affinity == Affinity::Blob; };
  // At most one side is converted. INTEGER against TEXT sets the right side to Numeric, so a
  // stored '5' can match 5; INTEGER against REAL needs nothing, as both are numeric; TEXT against
  // BLOB sets the right side to Text. The numeric cases are tested first, so a column without
  // affinity facing a number becomes numeric.
  if (ln && !rn) {
    out.right = Affinity::Numeric;
  } else if (rn && !ln) {
    out.left = Affinity::Numeric;
  } else if (text(l) && none(r)) {
    out.right = Affinity::Text;
  } else if (text(r) && none(l)) {
    out.left = Affinity::Text;
  }
  return out;
}

// The plans a plan reads from, in order.
std::vector<const LogicalPlan*> plan_inputs(const LogicalPlan& p) {
  using L = LogicalPlan;
  if (const auto* x = p.as<L::Aggregate>()) return {x->input.get()};
  if (const auto* x = p.as<L::Projection>()) return {x->input.get()};
  if (const auto* x = p.as<L::Filter>()) return {x->input.get()};
  if (const auto* x = p.as<L::Distinct>()) return {x->input.get()};
  if (const auto* x = p.as<L::Sort>()) return {x->input.get()};
  if (const auto* x = p.as<L::Limit>()) return {x->input.get()};
  // Only the body is followed, not the definitions of the CTEs.
  if (const auto* x = p.as<L::WithCTE>()) return {x->body.get()};
  if (const auto* x = p.as<L::Join>()) return {x->left.get(), x->right.get()};
  if (const auto* x = p.as<L::Union>()) {
    std::vector<const LogicalPlan*> out;
    for (const auto& in : x->inputs) out.push_back(in.get());
    return out;
  }
  // Scans and other leaves read from no plan, which ends the recursion in
  // reads_ungrouped_aggregate.
  return {};
}

// An aggregate without GROUP BY holds its row before any input row: a view
// fills it in at population, but an operator keeping state above it would
// never have seen that row when it is first retracted.
bool reads_ungrouped_aggregate(const LogicalPlan& p) {
  // The plan itself is tested before its inputs, and the search goes through every level: DISTINCT
  // over a projection over SELECT COUNT(*) FROM t is found as well.
  if (const auto* a = p.as<LogicalPlan::Aggregate>(); a && a->group_expr.empty()) return true;
  for (const LogicalPlan* in : plan_inputs(p)) {
    if (reads_ungrouped_aggregate(*in)) return true;
  }
  return false;
}

Result<void> refuse_ungrouped_below(const LogicalPlan& input) {
  // Called before the input is compiled, so a refused input adds no nodes. Projections and filters
  // make no such check of their own.
  if (!reads_ungrouped_aggregate(input)) return {};
  return Err(TolveError::parse(
      "An aggregate without GROUP BY below a join, DISTINCT or another aggregate is not supported in incremental "
      "views"));
}

// A missing or unset collation compares as BINARY, so it passes too. NOCASE does not: it takes 'A'
// and 'a' as equal although their bytes differ.
bool binary_collation(const ColumnInfo& c) {
  return !c.collation || c.collation->kind == CollationSeq::Kind::Binary ||
         c.collation->kind == CollationSeq::Kind::Unset;
}

}  // namespace

Result<int64_t> DbspCompiler::compile_aggregate(const LogicalPlan::Aggregate& a) {
  QTRY_VOID(refuse_ungrouped_below(*a.input));
  const int64_t input = QTRY(compile_plan(*a.input));
  const LogicalSchema& in = *a.input->schema();
  std::vector<size_t> group_by;
  std::vector<DbspExpr> group_descriptions;
  // Resolves each group column to its position in the input row. The order of the GROUP BY list is
  // kept, and the positions and descriptions stay parallel.
  for (const auto& g : a.group_expr) {
    const auto* c = strip_alias(g).as<LogicalExpr::Column>();
    if (!c) return Err(parse_error("Only column references are supported in GROUP BY for incremental views"));
    const auto found = in.find_column(c->name, c->table);
    if (!found) return Err(parse_error(fmt::format("GROUP BY column '{}' not found in input", c->name)));
    group_by.push_back(found->first);
    group_descriptions.push_back(DbspExpr{DbspExpr::Column{c->name}});
  }
  std::vector<AggregateFunction> aggregates;
  // The order of the plan's aggregate list is kept for the operator and for the node's description
  // alike.
  for (const auto& e : a.aggr_expr) {
    const auto* f = strip_alias(e).as<LogicalExpr::AggregateFunction>();
    if (!f) return Err(parse_error("Expected aggregate function in aggregate expressions"));
    aggregates.push_back(QTRY(map_aggregate(*f, in)));
  }
  // `aggregates` is passed without a move because the node's description takes it afterwards. The
  // id is right because the input is already compiled and the node is added directly after.
  auto op = QTRY(AggregateOperator::create(circuit_.next_id(), group_by, aggregates, input_column_names(in),
                                           column_collations(in)));
  return circuit_.add_node(
      DbspOperator{DbspOperator::Aggregate{std::move(group_descriptions), std::move(aggregates), a.schema}}, {input},
      std::move(op));
}

Result<int64_t> DbspCompiler::compile_distinct(const LogicalPlan::Distinct& d) {
  // SELECT DISTINCT is a GROUP BY on every column without an aggregate.
  QTRY_VOID(refuse_ungrouped_below(*d.input));
  const int64_t input = QTRY(compile_plan(*d.input));
  const SchemaRef& in_ref = d.input->schema();
  const LogicalSchema& in = *in_ref;
  std::vector<size_t> group_by;
  // Every position is a group column, so two rows fall into one group only when they agree in all
  // columns. The output has the input's columns, which is why the node reuses in_ref as its
  // schema.
  for (size_t i = 0; i < in.columns.size(); ++i) group_by.push_back(i);
  auto op = QTRY(AggregateOperator::create(circuit_.next_id(), std::move(group_by), {}, input_column_names(in),
                                           column_collations(in)));
  return circuit_.add_node(DbspOperator{DbspOperator::Aggregate{column_descriptions(in), {}, in_ref}}, {input},
                           std::move(op));
}

Result<int64_t> DbspCompiler::compile_join(const LogicalPlan::Join& j) {
  QTRY_VOID(refuse_ungrouped_below(*j.left));
  // Either side alone is enough to refuse the join, since it would meet the aggregate's row from
  // that side.
  QTRY_VOID(refuse_ungrouped_below(*j.right));
  const int64_t left = QTRY(compile_plan(*j.left));
  const int64_t right = QTRY(compile_plan(*j.right));
  const LogicalSchema& ls = *j.left->schema();
  const LogicalSchema& rs = *j.right->schema();
  if (j.filter) {
    return Err(parse_error(
        "Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."));
  }
  // Without a pair there is no key to look up matching rows by, so a cross join is refused.
  if (j.on.empty()) return Err(parse_error("Joins in materialized views must have at least one equality condition."));
  std::vector<size_t> left_keys;
  std::vector<size_t> right_keys;
  std::vector<JoinOperator::KeyConversion> conversions;
  std::vector<std::pair<DbspExpr, DbspExpr>> on;
  for (const auto& [l_expr, r_expr] : j.on) {
    const auto* l = strip_alias(l_expr).as<LogicalExpr::Column>();
    const auto* r = strip_alias(r_expr).as<LogicalExpr::Column>();
    if (!l || !r) {
      return Err(parse_error("Only simple column references are supported in join conditions for incremental views"));
    }
    // A condition may be written either way round, so both columns are looked up in both inputs.
    // For a JOIN b ON b.x = a.y, l is found only on the right and r only on the left; the second
    // branch then swaps them, so that lk is a.y and rk is b.x.
    const auto l_left = ls.find_column(l->name, l->table);
    const auto l_right = rs.find_column(l->name, l->table);
    const auto r_left = ls.find_column(r->name, r->table);
    const auto r_right = rs.find_column(r->name, r->table);
    std::optional<std::pair<size_t, const ColumnInfo*>> lk;
    std::optional<std::pair<size_t, const ColumnInfo*>> rk;
    // Tried first, so when names are found in both inputs the written order decides: the left
    // operand is taken from the left input.
    if (l_left && r_right) {
      lk = l_left;
      rk = r_right;
      on.emplace_back(DbspExpr{DbspExpr::Column{l->name}}, DbspExpr{DbspExpr::Column{r->name}});
    } else if (l_right && r_left) {
      lk = r_left;
      rk = l_right;
      on.emplace_back(DbspExpr{DbspExpr::Column{r->name}}, DbspExpr{DbspExpr::Column{l->name}});
    } else if (!l_left && !l_right) {
      return Err(parse_error(fmt::format("Join condition column '{}' not found in either input", l->name)));
    } else if (!r_left && !r_right) {
      return Err(parse_error(fmt::format("Join condition column '{}' not found in either input", r->name)));
    } else {
      // Both columns exist, but no choice puts one on each side, as in a.x = a.y.
      return Err(parse_error(
          fmt::format("Join condition columns '{}' and '{}' must come from different input tables", l->name, r->name)));
    }
    // The stored rows are found by their keys' bytes: a collation that
    // takes other bytes as equal cannot be kept so.
    if (!binary_collation(*lk->second) || !binary_collation(*rk->second)) {
      // lk and rk are both set here: the branches that leave them empty have returned.
      return Err(parse_error("Join condition columns with a collation other than BINARY are not supported in "
                             "incremental views"));
    }
    // Entry i of left_keys, right_keys and conversions describes the same pair, and the operator
    // relies on this to match and convert the keys.
    left_keys.push_back(lk->first);
    right_keys.push_back(rk->first);
    conversions.push_back(key_conversion(*lk->second, *rk->second));
  }
  // Both inputs are compiled by now, so next_id() is the id this join's node receives below.
  auto op = QTRY(JoinOperator::create(circuit_.next_id(), j.join_type, std::move(left_keys), std::move(right_keys),
                                      input_column_names(ls), input_column_names(rs), std::move(conversions)));
  return circuit_.add_node(DbspOperator{DbspOperator::Join{j.join_type, std::move(on), j.schema}}, {left, right},
                           std::move(op));
}

std::string DbspCompiler::extract_source_identifier(const LogicalPlan& plan) {
  using L = LogicalPlan;
  // Scans give the bare table name, and nodes that merely pass on or reshape their input's rows
  // add nothing to it. Aggregates, joins, unions and DISTINCT add a prefix, so an aggregate over t
  // is "agg_t" and differs from t itself.
  if (const auto* s = plan.as<L::TableScan>()) return s->table_name;
  if (const auto* p = plan.as<L::Projection>()) return extract_source_identifier(*p->input);
  if (const auto* f = plan.as<L::Filter>()) return extract_source_identifier(*f->input);
  if (const auto* s = plan.as<L::Sort>()) return extract_source_identifier(*s->input);
  if (const auto* l = plan.as<L::Limit>()) return extract_source_identifier(*l->input);
  if (const auto* w = plan.as<L::WithCTE>()) return extract_source_identifier(*w->body);
  if (const auto* a = plan.as<L::Aggregate>()) return "agg_" + extract_source_identifier(*a->input);
  if (const auto* j = plan.as<L::Join>()) {
    // Left comes before right, so a JOIN b gives "join_a_b" and b JOIN a gives "join_b_a".
    return "join_" + extract_source_identifier(*j->left) + "_" + extract_source_identifier(*j->right);
  }
  if (const auto* u = plan.as<L::Union>()) {
    if (u->inputs.empty()) return "union_empty";
    std::string out = "union";
    // A union of a and b gives "union_a_b". The side suffixes of compile_union are not part of
    // this name.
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

// The circuit compiler and the circuits it builds. The main check runs a
// view's SELECT both ways: a circuit compiled from it is fed random
// batches of row changes, and after every batch the rows it has produced
// are exactly the rows the engine's own execution of the SELECT returns
// over the same tables.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "circuit_test_util.h"
#include "quarn_core/incremental/compiler.h"
#include "quarn_core/incremental/filter_compiler.h"
#include "quarn_core/incremental/logical_to_ast.h"
#include "quarn_core/incremental/merge_operator.h"
#include "quarn_core/incremental/project_operator.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_test {
namespace {

using quarn_core::Value;

// The database shared by the tests, with helpers that turn SQL into a circuit or a printable form
// of one. The same object runs the SELECT directly, which lets the random test compare both
// results over one set of tables.
struct Tables : MemDb {
  Tables() {
    // Without declared types the columns keep values as given, and the schemas below show them as
    // Null. The second table declares types, so its column affinities convert what is inserted and
    // take part in comparisons.
    exec("CREATE TABLE t1(a, b, c)");
    exec("CREATE TABLE t2(a INTEGER, b REAL, c TEXT)");
  }
  // Planning errors are passed on unchanged, so a test sees the planner's and the compiler's
  // refusals through one result type.
  quarn_core::Result<inc::DbspCircuit> circuit(const std::string& sql) const {
    auto p = plan(sql);
    if (!p) return quarn_core::Err(p.error());
    return inc::DbspCompiler::compile(**p);
  }
  std::string error(const std::string& sql) const {
    auto c = circuit(sql);
    return c ? std::string("compiled") : std::string(c.error().text());
  }
  // "id:Kind<-inputs" for every node, in id order.
  std::string shape(const std::string& sql) const {
    // For a filtered SELECT this gives "1:Input 2:Filter<-1 3:Projection<-2 root 3": ids rise from
    // the inputs to the root, and the numbers after an arrow are the ids a node reads from, in
    // input order.
    auto c = circuit(sql);
    if (!c) return "error: " + std::string(c.error().text());
    std::string out;
    for (const auto& [id, node] : c->nodes()) {
      if (!out.empty()) out += ' ';
      out += std::to_string(id) + ":" + node.op.name();
      for (size_t i = 0; i < node.inputs.size(); ++i) out += (i ? "," : "<-") + std::to_string(node.inputs[i]);
    }
    return out + " root " + std::to_string(c->root.value_or(0));
  }
};

// Pins the graph that each plan operator becomes. DISTINCT turns into an Aggregate over the
// projection, and a plain count(*) has no Projection on top because the Aggregate's output is
// already the result.
TEST(CircuitCompiler, NodesAndRefusals) {
  Tables t;
  struct Case {
    const char* sql;
    const char* shape;
  };
  // In the computed comparison, node 2 adds b + 1 as a temporary column, node 3 compares it with
  // 5, node 4 drops it, and node 5 is the SELECT's own projection. IS NULL takes the same four
  // steps.
  const Case cases[] = {
      {"SELECT a FROM t1", "1:Input 2:Projection<-1 root 2"},
      {"SELECT a FROM t1 WHERE b > 5", "1:Input 2:Filter<-1 3:Projection<-2 root 3"},
      {"SELECT a FROM t1 WHERE a = 1 AND b = c", "1:Input 2:Filter<-1 3:Projection<-2 root 3"},
      // A computed comparison: projected, filtered, projected away.
      {"SELECT a FROM t1 WHERE b + 1 > 5", "1:Input 2:Projection<-1 3:Filter<-2 4:Projection<-3 5:Projection<-4 root 5"},
      {"SELECT a FROM t1 WHERE b IS NULL", "1:Input 2:Projection<-1 3:Filter<-2 4:Projection<-3 5:Projection<-4 root 5"},
      {"SELECT a FROM t1 UNION ALL SELECT a FROM t2",
       "1:Input 2:Projection<-1 3:Input 4:Projection<-3 5:Merge<-2,4 root 5"},
      {"SELECT a FROM t1 ORDER BY a", "error: Unsupported operator in DBSP compiler: only Filter, Projection, Join, "
                                      "Aggregate, and Union are supported, got: \"Sort\""},
      {"SELECT a FROM t1 LIMIT 3", "error: Unsupported operator in DBSP compiler: only Filter, Projection, Join, "
                                   "Aggregate, and Union are supported, got: \"Limit\""},
      {"SELECT DISTINCT a FROM t1", "1:Input 2:Projection<-1 3:Aggregate<-2 root 3"},
      {"SELECT count(*) FROM t1", "1:Input 2:Aggregate<-1 root 2"},
      {"SELECT a, sum(b) + 1 FROM t1 GROUP BY a", "1:Input 2:Aggregate<-1 3:Projection<-2 root 3"},
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.a = t2.a", "1:Input 2:Input 3:Join<-1,2 4:Projection<-3 root 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.shape(c.sql), c.shape) << c.sql;

  // The complex filter's first projection ends with the temporary column.
  auto c = t.circuit("SELECT a FROM t1 WHERE b + 1 > 5");
  ASSERT_TRUE(c.has_value());
  const auto& first = std::get<inc::DbspOperator::Projection>(c->node(2)->op.v);
  // The input columns keep their places and the temporary one comes last, so column positions
  // found against the scan stay valid in the widened row.
  EXPECT_EQ(first.schema->display(), "[a:Null from t1, b:Null from t1, c:Null from t1, __temp_filter_expr:Integer]")
      << first.schema->display();
  // The filter now compares a column with a literal, a form the predicate compiler accepts, and
  // has_executable shows that the node got its operator.
  EXPECT_EQ(c->node(3)->debug(),
            "DbspNode { id: 3, operator: Filter { predicate: BinaryExpr { left: Column(\"__temp_filter_expr\"), op: "
            "Greater, right: Literal(Numeric(Integer(5))) } }, inputs: [2], has_executable: true }");

  // Three inputs to one union, built by hand.
  const auto scan = (*t.plan("SELECT a FROM t1"))->as<inc::LogicalPlan::Projection>()->input;
  // One scan stands for all three inputs, because the input count is what is being refused here.
  // The flag false and the scan's schema fill the remaining fields.
  inc::LogicalPlan::Union three{{scan, scan, scan}, false, scan->schema()};
  inc::DbspCompiler compiler{inc::DbspCircuit()};
  auto r = compiler.compile_plan(inc::LogicalPlan(three));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "UNION requires exactly 2 inputs, got 3");
  // The identifier is built from the inputs' names, repeats included, so a nested union can still
  // be named as one side of another.
  EXPECT_EQ(inc::DbspCompiler::extract_source_identifier(inc::LogicalPlan(three)), "union_t1_t1_t1");
}

// Aggregates and joins: what each compiles to, and every refusal with its
// message.
TEST(CircuitCompiler, AggregatesAndJoins) {
  Tables t;
  // A NOCASE column makes 'a' equal 'A', which the join over BINARY keys does not support. The
  // table exists for that refusal.
  t.exec("CREATE TABLE t3(a TEXT COLLATE NOCASE, d)");
  // Shows the operator that does the work instead of the graph: the debug text holds the resolved
  // column indices, which the node shapes do not. Just one projection is looked through, which is
  // enough for the cases below.
  auto root_debug = [&](const std::string& sql) -> std::string {
    auto c = t.circuit(sql);
    if (!c) return "error: " + std::string(c.error().text());
    const inc::DbspNode* n = c->node(*c->root);
    // Under a projection the node looked at is its input.
    if (std::holds_alternative<inc::DbspOperator::Projection>(n->op.v)) n = c->node(n->inputs.at(0));
    return n->executable->debug();
  };
  struct Case {
    const char* sql;
    const char* result;
  };
  // Indices count from 0 within the operator's direct input. With count(a + 1) a projection comes
  // first, so the aggregate is node 3 and its column 0 is the computed value, not t1.a. In the
  // three-way join the left row is t1 followed by t2, so t2.c is at 3 + 2 = 5.
  const Case cases[] = {
      // COUNT(x) counts non-NULL values; COUNT(*) rows; MIN(DISTINCT) is MIN.
      {"SELECT b, count(*), count(a), count(DISTINCT c), sum(a), sum(DISTINCT a), avg(c), avg(DISTINCT c), "
       "min(DISTINCT a), max(c) FROM t1 GROUP BY b",
       "AggregateOperator { operator_id: 2, group_by: [1], aggregates: [Count, CountColumn(0), CountDistinct(2), "
       "Sum(0), SumDistinct(0), Avg(2), AvgDistinct(2), Min(0), Max(2)] }"},
      // An expression argument is computed below the aggregate.
      {"SELECT count(a + 1) FROM t1", "AggregateOperator { operator_id: 3, group_by: [], aggregates: [CountColumn(0)] }"},
      {"SELECT DISTINCT c, a FROM t1", "AggregateOperator { operator_id: 3, group_by: [0, 1], aggregates: [] }"},
      // Written either way round, a condition gives the same keys.
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.b = t2.c AND t2.a = t1.a",
       "JoinOperator { operator_id: 3, join_type: Inner, left_key_indices: [1, 0], right_key_indices: [2, 0] }"},
      {"SELECT t1.a FROM t1 JOIN t2 USING (a)",
       "JoinOperator { operator_id: 3, join_type: Inner, left_key_indices: [0], right_key_indices: [0] }"},
      {"SELECT a, group_concat(b) FROM t1 GROUP BY a", "error: Unsupported aggregate function in DBSP compiler: GroupConcat"},
      {"SELECT total(b) FROM t1", "error: Unsupported aggregate function in DBSP compiler: Total"},
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.a = t2.a AND t1.b > 5",
       "error: Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."},
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.a < t2.a",
       "error: Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."},
      {"SELECT t1.a FROM t1 JOIN t2", "error: Joins in materialized views must have at least one equality condition."},
      {"SELECT t1.a FROM t1, t2", "error: Joins in materialized views must have at least one equality condition."},
      {"SELECT t1.a FROM t1 LEFT JOIN t2 ON t1.a = t2.a",
       "error: LEFT OUTER JOIN is not yet supported in incremental views"},
      {"SELECT t1.a FROM t1 RIGHT JOIN t2 ON t1.a = t2.a",
       "error: RIGHT OUTER JOIN is not yet supported in incremental views"},
      {"SELECT t1.a FROM t1 FULL JOIN t2 ON t1.a = t2.a",
       "error: FULL OUTER JOIN is not yet supported in incremental views"},
      {"SELECT t1.a FROM t1 JOIN t3 ON t1.c = t3.a",
       "error: Join condition columns with a collation other than BINARY are not supported in incremental views"},
      {"SELECT n FROM (SELECT count(*) AS n FROM t1) JOIN t2 ON n = t2.a",
       "error: An aggregate without GROUP BY below a join, DISTINCT or another aggregate is not supported in "
       "incremental views"},
      // A table on both sides: each side an input of its own, keyed by its
      // own columns (z.b is the right input's second column).
      {"SELECT x.a FROM t1 AS x JOIN t1 AS y ON x.a = y.b",
       "JoinOperator { operator_id: 3, join_type: Inner, left_key_indices: [0], right_key_indices: [1] }"},
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.a = t2.a JOIN T1 AS z ON z.b = t2.c",
       "JoinOperator { operator_id: 5, join_type: Inner, left_key_indices: [5], right_key_indices: [1] }"},
      {"SELECT DISTINCT count(*) FROM t1",
       "error: An aggregate without GROUP BY below a join, DISTINCT or another aggregate is not supported in "
       "incremental views"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_debug(c.sql), c.result) << c.sql;

  // What SQL cannot write: plans built by hand.
  const inc::PlanRef scan1 = (*t.plan("SELECT a FROM t1"))->as<inc::LogicalPlan::Projection>()->input;
  // Two scans of different tables, taken from real plans so that their schemas carry the table
  // names by which join columns are told apart.
  const inc::PlanRef scan2 = (*t.plan("SELECT a FROM t2"))->as<inc::LogicalPlan::Projection>()->input;
  auto col = [](const char* name, const char* table) { return inc::LogicalExpr::column(name, std::string(table)); };
  auto lit = inc::LogicalExpr::literal(Value::integer(1));
  // Builds an Aggregate directly over the t1 scan, with a fresh compiler for every call so that no
  // nodes carry over. The scan's schema is passed as the output schema too, since these checks
  // look at the refusal alone.
  auto agg_error = [&](std::vector<inc::LogicalExpr> groups, std::vector<inc::LogicalExpr> aggs) {
    inc::DbspCompiler compiler{inc::DbspCircuit()};
    auto r = compiler.compile_plan(
        inc::LogicalPlan(inc::LogicalPlan::Aggregate{scan1, std::move(groups), std::move(aggs), scan1->schema()}));
    return r ? std::string("compiled") : std::string(r.error().text());
  };
  using AK = quarn_core::functions::AggFunc::Kind;
  // The argument list may be empty, which for a plain COUNT means COUNT(*). With the distinct flag
  // there is no column whose values could be told apart, so that pairing is refused below.
  auto call = [](AK k, std::vector<inc::LogicalExpr> args, bool distinct = false) {
    return inc::LogicalExpr(inc::LogicalExpr::AggregateFunction{k, std::move(args), distinct});
  };
  // Grouping keys and arguments are stored as input column indices, so a literal has none to give.
  // Planned SQL avoids this by computing such expressions in a projection below the Aggregate.
  EXPECT_EQ(agg_error({lit}, {}), "Only column references are supported in GROUP BY for incremental views");
  EXPECT_EQ(agg_error({col("z", "t1")}, {}), "GROUP BY column 'z' not found in input");
  EXPECT_EQ(agg_error({}, {lit}), "Expected aggregate function in aggregate expressions");
  EXPECT_EQ(agg_error({}, {call(AK::Sum, {})}), "SUM requires an argument");
  EXPECT_EQ(agg_error({}, {call(AK::Count, {}, true)}), "COUNT(DISTINCT) requires an argument");
  EXPECT_EQ(agg_error({}, {call(AK::Sum, {lit})}),
            "Only column references are supported in aggregate functions for incremental views");
  // MIN and MAX name themselves in this message, whereas SUM above gets a general wording. The
  // tests hold the two texts apart.
  EXPECT_EQ(agg_error({}, {call(AK::Min, {lit})}), "Only column references are supported in MIN for incremental views");
  EXPECT_EQ(agg_error({}, {call(AK::Max, {lit})}), "Only column references are supported in MAX for incremental views");
  EXPECT_EQ(agg_error({}, {call(AK::Avg, {col("z", "t1")})}), "AVG column 'z' not found in input");
  EXPECT_EQ(agg_error({}, {call(AK::Count, {col("z", "t1")}, true)}), "COUNT(DISTINCT) column 'z' not found in input");

  // Joins t1 on the left with t2 on the right over one pair of key expressions. The pair is given
  // in either order, as the last check needs.
  auto join_error = [&](inc::LogicalExpr l, inc::LogicalExpr r) {
    inc::DbspCompiler compiler{inc::DbspCircuit()};
    std::vector<std::pair<inc::LogicalExpr, inc::LogicalExpr>> on;
    on.emplace_back(std::move(l), std::move(r));
    auto out = compiler.compile_plan(
        inc::LogicalPlan(inc::LogicalPlan::Join{scan1, scan2, inc::JoinType::Inner, std::move(on), {}, scan1->schema()}));
    return out ? std::string("compiled") : std::string(out.error().text());
  };
  EXPECT_EQ(join_error(lit, col("a", "t2")),
            "Only simple column references are supported in join conditions for incremental views");
  // Both columns exist, yet they belong to t1, so the equality constrains one input and gives the
  // join no key for the other.
  EXPECT_EQ(join_error(col("a", "t1"), col("b", "t1")),
            "Join condition columns 'a' and 'b' must come from different input tables");
  // The missing column is tried as the first and as the second of the pair, because each half is
  // looked up separately.
  EXPECT_EQ(join_error(col("z", "t1"), col("a", "t2")), "Join condition column 'z' not found in either input");
  EXPECT_EQ(join_error(col("a", "t1"), col("z", "t2")), "Join condition column 'z' not found in either input");
  // Here the pair names the right table first. It compiles because each column is assigned to the
  // side whose schema has it, and not by its place in the pair.
  EXPECT_EQ(join_error(col("a", "t2"), col("a", "t1")), "compiled");
}

// HAVING filters the aggregate's rows: its calls become columns of the
// aggregate (reused when the result computes them, added and dropped again
// otherwise), names find a result column first, then a grouping column.
TEST(CircuitCompiler, Having) {
  Tables t;
  // Collects the aggregate operators and the filter predicates in node id order, then the
  // circuit's output schema. One string thus shows what is computed, what is tested and whether an
  // added column is visible in the result.
  auto agg_filter = [&](const std::string& sql) -> std::string {
    auto c = t.circuit(sql);
    if (!c) return "error: " + std::string(c.error().text());
    std::string out;
    for (const auto& [id, node] : c->nodes()) {
      if (const auto* f = std::get_if<inc::DbspOperator::Filter>(&node.op.v)) out += f->predicate.debug() + " ";
      if (std::holds_alternative<inc::DbspOperator::Aggregate>(node.op.v)) out += node.executable->debug() + " ";
    }
    return out + "-> " + c->output_schema->display();
  };
  struct Case {
    const char* sql;
    const char* result;
  };
  // In the second case sum(b) is not selected, so it joins the aggregate as Sum(1) under the name
  // __having_0. The IS NOT NULL test becomes a temporary column compared with 1. Neither name may
  // appear after the arrow, where n alone remains.
  const Case cases[] = {
      // The result's count(*) is the condition's.
      {"SELECT a, count(*) FROM t1 GROUP BY a HAVING count(*) > 1",
       "AggregateOperator { operator_id: 2, group_by: [0], aggregates: [Count] } BinaryExpr { left: "
       "Column(\"count(*)\"), op: Greater, right: Literal(Numeric(Integer(1))) } -> [a:Null from t1, count(*):Integer]"},
      // A call of its own, a result name, a grouping column the result
      // does not show: the added call's column is dropped again.
      {"SELECT count(*) AS n FROM t1 GROUP BY a HAVING n > 1 AND sum(b) < 5 AND a IS NOT NULL",
       "AggregateOperator { operator_id: 2, group_by: [0], aggregates: [Count, Sum(1)] } BinaryExpr { left: "
       "BinaryExpr { left: BinaryExpr { left: Column(\"n\"), op: Greater, right: Literal(Numeric(Integer(1))) }, op: "
       "And, right: BinaryExpr { left: Column(\"__having_0\"), op: Less, right: Literal(Numeric(Integer(5))) } }, op: "
       "And, right: BinaryExpr { left: Column(\"__temp_filter_expr\"), op: Equals, right: "
       "Literal(Numeric(Integer(1))) } } -> [n:Integer]"},
      // An argument that is an expression is computed below the aggregate,
      // beside the result's.
      {"SELECT a, sum(b * 2) FROM t1 GROUP BY a HAVING max(b + 1) > 3",
       "AggregateOperator { operator_id: 3, group_by: [0], aggregates: [Sum(1), Max(2)] } BinaryExpr { left: "
       "Column(\"__having_0\"), op: Greater, right: Literal(Numeric(Integer(3))) } -> [a:Null from t1, sum:Real]"},
      {"SELECT count(*) FROM t1 HAVING count(*) > 2",
       "AggregateOperator { operator_id: 2, group_by: [], aggregates: [Count] } BinaryExpr { left: "
       "Column(\"count(*)\"), op: Greater, right: Literal(Numeric(Integer(2))) } -> [count(*):Integer]"},
      // A name of the grouped rows is theirs, as SQL takes it, also where a
      // result column has it: an ungrouped column, refused.
      {"SELECT a AS b, count(*) FROM t1 GROUP BY a HAVING b > 1",
       "error: Column 'b' in HAVING must appear in the GROUP BY clause or be used in an aggregate function for "
       "incremental views"},
      {"SELECT a, count(*) FROM t1 GROUP BY a HAVING b > 1",
       "error: Column 'b' in HAVING must appear in the GROUP BY clause or be used in an aggregate function for "
       "incremental views"},
      // The filter finds columns by name alone: the second of two names
      // cannot be told from the first.
      {"SELECT t1.a, t2.a FROM t1 JOIN t2 ON t1.b = t2.b GROUP BY t1.a, t2.a HAVING t2.a > 1 AND count(*) > 1",
       "error: HAVING over columns of one name is not supported in incremental views"},
  };
  for (const auto& c : cases) EXPECT_EQ(agg_filter(c.sql), c.result) << c.sql;
}

TEST(CircuitCompiler, UnionModes) {
  // Checks how a union's two sides are told apart. UNION ALL carries a name for each side, while
  // UNION merges equal rows and its mode carries no names that the test reads.
  Tables t;
  auto mode = [&](const std::string& sql) -> std::string {
    auto c = t.circuit(sql);
    if (!c) return std::string(c.error().text());
    const auto* merge = dynamic_cast<const inc::MergeOperator*>(c->node(*c->root)->executable.get());
    if (!merge) return "no merge";
    // The merge operator must know the id of the node that holds it. Here that node is the root,
    // because a union's projections lie below it.
    EXPECT_EQ(merge->operator_id(), *c->root);
    if (const auto* all = std::get_if<inc::UnionMode::All>(&merge->union_mode().v)) {
      return "All " + all->left_table + " " + all->right_table;
    }
    return "Distinct";
  };
  EXPECT_EQ(mode("SELECT a FROM t1 UNION ALL SELECT a FROM t2"), "All t1 t2");
  EXPECT_EQ(mode("SELECT a FROM t1 UNION SELECT a FROM t2"), "Distinct");
  // The same table on both sides still keeps its two inputs apart.
  EXPECT_EQ(mode("SELECT a FROM t1 UNION ALL SELECT b FROM t1 WHERE b > 1"), "All t1#left t1#right");
}

TEST(CircuitCompiler, FilterPredicates) {
  Tables t;
  // The schema is copied out of the scan below the projection. It must be the filter's input
  // schema and not the SELECT's, since the predicates name b and c, which the result does not
  // have.
  auto schema = *(*t.plan("SELECT a FROM t1"))->as<inc::LogicalPlan::Projection>()->input->schema();
  // Gives the planner's predicate untouched, before the circuit compiler has rewritten any part of
  // it, so the functions below can be tested directly.
  auto where = [&](const std::string& cond) {
    auto p = t.plan("SELECT a FROM t1 WHERE " + cond);
    EXPECT_TRUE(p.has_value()) << cond;
    return (*p)->as<inc::LogicalPlan::Projection>()->input->as<inc::LogicalPlan::Filter>()->predicate;
  };
  // Calls the predicate compiler without the rewriting step. Conditions refused here, such as 1 <
  // a, can still work in a view, because the circuit compiler first moves such parts into a
  // projection.
  auto compiled = [&](const std::string& cond) {
    auto r = inc::compile_filter_predicate(where(cond), schema);
    return r ? std::string("ok") : std::string(r.error().text());
  };
  EXPECT_EQ(compiled("a = 1 AND (b < c OR c IS NOT NULL)"), "ok");
  EXPECT_EQ(compiled("1 < a"), "Filter predicate must be column op value or column op column");
  EXPECT_EQ(compiled("a + 1"), "Unsupported operator in filter: Add");
  EXPECT_EQ(compiled("a + 1 > 2"), "Filter predicate must be column op value or column op column");
  // Both sides of an AND must compile: the good a = 1 does not save the bare column b, although
  // SQL would accept it as a truth value.
  EXPECT_EQ(compiled("a = 1 AND b"), "Unsupported filter expression: Column { name: \"b\", table: None }");
  EXPECT_EQ(compiled("z = 1"), "Column 'z' not found in schema for filter");
  // A column is looked up on the right of the comparison as well as on the left, so an unknown
  // name fails at compile time and not on the first row.
  EXPECT_EQ(compiled("a = z"), "Column 'z' not found in schema for filter");
  EXPECT_EQ(compiled("z IS NULL"), "Column 'z' not found in schema for IS NULL filter");
  EXPECT_EQ(compiled("(a + 1) IS NULL"), "IS NULL/IS NOT NULL expects a column reference");

  struct Need {
    const char* cond;
    bool needs;
  };
  // True means the condition must be computed by a projection before it is filtered. One complex
  // part is enough: abs(a) = 1 makes the whole AND need it, though b = 2 alone would not.
  const Need needs[] = {{"a = 1 AND b = 2", false}, {"a = b OR c <> 'x'", false}, {"abs(a) = 1 AND b = 2", true},
                        {"a IS NULL", true},        {"1 < a", true},             {"b", true}};
  // A wrong false here would hand the predicate compiler a form it refuses, or would compare
  // values without the conversions SQL applies.
  for (const auto& n : needs) EXPECT_EQ(inc::predicate_needs_projection(where(n.cond), schema), n.needs) << n.cond;

  // An affinity that converts the literal: the comparison is computed by
  // the program, as SQL would.
  auto typed_schema = *(*t.plan("SELECT a FROM t2"))->as<inc::LogicalPlan::Projection>()->input->schema();
  auto typed_where = [&](const std::string& cond) {
    return (*t.plan("SELECT a FROM t2 WHERE " + cond))
        ->as<inc::LogicalPlan::Projection>()
        ->input->as<inc::LogicalPlan::Filter>()
        ->predicate;
  };
  // An integer column against an integer and a text column against a text need no conversion, so
  // the values can be compared as stored.
  EXPECT_FALSE(inc::predicate_needs_projection(typed_where("a = 3 AND c = 'x'"), typed_schema));
  // SQL turns the 3 into '3' for the TEXT column, and below it turns '3' into 3 for the INTEGER
  // one. A direct comparison of stored values would see two different types and never find them
  // equal.
  EXPECT_TRUE(inc::predicate_needs_projection(typed_where("c = 3"), typed_schema));
  EXPECT_TRUE(inc::predicate_needs_projection(typed_where("a = '3'"), typed_schema));
  // No literal is involved here, but the INTEGER column makes SQL apply numeric affinity to the
  // text column's values, so two columns of different affinity need the program too.
  EXPECT_TRUE(inc::predicate_needs_projection(typed_where("a = c"), typed_schema));

  // Each complex part gets a temporary column of its own.
  std::vector<inc::LogicalExpr> parts;
  std::vector<std::string> names;
  // Fills parts and names in step: parts[i] is the expression to compute and names[i] the column
  // it goes to. The sides of a comparison are replaced, not the comparison itself, so = 1 and > 2
  // stay in the filter, and the simple b = 3 is left as it was.
  auto rewritten = inc::replace_complex_with_temp(where("abs(a) = 1 AND length(c) > 2 AND b = 3"), schema, parts, names);
  // The first name has no number and the second ends in _1. The names must differ, because the
  // filter finds its columns by name.
  EXPECT_EQ(names, (std::vector<std::string>{"__temp_filter_expr", "__temp_filter_expr_1"}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].display(), "abs(a)");
  EXPECT_EQ(parts[1].display(), "length(c)");
  EXPECT_EQ(rewritten.display(), "(((__temp_filter_expr = 1) AND (__temp_filter_expr_1 > 2)) AND (b = 3))");
}

// A projection changes the values of a row and must leave its identity and count alone. Otherwise
// a later deletion would not cancel the row that an earlier insertion produced.
TEST(CircuitCompiler, ProjectionKeepsRowidAndWeight) {
  Tables t;
  auto c = t.circuit("SELECT a * 10 AS x, c || '!' FROM t1");
  ASSERT_TRUE(c.has_value());
  inc::DeltaSet in;
  inc::Delta d;
  // A deletion is a row with weight -1 and still carries its full values, since the projection
  // must compute the output row that is to be taken away. From 2 and 'q' it makes 20 and 'q!'.
  d.insert(inc::HashableRow(7, {Value::integer(2), Value::null(), Value::text("q")}), -1);
  // Weight 2 stands for two copies of the row. It must come out as one change of weight 2, not as
  // two changes.
  d.insert(inc::HashableRow(9, {Value::integer(3), Value::null(), Value::text("r")}), 2);
  in.insert("t1", d);
  // The circuit here is an input and a projection, neither of which keeps state between batches,
  // so it runs with cursors that were given nothing.
  inc::DbspStateCursors none;
  auto out = c->run(in, none);
  ASSERT_TRUE(out.has_value());
  const auto& changes = out->value().changes;
  ASSERT_EQ(changes.size(), 2u);
  // The two changes come out in the order they went in, which the indexed checks rely on.
  EXPECT_EQ(changes[0].first.rowid(), 7);
  EXPECT_EQ(changes[0].second, -1);
  EXPECT_EQ(changes[0].first.values()[0].to_string() + " " + changes[0].first.values()[1].to_string(), "20 q!");
  EXPECT_EQ(changes[1].first.rowid(), 9);
  EXPECT_EQ(changes[1].second, 2);

  const auto* project = dynamic_cast<inc::ProjectOperator*>(c->node(*c->root)->executable.get());
  ASSERT_NE(project, nullptr);
  // An alias becomes the output name, and an unnamed expression is called expr.
  EXPECT_EQ(project->output_column_names(), (std::vector<std::string>{"x", "expr"}));
  // An empty input still ends Done, with nothing out.
  inc::EvalState state = inc::EvalState::init({});
  // The operator is called directly with a state that starts from empty deltas. The state object
  // is passed in and changed by the call, so the test can look at where it ended.
  auto empty = c->node(*c->root)->executable->eval(state, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->value().empty());
  EXPECT_TRUE(std::holds_alternative<inc::EvalState::Done>(state.v));
  inc::EvalState twice = inc::EvalState::init({{}, d});
  auto bad = c->node(*c->root)->executable->eval(twice, none);
  // A projection has one input, and its rows come in the left delta. Rows in the right one would
  // otherwise be lost in silence, so they are an error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "ProjectOperator expects right_delta to be empty");

  // An expression failing on a row fails the projection, naming both.
  auto overflow = t.circuit("SELECT abs(a) FROM t1");
  // Compiling succeeds because nothing is evaluated yet. The failure needs a row: abs(INT64_MIN)
  // has no 64-bit integer result, so SQL reports an overflow.
  ASSERT_TRUE(overflow.has_value());
  inc::DeltaSet min;
  inc::Delta m;
  m.insert(inc::HashableRow(1, {Value::integer(INT64_MIN), Value::null(), Value::null()}), 1);
  min.insert("t1", m);
  auto failed = overflow->commit(min, none);
  ASSERT_FALSE(failed.has_value());
  // A result of 0 from rfind with start position 0 means the message begins with this text. The
  // rest, the cause from the engine, is left open.
  EXPECT_EQ(std::string(failed.error().text()).rfind("Failed to execute compiled expression for the Project operator: ", 0), 0u)
      << failed.error().to_string();
}

// ---- circuits equal to their query

const Value kPool[] = {Value::null(),         Value::integer(0),   Value::integer(1),    Value::integer(2),
                       Value::integer(-3),    Value::integer(7),   Value::real(2.0),     Value::real(1.5),
                       Value::real(-1.0),     Value::text("abc"),  Value::text("ABC"),   Value::text("12"),
                       Value::text(""),       Value::text("a%b"),  Value::text("it's"),
                       Value::blob(std::vector<uint8_t>{0x00}), Value::blob(std::vector<uint8_t>{0x41, 0x42})};

// Writes the value through the AST literal and the SQL writer, so quotes, blobs and reals are
// spelled as the parser reads them. The text it's, for one, needs its quote doubled.
std::string sql_literal(const Value& v) { return *quarn_parser::ast::to_sql(inc::value_to_ast_literal(v)); }

// A row shown with its types; under UNION an integral real shows as the
// integer it equals, since SQL keeps whichever of the two came first.
std::string shown(const std::vector<Value>& row, bool union_distinct) {
  // With union_distinct, 2.0 and 2 both show as the integer 2, while 1.5 stays a real because the
  // cast to an integer and back changes it. Without the flag the two stay different, so a circuit
  // that returned the wrong number type would be caught.
  std::string out;
  for (const auto& v : row) {
    Value x = v;
    if (union_distinct && v.is_float() && v.as_float() == static_cast<double>(static_cast<int64_t>(v.as_float()))) {
      x = Value::integer(static_cast<int64_t>(v.as_float()));
    }
    out += typed(x) + "|";
  }
  return out;
}

// Applies random changes to the real tables and records the same changes as deltas. The circuit
// sees the deltas and the query sees the tables, so the two stay comparable only as long as each
// change goes to both.
struct Model {
  // The database is held by reference and must outlive the model. The test declares it first in
  // the same loop body.
  Tables& db;
  std::mt19937 rng;
  // What each table holds, by rowid, as stored.
  std::map<std::string, std::map<int64_t, std::vector<Value>>> rows;
  // The last rowid given out per table, starting from 0 through the map's default. New rows take
  // the next one, so a number returns only when an update puts a row back under its own rowid.
  std::map<std::string, int64_t> next_rowid;

  Value pick() { return kPool[rng() % std::size(kPool)]; }

  // Reads the row back because the stored values may differ from those written: '12' put into t2.a
  // becomes the integer 12 through the column's affinity. A delta with the text would make the
  // circuit compute over a row the table does not hold.
  std::vector<Value> stored(const std::string& table, int64_t rowid) {
    auto r = db.rows("SELECT a, b, c FROM " + table + " WHERE rowid = " + std::to_string(rowid));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? std::vector<Value>{} : r[0];
  }
  // The order matters: the row is written, read back, put into the delta with weight 1, and then
  // moved into the model. Moving it earlier would leave the delta with an emptied row.
  void insert(const std::string& table, int64_t rowid, inc::Delta& d) {
    const std::string values = sql_literal(pick()) + ", " + sql_literal(pick()) + ", " + sql_literal(pick());
    db.exec("INSERT INTO " + table + "(rowid, a, b, c) VALUES (" + std::to_string(rowid) + ", " + values + ")");
    auto row = stored(table, rowid);
    d.insert(inc::HashableRow(rowid, row), 1);
    rows[table][rowid] = std::move(row);
  }
  // The deletion carries the values remembered from the insertion, so the two cancel exactly. They
  // are used before the erase, which destroys them.
  void remove(const std::string& table, int64_t rowid, inc::Delta& d) {
    db.exec("DELETE FROM " + table + " WHERE rowid = " + std::to_string(rowid));
    d.insert(inc::HashableRow(rowid, rows[table][rowid]), -1);
    rows[table].erase(rowid);
  }
  // Inserts, deletes, updates (a delete and an insert of one rowid) and
  // rows inserted and deleted within the batch.
  inc::DeltaSet batch(size_t changes) {
    // Both tables change in one set, so a union gets rows on both sides within a single run. The
    // number of changes applies to each table, and some kinds produce more than one delta entry.
    inc::DeltaSet set;
    for (const char* table : {"t1", "t2"}) {
      inc::Delta d;
      auto& held = rows[table];
      for (size_t i = 0; i < changes; ++i) {
        // Of ten equal kinds, 0 to 3 insert and the others delete a held row. Kinds 4 to 6 put a
        // new row back under the same rowid, 7 and 8 leave it deleted, and 9 also adds a new row
        // and removes it at once. An empty table always gets an insert.
        const unsigned kind = rng() % 10;
        if (held.empty() || kind < 4) {
          insert(table, ++next_rowid[table], d);
        } else {
          auto it = held.begin();
          std::advance(it, rng() % held.size());
          // The rowid is copied out first, since remove erases the map entry the iterator points
          // to and the number is needed again for the update.
          const int64_t rowid = it->first;
          remove(table, rowid, d);
          if (kind < 7) insert(table, rowid, d);
          if (kind == 9) {
            insert(table, ++next_rowid[table], d);
            // This pair adds up to nothing: weights 1 and -1 for a row the tables never show
            // between batches. The circuit must not leave a trace of it.
            remove(table, next_rowid[table], d);
          }
        }
      }
      set.insert(table, std::move(d));
    }
    return set;
  }
};

// The view's rows: every output rowid whose net weight is positive, once.
std::multiset<std::string> view_rows(const std::map<int64_t, std::map<std::string, std::pair<std::vector<Value>, int64_t>>>& acc,
                                     bool union_distinct, const std::string& sql) {
  // A multiset keeps duplicates, because two rowids may hold equal values and a view without
  // DISTINCT must then show both.
  std::multiset<std::string> out;
  for (const auto& [rowid, versions] : acc) {
    int64_t total = 0;
    const std::vector<Value>* values = nullptr;
    // After an update one rowid has two versions: the old at 1 - 1 = 0 and the new at 1. The total
    // is 1, and the values come from the version whose weight is positive.
    for (const auto& [key, vw] : versions) {
      total += vw.second;
      if (vw.second > 0) values = &vw.first;
    }
    // A negative total would mean that a row was taken away which had never been produced.
    EXPECT_GE(total, 0) << sql << " rowid " << rowid;
    if (!union_distinct) {
      // Outside UNION an output rowid stands for one row, so its total is 0 or 1. Under UNION,
      // equal rows can add up under one rowid, so more than 1 is allowed there and the row is
      // still shown once.
      EXPECT_LE(total, 1) << sql << " rowid " << rowid;
    }
    if (total > 0 && values) out.insert(shown(*values, union_distinct));
  }
  return out;
}

// The SELECTs here are built from filters, projections and unions, and one set of empty cursors is
// passed to every run. Each case starts with new tables and a new circuit, so no rows pass from
// one query to the next.
TEST(CircuitEqualsQuery, RandomBatches) {
  struct Case {
    const char* sql;
    // Set for the two UNION queries. It changes how integral reals are shown and allows a net
    // weight above 1 for a rowid.
    bool union_distinct = false;
  };
  const Case cases[] = {
      {"SELECT a, b, c FROM t1"},
      {"SELECT * FROM t2"},
      {"SELECT a + 1, b * 2, a / 2.0 FROM t1 WHERE a > 1"},
      {"SELECT a, c FROM t1 WHERE a = b OR c <> 'abc'"},
      {"SELECT a FROM t1 WHERE b IS NULL"},
      {"SELECT c || 'x', upper(c), length(c) FROM t1 WHERE c LIKE 'a%'"},
      {"SELECT CAST(a AS TEXT), CAST(b AS INTEGER), abs(a) FROM t1 WHERE a IN (1, 2, 'abc', x'41')"},
      {"SELECT a, b FROM t1 WHERE a BETWEEN 0 AND 2 OR b NOT BETWEEN 1 AND 5"},
      {"SELECT a, b FROM t1 WHERE a + b > 2 AND length(c) = 3"},
      {"SELECT a FROM t1 WHERE 1 < a AND c"},
      {"SELECT a % 3, typeof(b), coalesce(c, 'none') FROM t1 WHERE a <> 0 AND b IS NOT NULL"},
      {"SELECT a, b, c FROM t2 WHERE c > 5 OR a = '2' OR b < c"},
      {"SELECT a * 2 AS x FROM t2 WHERE a NOT IN (1, NULL)"},
      {"SELECT a FROM t1 UNION ALL SELECT a FROM t2"},
      {"SELECT a, b FROM t1 WHERE a > 0 UNION ALL SELECT b, a FROM t1 WHERE b IS NOT NULL"},
      {"SELECT a, b FROM t1 UNION SELECT a, b FROM t2", true},
      {"SELECT c FROM t1 WHERE c LIKE '%b%' UNION SELECT upper(c) FROM t2", true},
  };
  for (const auto& c : cases) {
    Tables db;
    auto circuit = db.circuit(c.sql);
    ASSERT_TRUE(circuit.has_value()) << c.sql << ": " << circuit.error().to_string();
    // The seed comes from the query text, so adding or moving a case leaves the random changes of
    // the others as they were, and a failure repeats with the same standard library.
    Model model{db, std::mt19937(std::hash<std::string>{}(c.sql)), {}, {}};
    // Net weights over all batches so far: output rowid, then the typed text of a version, then
    // its values and weight. It plays the part of the stored view, to which each batch adds its
    // changes.
    std::map<int64_t, std::map<std::string, std::pair<std::vector<Value>, int64_t>>> acc;
    inc::DbspStateCursors none;
    for (int batch = 0; batch < 12; ++batch) {
      // The first batch of 30 changes per table fills the tables, and the later ones of 8 then mix
      // updates and deletions into rows that exist.
      const inc::DeltaSet changes = model.batch(batch == 0 ? 30 : 8);
      // eval and commit agree; commit's output is what the view applies.
      auto evaluated = circuit->run(changes, none);
      ASSERT_TRUE(evaluated.has_value()) << c.sql << ": " << evaluated.error().to_string();
      auto out = circuit->commit(changes, none);
      ASSERT_TRUE(out.has_value()) << c.sql << ": " << out.error().to_string();
      // The two runs get the same changes, run first and commit second. A differing number of
      // output changes would mean that evaluation without committing gives another answer.
      ASSERT_EQ(evaluated->value().changes.size(), out->value().changes.size()) << c.sql;
      for (const auto& [row, weight] : out->value().changes) {
        // The version key uses the typed text without the UNION rule, so 2 and 2.0 are separate
        // versions and a deletion cancels the exact row it belongs to.
        auto& slot = acc[row.rowid()][shown(row.values(), false)];
        slot.first = row.values();
        slot.second += weight;
      }
      std::multiset<std::string> expected;
      // The tables already hold this batch, since the model changed them while it built the
      // deltas. The query therefore gives the state that the accumulated output must have reached.
      for (const auto& r : db.rows(c.sql)) expected.insert(shown(r, c.union_distinct));
      // Compared after each batch and not just at the end, so an error is reported with the batch
      // that brought it in, before later changes could hide it. Row order plays no part, as both
      // sides are multisets.
      ASSERT_EQ(view_rows(acc, c.union_distinct, c.sql), expected) << c.sql << " after batch " << batch;
    }
  }
}

}  // namespace
}  // namespace quarn_test

// Aggregation planning: the pre-projection, the Aggregate and the
// projection over it, shared aggregate calls, generated names, GROUP BY by
// alias and position, and the grouping rules' messages.
#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace quarn_test {
namespace {

TEST(AggregatePlanning, Shapes) {
  check_plans({
      // The result is the Aggregate's output as it stands: no projection.
      {"SELECT a, count(*) FROM t GROUP BY a",
       "Aggregate group=[a] aggr=[Count()] -> [a:Integer from t, count(*):Integer]\n"
       "  TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // Other output names put a projection on top.
      {"SELECT a AS x, count(*) FROM t GROUP BY a",
       "Projection [a, count(*)] -> [x:Integer, count(*):Integer]\n"
       "  Aggregate group=[a] aggr=[Count()] -> [a:Integer from t, count(*):Integer]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // Equal calls are computed once; nested ones are named __agg_{n}.
      {"SELECT sum(a) + sum(a), count(*) FROM t",
       "Projection [(__agg_0 + __agg_0), count(*)] -> [expr:Real, count(*):Integer]\n"
       "  Aggregate group=[] aggr=[Sum(a), Count()] -> [__agg_0:Real, count(*):Integer]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      {"SELECT sum(a) + count(*), max(b) + 1 FROM t",
       "Projection [(__agg_0 + __agg_1), (__agg_2 + 1)] -> [expr:Real, expr:Real]\n"
       "  Aggregate group=[] aggr=[Sum(a), Count(), Max(b)] -> [__agg_0:Real, __agg_1:Integer, __agg_2:Text]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      {"SELECT sum(a) AS s, sum(a) * 2 FROM t",
       "Projection [s, (s * 2)] -> [s:Real, expr:Real]\n"
       "  Aggregate group=[] aggr=[Sum(a)] -> [s:Real]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // DISTINCT makes another call.
      {"SELECT count(b), count(DISTINCT b), count(ALL b) FROM t",
       "Projection [count, __agg_1, count] -> [count:Integer, count:Integer, count:Integer]\n"
       "  Aggregate group=[] aggr=[Count(b), Count(DISTINCT b)] -> [count:Integer, __agg_1:Integer]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // A computed grouping key is computed below the Aggregate.
      {"SELECT a + 1 FROM t GROUP BY a + 1",
       "Projection [__group_0] -> [expr:Integer]\n"
       "  Aggregate group=[__group_proj_0] aggr=[] -> [__group_0:Integer]\n"
       "    Projection [(a + 1)] -> [__group_proj_0:Integer]\n"
       "      TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // So is a computed argument; a column argument is passed through once.
      {"SELECT sum(b), max(b * 2), min(b) FROM t GROUP BY a",
       "Projection [sum, max, min] -> [sum:Real, max:Text, min:Text]\n"
       "  Aggregate group=[a] aggr=[Sum(b), Max(__agg_arg_proj_0), Min(b)] -> "
       "[a:Integer from t, sum:Real, max:Text, min:Text]\n"
       "    Projection [a, b, (b * 2)] -> [a:Integer, b:Integer, __agg_arg_proj_0:Integer]\n"
       "      TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      {"SELECT 1, count(*) FROM t",
       "Projection [1, count(*)] -> [expr:Integer, count(*):Integer]\n"
       "  Aggregate group=[] aggr=[Count()] -> [count(*):Integer]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // GROUP BY an alias, a position, and a position past the columns (a constant).
      {"SELECT a AS k, count(*) FROM t GROUP BY k",
       "Projection [a, count(*)] -> [k:Integer, count(*):Integer]\n"
       "  Aggregate group=[a] aggr=[Count()] -> [a:Integer from t, count(*):Integer]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      {"SELECT b, count(*) FROM t GROUP BY 1",
       "Aggregate group=[b] aggr=[Count()] -> [b:Integer from t, count(*):Integer]\n"
       "  TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      {"SELECT count(*) FROM t GROUP BY 3",
       "Projection [count(*)] -> [count(*):Integer]\n"
       "  Aggregate group=[__group_proj_0] aggr=[Count()] -> [__group_0:Integer, count(*):Integer]\n"
       "    Projection [3] -> [__group_proj_0:Integer]\n"
       "      TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // HAVING filters the Aggregate's output; its calls stay calls.
      {"SELECT a FROM t WHERE b > 0 GROUP BY a HAVING count(*) > 1",
       "Filter (Count() > 1)\n"
       "  Aggregate group=[a] aggr=[] -> [a:Integer from t]\n"
       "    Filter (b > 0)\n"
       "      TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      {"SELECT DISTINCT count(*) FROM t GROUP BY a",
       "Distinct\n"
       "  Projection [count(*)] -> [count(*):Integer]\n"
       "    Aggregate group=[a] aggr=[Count()] -> [a:Integer from t, count(*):Integer]\n"
       "      TableScan t -> [a:Integer from t, b:Integer from t]\n"},
  });
}

// Columns are found by name, so two aggregate columns of one name would
// read the first call's result for both: a call whose output name is taken
// gets a column of its own.
TEST(AggregatePlanning, CallsNamedAlikeKeepTheirOwnColumns) {
  check_plans({
      {"SELECT sum(a), sum(b) FROM t",
       "Projection [sum, __agg_1] -> [sum:Real, sum:Real]\n"
       "  Aggregate group=[] aggr=[Sum(a), Sum(b)] -> [sum:Real, __agg_1:Real]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
      // Taken by a grouping column: the result keeps the order written.
      {"SELECT max(b) AS a, a FROM t GROUP BY t.a",
       "Projection [__agg_0, a] -> [a:Text, a:Integer]\n"
       "  Aggregate group=[t.a] aggr=[Max(b)] -> [a:Integer from t, __agg_0:Text]\n"
       "    TableScan t -> [a:Integer from t, b:Integer from t]\n"},
  });
}

// So are grouping columns of one name: the reference names the table.
TEST(AggregatePlanning, GroupingColumnsNamedAlike) {
  check_plans({
      {"SELECT u.a, count(*) FROM t JOIN u ON t.a = u.a GROUP BY t.a, u.a",
       "Projection [u.a, count(*)] -> [a:Integer, count(*):Integer]\n"
       "  Aggregate group=[t.a, u.a] aggr=[Count()] -> [a:Integer from t, a:Integer from u, count(*):Integer]\n"
       "    Join Inner on=[(t.a, u.a)]\n"
       "      TableScan t -> [a:Integer from t, b:Integer from t]\n"
       "      TableScan u -> [a:Integer from u, c:Text from u]\n"},
      {"SELECT y.a, x.a FROM t AS x, t AS y GROUP BY x.a, y.a",
       "Projection [y.a, a] -> [a:Integer, a:Integer]\n"
       "  Aggregate group=[x.a, y.a] aggr=[] -> [a:Integer from t as x, a:Integer from t as y]\n"
       "    Join Cross on=[]\n"
       "      TableScan t as x -> [a:Integer from t as x, b:Integer from t as x]\n"
       "      TableScan t as y -> [a:Integer from t as y, b:Integer from t as y]\n"},
  });
}

TEST(AggregatePlanning, Refusals) {
  check_plans({
      {"SELECT b FROM t GROUP BY a",
       "error: Column 'b' must appear in the GROUP BY clause or be used in an aggregate function"},
      // GROUP BY names the alias first: here the aggregate, which a plain
      // column cannot be read from.
      {"SELECT max(b) AS a, a FROM t GROUP BY a",
       "error: Column 'a' must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT b FROM t GROUP BY a + 0",
       "error: Column 'b' must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT a + b AS s FROM t GROUP BY a",
       "error: Column 's' must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT b, count(*) FROM t",
       "error: Column 'b' must be used in an aggregate function when using aggregates without GROUP BY"},
      {"SELECT *, count(*) FROM t", "error: * not supported with aggregate functions"},
      {"SELECT * FROM t GROUP BY a", "error: * not supported with GROUP BY"},
      {"SELECT t.* FROM t GROUP BY a", "error: * not supported with GROUP BY"},
      // The first failing column reports, in result-column order.
      {"SELECT count(*), b, *, a FROM t", "error: Column 'b' must be used in an aggregate function when using "
                                          "aggregates without GROUP BY"},
      {"SELECT sum(a) FROM t GROUP BY ?",
       "error: Unsupported expression type in logical plan: Variable(Variable { index: 1, name: None, col_type: None })"},
  });
}

}  // namespace
}  // namespace quarn_test

#pragma once
// Compiles a view's logical plan into its circuit: table scans become input
// nodes, projections and filters the stateless operators, a two-input
// union the merge operator, GROUP BY and SELECT DISTINCT the aggregate
// operator, an inner equality join the join operator. Refusals are parse errors with fixed messages;
// the first error ends the compilation (the caller drops the circuit).
//
// Expressions compile to programs on one private in-memory database that
// the compiler opens on first need and the circuit's programs share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/incremental/circuit.h"
#include "quarn_core/incremental/expr_compiler.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

class DbspCompiler {
 public:
  explicit DbspCompiler(DbspCircuit circuit) : circuit_(std::move(circuit)) {}

  // Compiles `plan` and everything below it; the id of the node producing
  // its rows.
  Result<int64_t> compile_plan(const LogicalPlan& plan);

  // A view's whole circuit: compiled, its root and output schema set.
  static Result<DbspCircuit> compile(const LogicalPlan& plan, DbspCircuit circuit = DbspCircuit());

  // The expression as evaluated on rows of `schema`, with the alias written
  // for it (the outermost).
  Result<std::pair<CompiledExpression, std::optional<std::string>>> compile_expression(const LogicalExpr& e,
                                                                                     const LogicalSchema& schema);

  // The identifier that keeps a UNION ALL input's rows apart from the other
  // input's.
  static std::string extract_source_identifier(const LogicalPlan& plan);

  DbspCircuit& circuit() { return circuit_; }
  DbspCircuit take_circuit() && { return std::move(circuit_); }

 private:
  Result<std::shared_ptr<ExpressionDatabase>> expression_database();
  Result<int64_t> compile_projection(const LogicalPlan::Projection& p);
  Result<int64_t> compile_filter(const LogicalPlan::Filter& f);
  Result<int64_t> compile_union(const LogicalPlan::Union& u);
  Result<int64_t> compile_aggregate(const LogicalPlan::Aggregate& a);
  Result<int64_t> compile_distinct(const LogicalPlan::Distinct& d);
  Result<int64_t> compile_join(const LogicalPlan::Join& j);

  DbspCircuit circuit_;
  std::shared_ptr<ExpressionDatabase> edb_;
};

// The names of a schema's columns, in order.
std::vector<std::string> input_column_names(const LogicalSchema& schema);

}  // namespace quarn_core::incremental

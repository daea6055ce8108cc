#pragma once
// Builds the logical plan of a materialized view's SELECT against the
// catalog. The shape of one SELECT core, bottom up: the FROM source (a
// left-deep tree of joins), Filter (WHERE), then aggregation or a
// Projection, Filter (HAVING), Distinct; over the whole statement the
// compound chain (left-nested Unions), Sort, Limit, and WithCTE on top.
// Every refusal is a parse error with a fixed message; the build stops at
// the first one.
//
// Expression translation (logical_expr_translation.cpp) and aggregation
// planning (aggregate_planning.cpp) are the builder's other two parts.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/incremental/logical_expr.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core::schema {
class Schema;
}

namespace quarn_core::incremental {

class LogicalPlanBuilder {
 public:
  // `catalog` must outlive the builder.
  explicit LogicalPlanBuilder(const schema::Schema& catalog) : catalog_(catalog) {}

  Result<PlanRef> build_select(const quarn_parser::ast::Select& select);
  // One expression of the query; `schema` serves only json_object(*).
  Result<LogicalExpr> build_expr(const quarn_parser::ast::Expr& e, const LogicalSchema& schema);

  // A common table expression in scope: its name as written and its plan.
  struct CteEntry {
    std::string name;
    PlanRef plan;
  };
  // The common table expressions in scope while a build runs, by their
  // names in lookup form (ASCII case folded, as SQL compares them); empty
  // between builds.
  const std::map<std::string, CteEntry>& ctes() const { return ctes_; }

 private:
  using EqualityPairs = std::vector<std::pair<LogicalExpr, LogicalExpr>>;

  Result<PlanRef> build_select_body(const quarn_parser::ast::SelectBody& body,
                                    const std::vector<quarn_parser::ast::SortedColumn>& order_by,
                                    const std::optional<quarn_parser::ast::Limit>& limit);
  Result<PlanRef> build_one_select(const quarn_parser::ast::OneSelect& one);
  Result<PlanRef> build_values(const quarn_parser::ast::OneSelect::Values& values);
  Result<PlanRef> build_core(const quarn_parser::ast::OneSelect::Select& core);
  Result<PlanRef> build_projection(PlanRef input, const std::vector<quarn_parser::ast::ResultColumn>& columns);
  Result<PlanRef> build_select_table(const quarn_parser::ast::SelectTable& table);
  Result<PlanRef> build_join(PlanRef left, const quarn_parser::ast::JoinedSelectTable& joined);
  static SchemaRef build_join_schema(const LogicalPlan& left, const LogicalPlan& right);
  static Result<EqualityPairs> build_using_conditions(const std::vector<std::string>& names,
                                                      const LogicalSchema& left, const LogicalSchema& right);
  Result<void> extract_equijoin_conditions(const quarn_parser::ast::Expr& e, const LogicalSchema& left,
                                           const LogicalSchema& right, const LogicalSchema& joined,
                                           EqualityPairs& pairs, std::vector<LogicalExpr>& others);

  Result<PlanRef> build_aggregate_internal(PlanRef input, std::vector<LogicalExpr> group_exprs,
                                           const std::vector<quarn_parser::ast::ResultColumn>& columns);

  Result<LogicalExpr> build_literal(const quarn_parser::ast::Literal& literal);
  Result<LogicalExpr> build_function_call(const quarn_parser::ast::Expr::FunctionCall& call,
                                          const LogicalSchema& schema);
  Result<LogicalExpr> build_function_star(const quarn_parser::ast::Expr::FunctionCallStar& call,
                                          const LogicalSchema& schema);

  const schema::Schema& catalog_;
  std::map<std::string, CteEntry> ctes_;
};

}  // namespace quarn_core::incremental

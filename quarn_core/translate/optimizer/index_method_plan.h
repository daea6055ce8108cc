#pragma once
// Queries answered by index methods. An index method publishes query
// patterns (SELECT statements with positional parameters); a query of one
// table that has the shape of a pattern is handed to the method, which
// returns the matching rowids and the values the pattern's result columns
// name (a full-text score). MATCH in a WHERE clause becomes a call of the
// full-text function fts_match, which the full-text patterns recognise.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quarn_common/optional_box.h"
#include "quarn_core/translate/optimizer/pattern_params.h"
#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core::schema {
class Schema;
class Index;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;

struct JoinedTable;
struct WhereTerm;
struct OrderTerm;
struct SelectPlan;
class Resolver;

// Result columns answered by a method read synthetic column numbers of
// their table from here on.
inline constexpr size_t kCoveredColumnBase = 1'000'000;

struct IndexMethodPatternMatch {
  std::optional<size_t> consumed_where_term;
  std::vector<ast::ResultColumn> result_columns;
  util::ParamMap parameters;
  size_t pattern_idx = 0;
  bool order_by_consumed = false;
  bool limit_consumed = false;
};

// Whether the query over `table` (its WHERE terms, ORDER BY, LIMIT and
// OFFSET) has the shape of `pattern`, and what stands for its parameters.
std::optional<IndexMethodPatternMatch> try_match_index_method_pattern(
    const ast::Select& pattern, const JoinedTable& table, const std::vector<WhereTerm>& where,
    const std::vector<OrderTerm>& order_by, const quarn_common::OptionalBox<ast::Expr>& limit,
    const quarn_common::OptionalBox<ast::Expr>& offset, size_t pattern_idx);

// The captured expressions in parameter-number order.
std::vector<ast::Expr> sorted_arguments_from_parameters(const util::ParamMap& parameters);

// What the method's cursor says one query of a pattern costs over a table
// of a given size, and how many rows it returns.
struct IndexMethodEstimate {
  double cost = 0;
  uint64_t rows = 0;
};

// A table of a join whose WHERE terms have the shape of one of its index
// methods' patterns: join ordering may read the table through the method,
// once per row of the tables before it.
struct IndexMethodCandidate {
  size_t table_idx = 0;
  std::shared_ptr<schema::Index> index;
  IndexMethodPatternMatch match;
  // Synthetic column number -> the pattern's result column.
  std::map<size_t, size_t> covered_columns;
  std::vector<ast::Expr> arguments;
  size_t pattern_idx = 0;
  // Absent when the method gives none: the candidate is then never chosen.
  std::optional<IndexMethodEstimate> estimate;
  IndexMethodQuery to_query() const;
};

// The candidates of table `table_idx` of a join, one per index method of
// the table in schema order (the first pattern that matches each), priced
// for a table of `base_rows` rows. Only the WHERE terms are matched: the
// ORDER BY and LIMIT of a join belong to the join's rows, never to one
// table's.
std::vector<IndexMethodCandidate> index_method_candidates(const JoinedTable& table, size_t table_idx,
                                                         const schema::Schema& schema,
                                                         const std::vector<WhereTerm>& where, double base_rows);

// A query of one table (no INDEXED BY, NOT INDEXED or GROUP BY) whose shape
// is a pattern of one of the table's index methods gets that method's
// access; true when it did.
Result<bool> plan_index_method_access(SelectPlan& plan, const Resolver& resolver);

// Every MATCH in the WHERE terms becomes fts_match(columns..., pattern) when
// its columns' table has a full-text index; otherwise the parse error
// "unable to use function MATCH in the requested context".
Result<void> transform_match_to_fts_match(std::vector<WhereTerm>& where, const Resolver& resolver,
                                          const std::vector<JoinedTable>& tables);

}  // namespace quarn_core::translate

#pragma once
// The tables one statement may read: its own FROM tables (JoinedTable, in
// FROM order) and the tables of enclosing queries and CTE definitions
// (OuterQueryReference, nearest scope first). Name binding records here which
// columns the statement uses; the optimizer, the covering-index tests and
// the correlation analysis read those marks.
//
// Copies are deep copies of the lists, masks and expressions; the tables and
// indexes themselves are shared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/table.h"
#include "quarn_core/bit_set.h"
#include "quarn_core/translate/operation.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::schema {
struct FromClauseSubquery;
class Schema;
class BTreeTable;
class Column;
struct IndexColumn;
struct TypeDef;
}  // namespace quarn_core::schema

namespace quarn_core::ext {
class SymbolTable;
}

namespace quarn_core::translate {

struct Plan;

enum class JoinType : uint8_t { Inner, LeftOuter, FullOuter, Semi, Anti };

struct JoinInfo {
  JoinType join_type = JoinType::Inner;
  std::vector<ast::Name> using_;  // USING names, or the names a NATURAL join shares
  bool no_reorder = false;        // CROSS JOIN
};

struct ExpressionIndexUsage {
  ast::Expr normalized_expr;
  BitSet columns_mask;
};

using schema::MaterializeHint;

class JoinedTable {
 public:
  Operation op;
  schema::Table table;
  std::string identifier;
  TableInternalId internal_id;
  std::optional<JoinInfo> join_info;
  BitSet col_used_mask;
  std::vector<uint32_t> column_use_counts;
  std::vector<ExpressionIndexUsage> expression_index_usages;
  size_t database_id = 0;
  std::optional<ast::Indexed> indexed;

  // A table with the default access of its kind and no use marks.
  static JoinedTable new_table(schema::Table table, std::string identifier, TableInternalId id,
                               std::optional<JoinInfo> join_info = std::nullopt, size_t database_id = 0);
  // A FROM-clause subquery, view or CTE reference over its plan: one column
  // per result column of its (first) SELECT, named by `explicit_names` when
  // given, with the affinity and collation of the result expression.
  static Result<JoinedTable> new_subquery_from_plan(std::string identifier, Plan plan, TableInternalId id,
                                                    const std::vector<std::string>& explicit_names,
                                                    std::optional<size_t> cte_id, MaterializeHint hint,
                                                    const ext::SymbolTable* symbols);

  Result<void> mark_column_used(size_t column);
  Result<void> register_expression_index_usage(ast::Expr normalized, BitSet mask);
  // The columns a USING (or NATURAL) join hides from star expansion.
  Result<ColumnMask> using_dedup_hidden_cols() const;

  // ---- covering indexes
  bool index_is_covering(const schema::Index& index) const;
  bool utilizes_covering_index() const;
};

// Whether index columns `columns` hold every column of `mask` of `table`.
bool index_covers_columns(const std::vector<schema::IndexColumn>& columns, const schema::BTreeTable& table,
                          const BitSet& mask);

// The one plan of a CTE that reads no enclosing scope, shared by all its
// references in the statement so that it can be materialized once. Weak:
// the plan itself holds this record through its outer references.
struct CteShare {
  std::weak_ptr<schema::FromClauseSubquery> planned;
};

struct OuterQueryReference {
  std::string identifier;
  TableInternalId internal_id;
  schema::Table table;
  ColumnMask using_dedup_hidden_cols;
  BitSet col_used_mask;
  // Shared: every nested scope copies the references it sees, and a chain
  // of CTEs must not copy each definition once per level.
  std::shared_ptr<const ast::Select> cte_select;
  std::vector<std::string> cte_explicit_columns;
  std::optional<size_t> cte_id;
  MaterializeHint cte_hint = MaterializeHint::Any;
  std::shared_ptr<CteShare> cte_share;  // copies share it
  bool cte_definition_only = false;
  bool rowid_referenced = false;
  size_t scope_depth = 0;
};

struct TableReferences {
  std::vector<JoinedTable> joined_tables;
  std::vector<OuterQueryReference> outer_query_refs;
  bool right_join_swapped = false;

  void add_joined_table(JoinedTable t) { joined_tables.push_back(std::move(t)); }
  void extend(TableReferences other);
  // A joined table counts the use; an outer reference records it in its mask.
  Result<void> mark_column_used(TableInternalId id, size_t column);
  // Records an expression that reads the columns of exactly one joined table
  // as one an expression index could supply.
  Result<void> register_expression_index_usage(const ast::Expr& e);

  const OuterQueryReference* find_outer_query_ref_by_identifier(std::string_view name) const;
  // Joined tables first, then outer references that stand for a table.
  std::optional<std::pair<TableInternalId, const schema::Table*>> find_table_and_internal_id_by_identifier(
      std::string_view name) const;
  // Whether the statement reads this very table object (FROM subqueries
  // searched, other subqueries not).
  bool contains_table(const schema::Table& t) const;

  // Joined tables first, then outer references.
  const JoinedTable* find_joined_table_by_internal_id(TableInternalId id) const;
  JoinedTable* find_joined_table_by_internal_id(TableInternalId id);
  const OuterQueryReference* find_outer_query_ref_by_internal_id(TableInternalId id) const;
  OuterQueryReference* find_outer_query_ref_by_internal_id(TableInternalId id);
  // The table of either list with that id.
  const schema::Table* find_table_by_internal_id(TableInternalId id) const;
};

// When every column reference of `e` names the same table: that table and
// the positions it reads. Nothing for no column (the rowid alone counts as
// none) or several tables; subqueries are not entered.
std::optional<std::pair<TableInternalId, BitSet>> single_table_column_usage(const ast::Expr& e);

// A copy of `e` in the form index expressions are stored in: references to
// `table` become identifiers holding the column name ("rowid" for the rowid).
ast::Expr normalize_expr_for_index_matching(const ast::Expr& e, const JoinedTable& table,
                                            const TableReferences& refs);

}  // namespace quarn_core::translate

namespace quarn_core::schema {
// The column name the SQL writer shows for a resolved column of `table`
// (found by argument-dependent lookup from the writer's plan context).
std::optional<std::string> plan_column_name(const Table& table, size_t i);
}  // namespace quarn_core::schema

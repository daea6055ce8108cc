#pragma once
// Generated columns: validating their expressions, resolving their names to
// SELF_TABLE column references, the dependency graph (built once per table
// version and cached in the table), the physical column layout, and the
// column sets an UPDATE affects.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarn_core/btree_table.h"
#include "quarn_core/bit_set.h"

namespace quarn_core::functions {
class Func;
}

namespace quarn_core::schema {

// In a generated-column expression, table id 0 stands for the table that
// owns the column.
inline constexpr size_t kSelfTable = 0;

struct GeneratedColGraph {
  std::vector<ColumnMask> dependencies;  // per column: what it reads, transitively
  std::vector<ColumnMask> dependents;    // per column: what reads it, transitively
  std::vector<size_t> topological_sort;              // each column after what it reads
};

// The table's graph, built on first use; fails for self-references and
// cycles (and then caches nothing).
Result<const GeneratedColGraph*> column_graph(const BTreeTable& t);
// The column positions in dependency order.
Result<std::vector<size_t>> columns_topo_sort(const BTreeTable& t);

// Refuses parameters, subqueries, qualified names, windows, aggregates and
// non-deterministic calls.
Result<void> validate_generated_expr(const quarn_parser::ast::Expr& e);
bool is_deterministic_schema_function_call(const functions::Func& f, const std::vector<ExprBox>& args);
// 'localtime', 'utc', 'now' or a CURRENT_* literal as a date/time argument.
bool is_unsafe_datetime_modifier(const quarn_parser::ast::Expr& arg);

// Turns the column names of `e` into SELF_TABLE references, in place.
// Nodes replaced before an error stay replaced: resolve a copy.
Result<void> resolve_gencol_expr_columns(quarn_parser::ast::Expr& e, const std::vector<Column>& columns);
// The lower-cased names of the columns `e` reads (subqueries not entered).
std::unordered_set<std::string> collect_column_dependencies_of_expr(const quarn_parser::ast::Expr& e,
                                                                    const std::vector<Column>& columns);
// The expression's SQL with SELF_TABLE references written as the columns'
// current names.
std::string render_gencol_expr_sql_with_new_names(const quarn_parser::ast::Expr& e,
                                                   const std::vector<Column>& columns);
// After column `dropped` left the column list: the references behind it
// move down by one.
Result<void> shift_generated_column_indices_after_drop(BTreeTable& t, size_t dropped);
// DEFAULT abc stores the string 'abc': a bare identifier as a string literal.
std::optional<ExprBox> translate_ident_to_string_literal(const quarn_parser::ast::Expr& e);

// Exclusive access to a table's column list; on release the graph cache is
// emptied and the virtual-column flag and the column map are recomputed.
class ColumnsMut {
 public:
  explicit ColumnsMut(BTreeTable& t) : t_(t) {}
  ~ColumnsMut();
  ColumnsMut(const ColumnsMut&) = delete;
  ColumnsMut& operator=(const ColumnsMut&) = delete;
  std::vector<Column>& operator*() { return t_.columns; }
  std::vector<Column>* operator->() { return &t_.columns; }

 private:
  BTreeTable& t_;
};

// Resolves the generated expressions of a fresh or altered table and checks
// its graph.
Result<void> prepare_generated_columns(BTreeTable& t);

// The assigned columns widened by the generated columns that read them.
Result<ColumnMask> columns_affected_by_update(const BTreeTable& t, const ColumnMask& assigned);
// The same for one column; ColumnMask::kRowid is the rowid.
Result<ColumnMask> columns_affected_by_update(const BTreeTable& t, size_t column);
// The stored (not generated) columns that the given columns read.
Result<BitSet> dependencies_of_columns(const BTreeTable& t, std::span<const size_t> columns);

}  // namespace quarn_core::schema

#pragma once
// Name binding: ties every name of an expression that denotes data to a
// table of the statement, in place, before anything is compiled.
// Identifiers and (doubly) qualified names become Column or RowId nodes
// carrying the table's internal id; a bare name may become a copy of a
// result-column alias's expression or, written in double quotes and binding
// to nothing, a string literal; json_object(*) lists the columns. Every
// column bound is marked used in the table references, which the
// optimizer, the covering-index tests and the correlation analysis read.
//
// Nested SELECTs are not entered: they are bound when they are planned.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::schema {
class Table;
}

namespace quarn_core::translate {

struct TableReferences;
struct ResultSetColumn;
class Resolver;

// How result-column aliases rank against table columns.
enum class IdentifierBindingMode : uint8_t {
  AliasesFirst,    // aliases before the tables in scope
  ColumnsFirst,    // aliases after the tables and outer references
  ColumnsOnly,     // aliases never
  UnboundAllowed,  // aliases never; without tables a name stays as written
};

Result<WalkDecision> bind_and_rewrite_expr(ast::Expr& e, TableReferences* refs,
                                           const std::vector<ResultSetColumn>* result_columns,
                                           const Resolver& resolver, IdentifierBindingMode mode);

// A normalized column name looked up in one table: a column (position and
// rowid-alias flag), the rowid of a stored table, or nothing. "no such
// column: {}" for a rowid name on a WITHOUT ROWID table.
struct QualifiedMatch {
  enum class Kind : uint8_t { Column, RowId };
  Kind kind = Kind::Column;
  size_t column = 0;
  bool is_rowid_alias = false;
};
Result<std::optional<QualifiedMatch>> resolve_qualified_on_ref(const schema::Table& table, std::string_view column);

// "rowid", "oid" or "_rowid_" in any ASCII letter case.
bool is_rowid_name(std::string_view name);

}  // namespace quarn_core::translate

#pragma once
// The output columns and source tables of a view's SELECT, and the check that
// refuses what stored views do not support.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/column.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/name.h"

namespace quarn_parser::ast {
struct Select;
}
namespace quarn_core::schema {
class Schema;
}

namespace quarn_core::util {

struct ViewTable {
  std::string name;  // lower case
  std::optional<std::string> db_name;
  std::optional<std::string> alias;
};

struct ViewColumn {
  static constexpr size_t kNoTable = std::numeric_limits<size_t>::max();
  size_t table_index = kNoTable;
  schema::Column column;
};

struct ViewColumnSchema {
  std::vector<ViewTable> tables;
  std::vector<ViewColumn> columns;
  std::vector<schema::Column> flat_columns() const;
};

ViewColumnSchema extract_view_columns(const quarn_parser::ast::Select& select, const schema::Schema& schema);

// Refuses an ORDER BY inside a function's argument list anywhere in the
// query, subqueries included.
Result<void> validate_select_for_unsupported_features(const quarn_parser::ast::Select& select);

// What a stored view may not hold: the unsupported features above, and a
// table of another database anywhere in the query, subqueries included. A
// view stored in database `view_db` (as its name is qualified; none for an
// unqualified name) reads unqualified tables, tables qualified with that
// same name, and, when unqualified itself, tables qualified "main".
Result<void> validate_select_for_views(const quarn_parser::ast::Select& select,
                                       const std::optional<quarn_parser::ast::Name>& view_db);

// The FROM items of the query (its common table expressions and compound
// cores included, not its expressions' subqueries) against `view_db`.
Result<void> validate_no_cross_db_references(const quarn_parser::ast::Select& select,
                                             const std::optional<quarn_parser::ast::Name>& view_db);

}  // namespace quarn_core::util

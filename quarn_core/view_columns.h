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

}  // namespace quarn_core::util

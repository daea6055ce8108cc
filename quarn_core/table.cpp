/*
 * Answers questions about a table without the caller knowing its kind, by visiting the variant or
 * testing its alternatives.
 */
#include "quarn_core/table.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/virtual_table.h"
#include "quarn_common/ascii_case.h"

namespace quarn_core::schema {

// The spelled-out return type keeps this a reference into the shared table instead of a copy. The
// held pointer must not be null, as it is in a default-constructed Table.
const std::string& Table::name() const {
  return std::visit([](const auto& t) -> const std::string& { return t->name; }, v);
}

const std::vector<Column>& Table::columns() const {
  return std::visit([](const auto& t) -> const std::vector<Column>& { return t->columns; }, v);
}

Result<int64_t> Table::get_root_page() const {
  if (const auto* b = btree()) return (*b)->root_page;
  if (virtual_table()) return Err(TolveError::internal("Virtual tables do not have a root page"));
  return Err(TolveError::internal("FROM clause subqueries do not have a root page"));
}

// Unnamed columns are skipped but still counted: for (unnamed, "a"), looking up "A" gives position
// 1. The pointer lives as long as the column vector stays unchanged.
std::optional<std::pair<size_t, const Column*>> Table::get_column_by_name(std::string_view name) const {
  const auto& cols = columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && quarn_common::eq_ignore_ascii_case(*cols[i].name, name)) return std::pair{i, &cols[i]};
  }
  return std::nullopt;
}

}  // namespace quarn_core::schema

/*
 * Renders columns as text and resolves a column reference to its position by scanning the columns
 * in order. The qualifier's shape picks the test each column must pass, and the first column
 * passing it wins.
 */
#include "quarn_core/incremental/logical_schema.h"

namespace quarn_core::incremental {

std::string ColumnInfo::display() const {
  std::string out = name + ":" + schema::debug(ty);
  // The database is shown only along with a table, so a column without a table prints neither.
  if (table) out += " from " + (database ? *database + "." : std::string()) + *table;
  if (table_alias) out += " as " + *table_alias;
  return out;
}

std::optional<std::pair<size_t, const ColumnInfo*>> LogicalSchema::find_column(
    std::string_view name, const std::optional<std::string>& qualifier) const {
  // The returned pointer points into columns, so it holds only while that vector is unchanged.
  auto first = [&](auto&& matches) -> std::optional<std::pair<size_t, const ColumnInfo*>> {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == name && matches(columns[i])) return std::pair{i, &columns[i]};
    }
    return std::nullopt;
  };
  if (!qualifier) return first([](const ColumnInfo&) { return true; });
  const std::string_view q = *qualifier;
  const size_t dot = q.find('.');
  // Exactly one dot: "main.t" needs database "main" and table "t", and the alias is not consulted.
  // With "a.b.c" the whole text goes to belongs_to instead.
  if (dot != std::string_view::npos && q.find('.', dot + 1) == std::string_view::npos) {
    const std::string_view db = q.substr(0, dot);
    const std::string_view table = q.substr(dot + 1);
    return first([&](const ColumnInfo& c) { return c.database && *c.database == db && c.table && *c.table == table; });
  }
  return first([&](const ColumnInfo& c) { return c.belongs_to(q); });
}

std::string LogicalSchema::display() const {
  std::string out = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += columns[i].display();
  }
  return out + "]";
}

}  // namespace quarn_core::incremental

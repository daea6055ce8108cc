#pragma once
// The columns a node of a view's logical plan produces, and how a column
// reference finds one of them. Names are compared byte for byte: inside a
// plan a name is exactly what the query wrote (only the catalog lookup of a
// table folds case). A join keeps the duplicate names of both sides, so a
// lookup takes the first match, the left side's.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/collation.h"
#include "quarn_core/incremental/shared_ref.h"
#include "quarn_core/type_class.h"

namespace quarn_core::incremental {

struct ColumnInfo {
  std::string name;
  schema::Type ty = schema::Type::Text;
  std::optional<std::string> database;  // set when the table's name was written database.table
  std::optional<std::string> table;
  std::optional<std::string> table_alias;
  // What SQL compares a value of the column with: the declared affinity
  // and collation of a stored table's column (and of a plain reference to
  // one); absent for computed values, which have neither.
  std::optional<Affinity> affinity;
  std::optional<CollationSeq> collation;
  bool operator==(const ColumnInfo&) const = default;
  // A computed column: no database, table or alias.
  static ColumnInfo computed(std::string name, schema::Type ty) {
    return ColumnInfo{std::move(name), ty, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  }
  // The column is of the table or alias `qualifier` (a one-part qualifier).
  bool belongs_to(std::string_view qualifier) const {
    return (table_alias && *table_alias == qualifier) || (table && *table == qualifier);
  }
  // "name:Type", then " from [database.]table" and " as alias" when known.
  std::string display() const;
};

struct LogicalSchema {
  std::vector<ColumnInfo> columns;
  bool operator==(const LogicalSchema&) const = default;

  // The first column that `name` with `qualifier` (absent, "alias",
  // "table" or "database.table") denotes, and its position. A qualifier of
  // exactly two dotted parts must match database and table both; one of
  // any other shape is compared whole against the alias and the table.
  std::optional<std::pair<size_t, const ColumnInfo*>> find_column(std::string_view name,
                                                                  const std::optional<std::string>& qualifier) const;
  // "[a:Integer from t, b:Text]".
  std::string display() const;
};

using SchemaRef = SharedRef<LogicalSchema>;

}  // namespace quarn_core::incremental

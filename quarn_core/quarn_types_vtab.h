#pragma once
// sqlite_quarn_types(name, sql): the custom types and domains the
// connection's catalog knows, built-in ones first among equals, each once,
// in the order of their lower-cased names. A read-only table of the engine:
// every filter takes a fresh snapshot of the catalog, and conditions on its
// columns are left to the engine.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/value.h"
#include "quarn_core/virtual_index_info.h"

namespace quarn_core {

class Connection;
struct VirtualTable;

class QuarnTypesCursor {
 public:
  explicit QuarnTypesCursor(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // Snapshots the catalog's types; whether there is a first row.
  bool filter();
  bool next();
  int64_t rowid() const { return static_cast<int64_t>(index_) + 1; }
  // 0 the display name, 1 the SQL text; NULL for other columns and past the
  // last row.
  Value column(size_t i) const;

 private:
  std::shared_ptr<Connection> conn_;
  std::vector<std::pair<std::string, std::string>> rows_;
  size_t index_ = 0;
};

class QuarnTypesTable {
 public:
  // Whether `t` is the catalog's own types table (an internal table of that
  // name: the catalog registers no other).
  static bool is(const VirtualTable& t);

  static constexpr std::string_view kName = "sqlite_quarn_types";
  static constexpr std::string_view kSql = "CREATE TABLE sqlite_quarn_types(name TEXT, sql TEXT)";

  // Every constraint left to the engine: cost 10, about 20 rows.
  static VirtualIndexInfo best_index(std::span<const VirtualConstraint> constraints);
  std::unique_ptr<QuarnTypesCursor> open(std::shared_ptr<Connection> conn) const {
    return std::make_unique<QuarnTypesCursor>(std::move(conn));
  }
};

}  // namespace quarn_core

#pragma once
// Any table a query can name: a stored table, a virtual table or a FROM
// clause subquery. The catalog holds only the first two. Copies share the
// table they refer to.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core {
struct VirtualTable;
}
namespace quarn_core::translate {
struct Plan;
}

namespace quarn_core::schema {

class BTreeTable;
class Column;
struct FromClauseSubquery;

class Table {
 public:
  using Kind = std::variant<std::shared_ptr<BTreeTable>, std::shared_ptr<VirtualTable>,
                            std::shared_ptr<FromClauseSubquery>>;
  Kind v;

  Table() = default;
  explicit Table(std::shared_ptr<BTreeTable> t) : v(std::move(t)) {}
  explicit Table(std::shared_ptr<VirtualTable> t) : v(std::move(t)) {}
  explicit Table(std::shared_ptr<FromClauseSubquery> t) : v(std::move(t)) {}

  const std::shared_ptr<BTreeTable>* btree() const { return std::get_if<0>(&v); }
  const std::shared_ptr<VirtualTable>* virtual_table() const { return std::get_if<1>(&v); }
  const std::shared_ptr<FromClauseSubquery>* subquery() const { return std::get_if<2>(&v); }

  const std::string& name() const;
  const std::vector<Column>& columns() const;
  // Stored tables only; an InternalError for the other kinds.
  Result<int64_t> get_root_page() const;
  // The first named column matching ignoring ASCII case, with its position.
  std::optional<std::pair<size_t, const Column*>> get_column_by_name(std::string_view name) const;
};

enum class MaterializeHint : uint8_t { Any, Yes, No };

// What a FROM-clause subquery that stands for a CTE records of it.
struct FromClauseSubqueryCteMetadata {
  size_t id = 0;
  bool shared_materialization = false;
  MaterializeHint materialize_hint = MaterializeHint::Any;
};

// A subquery of a FROM clause as a table: its name, output columns and the
// plan that computes them, and the registers or cursor the emitter gives it.
struct FromClauseSubquery {
  std::string name;
  std::shared_ptr<translate::Plan> plan;
  std::vector<Column> columns;
  std::optional<size_t> result_columns_start_reg;
  std::optional<size_t> materialized_cursor_id;
  std::optional<FromClauseSubqueryCteMetadata> cte;
};

}  // namespace quarn_core::schema

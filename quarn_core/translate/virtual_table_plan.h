#pragma once
// How a virtual table is read: which of the terms on its hidden (argument)
// columns become the values its filter receives, in which order, and with
// which index number and text. This is the one place where the planner and a
// table agree on that; the terms it takes are not tested again.
#include <cstddef>
#include <span>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"

namespace quarn_core {
struct VirtualTable;
}

namespace quarn_core::translate {

// An equality (or IS NULL, `value` null) between a hidden column of the table
// and a value; usable when the value can be computed before the table's loop
// starts.
struct VirtualTableConstraint {
  size_t term = 0;
  size_t column = 0;
  const ast::Expr* value = nullptr;
  bool usable = false;
};

struct VirtualTablePlan {
  VirtualTableScan scan;
  std::vector<size_t> consumed_terms;
};

// "no query solution" when the table cannot be read with the usable terms
// (json_each whose document is only given by a table read later).
Result<VirtualTablePlan> plan_virtual_table_scan(const VirtualTable& table,
                                                 std::span<const VirtualTableConstraint> constraints);

}  // namespace quarn_core::translate

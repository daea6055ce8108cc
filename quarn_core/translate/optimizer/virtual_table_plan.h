#pragma once
// How a virtual table is read: the best-index exchange. The planner offers
// the table its constraints (a column of the table compared with a value
// from elsewhere); the table answers which of them its filter receives, in
// which argument slot, which it checks itself, and the index number and
// text of its filter. The terms it checks itself are not tested again.
#include <cstddef>
#include <span>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"
#include "quarn_core/virtual_index_info.h"

namespace quarn_core {
struct VirtualTable;
}

namespace quarn_core::translate {

// One offered constraint: WHERE term `term` compares column `column` of the
// table with `value` (null: a table-function argument given as NULL, offered
// as an equality). Usable when the value can be computed before the table's
// loop starts.
struct VirtualTableConstraint {
  size_t term = 0;
  size_t column = 0;
  VirtualConstraintOp op = VirtualConstraintOp::Eq;
  const ast::Expr* value = nullptr;
  bool usable = false;
};

struct VirtualTablePlan {
  VirtualTableScan scan;
  std::vector<size_t> consumed_terms;
};

// "no query solution" when the table cannot be read with the usable terms
// (json_each whose document is only given by a table read later); a module
// that refuses otherwise fails with its result code's text.
Result<VirtualTablePlan> plan_virtual_table_scan(const VirtualTable& table,
                                                 std::span<const VirtualTableConstraint> constraints);

// The answer applied to the offered constraints: the filter's arguments in
// slot order, the terms omitted. Refuses an answer whose usages do not match
// the offer, whose slots fall outside 1..offered, repeat, or leave a gap.
Result<VirtualTablePlan> apply_index_info(std::span<const VirtualTableConstraint> constraints,
                                          const VirtualIndexInfo& info);

}  // namespace quarn_core::translate

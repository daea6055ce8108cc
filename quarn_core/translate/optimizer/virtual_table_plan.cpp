#include "quarn_core/translate/optimizer/virtual_table_plan.h"

#include <fmt/format.h>

#include <map>

#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/quarn_types_vtab.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::translate {

namespace {

namespace ffi = quarn_ext::types;

// A constraint without a value stands for an argument given as NULL. The expression is copied, so
// the plan does not share it with the WHERE term.
ast::Expr value_of(const VirtualTableConstraint& c) {
  return c.value ? *c.value : ast::Expr(ast::Literal{ast::Literal::Null{}});
}

TolveError no_solution() { return TolveError::parse("no query solution"); }
TolveError extension_error(std::string m) { return TolveError(TolveError::Kind::ExtensionError, std::move(m)); }

// Entry i of the request describes constraint i, unusable ones included; dropping any would shift
// the positions the answer is matched by.
std::vector<VirtualConstraint> request(std::span<const VirtualTableConstraint> constraints) {
  std::vector<VirtualConstraint> out;
  out.reserve(constraints.size());
  for (size_t i = 0; i < constraints.size(); ++i) {
    out.push_back(VirtualConstraint{static_cast<uint32_t>(constraints[i].column), constraints[i].op,
                                    constraints[i].usable, i});
  }
  return out;
}

// A table that cannot be visited after the tables placed so far, or a
// module that refuses to plan.
TolveError refused(ffi::ResultCode code) {
  if (code == ffi::ResultCode::ConstraintViolation) return no_solution();
  return extension_error(ffi::result_code_message(code));
}

bool is_hidden_equality(const VirtualTable& table, const VirtualTableConstraint& c) {
  return c.op == VirtualConstraintOp::Eq && c.column < table.columns.size() && table.columns[c.column].hidden();
}

// Tables without their own planning take the equalities on their hidden
// (argument) columns, the last usable one per column, in column order; a
// hidden column whose equalities are none of them usable cannot be read.
Result<VirtualIndexInfo> hidden_column_answer(const VirtualTable& table,
                                              std::span<const VirtualTableConstraint> constraints) {
  // A key is created even for an unusable equality, with an empty slot, which is how a column that
  // was constrained but cannot be supplied is told from one not mentioned. A later usable equality
  // overwrites an earlier one.
  std::map<size_t, std::optional<size_t>> by_column;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    if (!is_hidden_equality(table, c)) continue;
    auto& slot = by_column[c.column];
    if (c.usable) slot = i;
  }
  VirtualIndexInfo info;
  info.usages.resize(constraints.size());
  uint32_t next = 1;
  for (const auto& [column, chosen] : by_column) {
    if (!chosen) return Err(no_solution());
    // The map iterates in column order. If constraints 0 and 1 are usable equalities on hidden
    // column 3 and constraint 2 is one on hidden column 2, constraint 2 gets argument 1 and
    // constraint 1 gets argument 2; constraint 0 gets none, so its term is not consumed.
    info.usages[*chosen] = VirtualConstraintUsage{next++, true};
  }
  return info;
}

// A pragma's filter reads the argument first, then the schema; a schema
// without an argument goes with a NULL argument.
Result<VirtualTablePlan> plan_pragma_scan(const VirtualTable::Pragma& p,
                                          std::span<const VirtualTableConstraint> constraints) {
  std::map<size_t, const VirtualTableConstraint*> by_column;
  std::map<size_t, bool> seen;
  for (const auto& c : constraints) {
    if (c.op != VirtualConstraintOp::Eq || c.column < p.visible_column_count) continue;
    seen[c.column] = true;
    if (c.usable) by_column[c.column] = &c;
  }
  // A column that was seen but has no usable equality makes the scan impossible at this place in
  // the join order.
  for (const auto& [column, _] : seen) {
    if (!by_column.contains(column)) return Err(no_solution());
  }
  VirtualTablePlan plan;
  auto take = [&](const VirtualTableConstraint& c) {
    plan.scan.constraints.push_back(value_of(c));
    plan.consumed_terms.push_back(c.term);
  };
  const size_t arg_column = p.visible_column_count;
  const size_t schema_column = arg_column + (p.has_pragma_arg ? 1 : 0);
  auto arg = p.has_pragma_arg ? by_column.find(arg_column) : by_column.end();
  auto schema = p.max_arg_count > (p.has_pragma_arg ? 1u : 0u) ? by_column.find(schema_column) : by_column.end();
  if (arg != by_column.end()) {
    take(*arg->second);
  } else if (schema != by_column.end() && p.has_pragma_arg) {
    // Values are read by position, so NULL fills the argument's place and keeps the schema second.
    // No term stands behind it, so none is consumed.
    plan.scan.constraints.push_back(ast::Expr(ast::Literal{ast::Literal::Null{}}));
  }
  if (schema != by_column.end()) take(*schema->second);
  return plan;
}

}  // namespace

Result<VirtualTablePlan> apply_index_info(std::span<const VirtualTableConstraint> constraints,
                                          const VirtualIndexInfo& info) {
  const size_t n = constraints.size();
  if (info.usages.size() != n) {
    return Err(extension_error(
        fmt::format("Constraint usage count mismatch (expected {}, got {})", n, info.usages.size())));
  }
  // Slot k - 1 holds the constraint that supplies argument k. Argument numbers {2, none, 1} fill
  // the slots with constraint 2, then constraint 0, and leave the third empty.
  std::vector<const VirtualTableConstraint*> slots(n, nullptr);
  VirtualTablePlan plan;
  for (size_t i = 0; i < n; ++i) {
    const auto& u = info.usages[i];
    if (!u.argv_index) continue;
    const uint32_t k = *u.argv_index;
    // Argument numbers start at 1, so 0 is refused as well; without this check k - 1 would index
    // outside the slots.
    if (k == 0 || k > n) return Err(extension_error(fmt::format("argv_index {} is out of valid range [1..{}]", k, n)));
    if (slots[k - 1]) return Err(extension_error(fmt::format("duplicate argv_index {}", k)));
    // A value that cannot be computed before the table's loop.
    if (!constraints[i].usable) return Err(no_solution());
    // A term the table does not promise to enforce stays out of consumed_terms, even though its
    // value is still passed to the filter.
    if (u.omit) plan.consumed_terms.push_back(constraints[i].term);
    slots[k - 1] = &constraints[i];
  }
  size_t m = 0;
  // With m slots filled, the first m must be the filled ones. Numbers 1 and 3 give m = 2 and an
  // empty second slot, reported as missing index 2.
  for (const auto* s : slots) m += s ? 1 : 0;
  for (size_t k = 0; k < m; ++k) {
    if (!slots[k]) {
      return Err(extension_error(
          fmt::format("argv_index values must form contiguous sequence starting from 1, missing index {}", k + 1)));
    }
    plan.scan.constraints.push_back(value_of(*slots[k]));
  }
  plan.scan.idx_num = info.idx_num;
  plan.scan.idx_str = info.idx_str;
  return plan;
}

Result<VirtualTablePlan> plan_virtual_table_scan(const VirtualTable& table,
                                                 std::span<const VirtualTableConstraint> constraints) {
  const auto& how = table.implementation;
  if (const auto* p = std::get_if<VirtualTable::Pragma>(&how)) return plan_pragma_scan(*p, constraints);
  const auto offered = request(constraints);
  if (std::holds_alternative<std::shared_ptr<const json::JsonVirtualTable>>(how)) {
    auto info = json::JsonVirtualTable::best_index(offered);
    if (!info) return Err(refused(info.error()));
    return apply_index_info(constraints, *info);
  }
  if (QuarnTypesTable::is(table)) {
    return apply_index_info(constraints, QuarnTypesTable::best_index(offered));
  }
  // A module without a planning callback falls through to the hidden-column default at the end.
  if (const auto* m = table.module_table(); m && m->module->implementation->best_idx) {
    const ffi::IndexInfo answer = m->module->implementation->best_idx(offered.data(),
                                                                     static_cast<int32_t>(offered.size()), nullptr, 0);
    // The conversion reports through code why there is no usable answer, and refused turns a
    // constraint violation into "no query solution" and other codes into an extension error.
    ffi::ResultCode code = ffi::ResultCode::OK;
    auto info = VirtualIndexInfo::from_ffi(answer, &code);
    if (!info) return Err(refused(code));
    return apply_index_info(constraints, *info);
  }
  return apply_index_info(constraints, QTRY(hidden_column_answer(table, constraints)));
}

}  // namespace quarn_core::translate

#include "quarn_core/translate/virtual_table_plan.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::translate {

namespace {

ast::Expr value_of(const VirtualTableConstraint& c) {
  return c.value ? *c.value : ast::Expr(ast::Literal{ast::Literal::Null{}});
}

TolveError no_solution() { return TolveError::parse("no query solution"); }

// The last usable constraint per hidden column, in column order; a column
// with constraints of which none is usable cannot be read.
Result<std::map<size_t, const VirtualTableConstraint*>> usable_by_column(
    std::span<const VirtualTableConstraint> constraints) {
  std::map<size_t, const VirtualTableConstraint*> by_column;
  std::map<size_t, bool> seen;
  for (const auto& c : constraints) {
    seen[c.column] = true;
    if (c.usable) by_column[c.column] = &c;
  }
  for (const auto& [column, _] : seen) {
    if (!by_column.contains(column)) return Err(no_solution());
  }
  return by_column;
}

void take(VirtualTablePlan& plan, const VirtualTableConstraint& c) {
  plan.scan.constraints.push_back(value_of(c));
  plan.consumed_terms.push_back(c.term);
}

// A module plans its own scan: it is offered the equalities, says which
// become which filter argument and which it checks itself, and names the
// index number and text its filter receives.
Result<VirtualTablePlan> plan_module_scan(const quarn_ext::types::VTabModuleImpl& module,
                                          std::span<const VirtualTableConstraint> constraints) {
  namespace ffi = quarn_ext::types;
  std::vector<ffi::ConstraintInfo> offered;
  for (size_t i = 0; i < constraints.size(); ++i) {
    offered.push_back(ffi::ConstraintInfo{static_cast<uint32_t>(constraints[i].column), ffi::ConstraintOp::Eq,
                                          constraints[i].usable, i});
  }
  ffi::IndexInfo info = module.best_idx(offered.data(), static_cast<int32_t>(offered.size()), nullptr, 0);
  // The answer's allocations pass to the engine, whatever it says.
  std::unique_ptr<char, decltype(&std::free)> idx_str(info.idx_str, &std::free);
  std::unique_ptr<ffi::ConstraintUsage, decltype(&std::free)> usages(info.constraint_usages, &std::free);
  if (info.code != ffi::ResultCode::OK) return Err(no_solution());
  VirtualTablePlan plan;
  std::map<uint32_t, const VirtualTableConstraint*> by_arg;
  const size_t n = std::min<size_t>(info.constraint_usage_count, constraints.size());
  for (size_t i = 0; i < n && usages; ++i) {
    const ffi::ConstraintUsage& u = usages.get()[i];
    if (!constraints[i].usable) continue;
    if (u.argv_index_present && u.argv_index >= 1) by_arg[u.argv_index] = &constraints[i];
    if (u.omit && u.argv_index_present) plan.consumed_terms.push_back(constraints[i].term);
  }
  for (const auto& [_, c] : by_arg) plan.scan.constraints.push_back(value_of(*c));
  plan.scan.idx_num = info.idx_num;
  if (idx_str) plan.scan.idx_str = std::string(idx_str.get(), strnlen(idx_str.get(), info.idx_str_len));
  return plan;
}

}  // namespace

Result<VirtualTablePlan> plan_virtual_table_scan(const VirtualTable& table,
                                                 std::span<const VirtualTableConstraint> constraints) {
  VirtualTablePlan plan;
  const auto& how = table.implementation;
  if (std::holds_alternative<std::shared_ptr<const json::JsonVirtualTable>>(how)) {
    std::vector<json::JsonConstraint> js;
    for (const auto& c : constraints) js.push_back({static_cast<int>(c.column), 2, c.usable});
    auto info = json::JsonVirtualTable::best_index(js);
    if (!info) return Err(no_solution());
    std::map<uint32_t, const VirtualTableConstraint*> by_arg;
    for (size_t i = 0; i < info->usages.size() && i < constraints.size(); ++i) {
      if (info->usages[i].argv_index) by_arg[*info->usages[i].argv_index] = &constraints[i];
    }
    for (const auto& [_, c] : by_arg) take(plan, *c);
    plan.scan.idx_num = info->idx_num;
    plan.scan.idx_str = info->idx_str;
    return plan;
  }
  if (const auto* m = std::get_if<VirtualTable::ModuleTable>(&how);
      m && m->module && m->module->implementation && m->module->implementation->best_idx) {
    return plan_module_scan(*m->module->implementation, constraints);
  }
  const auto by_column = QTRY(usable_by_column(constraints));
  if (const auto* p = std::get_if<VirtualTable::Pragma>(&how)) {
    // The pragma's filter reads the argument first, then the schema; a schema
    // without an argument goes with a NULL argument.
    const size_t arg_column = p->visible_column_count;
    const size_t schema_column = arg_column + (p->has_pragma_arg ? 1 : 0);
    auto arg = p->has_pragma_arg ? by_column.find(arg_column) : by_column.end();
    auto schema = p->max_arg_count > (p->has_pragma_arg ? 1u : 0u) ? by_column.find(schema_column) : by_column.end();
    if (arg != by_column.end()) {
      take(plan, *arg->second);
    } else if (schema != by_column.end() && p->has_pragma_arg) {
      plan.scan.constraints.push_back(ast::Expr(ast::Literal{ast::Literal::Null{}}));
    }
    if (schema != by_column.end()) take(plan, *schema->second);
    return plan;
  }
  // Other tables take one value per constrained hidden column, in column
  // order.
  for (const auto& [_, c] : by_column) take(plan, *c);
  return plan;
}

}  // namespace quarn_core::translate

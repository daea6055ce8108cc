/*
 * Plans a select, compiles the plan into a circuit over the given roots and wraps it as a
 * ViewCircuit. After install_view_circuits has run, build_view_circuit reaches this path through
 * the installed pointer.
 */
#include "quarn_core/incremental/view_circuit_builder.h"

#include <algorithm>

#include "quarn_core/incremental/compiler.h"
#include "quarn_core/incremental/logical_plan_builder.h"

namespace quarn_core::incremental {

std::vector<std::string> CompiledViewCircuit::input_tables() const {
  std::vector<std::string> out;
  for (const auto& [id, node] : circuit_.nodes()) {
    const auto* in = std::get_if<DbspOperator::Input>(&node.op.v);
    // Input nodes sharing a name yield one entry, placed where the name was first met: t, u, t
    // gives t, u.
    if (in && std::find(out.begin(), out.end(), in->name) == out.end()) out.push_back(in->name);
  }
  return out;
}

Result<std::unique_ptr<ViewCircuit>> compile_view_circuit(const quarn_parser::ast::Select& select,
                                                          const schema::Schema& schema, ViewRoots roots) {
  LogicalPlanBuilder builder(schema);
  PlanRef plan = QTRY(builder.build_select(select));
  DbspCircuit circuit = QTRY(DbspCompiler::compile(
      *plan, DbspCircuit(roots.main_data_root, roots.internal_state_root, roots.internal_state_index_root)));
  return std::make_unique<CompiledViewCircuit>(std::move(circuit));
}

// The builder installed before, if there was one, is dropped.
void install_view_circuits() { (void)install_view_circuit_builder(&compile_view_circuit); }

}  // namespace quarn_core::incremental

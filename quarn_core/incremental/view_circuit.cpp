/*
 * Keeps one process-wide builder pointer, swapped atomically on installation and called for each
 * circuit built.
 */
#include "quarn_core/incremental/view_circuit.h"

#include <atomic>

namespace quarn_core::incremental {

namespace {
std::atomic<ViewCircuitBuilder> g_builder{nullptr};
}

ViewCircuitBuilder install_view_circuit_builder(ViewCircuitBuilder builder) { return g_builder.exchange(builder); }

bool has_view_circuit_builder() { return g_builder.load() != nullptr; }

Result<std::unique_ptr<ViewCircuit>> build_view_circuit(const quarn_parser::ast::Select& select,
                                                        const schema::Schema& schema, ViewRoots roots) {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // the builder in between.
  ViewCircuitBuilder b = g_builder.load();
  if (!b) return Err(TolveError::internal("materialized view circuits are not available"));
  return b(select, schema, roots);
}

}  // namespace quarn_core::incremental

#pragma once
// The catalog's circuits: a view's query planned and compiled into its
// circuit, behind the interface the interpreter commits view changes
// through (incremental/view_circuit.h).
#include <memory>

#include "quarn_core/incremental/circuit.h"
#include "quarn_core/incremental/view_circuit.h"

namespace quarn_core::incremental {

class CompiledViewCircuit final : public ViewCircuit {
 public:
  explicit CompiledViewCircuit(DbspCircuit circuit) : circuit_(std::move(circuit)) {}
  io::IOStep<io::Unit> merge_delta(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager) override {
    return circuit_.merge_delta(changes, pager);
  }
  void reset_commit() override { circuit_.reset_commit(); }
  io::IOStep<io::Unit> write_initial_rows(const std::shared_ptr<storage::Pager>& pager) override {
    return circuit_.write_initial_rows(pager);
  }
  io::IOStep<Delta> execute_with_uncommitted(const DeltaSet& changes,
                                             const std::shared_ptr<storage::Pager>& pager) override {
    ExecuteState state;
    return circuit_.execute_with_uncommitted(changes, pager, state);
  }
  std::vector<std::string> input_tables() const override;
  DbspCircuit& circuit() { return circuit_; }

 private:
  DbspCircuit circuit_;
};

// The view's circuit: the plan of `select` over `schema`, compiled.
Result<std::unique_ptr<ViewCircuit>> compile_view_circuit(const quarn_parser::ast::Select& select,
                                                          const schema::Schema& schema, ViewRoots roots);

// Installs compile_view_circuit as the process's view circuit builder.
void install_view_circuits();

}  // namespace quarn_core::incremental

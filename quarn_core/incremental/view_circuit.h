#pragma once
// What the catalog and the interpreter ask of a materialized view's
// circuit. The circuit is compiled from the view's query by the query
// compiler, which sits above the interpreter; it reaches the view through
// the builder installed here when statements are first prepared. Until one
// is installed no circuit is built, and the view builds its own on first
// need.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/incremental/z_set.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"

namespace quarn_parser::ast {
struct Select;
}
namespace quarn_core::schema {
class Schema;
}
namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::incremental {

class ViewCircuit {
 public:
  virtual ~ViewCircuit() = default;
  // Commits the changes into the view's stored rows and its operators'
  // state, in the pager's write transaction. Resumable: after IO, call
  // again (the changes passed then are not read).
  virtual io::IOStep<io::Unit> merge_delta(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager) = 0;
  // Forgets a commit abandoned midway.
  virtual void reset_commit() = 0;
  // Writes the rows the view holds over empty tables (an aggregate without
  // GROUP BY has one), once, before its population. Resumable.
  virtual io::IOStep<io::Unit> write_initial_rows(const std::shared_ptr<storage::Pager>& pager) = 0;
  // The view's row change for `changes`, written nowhere. Starts over on
  // every call, after IO too.
  virtual io::IOStep<Delta> execute_with_uncommitted(const DeltaSet& changes,
                                                     const std::shared_ptr<storage::Pager>& pager) = 0;
  // The tables whose changes the circuit takes, by the names its inputs
  // expect them under.
  virtual std::vector<std::string> input_tables() const = 0;
};

// The roots of the view's row tree, its state table and that table's index.
struct ViewRoots {
  int64_t main_data_root = 0;
  int64_t internal_state_root = 0;
  int64_t internal_state_index_root = 0;
};

using ViewCircuitBuilder = Result<std::unique_ptr<ViewCircuit>> (*)(const quarn_parser::ast::Select& select,
                                                                    const schema::Schema& schema, ViewRoots roots);

// Installs the process's builder (null removes it); returns the one before.
ViewCircuitBuilder install_view_circuit_builder(ViewCircuitBuilder builder);
bool has_view_circuit_builder();
// The circuit of `select`; an internal error when no builder is installed.
Result<std::unique_ptr<ViewCircuit>> build_view_circuit(const quarn_parser::ast::Select& select,
                                                        const schema::Schema& schema, ViewRoots roots);

}  // namespace quarn_core::incremental

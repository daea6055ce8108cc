#pragma once
// The interface of every node of a view's circuit. The circuit hands an
// operator the changes of its inputs and takes the changes of its output:
//
//   eval(state, cursors)    the output of input not committed yet; writes
//                           nothing. The state says where the evaluation
//                           stands: Init holds fresh input, Done ends it.
//   commit(deltas, cursors) the output of committed input; stateful
//                           operators write what they keep to the state
//                           table through the cursors.
//
// Both return IO when a cursor waits; the caller lets it complete and
// calls again with the same state (for commit, the same deltas on the same
// operator), which resumes where it stopped. Operators only seek, read,
// insert and delete through the cursors the circuit lends them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "quarn_core/incremental/write_row.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_core/io/io_result.h"

namespace quarn_core::incremental {

// Work counted for a view, shared by its operators.
class ComputationTracker {
 public:
  enum class Counter : uint8_t { FilterEvaluations, ProjectOperations, JoinLookups, AggregationUpdates, FullScans };
  void add(Counter c, uint64_t n = 1) {
    std::lock_guard lock(mu_);
    counts_[static_cast<size_t>(c)] += n;
  }
  uint64_t get(Counter c) const {
    std::lock_guard lock(mu_);
    return counts_[static_cast<size_t>(c)];
  }

 private:
  mutable std::mutex mu_;
  uint64_t counts_[5] = {};  // guarded by mu_
};

struct AggregateEvalState;  // the aggregate operator's evaluation in progress
struct JoinEvalState;       // the join operator's evaluation in progress

struct EvalState {
  struct Uninitialized {};
  struct Init {
    DeltaPair deltas;
  };
  struct Aggregate {
    std::shared_ptr<AggregateEvalState> state;
  };
  struct Join {
    std::shared_ptr<JoinEvalState> state;
  };
  struct Done {};
  std::variant<Uninitialized, Init, Aggregate, Join, Done> v = Uninitialized{};

  static EvalState init(DeltaPair deltas) { return EvalState{Init{std::move(deltas)}}; }
};

class IncrementalOperator {
 public:
  virtual ~IncrementalOperator() = default;
  virtual io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) = 0;
  virtual io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) = 0;
  // Replaces the tracker held (the input and union operators count nothing).
  virtual void set_tracker(std::shared_ptr<ComputationTracker> tracker) = 0;
  virtual std::string debug() const = 0;
};

}  // namespace quarn_core::incremental

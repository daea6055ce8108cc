#pragma once
// The accumulator an aggregate keeps in a register while a group is
// collected: the payload of a built-in aggregate, or the state of an
// extension aggregate.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_ext/types.h"

namespace quarn_core {

struct ExternalAggState {
  void* context = nullptr;
  void* state = nullptr;
  int32_t argc = 0;
  quarn_ext::types::AggStepFunction step_fn = nullptr;
  quarn_ext::types::AggFinalizeFunction finalize_fn = nullptr;
  quarn_ext::types::AggDestructor aggregate_destructor = nullptr;  // optional
  quarn_ext::types::ValueDestructor value_destructor = nullptr;    // optional
  std::string debug() const;
};

class AggContext {
 public:
  static AggContext builtin(std::vector<Value> payload = {}) { return AggContext(std::move(payload)); }
  static AggContext external(ExternalAggState s) { return AggContext(s); }

  AggContext(AggContext&& o) noexcept;
  AggContext& operator=(AggContext&& o) noexcept;
  AggContext(const AggContext&) = delete;
  AggContext& operator=(const AggContext&) = delete;
  // An extension state that was never finalised is released here.
  ~AggContext();

  bool is_external() const { return v_.index() == 1; }
  // A deep copy of a built-in accumulator (register copies); an extension's
  // state is opaque and cannot be copied: InternalError.
  Result<AggContext> try_clone() const;
  // Built-in aggregates only (stops the program otherwise).
  std::vector<Value>& payload_vec_mut();
  // A built-in aggregate's payload, null for an extension's state: the
  // per-row steps ask without a call.
  std::vector<Value>* builtin_payload_if() { return std::get_if<0>(&v_); }
  // An extension's state, null for a built-in payload.
  const ExternalAggState* external_if() const {
    const auto* box = std::get_if<1>(&v_);
    return box ? box->get() : nullptr;
  }
  // Finalises an extension aggregate once: converts the finalize result,
  // frees the returned record and the state.
  Result<Value> compute_external();
  // Builtin([...]) or External(ExternalAggState { ... }).
  std::string debug() const;

 private:
  explicit AggContext(std::vector<Value> p) : v_(std::in_place_index<0>, std::move(p)) {}
  explicit AggContext(ExternalAggState s) : v_(std::in_place_index<1>, std::make_unique<ExternalAggState>(s)) {}
  void release_external();
  // An extension's state, rare and seven words long, is boxed: a context
  // is a vector and a flag, and the register holding it no larger than a
  // value's.
  std::variant<std::vector<Value>, std::unique_ptr<ExternalAggState>> v_;
  bool finalised_ = false;
};

}  // namespace quarn_core

/*
 * Governs the lifetime of an aggregate's accumulator, above all the state an extension allocated.
 * The finalised_ flag records that this context no longer has to release that state: finalising,
 * releasing and being moved from all set it. An extension's state therefore ends either in
 * compute_external or, if the group is abandoned, in release_external. Built-in payloads are plain
 * vectors and need none of this.
 */
#include "quarn_core/vdbe/agg_context.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "quarn_core/invariant.h"
#include "quarn_core/value_ffi.h"

namespace quarn_core {

namespace {
std::string ptr(const void* p) { return fmt::format("{}", p); }
template <class F>
std::string opt_fn(F f) {
  return f ? "Some(" + ptr(reinterpret_cast<const void*>(f)) + ")" : "None";
}
}  // namespace

std::string ExternalAggState::debug() const {
  return "ExternalAggState { context: " + ptr(context) + ", state: " + ptr(state) +
         ", argc: " + std::to_string(argc) + ", step_fn: " + ptr(reinterpret_cast<const void*>(step_fn)) +
         ", finalize_fn: " + ptr(reinterpret_cast<const void*>(finalize_fn)) +
         ", aggregate_destructor: " + opt_fn(aggregate_destructor) +
         ", value_destructor: " + opt_fn(value_destructor) + " }";
}

AggContext::AggContext(AggContext&& o) noexcept : v_(std::move(o.v_)), finalised_(o.finalised_) {
  o.finalised_ = true;  // the moved-from context owns no state any more
}

AggContext& AggContext::operator=(AggContext&& o) noexcept {
  if (this != &o) {
    // The old state goes first: overwriting v_ would free only the box and leave the extension's
    // own state unreleased.
    release_external();
    v_ = std::move(o.v_);
    finalised_ = o.finalised_;
    o.finalised_ = true;
  }
  return *this;
}

AggContext::~AggContext() { release_external(); }

void AggContext::release_external() {
  // The flag must be tested before the box is dereferenced, as a moved-from context still has
  // index 1 but a null pointer.
  if (v_.index() != 1 || finalised_) return;
  finalised_ = true;
  auto& s = *std::get<1>(v_);
  if (s.aggregate_destructor) s.aggregate_destructor(s.state);
}

Result<AggContext> AggContext::try_clone() const {
  if (v_.index() != 0) return Err(TolveError::internal("an extension aggregate's state cannot be copied"));
  return AggContext(std::get<0>(v_));
}

// The instruction layer makes each aggregate's context itself and asks
// for the kind it made.
std::vector<Value>& AggContext::payload_vec_mut() {
  if (v_.index() != 0) invariant_broken("payload_vec_mut() called on External aggregate");
  return std::get<0>(v_);
}

Result<Value> AggContext::compute_external() {
  if (v_.index() != 1)
    return Err(TolveError::internal("AggContext::compute_external() expected External, found " + debug()));
  // A second finalize would hand the extension a state it already freed.
  if (finalised_) return Err(TolveError::internal("AggContext::compute_external() called twice"));
  // Set before the extension is called, so that the destructor will not release the state again,
  // whether the result converts to a value or to an error.
  finalised_ = true;
  auto& s = *std::get<1>(v_);
  quarn_ext::types::Value rec = s.finalize_fn(s.context, s.state);
  // Must come before the record is freed, since the conversion copies the bytes it points at. An
  // error result does not return early, so the record and the state are still cleaned up below.
  Result<Value> out = from_ffi_ref(rec);
  // The extension's own destructor takes precedence for the record; without one, the record frees
  // its parts itself.
  if (s.value_destructor) {
    s.value_destructor(&rec);
  } else {
    rec.__free_internal_type();
  }
  if (s.aggregate_destructor) s.aggregate_destructor(s.state);
  return out;
}

// A payload of NULL and 5 prints as Builtin([Null, Numeric(Integer(5))]).
std::string AggContext::debug() const {
  if (v_.index() == 1) return "External(" + std::get<1>(v_)->debug() + ")";
  std::string out = "Builtin([";
  const auto& p = std::get<0>(v_);
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) out += ", ";
    out += p[i].debug();
  }
  return out + "])";
}

}  // namespace quarn_core

#pragma once
// StateMachine drives a resumable multi-step operation to completion across
// I/O waits: each call of step advances the operation until it needs I/O,
// finishes or fails. Continue results are followed within one call.
//
// An operation (a StateTransition) provides
//   using Value = T;               // what the operation yields
//   Result<TransitionResult<T>> step(Context&);
//   bool is_finalized() const;     // true once it reached its final state
//   std::string debug() const;
#include <string>
#include <utility>
#include <variant>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/tolve_error.h"

namespace quarn_core {

template <class T>
struct TransitionResult {
  struct Io {
    io::Completion completion;
  };
  struct Continue {};
  struct Done {
    T value;
  };
  std::variant<Io, Continue, Done> v;

  static TransitionResult io(io::Completion c) { return {Io{std::move(c)}}; }
  static TransitionResult cont() { return {Continue{}}; }
  static TransitionResult done(T value) { return {Done{std::move(value)}}; }
};

template <class Op>
class StateMachine {
 public:
  explicit StateMachine(Op op) : state_(std::move(op)) {}

  using T = typename Op::Value;

  template <class Context>
  Result<io::IOResult<T>> step(Context& context) {
    if (is_finalized_) return Err(TolveError::internal("state machine stepped after it finished"));
    for (;;) {
      auto r = state_.step(context);
      if (!r) return Err(std::move(r.error()));
      if (auto* io = std::get_if<typename TransitionResult<T>::Io>(&r->v)) {
        return io::IOResult<T>::io(std::move(io->completion));
      }
      if (auto* done = std::get_if<typename TransitionResult<T>::Done>(&r->v)) {
        if (!state_.is_finalized()) {
          return Err(TolveError::internal("state machine operation finished outside its final state"));
        }
        is_finalized_ = true;
        return io::IOResult<T>::done(std::move(done->value));
      }
    }
  }

  bool is_finalized() const { return is_finalized_; }
  Op& state() { return state_; }
  std::string debug() const {
    return "StateMachine { state: " + state_.debug() + ", is_finalized: " + (is_finalized_ ? "true" : "false") + " }";
  }

 private:
  Op state_;
  bool is_finalized_ = false;
};

}  // namespace quarn_core

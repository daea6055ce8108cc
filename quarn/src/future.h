#pragma once
// The poll contract of the asynchronous operations. A future is a small
// object with `poll(waker)`: it advances as far as it can without waiting
// and returns its output, or nothing (pending). A pending result always
// comes with its wake-up arranged: the waker has been woken already, or it
// is stored in an I/O completion that wakes it when it finishes. An
// executor therefore needs no reactor: it polls again when woken.
//
// A future is polled by one task at a time and must not be polled again
// once it has returned its output.
#include <concepts>
#include <optional>
#include <type_traits>

#include "quarn_core/io/completion.h"

namespace quarn {

using Waker = quarn_core::io::Waker;

template <class T>
using Poll = std::optional<T>;

template <class F>
concept Future = requires(F& f, const Waker& w) {
  typename std::remove_cvref_t<F>::Output;
  { f.poll(w) } -> std::same_as<Poll<typename std::remove_cvref_t<F>::Output>>;
};

template <class F>
using FutureOutput = typename std::remove_cvref_t<F>::Output;

// A future whose output is known when it is made.
template <class T>
class Ready {
 public:
  using Output = T;
  explicit Ready(T v) : v_(std::move(v)) {}
  Poll<T> poll(const Waker&) { return std::move(v_); }

 private:
  T v_;
};

}  // namespace quarn

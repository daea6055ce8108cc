#pragma once
// Drivers for resumable steps on a thread that may block: they call the step
// again after waiting on the back end for each completion it hands back.
#include <type_traits>
#include <utility>

#include "quarn_core/io/io.h"
#include "quarn_core/io/io_result.h"

namespace quarn_core::io {

// Runs `step` (returning IOStep<T>) until it is done or fails; the last result.
template <class F>
auto drive(IO& io, F&& step) -> decltype(step()) {
  for (;;) {
    auto r = step();
    if (!r || r->is_done()) return r;
    if (auto w = io.wait_for_completion(r->completions().single); !w) return std::unexpected(std::move(w).error());
  }
}

// The same, unwrapped to the step's value.
template <class F>
auto block_on(IO& io, F&& step) -> Result<std::remove_cvref_t<decltype(step()->value())>> {
  auto r = drive(io, std::forward<F>(step));
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r).value();
}

}  // namespace quarn_core::io

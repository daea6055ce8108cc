#pragma once
// The engine's failures are values. An exception raised below an entry
// point (an allocation that fails, a library call whose precondition a bug
// broke) is caught where a statement is prepared or stepped and becomes
// that statement's error; it goes no further.
#include <type_traits>
#include <utility>

#include "quarn_core/result.h"
#include "quarn_core/tolve_error.h"

namespace quarn_core {

// The error for the exception being handled; call only inside a catch
// block. An allocation failure is OutOfMemory ("Out of memory"); any other
// exception an internal error that names it. Never throws: when even that
// text cannot be made, the result is OutOfMemory.
TolveError current_exception_error() noexcept;

// f(), which returns a Result; an exception becomes its error.
template <class F>
auto catch_exceptions(F&& f) noexcept -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return Err(current_exception_error());
  }
}

}  // namespace quarn_core

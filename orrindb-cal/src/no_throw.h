#pragma once
// The exception boundary of the store bridge. Its callers (the Python class,
// the analysis engine, the CAL executor) take errors as values only, so an
// exception raised below an operation (an allocation failure, a library
// that throws) is turned into "SYS-E001: internal error: <operation>:
// <what>" where the operation is entered, and goes no further.
#include <string_view>
#include <type_traits>
#include <utility>

#include "orrindb-core/orrindb_error.h"

namespace orrindb_cal {

// The internal error for the exception being handled; call only inside a
// catch block. Never throws: when even the message cannot be built, the
// text is "out of memory".
orrindb_core::OrrinDbError current_exception_error(std::string_view operation) noexcept;

// f(), which returns a Result; an exception becomes its internal error.
template <class F>
auto no_throw(std::string_view operation, F&& f) noexcept -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return orrindb_core::Err(current_exception_error(operation));
  }
}

// f() for operations that cannot fail: an exception gives `fallback`.
template <class F, class T>
auto no_throw_or(T fallback, F&& f) noexcept -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return fallback;
  }
}

}  // namespace orrindb_cal

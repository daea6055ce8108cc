#pragma once
// Errors from the layers below, as the interface reports them: a handle
// error of kind k becomes variant k + 3 with the same message (for I/O
// errors the same kind and context); an engine error goes through the
// handle layer's conversion first.
#include <type_traits>
#include <utility>

#include "quarn/src/error.h"

namespace quarn_core {
class TolveError;
}
namespace quarn_sdk_kit::handle_api {
class QuarnError;
}

namespace quarn {

Error from_handle_error(quarn_sdk_kit::handle_api::QuarnError e);
Error from_engine_error(quarn_core::TolveError e);

// The error for the exception being handled; call only inside a catch
// block. Error "Out of memory" when memory ran out. Never throws.
Error current_exception_error() noexcept;

// f(), whose result is a Result or a Poll of one: the interface's barrier.
// Every operation an embedder calls runs inside it, so an exception raised
// below (an allocation that failed) comes back as the operation's error.
template <class F>
auto no_throw(F&& f) noexcept -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return Err(current_exception_error());
  }
}

}  // namespace quarn

#pragma once
// Errors are values: every fallible engine operation returns Result<T>.
#include <expected>

#include "quarn_core/tolve_error.h"

namespace quarn_core {

template <class T>
using Result = std::expected<T, TolveError>;

inline std::unexpected<TolveError> Err(TolveError e) { return std::unexpected<TolveError>(std::move(e)); }

}  // namespace quarn_core

// QTRY(expr): evaluates a Result; returns its error from the enclosing
// function, else yields the value (a GNU statement expression).
#define QTRY(expr)                                                      \
  ({                                                                    \
    auto _qtry_r = (expr);                                              \
    if (!_qtry_r.has_value()) [[unlikely]]                              \
      return std::unexpected(std::move(_qtry_r).error());               \
    std::move(_qtry_r).value();                                         \
  })

// QTRY_VOID(expr): as QTRY for a Result<void>.
#define QTRY_VOID(expr)                                                 \
  do {                                                                  \
    auto _qtry_r = (expr);                                              \
    if (!_qtry_r.has_value()) [[unlikely]]                              \
      return std::unexpected(std::move(_qtry_r).error());               \
  } while (0)

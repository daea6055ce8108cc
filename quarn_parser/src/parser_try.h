#pragma once
// PTRY(expr): evaluates a ParseResult; returns its error from the enclosing
// function, else yields the value (a GNU statement expression).
//
// Use it as a whole initializer or argument, never after other members of
// the same initializer have been built (T{std::move(a), PTRY(f())}): clang
// does not destroy those when the statement expression returns.
#include <expected>
#include <utility>

#define PTRY(expr)                                        \
  ({                                                      \
    auto _ptry_r = (expr);                                \
    if (!_ptry_r.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(_ptry_r).error()); \
    std::move(_ptry_r).value();                           \
  })

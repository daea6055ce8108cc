#pragma once
// PTRY(expr): evaluates a ParseResult; returns its error from the enclosing
// function, else yields the value (a GNU statement expression).
#include <expected>
#include <utility>

#define PTRY(expr)                                        \
  ({                                                      \
    auto _ptry_r = (expr);                                \
    if (!_ptry_r.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(_ptry_r).error()); \
    std::move(_ptry_r).value();                           \
  })

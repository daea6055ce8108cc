#pragma once
// How foreign failures become the store's error: engine and operating-system
// failures are storage errors carrying their text, key-derivation failures
// are crypto errors. STORE_TRY unwraps the store's Result.
#include <string_view>
#include <system_error>

#include "orrindb-core/orrindb_error.h"
#include "quarn/src/error.h"

namespace orrindb_store {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;
using orrindb_core::Result;

// "STO-E001: storage error: " followed by the text of the failure.
OrrinDbError db_err(const quarn::Error& e);
OrrinDbError db_err(const std::error_code& e);
OrrinDbError db_err(std::string_view text);

// "CRY-E001: crypto error: " followed by the text of the failure.
OrrinDbError kdf_err(const std::error_code& e);
OrrinDbError kdf_err(std::string_view text);

// An engine result as a store result.
template <class T>
Result<T> from_engine(quarn::Result<T> r) {
  if (!r) return Err(db_err(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace orrindb_store

// STORE_TRY(expr): evaluates a Result of the store; returns its error from
// the enclosing function, else yields the value (a GNU statement expression).
#define STORE_TRY(expr)                                                 \
  ({                                                                    \
    auto _store_r = (expr);                                             \
    if (!_store_r.has_value()) [[unlikely]]                             \
      return std::unexpected(std::move(_store_r).error());              \
    std::move(_store_r).value();                                        \
  })

// STORE_TRY_VOID(expr): as STORE_TRY for a Result<void>.
#define STORE_TRY_VOID(expr)                                            \
  do {                                                                  \
    auto _store_r = (expr);                                             \
    if (!_store_r.has_value()) [[unlikely]]                             \
      return std::unexpected(std::move(_store_r).error());              \
  } while (0)

#pragma once
// How a failure of the memory store reaches the analysis engine: as the
// engine's substrate error (TES-E001) carrying the store's display text, so
// the engine sees "TES-E001 substrate call failed: MEM-E001: grain not
// found: ..." and loses nothing of what the store said.
#include <string>

#include "orrindb-core/orrindb_error.h"
#include "tessor/src/error.h"

namespace orrindb_tessor {

tessor::Error we(const orrindb_core::OrrinDbError& error);

// A substrate error of the adapter's own (a message that is no store text).
inline std::unexpected<tessor::Error> substrate_err(std::string message) {
  return tessor::Err(tessor::ErrorKind::Substrate, std::move(message));
}
// A proposal line the adapter cannot run (TES-E002).
inline std::unexpected<tessor::Error> cal_err(std::string message) {
  return tessor::Err(tessor::ErrorKind::CalUnsupported, std::move(message));
}

}  // namespace orrindb_tessor

// WTRY(expr): evaluates a Result of the store; returns its error as the
// engine's substrate error, else yields the value.
#define WTRY(expr)                                                      \
  ({                                                                    \
    auto _wtry_r = (expr);                                              \
    if (!_wtry_r.has_value()) [[unlikely]]                              \
      return std::unexpected(::orrindb_tessor::we(_wtry_r.error()));    \
    std::move(_wtry_r).value();                                         \
  })

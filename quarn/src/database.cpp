/*
 * Opens connections on the shared handle and reports its I/O back end, turning the handle layer's
 * failures into this interface's terms: an Error from connect, a null pointer from io.
 */
#include "quarn/src/database.h"

#include "quarn/src/connection.h"
#include "quarn/src/error_convert.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"
#include "quarn_sdk_kit/src/handle_api/database.h"

namespace quarn {

Result<connection::Connection> Database::connect() const {
  return no_throw([&]() -> Result<connection::Connection> {
    auto c = handle_->connect();
    if (!c) return Err(from_handle_error(std::move(c).error()));
    return connection::Connection(std::move(*c), nullptr);
  });
}

std::shared_ptr<quarn_core::io::IO> Database::io() const {
  try {
    auto io = handle_->io();
    // A refusal and an exception both end as null, so callers must test the pointer.
    if (!io) return nullptr;
    return std::move(*io);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace quarn

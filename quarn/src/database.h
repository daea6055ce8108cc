#pragma once
// Database: one open database, as Builder::build returns it. It hands out
// connections, each with its own engine connection and transaction state.
#include <memory>

#include "quarn/src/error.h"

namespace quarn_core::io {
class IO;
}
namespace quarn_sdk_kit::handle_api {
class QuarnDatabase;
}

namespace quarn {

namespace connection {
class Connection;
}

class Database {
 public:
  explicit Database(std::shared_ptr<quarn_sdk_kit::handle_api::QuarnDatabase> handle) : handle_(std::move(handle)) {}

  // A new connection: no I/O hook, nothing pending. Synchronous.
  Result<connection::Connection> connect() const;

  // The back end the database runs on: what a blocking caller passes to
  // block_on when the back end must be stepped to finish its reads.
  std::shared_ptr<quarn_core::io::IO> io() const;

  const std::shared_ptr<quarn_sdk_kit::handle_api::QuarnDatabase>& handle() const { return handle_; }

 private:
  std::shared_ptr<quarn_sdk_kit::handle_api::QuarnDatabase> handle_;
};

}  // namespace quarn

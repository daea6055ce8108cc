#pragma once
// QuarnDatabase: the database handle. It holds the options of one database,
// chooses the I/O back end and storage, drives the engine's resumable open
// (to its end on the calling thread, or one step per call for an
// asynchronous caller that runs the back end itself) and makes connection
// handles.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarn_core/database_options.h"
#include "quarn_core/io/io_result.h"
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

struct quarn_database_config_t;

namespace quarn_core {
class Database;
struct OpenDbAsyncState;
namespace storage {
class DatabaseStorage;
}
}  // namespace quarn_core

namespace quarn_sdk_kit::handle_api {

class QuarnConnection;

struct QuarnDatabaseConfig {
  std::string path;
  std::optional<std::string> experimental_features;
  // Present only when both cipher and key were given.
  std::optional<quarn_core::EncryptionOpts> encryption;
  std::optional<std::string> vfs;
  // A ready-made back end or storage supplied by an embedder (never by C).
  std::shared_ptr<quarn_core::io::IO> io;
  std::shared_ptr<quarn_core::storage::DatabaseStorage> db_file;
  bool async_io = false;

  // Reads and copies the C record, checking it in a fixed order.
  static QResult<QuarnDatabaseConfig> from_capi(const ::quarn_database_config_t* config);
  // The feature switches named in experimental_features (split at commas,
  // trimmed, compared exactly).
  quarn_core::DatabaseOptions database_opts() const;
};

enum class QuarnDatabaseOpenPhase : uint8_t { Init = 0, Opening = 1, Opened = 2 };

class QuarnDatabase : public std::enable_shared_from_this<QuarnDatabase> {
 public:
  // No I/O; cannot fail.
  static std::shared_ptr<QuarnDatabase> create(QuarnDatabaseConfig config);
  ~QuarnDatabase();
  QuarnDatabase(const QuarnDatabase&) = delete;
  QuarnDatabase& operator=(const QuarnDatabase&) = delete;

  // One call of the open: done once the database is open; in the
  // asynchronous mode pending with the completion to wait for (run io()'s
  // back end, then call again). A second call after done is done again.
  QResult<quarn_core::io::IOResult<>> open();
  // A new connection handle; Misuse "database must be opened first" before
  // open has completed.
  QResult<std::shared_ptr<QuarnConnection>> connect();
  // The chosen back end; Misuse "io must be opened" before one was chosen.
  QResult<std::shared_ptr<quarn_core::io::IO>> io() const;

  const QuarnDatabaseConfig& config() const { return config_; }
  QuarnDatabaseOpenPhase phase() const;
  // The engine database once open (else null).
  std::shared_ptr<quarn_core::Database> engine() const;

 private:
  explicit QuarnDatabase(QuarnDatabaseConfig config);
  struct OpenState;

  QuarnDatabaseConfig config_;
  mutable std::mutex db_mu_;
  std::shared_ptr<quarn_core::Database> db_;
  mutable std::mutex open_mu_;
  std::unique_ptr<OpenState> open_state_;
  mutable std::mutex io_mu_;
  std::shared_ptr<quarn_core::io::IO> io_;
};

}  // namespace quarn_sdk_kit::handle_api

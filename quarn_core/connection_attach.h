#pragma once
// The progress of one ATTACH: the file is opened and its pager made in
// steps that may wait for I/O; only the last step publishes the database in
// the connection, so an attach abandoned half way leaves no trace.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/database.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core {

struct AttachDatabaseState {
  enum class Stage : uint8_t { Start, Initialising, Ready, Finished };
  Stage stage = Stage::Start;
  std::string alias;
  std::shared_ptr<Database> database;
  std::shared_ptr<storage::Pager> pager;
  InitState init;
  std::optional<storage::EncryptionKey> key;
  bool fresh = false;
  bool readonly = false;
};

}  // namespace quarn_core

#pragma once
// The progress of one ATTACH: the file is opened and its pager made in
// steps that may wait for I/O; only the last step publishes the database in
// the connection, so an attach abandoned half way leaves no trace.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn_core/database.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core {

struct AttachDatabaseState {
  enum class Stage : uint8_t { Start, Initialising, Bootstrapping, Ready, Finished };
  Stage stage = Stage::Start;
  std::string alias;
  std::shared_ptr<Database> database;
  std::shared_ptr<storage::Pager> pager;
  InitState init;
  std::optional<storage::EncryptionKey> key;
  bool fresh = false;
  bool readonly = false;
  // A fresh file under a main database in the multi-version mode gets a
  // store of its own, bootstrapped on this private connection.
  std::shared_ptr<Connection> bootstrap_conn;
  mvcc::BootstrapState bootstrap;
};

// What a database the connection opens beside main (attached, temporary)
// may use of main's features: the schema features, never encryption,
// auto-vacuum, ATTACH itself or shared logging.
DatabaseOptions options_beside_main(const DatabaseOptions& main);

// The page size of a database the connection creates, from its page-size
// setting (65536 stored as 1): anything that is not a page size gives 4096.
storage::PageSize page_size_for_new_database(uint16_t setting);

}  // namespace quarn_core

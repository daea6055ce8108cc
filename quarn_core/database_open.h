#pragma once
// The resumable open of a database file and the process-wide registry that
// keeps one Database per file.
//
// OpenDbAsyncState phases, each resumable where it waits:
//   Init              build the Database record (never waits)
//   ValidatingHeader  InitFile (pager, page 1 of an empty file in memory)
//                     -> Validate (header checks; a rollback-journal file
//                     opened for writing is switched to the log)
//                     -> WriteHeader (page 1 written straight to the file)
//                     -> OpenWal (the log's in-process state and handle)
//   ReadingHeader     schema cookie; the database is shared from here and
//                     its schema locked until the scan ends
//   LoadingSchema     the schema table scan (schema_scan.h)
//   BootstrapMvStore  a multi-version file's store (opened with the log)
//                     brought to the file's state on a connection made for it
//   Done              hand the database out, releasing the schema-loading
//                     connection and its pager
// After an error the state keeps what it held; dropping it releases the
// schema lock, the pager and connection, and any registry reservation.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/database.h"
#include "quarn_core/io/file_id.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema_scan.h"
#include "quarn_core/storage/page.h"

namespace quarn_core {

enum class OpenDbAsyncPhase : uint8_t { Init, ValidatingHeader, ReadingHeader, LoadingSchema, BootstrapMvStore, Done };
const char* open_phase_name(OpenDbAsyncPhase p);

struct HeaderValidationState {
  enum class Kind : uint8_t { InitFile, Validate, WriteHeader, OpenWal };
  Kind kind = Kind::InitFile;
  InitState init;
  std::shared_ptr<storage::Pager> pager;
  bool read_only = false;
  bool log_present = false;
  bool mvcc = false;
  // The header's page count when the file is shorter; 0 otherwise.
  uint32_t unbacked_page_count = 0;
  std::optional<io::Completion> write;
};

struct OpenDbAsyncState {
  OpenDbAsyncPhase phase = OpenDbAsyncPhase::Init;
  std::shared_ptr<Database> building_db;
  HeaderValidationState header_validation;
  std::optional<storage::EncryptionKey> encryption_key;
  std::shared_ptr<Database> db;
  std::shared_ptr<storage::Pager> pager;
  std::shared_ptr<Connection> conn;
  std::unique_lock<std::mutex> schema_guard;
  MakeFromBtreeState make_from_btree;
  std::shared_ptr<Connection> bootstrap_conn;
  mvcc::BootstrapState bootstrap_state;
  std::optional<io::FileId> registry_key;

  OpenDbAsyncState();
  ~OpenDbAsyncState();
  OpenDbAsyncState(const OpenDbAsyncState&) = delete;
  OpenDbAsyncState& operator=(const OpenDbAsyncState&) = delete;
};

}  // namespace quarn_core

#pragma once
// DurableStorage: where the store's commits become durable. The logical log
// of this database is the usual back end; an embedder may bring its own.
//
// Only what opening the store needs is here yet: the commit writes through
// further operations of the same interface once the log's record format is
// in place.
#include <memory>
#include <string>

#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core::mvcc::database {

class DurableStorage {
 public:
  virtual ~DurableStorage() = default;
  // The page encryption the storage applies to what it writes; null when it
  // writes in clear.
  virtual std::shared_ptr<const storage::EncryptionContext> encryption_ctx() const = 0;
};

// The database's own logical-log file, opened and held for the log that
// writes into it.
class LogFileStorage final : public DurableStorage {
 public:
  LogFileStorage(io::FileRef file, std::shared_ptr<io::IO> io, std::shared_ptr<const storage::EncryptionContext> enc)
      : file_(std::move(file)), io_(std::move(io)), enc_(std::move(enc)) {}

  std::shared_ptr<const storage::EncryptionContext> encryption_ctx() const override { return enc_; }
  const io::FileRef& file() const { return file_; }
  const std::shared_ptr<io::IO>& io() const { return io_; }

 private:
  io::FileRef file_;
  std::shared_ptr<io::IO> io_;
  std::shared_ptr<const storage::EncryptionContext> enc_;
};

// Where the logical log of the database at `db_path` lives: the full file
// name followed by "-log", so that every database has a log of its own
// ("data.db" -> "data.db-log", "data.sqlite" -> "data.sqlite-log").
std::string log_path_for(const std::string& db_path);

}  // namespace quarn_core::mvcc::database

#pragma once
// Database: one open database file, shared by every connection to it. A
// process holds at most one per file (the registry in database_registry.h
// hands it out); it owns what all connections of the file share: the file's
// storage, the log's in-process state, the buffer pool, the pending page 1
// of a still-empty file, the published schema and the built-in symbols.
//
// Connections are made from it (connect) and count themselves in
// `connection_count`; the last one to close checkpoints the log away.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quarn_core/database_options.h"
#include "quarn_core/ext/shared_symbols.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/wal_file_shared.h"

namespace quarn_core::io {
class IO;
}  // namespace quarn_core::io

namespace quarn_core::mvcc {
class MvStore;
}  // namespace quarn_core::mvcc

namespace quarn_core::storage {
class BufferPool;
class DatabaseStorage;
class Pager;
class PendingPage1;
class Wal;
}  // namespace quarn_core::storage

namespace quarn_core {

class Connection;
namespace schema {
class Schema;
class PublishedSchema;
}  // namespace schema
struct OpenDbAsyncState;

// Progress of making a pager for the database (database_init.cpp).
struct InitState {
  enum class Kind : uint8_t { Start, ReadPage1, LoadHeader };
  Kind kind = Kind::Start;
  std::shared_ptr<io::Buffer> buffer;
  std::optional<io::Completion> completion;
  std::shared_ptr<std::atomic<int32_t>> bytes_read;
  std::shared_ptr<storage::Pager> pager;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  std::string path;
  std::string wal_path;
  DynAllocator allocator;
  std::shared_ptr<storage::DatabaseStorage> db_file;
  std::shared_ptr<io::IO> io;
  std::shared_ptr<storage::BufferPool> buffer_pool;
  storage::WalFileSharedRef shared_wal;
  std::shared_ptr<storage::PendingPage1> init_page1;
  std::shared_ptr<std::mutex> page1_alloc_lock = std::make_shared<std::mutex>();
  OpenFlags open_flags;
  DatabaseOptions opts;
  storage::AtomicCipherMode encryption_cipher_mode;
  std::atomic<int64_t> connection_count{0};

  // What this database registers of its own for every connection it
  // opens, over the engine's built-ins (engine_builtin_symbols), which every
  // database shares as they are: empty unless a host adds to it.
  mutable std::shared_mutex builtin_syms_lock;
  ext::SymbolTable builtin_syms;
  // What every connection starts from: the engine's table while the
  // database has nothing of its own, else one copy of both for them all
  // while it stays as it is.
  ext::SharedSymbols builtin_syms_shared;

  // ---- opening (database_open.cpp, database_registry.cpp)
  using DatabaseStorageRef = std::shared_ptr<storage::DatabaseStorage>;
  using Opened = io::IOStep<std::shared_ptr<Database>>;

  // One step of the open without the registry.
  static Opened open_with_flags_bypass_registry_async_internal(OpenDbAsyncState& state,
                                                               const std::shared_ptr<io::IO>& io,
                                                               std::string_view path, const DatabaseStorageRef& db_file,
                                                               OpenFlags flags, const DatabaseOptions& opts,
                                                               const std::optional<EncryptionOpts>& encryption,
                                                               const DynAllocator& allocator);
  // One step of the open through the registry: a live database of the same
  // file is handed out when its encryption matches; a concurrent open of
  // the file makes this one wait (pending with the yield completion).
  static Opened open_with_flags_async_with_allocator(OpenDbAsyncState& state, const std::shared_ptr<io::IO>& io,
                                                     std::string_view path, const DatabaseStorageRef& db_file,
                                                     OpenFlags flags, const DatabaseOptions& opts,
                                                     const std::optional<EncryptionOpts>& encryption,
                                                     const DynAllocator& allocator);
  // The same with the effective flags and the default allocator.
  static Opened open_with_flags_async(OpenDbAsyncState& state, const std::shared_ptr<io::IO>& io,
                                      std::string_view path, const DatabaseStorageRef& db_file, OpenFlags flags,
                                      const DatabaseOptions& opts, const std::optional<EncryptionOpts>& encryption);
  // Blocking forms over a storage the caller made.
  static Result<std::shared_ptr<Database>> open_with_flags_with_allocator(
      const std::shared_ptr<io::IO>& io, std::string_view path, const DatabaseStorageRef& db_file, OpenFlags flags,
      const DatabaseOptions& opts, const std::optional<EncryptionOpts>& encryption, const DynAllocator& allocator);
  static Result<std::shared_ptr<Database>> open_with_flags(const std::shared_ptr<io::IO>& io, std::string_view path,
                                                           const DatabaseStorageRef& db_file, OpenFlags flags,
                                                           const DatabaseOptions& opts,
                                                           const std::optional<EncryptionOpts>& encryption);
  // Blocking open by path: the registry first, then the file is opened and
  // its storage made.
  static Result<std::shared_ptr<Database>> open_file_with_flags(const std::shared_ptr<io::IO>& io,
                                                                std::string_view path, OpenFlags flags,
                                                                const DatabaseOptions& opts,
                                                                const std::optional<EncryptionOpts>& encryption);
  // The flags an open really uses. Logging shared across processes is not
  // offered yet: asking for it is refused.
  static Result<OpenFlags> effective_open_flags_for_path(const io::IO& io, std::string_view path, OpenFlags flags,
                                                         bool multiprocess_wal);
  // The database of the file at `path` when this process has it open
  // already (a strong reference, so that it stays while the caller opens
  // through the registry); none for memory paths and files not open.
  static std::shared_ptr<Database> live_in_process(io::IO& io, std::string_view path);
  // The in-memory back end for memory paths (after trimming blanks), the
  // system-call back end otherwise.
  static std::shared_ptr<io::IO> io_for_path(std::string_view path);

  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- the published schema
  // Connections share the published catalog and copy it before changing it.
  std::shared_ptr<schema::Schema> schema() const;
  // Replaces the published catalog whatever its version (the open, VACUUM).
  void publish_schema(std::shared_ptr<schema::Schema> s);
  // Publishes `s` only when its version is newer than the published one
  // (unsigned comparison): a committed change, or a re-read of the file.
  void update_schema_if_newer(std::shared_ptr<schema::Schema> s);
  const schema::PublishedSchema& published_schema() const { return *published_; }
  // The same by a holder of `guard` over schema_mutex().
  void publish_schema_locked(std::shared_ptr<schema::Schema> s, const std::unique_lock<std::mutex>& guard);
  // The published catalog itself, for a holder of schema_mutex().
  std::shared_ptr<schema::Schema>& schema_slot_locked(const std::unique_lock<std::mutex>& guard);
  // Held by the open while it reads the schema, so that no connection sees
  // half of it.
  std::mutex& schema_mutex() const;

  // ---- the multi-version store: empty unless the database is in the
  // multi-version mode. A reader that loaded the store keeps it alive while
  // it is swapped out.
  std::shared_ptr<mvcc::MvStore> mv_store() const { return mv_store_.load(); }
  // Installs `store` (null empties the slot); returns the one it replaced.
  std::shared_ptr<mvcc::MvStore> exchange_mv_store(std::shared_ptr<mvcc::MvStore> store) {
    std::shared_ptr<mvcc::MvStore> replaced = mv_store_.exchange(std::move(store));
    mv_store_generation_.fetch_add(1, std::memory_order_acq_rel);
    return replaced;
  }
  // Moves after every exchange of the slot: a holder of a store read after
  // it saw generation g knows the slot unchanged while it still reads g.
  // Loading the slot itself takes a lock and a count shared by every
  // thread; this is one plain read.
  uint64_t mv_store_generation() const { return mv_store_generation_.load(std::memory_order_acquire); }

  // ---- the key the database was opened with
  // Remembers a keyed digest of the key (never the key itself).
  void remember_key(const std::optional<storage::EncryptionKey>& key);
  // True when `key` under `cipher` is what the database was opened with;
  // the digests are compared in constant time.
  bool same_encryption(storage::CipherMode cipher, const std::optional<storage::EncryptionKey>& key) const;

  // The canonical absolute path of the file; "" for a memory database; the
  // path unchanged when the system cannot resolve it.
  std::string get_database_canonical_path() const;
  bool is_memory() const { return is_memory_path(path); }
  bool is_readonly() const { return open_flags.contains(OpenFlags::ReadOnly()); }

  // ---- pagers (database_init.cpp)
  // One step of making a pager over the file: page size and reserved space
  // from the header (or the log), cipher, log handle, auto-vacuum mode.
  io::IOStep<std::shared_ptr<storage::Pager>> _init_nonblock(InitState& state,
                                                             const std::optional<storage::EncryptionKey>& key);
  // The same, waiting on the I/O back end.
  Result<std::shared_ptr<storage::Pager>> _init(const std::optional<storage::EncryptionKey>& key);
  // A log handle for a new pager, positioned at the in-process state's end.
  Result<std::shared_ptr<storage::Wal>> build_wal(std::pair<storage::WalChecksum, uint64_t> position,
                                                  std::shared_ptr<storage::BufferPool> pool);

  // ---- connections (connection.cpp)
  Result<std::shared_ptr<Connection>> connect();
  Result<std::shared_ptr<Connection>> connect_with_encryption(std::optional<storage::EncryptionKey> key);
  Result<std::shared_ptr<Connection>> _connect(bool mvcc_bootstrap, std::shared_ptr<storage::Pager> pager,
                                               std::optional<storage::EncryptionKey> key);
  std::shared_ptr<Connection> _connect_with_pager_and_default_cache_size(
      bool mvcc_bootstrap, std::shared_ptr<storage::Pager> pager, std::optional<storage::EncryptionKey> key,
      int32_t default_cache_size, const std::shared_ptr<const ext::SymbolTable>& engine_symbols);

 private:
  std::unique_ptr<schema::PublishedSchema> published_;
  std::atomic<std::shared_ptr<mvcc::MvStore>> mv_store_;
  std::atomic<uint64_t> mv_store_generation_{0};
  mutable std::mutex key_mu_;
  std::array<uint8_t, 32> key_salt_{};
  std::optional<std::array<uint8_t, 32>> key_digest_;
};

// The reserved bytes at the end of every page that `cipher` takes; none for
// no cipher.
std::optional<uint8_t> reserved_bytes_for_cipher(storage::CipherMode cipher);

// The path of the logical log of multi-version databases: the full file
// name followed by "-log", so that "data.db" and "data.sqlite" in one
// folder never share a log.
std::string mvcc_log_path(std::string_view db_path);

}  // namespace quarn_core

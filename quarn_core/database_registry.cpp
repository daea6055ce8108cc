// The process-wide registry: one Database per file. An entry is reserved
// while an open of the file runs, then holds a weak reference to the
// database; a dead reference is replaced by the next open. The registry's
// mutex is held only around look-ups and updates, never while an open runs.
#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "quarn_core/connection.h"
#include "quarn_core/database_open.h"
#include "quarn_core/database_shared_wal.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

namespace {

struct RegistryEntry {
  bool reserved = false;
  std::weak_ptr<Database> db;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<io::FileId, RegistryEntry> map;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: opens may run at exit
  return *r;
}

void release_reservation(const io::FileId& key) {
  std::lock_guard g(registry().mu);
  auto it = registry().map.find(key);
  if (it != registry().map.end() && it->second.reserved) registry().map.erase(it);
}

TolveError no_encryption_options() {
  return TolveError::invalid_argument("Database is encrypted but no encryption options provided");
}

// A live database is handed out only to an open that brings the cipher and
// key it was opened with; anything else would give a wrong key the
// decrypted pages.
Result<void> check_live_encryption(const Database& db, const std::optional<EncryptionOpts>& encryption) {
  const bool encrypted = db.encryption_cipher_mode.get() != storage::CipherMode::None;
  if (encrypted && !encryption) return Err(no_encryption_options());
  if (!encryption) return {};
  auto key = storage::EncryptionKey::from_hex_string(encryption->hexkey);
  auto cipher = storage::cipher_mode_from_str(encryption->cipher);
  if (!key) return Err(key.error());
  if (!cipher) return Err(cipher.error());
  if (!db.same_encryption(*cipher, std::optional(std::move(*key))))
    return Err(TolveError::invalid_argument("Database is already open with other encryption options"));
  return {};
}

}  // namespace

OpenDbAsyncState::~OpenDbAsyncState() {
  if (registry_key) release_reservation(*registry_key);
}

std::shared_ptr<Database> Database::live_in_process(io::IO& io, std::string_view path) {
  if (is_memory_path(path)) return nullptr;
  auto id = io.file_id(path);
  if (!id) return nullptr;
  std::lock_guard g(registry().mu);
  auto it = registry().map.find(*id);
  return it == registry().map.end() ? nullptr : it->second.db.lock();
}

std::shared_ptr<io::IO> Database::io_for_path(std::string_view path) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!path.empty() && blank(path.front())) path.remove_prefix(1);
  while (!path.empty() && blank(path.back())) path.remove_suffix(1);
  if (is_memory_path(path)) return io::MemoryIO::new_();
  QDEBUG("Using IO backend 'syscall'");
  return io::UnixIO::new_();
}

Result<OpenFlags> Database::effective_open_flags_for_path(const io::IO& io, std::string_view path, OpenFlags flags,
                                                          bool multiprocess_wal) {
  if (!multiprocess_wal) return flags;
  if (is_memory_path(path))
    return Err(TolveError::invalid_argument(
        fmt::format("experimental multiprocess WAL is not supported for in-memory database path '{}'", path)));
  if (!io.supports_shared_wal_coordination())
    return Err(TolveError::invalid_argument(
        fmt::format("experimental multiprocess WAL is not supported by the active IO backend for '{}'", path)));
  if (!QTRY(path_allows_shared_wal_coordination(path)))
    return Err(TolveError::invalid_argument(
        fmt::format("experimental multiprocess WAL is not supported on the filesystem backing '{}'", path)));
  if (flags.contains(OpenFlags::ReadOnly())) return flags;
  // Several processes write the file: none may hold it exclusively. Each
  // holds it shared instead (see hold_file_for_multiprocess_wal).
  return flags | OpenFlags::NoLock();
}

Database::Opened Database::open_with_flags_async_with_allocator(OpenDbAsyncState& st,
                                                                const std::shared_ptr<io::IO>& io,
                                                                std::string_view path,
                                                                const DatabaseStorageRef& db_file, OpenFlags flags,
                                                                const DatabaseOptions& opts,
                                                                const std::optional<EncryptionOpts>& encryption,
                                                                const DynAllocator& allocator) {
  if (st.phase == OpenDbAsyncPhase::Init && !st.registry_key && !is_memory_path(path)) {
    // Without the file's identity two Database objects could end up over
    // one file, each with its own log state and catalog: refuse instead.
    auto id = io->file_id(path);
    if (!id) return Err(id.error());
    std::unique_lock g(registry().mu);
    auto& entry = registry().map[*id];
    if (entry.reserved) return io::IOResult<std::shared_ptr<Database>>::io(io::Completion::new_yield());
    if (auto live = entry.db.lock()) {
      g.unlock();
      QDEBUG("took database \"{}\" from the registry", path);
      QTRY_VOID(check_live_encryption(*live, encryption));
      return io::IOResult<std::shared_ptr<Database>>::done(std::move(live));
    }
    entry = RegistryEntry{true, {}};
    st.registry_key = *id;
  }
  auto r = open_with_flags_bypass_registry_async_internal(st, io, path, db_file, flags, opts, encryption, allocator);
  if (r && r->is_io()) return r;
  if (st.schema_guard.owns_lock()) st.schema_guard.unlock();
  if (auto key = std::exchange(st.registry_key, std::nullopt)) {
    std::lock_guard g(registry().mu);
    if (r) registry().map[*key] = RegistryEntry{false, r->value()};
    else registry().map.erase(*key);
  }
  return r;
}

Database::Opened Database::open_with_flags_async(OpenDbAsyncState& st, const std::shared_ptr<io::IO>& io,
                                                 std::string_view path, const DatabaseStorageRef& db_file,
                                                 OpenFlags flags, const DatabaseOptions& opts,
                                                 const std::optional<EncryptionOpts>& encryption) {
  OpenFlags effective = QTRY(effective_open_flags_for_path(*io, path, flags, opts.enable_multiprocess_wal));
  return open_with_flags_async_with_allocator(st, io, path, db_file, effective, opts, encryption,
                                              default_allocator());
}

Result<std::shared_ptr<Database>> Database::open_with_flags_with_allocator(
    const std::shared_ptr<io::IO>& io, std::string_view path, const DatabaseStorageRef& db_file, OpenFlags flags,
    const DatabaseOptions& opts, const std::optional<EncryptionOpts>& encryption, const DynAllocator& allocator) {
  OpenDbAsyncState st;
  for (;;) {
    auto r = open_with_flags_async_with_allocator(st, io, path, db_file, flags, opts, encryption, allocator);
    if (!r) return Err(r.error());
    if (r->is_done()) return std::move(*r).value();
    const auto& c = r->completions().single;
    if (!c.is_empty() && c.type() == io::CompletionType::Yield) std::this_thread::yield();
    else QTRY_VOID(io->wait_for_completion(c));
  }
}

Result<std::shared_ptr<Database>> Database::open_with_flags(const std::shared_ptr<io::IO>& io, std::string_view path,
                                                            const DatabaseStorageRef& db_file, OpenFlags flags,
                                                            const DatabaseOptions& opts,
                                                            const std::optional<EncryptionOpts>& encryption) {
  return open_with_flags_with_allocator(io, path, db_file, flags, opts, encryption, default_allocator());
}

Result<std::shared_ptr<Database>> Database::open_file_with_flags(const std::shared_ptr<io::IO>& io,
                                                                 std::string_view path, OpenFlags flags,
                                                                 const DatabaseOptions& opts,
                                                                 const std::optional<EncryptionOpts>& encryption) {
  OpenFlags effective = QTRY(effective_open_flags_for_path(*io, path, flags, opts.enable_multiprocess_wal));
  const bool shared_lock = opts.enable_multiprocess_wal && !flags.contains(OpenFlags::ReadOnly());
  if (!is_memory_path(path) && !live_in_process(*io, path))
    QTRY_VOID(reject_live_multiprocess_wal_for_legacy_open(*io, path, opts.enable_multiprocess_wal != 0));
  if (is_memory_path(path)) {
    auto file = QTRY(io->open_file(path, effective, true));
    return open_with_flags(io, path, storage::DatabaseFile::new_(std::move(file)), effective, opts, encryption);
  }
  // A file this process already has open is handed out by the registry
  // before the file is opened again: a second locking open of it would be
  // refused as if another process held it. Opens of one path serialise on
  // the reservation, taken before the file is opened.
  static std::mutex open_by_path_mu;
  OpenDbAsyncState st;
  std::shared_ptr<storage::DatabaseStorage> storage;
  for (;;) {
    std::unique_lock path_guard(open_by_path_mu);
    auto id = io->file_id(path);
    io::FileRef created;
    if (!id) {
      // A file that does not exist yet: create it, then take its identity.
      created = QTRY(io->open_file(path, effective, true));
      if (shared_lock) QTRY_VOID(hold_file_for_multiprocess_wal(*created, path));
      id = QTRY(io->file_id(path));
    }
    std::unique_lock g(registry().mu);
    auto& entry = registry().map[*id];
    if (entry.reserved) {
      g.unlock();
      path_guard.unlock();
      std::this_thread::yield();
      continue;
    }
    if (auto live = entry.db.lock()) {
      g.unlock();
      QTRY_VOID(check_live_encryption(*live, encryption));
      return live;
    }
    entry = RegistryEntry{true, {}};
    st.registry_key = *id;
    g.unlock();
    if (!created) {
      auto file = io->open_file(path, effective, true);
      if (!file) return Err(file.error());  // the state's drop releases the reservation
      if (shared_lock) QTRY_VOID(hold_file_for_multiprocess_wal(**file, path));
      created = std::move(*file);
    }
    storage = storage::DatabaseFile::new_(std::move(created));
    break;
  }
  for (;;) {
    auto r = open_with_flags_async_with_allocator(st, io, path, storage, effective, opts, encryption,
                                                  default_allocator());
    if (!r) return Err(r.error());
    if (r->is_done()) return std::move(*r).value();
    QTRY_VOID(io->wait_for_completion(r->completions().single));
  }
}

}  // namespace quarn_core

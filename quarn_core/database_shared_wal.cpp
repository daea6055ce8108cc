// The database's log handles and, with the multiprocess log, its
// coordination file: opening it once per database, the file-system rule, the
// guard of plain opens, and the reconciliation of the log state this process
// built with the state the file publishes.
#include <sys/statfs.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "quarn_core/database_shared_wal.h"

#include <mutex>
#include <unordered_map>

#include "quarn_core/database.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/shm_wal_coordination.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_coordination.h"

namespace quarn_core {

namespace {

// File-system type numbers of the statfs call, by name.
const char* filesystem_type_name(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x6969: return "nfs";
    case 0xff534d42: return "cifs";
    case 0xfe534d42: return "smb2";
    case 0x517b: return "smbfs";
    case 0x61636673: return "acfs";
    case 0xef53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683e: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794c7630: return "overlayfs";
    case 0x65735546: return "fuse";
    default: return "other";
  }
}

}  // namespace

bool filesystem_type_allows_shared_wal(std::string_view name) {
  // Byte locks and shared mappings are not kept coherent across the hosts
  // of a network file system.
  for (std::string_view refused : {"nfs", "cifs", "acfs", "smbfs", "afpfs", "webdav", "smb2"})
    if (name == refused) return false;
  return true;
}

Result<bool> path_allows_shared_wal_coordination(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return Err(TolveError::invalid_argument(fmt::format("path contains interior NUL bytes: {}", path)));
  std::string target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    std::filesystem::path parent = std::filesystem::path(target).parent_path();
    target = parent.empty() ? "." : parent.string();
  }
  struct statfs fs {};
  if (::statfs(target.c_str(), &fs) != 0)
    return Err(TolveError::completion(CompletionError::io_error(errno, "statfs shared WAL coordination path")));
  return filesystem_type_allows_shared_wal(filesystem_type_name(static_cast<int64_t>(fs.f_type)));
}

namespace {

// The coordination file of each open database, set once.
struct Slot {
  std::mutex mu;
  std::shared_ptr<storage::MappedSharedWalCoordination> coordination;
  bool reconciled = false;
};
std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const Database*, std::shared_ptr<Slot>>& slots() {
  static auto* s = new std::unordered_map<const Database*, std::shared_ptr<Slot>>();
  return *s;
}
std::shared_ptr<Slot> slot_of(const Database& db) {
  std::lock_guard g(slots_mutex());
  auto& s = slots()[&db];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

}  // namespace

void release_shared_wal_coordination(const Database* db) {
  std::shared_ptr<Slot> dropped;
  {
    std::lock_guard g(slots_mutex());
    auto it = slots().find(db);
    if (it == slots().end()) return;
    dropped = std::move(it->second);
    slots().erase(it);
  }
}

Result<std::optional<std::shared_ptr<storage::MappedSharedWalCoordination>>> open_shared_wal_coordination_inner(
    Database& db) {
  using Out = std::optional<std::shared_ptr<storage::MappedSharedWalCoordination>>;
  if (!db.opts.enable_multiprocess_wal) return Out{};
  if (!db.io->supports_shared_wal_coordination())
    return Err(TolveError::invalid_argument(
        fmt::format("experimental multiprocess WAL is not supported by the active IO backend for '{}'", db.path)));
  if (is_memory_path(db.path) || is_memory_path(db.wal_path))
    return Err(TolveError::invalid_argument(
        fmt::format("experimental multiprocess WAL is not supported for in-memory database path '{}'", db.path)));
  if (!QTRY(path_allows_shared_wal_coordination(db.path)))
    return Err(TolveError::invalid_argument(
        fmt::format("experimental multiprocess WAL is not supported on the filesystem backing '{}'", db.path)));
  auto slot = slot_of(db);
  std::lock_guard g(slot->mu);
  if (slot->coordination) return Out(slot->coordination);
  const std::string coordination_path = storage::coordination_path_for_wal_path(db.wal_path);
  std::shared_ptr<storage::MappedSharedWalCoordination> opened;
  if (db.is_readonly()) {
    auto existing = QTRY(storage::MappedSharedWalCoordination::open_existing(*db.io, coordination_path));
    if (!existing) return Out{};
    opened = std::move(*existing);
  } else {
    opened = QTRY(storage::MappedSharedWalCoordination::create_or_open(*db.io, coordination_path));
  }
  slot->coordination = std::move(opened);
  return Out(slot->coordination);
}

// The lock bytes of the file format, which sqlite3 locks as well: a
// sqlite3 connection that reads or writes holds the whole shared range
// shared for as long as it is open.
constexpr uint64_t kPendingByte = 0x40000000;
constexpr uint64_t kSharedFirst = kPendingByte + 2;
constexpr uint64_t kSharedSize = 510;

// A database file opened for the multiprocess log: every process of that
// mode holds the bytes below the shared range shared, which keeps out a plain
// open (it locks the whole file exclusively), and one byte of the shared
// range exclusively, which keeps out sqlite3: it would append to the log
// under these processes, knowing nothing of their coordination file, and now
// answers "database is locked" instead. A live sqlite3 connection holds every
// byte of that range, so this open is refused while it lasts.
Result<void> hold_file_for_multiprocess_wal(io::File& file, std::string_view path) {
  auto refused = [&] {
    return Err(TolveError::locking(fmt::format(
        "Failed opening database '{}'. Database is already open without experimental multiprocess WAL in another "
        "process",
        path)));
  };
  if (!QTRY(file.try_lock_range(0, kSharedFirst, false))) return refused();
  for (uint64_t b = kSharedFirst; b < kSharedFirst + kSharedSize; ++b)
    if (QTRY(file.try_lock_range(b, 1, true))) return {};
  return refused();
}

Result<void> reject_live_multiprocess_wal_for_legacy_open(io::IO& io, std::string_view path, bool multiprocess_wal) {
  if (multiprocess_wal || is_memory_path(path) || !io.supports_shared_wal_coordination()) return {};
  if (!QTRY(path_allows_shared_wal_coordination(path))) return {};
  const std::string coordination_path = storage::coordination_path_for_wal_path(fmt::format("{}-wal", path));
  auto probe = storage::MappedSharedWalCoordination::open_existing(io, coordination_path);
  // A file this process already maps (its own multiprocess database) is no
  // other process's.
  if (!probe) return {};
  if (!*probe) return {};
  if ((**probe)->open_mode() == storage::SharedWalCoordinationOpenMode::MultiProcess)
    return Err(TolveError::locking(fmt::format(
        "Failed opening database '{}'. Database is already open with experimental multiprocess WAL in another process",
        path)));
  return {};
}

Result<std::optional<std::shared_ptr<storage::Wal>>> build_shared_wal_handle(Database& db,
                                                                            std::shared_ptr<storage::BufferPool> pool) {
  using Out = std::optional<std::shared_ptr<storage::Wal>>;
  {
    std::shared_lock g(db.shared_wal->rw);
    if (!db.shared_wal->enabled.load()) return Out{};
  }
  auto authority = QTRY(open_shared_wal_coordination_inner(db));
  if (!authority) return Out{};
  auto coordination = std::make_shared<storage::ShmWalCoordination>(db.shared_wal, *authority, db.io);
  {
    // Once per database: later handles join the state the first one set up,
    // which other processes may have moved on since.
    auto slot = slot_of(db);
    std::lock_guard g(slot->mu);
    if (!slot->reconciled) {
      QTRY_VOID(coordination->reconcile_at_open());
      slot->reconciled = true;
    }
  }
  const storage::WalSnapshot s = coordination->load_snapshot();
  return Out(std::static_pointer_cast<storage::Wal>(storage::WalFile::new_with_coordination(
      db.io, std::move(coordination), {s.last_checksum, s.max_frame}, std::move(pool))));
}

}  // namespace quarn_core

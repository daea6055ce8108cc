#pragma once
// The multiprocess log of a database: its coordination file ("<path>-qshm"),
// opened once per database and process, the rule on the file systems that
// can carry it, the guard of plain opens against live multiprocess users,
// and the log handles coordinated through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "quarn_core/result.h"
#include "quarn_core/storage/wal_format.h"

namespace quarn_core::io {
class File;
class IO;
}
namespace quarn_core::storage {
class BufferPool;
class MappedSharedWalCoordination;
class Wal;
}  // namespace quarn_core::storage

namespace quarn_core {

class Database;

// The database's coordination file, opened on first use and kept for the
// database's life; none when the multiprocess log is off, or a read-only
// open finds no coordination file (the database then runs in-process).
Result<std::optional<std::shared_ptr<storage::MappedSharedWalCoordination>>> open_shared_wal_coordination_inner(
    Database& db);
// Forgets the database's coordination file (its destructor).
void release_shared_wal_coordination(const Database* db);
// Whether the file system holding `path` (or, before it exists, its
// directory) can carry the coordination file.
Result<bool> path_allows_shared_wal_coordination(std::string_view path);
// Network and remote file systems ("nfs", "cifs", "acfs", "smbfs", "afpfs",
// "webdav") cannot: their byte locks and shared mappings are not kept
// coherent between hosts.
bool filesystem_type_allows_shared_wal(std::string_view type_name);
// Takes the locks a process of the multiprocess log holds on the database
// file while it has it open: they keep plain opens and sqlite3 out, and are
// refused while either holds the file.
Result<void> hold_file_for_multiprocess_wal(io::File& file, std::string_view path);
// A plain open of a database that a live process uses with the multiprocess
// log is refused.
Result<void> reject_live_multiprocess_wal_for_legacy_open(io::IO& io, std::string_view path, bool multiprocess_wal);
// A log handle coordinated through the coordination file, or none when the
// database has none. The first handle of the database reconciles the log
// state with the file.
Result<std::optional<std::shared_ptr<storage::Wal>>> build_shared_wal_handle(
    Database& db, std::shared_ptr<storage::BufferPool> pool);

}  // namespace quarn_core

#pragma once
// Reuse of the log state that the coordination file publishes, at open,
// instead of a scan of the whole log: only when a few cheap reads prove that
// the log on disk is the one the file describes (its header, its length and
// its last frame) and that the published backfill progress still holds for
// the database file. Any failed proof falls back to the scan and says why.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/storage/wal_file_shared.h"
#include "quarn_core/storage/wal_format.h"

namespace quarn_core::io {
class IO;
class File;
struct OpenFlags;
}  // namespace quarn_core::io

namespace quarn_core::storage {

class DatabaseStorage;
class MappedSharedWalCoordination;
struct DatabaseIdentity;
struct SharedWalCoordinationHeader;

// Why the log file does not match the published snapshot.
enum class AuthoritySnapshotRebuildReason : uint8_t {
  WalHeaderUnreadable = 0,
  WalHeaderMismatch = 1,
  WalTooShortForSnapshot = 2,
  WalLengthMismatch = 3,
  LastFrameMissing = 4,
  LastFrameNotCommit = 5,
  LastFrameSaltMismatch = 6,
  LastFrameChecksumMismatch = 7,
};
const char* debug_name(AuthoritySnapshotRebuildReason r);

// One positioned read of `length` bytes, waited for; none when fewer came.
Result<std::optional<std::vector<uint8_t>>> read_exact_bytes_from_file(io::IO& io, io::File& file, uint64_t offset,
                                                                       uint64_t length);
// The log header when its 32 bytes are there and valid.
Result<std::optional<WalHeader>> read_validated_wal_header_from_file(io::IO& io, io::File& file);
// The page count and header CRC of the database file, as the backfill proof
// records them; none when fewer than 100 bytes exist. Page 1 may begin with
// the SQLite magic or, encrypted, with the engine header of a cipher.
Result<std::optional<DatabaseIdentity>> read_database_identity_from_storage(io::IO& io, DatabaseStorage& storage);
// The state the coordination file publishes, when the log on disk and the
// database file prove it still true; otherwise a scan of the log. A missing
// log under read-only flags is the state of a database without a log.
Result<WalFileSharedRef> open_shared_from_authority_if_exists(io::IO& io, std::string_view wal_path,
                                                              io::OpenFlags flags,
                                                              MappedSharedWalCoordination& authority,
                                                              DatabaseStorage& storage);
// Whether a log file of `file_size` bytes is the log `snapshot` describes;
// the reason when it is not.
Result<std::optional<AuthoritySnapshotRebuildReason>> compare_wal_with_snapshot(
    io::IO& io, io::File& file, uint64_t file_size, const SharedWalCoordinationHeader& snapshot);

}  // namespace quarn_core::storage

/*
 * Decides at open whether the published coordination snapshot can stand in for a scan of the log.
 * The snapshot is copied once, then checked in order: log header, length, last frame, frame index,
 * backfill progress. A check that finds a mismatch sends control to build_shared_wal, while a
 * failed read ends the open with an error. When every check holds, a new shared state is filled
 * from the snapshot alone, without reading the earlier frames. The reads go through one helper
 * pair that parks the outcome in a shared struct and waits for the completion.
 */
#include "quarn_core/storage/wal_authority_reuse.h"

#include <cerrno>
#include <cstring>

#include "quarn_common/crc32c.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/wal_scan.h"

namespace quarn_core::storage {

namespace {

constexpr uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};

// Assembles a big-endian integer, the byte order of the SQLite header: 00 00 01 02 gives 258. Each
// byte is widened before its shift, so a high first byte never shifts into the sign of an int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Outcome slot shared by the waiting function and the callback. At most one of bytes and error is
// set.
struct ReadInto {
  io::BufferRef buf;
  std::optional<int32_t> bytes;
  std::optional<CompletionError> error;
};

// The callback owns a reference to the slot, so the slot outlives the caller if the wait returns
// early. A failure is only recorded here; the caller must test error after waiting.
io::Completion read_completion(const std::shared_ptr<ReadInto>& st) {
  return io::Completion::new_read(st->buf, [st](io::ReadOutcome o) -> std::optional<CompletionError> {
    if (o)
      st->bytes = o->second;
    else
      st->error = o.error();
    return std::nullopt;
  });
}

// Page 1 as the pager writes it: the SQLite header, or on an encrypted
// database the engine header of its cipher in front of a clear header.
bool identity_magic_ok(std::span<const uint8_t> b) {
  // Reads 16 bytes unconditionally, so the caller must first make sure that many arrived; the
  // identity read demands 100.
  if (std::memcmp(b.data(), kSqliteMagic, 16) == 0) return true;
  for (int m = 1; m < kCipherModeCount; ++m) {
    const auto eh = engine_header(static_cast<CipherMode>(m));
    if (std::equal(eh.begin(), eh.end(), b.begin())) return true;
  }
  return false;
}

// Only ENOENT counts as a missing file. Any other errno, such as a permission failure, yields
// false and so stays an error for the opener.
bool not_found(const TolveError& e) {
  const CompletionError* ce = e.completion_error();
  return ce &&
         (ce->kind() == CompletionError::Kind::IOError || ce->kind() == CompletionError::Kind::ErrnoIOError) &&
         ce->error_number() == ENOENT;
}

}  // namespace

const char* debug_name(AuthoritySnapshotRebuildReason r) {
  switch (r) {
    case AuthoritySnapshotRebuildReason::WalHeaderUnreadable: return "WalHeaderUnreadable";
    case AuthoritySnapshotRebuildReason::WalHeaderMismatch: return "WalHeaderMismatch";
    case AuthoritySnapshotRebuildReason::WalTooShortForSnapshot: return "WalTooShortForSnapshot";
    case AuthoritySnapshotRebuildReason::WalLengthMismatch: return "WalLengthMismatch";
    case AuthoritySnapshotRebuildReason::LastFrameMissing: return "LastFrameMissing";
    case AuthoritySnapshotRebuildReason::LastFrameNotCommit: return "LastFrameNotCommit";
    case AuthoritySnapshotRebuildReason::LastFrameSaltMismatch: return "LastFrameSaltMismatch";
    case AuthoritySnapshotRebuildReason::LastFrameChecksumMismatch: return "LastFrameChecksumMismatch";
  }
  return "Unknown";
}

Result<std::optional<std::vector<uint8_t>>> read_exact_bytes_from_file(io::IO& io, io::File& file, uint64_t offset,
                                                                       uint64_t length) {
  using Out = std::optional<std::vector<uint8_t>>;
  // An empty vector, not nullopt, since nullopt means that the file ended too early.
  if (length == 0) return Out(std::vector<uint8_t>{});
  // Bounds the allocation before it is made and keeps the length within the int32_t in which the
  // byte count comes back.
  if (length > (uint64_t{1} << 30)) return Err(TolveError::internal("read_exact_bytes_from_file: length too large"));
  auto st = std::make_shared<ReadInto>();
  st->buf = io::make_buffer(io::Buffer::new_temporary(static_cast<size_t>(length)));
  auto c = QTRY(file.pread(offset, read_completion(st)));
  QTRY_VOID(io.wait_for_completion(c));
  if (st->error) return Err(TolveError::completion(*st->error));
  // The negative test must precede the cast, which would turn a negative count into a huge one
  // that passes as long enough.
  if (!st->bytes || *st->bytes < 0 || static_cast<uint64_t>(*st->bytes) < length) return Out{};
  auto s = st->buf->as_slice();
  return Out(std::vector<uint8_t>(s.begin(), s.begin() + static_cast<ptrdiff_t>(length)));
}

Result<std::optional<WalHeader>> read_validated_wal_header_from_file(io::IO& io, io::File& file) {
  auto bytes = QTRY(read_exact_bytes_from_file(io, file, 0, WAL_HEADER_SIZE));
  if (!bytes) return std::optional<WalHeader>{};
  const WalHeader h = decode_wal_header(*bytes);
  // An invalid header is reported like a short one, as nullopt; Err is left for reads that failed.
  if (!wal_header_is_valid(h)) return std::optional<WalHeader>{};
  return std::optional(h);
}

Result<std::optional<DatabaseIdentity>> read_database_identity_from_storage(io::IO& io, DatabaseStorage& storage) {
  auto st = std::make_shared<ReadInto>();
  st->buf = io::make_buffer(io::Buffer::new_temporary(512));
  auto c = QTRY(storage.read_header(read_completion(st)));
  QTRY_VOID(io.wait_for_completion(c));
  if (st->error) return Err(TolveError::completion(*st->error));
  if (!st->bytes || *st->bytes < 100) return std::optional<DatabaseIdentity>{};
  auto b = st->buf->as_slice();
  if (!identity_magic_ok(b)) return Err(TolveError::corrupt("database header magic mismatch"));
  // Offset 28 of the SQLite header holds the database size in pages. The CRC covers the 100 header
  // bytes only, so changes to the rest of page 1 don't alter the identity.
  return std::optional(DatabaseIdentity{be32(b.data() + 28), quarn_common::crc32c(b.subspan(0, 100))});
}

Result<std::optional<AuthoritySnapshotRebuildReason>> compare_wal_with_snapshot(
    io::IO& io, io::File& file, uint64_t size, const SharedWalCoordinationHeader& s) {
  using R = AuthoritySnapshotRebuildReason;
  using Out = std::optional<R>;
  // Filled by header_check, which must succeed before chain_goes_on dereferences it.
  std::optional<WalHeader> on_disk;
  auto header_check = [&]() -> Result<Out> {
    on_disk = QTRY(read_validated_wal_header_from_file(io, file));
    if (!on_disk) return Out(R::WalHeaderUnreadable);
    const WalHeader& h = *on_disk;
    if (h.page_size != s.page_size || h.checkpoint_seq != s.checkpoint_seq || h.salt_1 != s.salt_1 ||
        h.salt_2 != s.salt_2)
      return Out(R::WalHeaderMismatch);
    return Out{};
  };
  // A log keeps its length when it restarts, so bytes past the snapshot's
  // end are frames of an earlier generation or of a transaction that did
  // not commit, unless the next frame carries the chain on: then a writer
  // that published nothing here appended to the log, and only a scan finds
  // how far its commits reach.
  const uint64_t frame_len = uint64_t{s.page_size} + WAL_FRAME_HEADER_SIZE;
  auto chain_goes_on = [&](WalChecksum running) -> Result<bool> {
    // With max_frame 0 this is the first frame, whose chain starts from the header's own checksum.
    // For larger values the overflow test below has to run before this offset is computed.
    const uint64_t at = wal_frame_offset(s.max_frame + 1, s.page_size);
    if (size < at + frame_len) return false;
    auto next = QTRY(read_exact_bytes_from_file(io, file, at, frame_len));
    return next && wal_frame_is_valid(*next, *on_disk, running);
  };
  if (s.max_frame == 0) {
    // An empty file agrees with a snapshot without frames, so there is no header to compare.
    if (size == 0) return Out{};
    if (size < WAL_HEADER_SIZE) return Out(R::WalTooShortForSnapshot);
    if (auto r = QTRY(header_check())) return Out(r);
    if (QTRY(chain_goes_on(on_disk->checksum()))) return Out(R::WalLengthMismatch);
    return Out{};
  }
  if (size < WAL_HEADER_SIZE) return Out(R::WalTooShortForSnapshot);
  if (auto r = QTRY(header_check())) return Out(r);
  // A max_frame from a damaged file must not overflow the expected length.
  if (s.max_frame > (UINT64_MAX - WAL_HEADER_SIZE) / frame_len || size < WAL_HEADER_SIZE + s.max_frame * frame_len)
    return Out(R::WalLengthMismatch);
  // The length check has passed, so a short read here means the file gave fewer bytes than its
  // reported size.
  auto frame = QTRY(read_exact_bytes_from_file(io, file, wal_frame_offset(s.max_frame, s.page_size), frame_len));
  if (!frame) return Out(R::LastFrameMissing);
  const WalFrameHeader fh = parse_wal_frame_header(*frame).first;
  // In the WAL format a nonzero db_size marks a commit frame; a published end must fall on one.
  if (fh.db_size == 0) return Out(R::LastFrameNotCommit);
  if (fh.salt_1 != s.salt_1 || fh.salt_2 != s.salt_2) return Out(R::LastFrameSaltMismatch);
  // Frame checksums are cumulative, so this value depends on the frames before it as well. It is
  // compared as stored in the frame, not recomputed.
  if (fh.checksum_1 != s.checksum_1 || fh.checksum_2 != s.checksum_2) return Out(R::LastFrameChecksumMismatch);
  if (QTRY(chain_goes_on(fh.checksum()))) return Out(R::WalLengthMismatch);
  return Out{};
}

Result<WalFileSharedRef> open_shared_from_authority_if_exists(
    io::IO& io, std::string_view wal_path, io::OpenFlags flags, MappedSharedWalCoordination& authority,
    DatabaseStorage& storage) {
  // One copy serves both the checks and the fields filled at the end, so what is installed is what
  // was compared.
  const SharedWalCoordinationHeader s = authority.read_header_snapshot();
  auto opened = io.open_file(wal_path, flags, false);
  if (!opened) {
    if (not_found(opened.error()) && flags.contains(io::OpenFlags::ReadOnly())) return WalFileShared::new_noop();
    return Err(std::move(opened).error());
  }
  std::shared_ptr<io::File> file = *opened;
  const uint64_t size = QTRY(file->size());
  // Captures file by reference, so it must not be called after file is moved into the shared
  // state.
  auto rebuild = [&](const char* why, std::optional<AuthoritySnapshotRebuildReason> reason) {
    if (reason)
      QDEBUG("{} | reason={}", why, debug_name(*reason));
    else
      QDEBUG("{}", why);
    return build_shared_wal(file, io);
  };
  if (auto reason = QTRY(compare_wal_with_snapshot(io, *file, size, s)))
    return rebuild("rebuilding WAL state from disk because persisted authority is not provably reusable", reason);
  if (authority.frame_index_overflowed())
    return rebuild("rebuilding WAL state from disk because the persisted qshm frame index is marked overflowed",
                   std::nullopt);
  if (s.nbackfills > 0 && authority.open_mode() == SharedWalCoordinationOpenMode::Exclusive)
    return rebuild(
        "rebuilding WAL state from disk because an exclusive reopen must conservatively clear published backfill "
        "progress",
        std::nullopt);
  // With max_frame 10 and nbackfills 4, frames 5 to 10 exist only in the log, and an empty index
  // could not locate them. A fully backfilled log skips this test.
  if (s.nbackfills < s.max_frame && QTRY(authority.iter_latest_frames(0, s.max_frame)).empty())
    return rebuild(
        "rebuilding WAL state from disk because the persisted qshm frame index has no entries for a visible WAL tail",
        std::nullopt);
  if (s.nbackfills > 0) {
    // A header that is too short leads to a rebuild, but a read failure or an unknown magic ends
    // the open with an error.
    auto identity = QTRY(read_database_identity_from_storage(io, storage));
    if (!identity)
      return rebuild(
          "rebuilding WAL state from disk because the main database header is unavailable for backfill-proof "
          "validation",
          std::nullopt);
    if (!authority.validate_backfill_proof(s, *identity))
      return rebuild(
          "rebuilding WAL state from disk because persisted qshm backfill proof is not valid for the current database "
          "header",
          std::nullopt);
  }
  auto shared = std::make_shared<WalFileShared>();
  // Nobody else sees the state yet; the locks cost nothing and keep the
  // rules of its fields without exception.
  std::unique_lock g(shared->rw);
  {
    std::lock_guard hl(shared->header_lock);
    WalHeader& h = shared->wal_header;
    h.magic = WAL_MAGIC_LE;
    h.file_format = WAL_FILE_FORMAT;
    h.page_size = s.page_size;
    h.checkpoint_seq = s.checkpoint_seq;
    h.salt_1 = s.salt_1;
    h.salt_2 = s.salt_2;
    h.checksum_1 = s.checksum_1;
    h.checksum_2 = s.checksum_2;
  }
  shared->min_frame.store(0);
  shared->max_frame.store(s.max_frame);
  shared->nbackfills.store(s.nbackfills);
  shared->transaction_count.store(s.transaction_count);
  shared->checkpoint_epoch.store(s.checkpoint_epoch);
  // The chain value after frame max_frame, from which the next appended frame continues.
  shared->last_checksum = {s.checksum_1, s.checksum_2};
  shared->enabled.store(true);
  shared->built_from_scan.store(false);
  // False only for an empty file: the comparison has already rejected sizes from 1 byte up to one
  // short of a header.
  shared->initialized.store(size >= WAL_HEADER_SIZE);
  shared->file = std::move(file);
  return shared;
}

}  // namespace quarn_core::storage

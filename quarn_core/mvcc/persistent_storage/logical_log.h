#pragma once
// LogicalLog: the writer of one database's logical log file.
//
// It holds the header last written or installed, the file position of the
// next frame (`offset`) and the checksum chain after the last confirmed
// frame. Every operation starts its I/O and returns the completion to wait
// for; nothing advances when a frame is handed to the file. The caller
// confirms a finished write (confirm_pending_write), and only then do
// `offset` and the chain move on, so an unconfirmed frame is overwritten by
// the next append and ignored by readers meanwhile.
//
// States:
//   empty       no header held, or a fresh one held after truncate;
//               offset 0: the next append writes header and frame at 0
//   header only header held and maybe on disk; offset 0: likewise
//   frames      offset past the last frame (at least 56): the next append
//               writes its frame alone at offset
//
// The header's version moves to 3 (frames may carry an extension section)
// only once the write that says so has completed: until then, and after it
// failed, an append that needs version 3 at a non-zero offset is refused,
// and the caller's next upgrade writes the header again.
//
// No lock of its own: Storage runs every operation under its exclusive lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quarn_core/io/completion.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/log_record.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core::mvcc::persistent_storage {

class LogicalLog {
 public:
  LogicalLog(io::FileRef file, std::shared_ptr<io::IO> io, std::shared_ptr<const storage::EncryptionContext> enc);

  // Writes the header's 56 bytes at 0 and holds it with its checksum.
  Result<io::Completion> write_header(LogHeader header);
  // Rewrites the held header; a fresh one into a log that has none and no
  // frames (InternalError "Logical log header not initialized" when it has
  // frames but no header).
  Result<io::Completion> update_header();
  // A new salt, the header rewritten and the file cut to 56 bytes; the next
  // append starts again at 0.
  Result<io::Completion> reset_to_fresh_header();
  // Writes the held header at version 3 when `record` needs it and frames
  // are already in the file; nothing to wait for otherwise.
  Result<std::optional<io::Completion>> upgrade_header_for_log_tx(const LogRecord& record);
  // Empties the file unless it holds a commit newer than `checkpointed_ts`
  // (then a finished completion); the next append brings a new salt.
  Result<io::Completion> truncate(uint64_t checkpointed_ts);
  Result<io::Completion> sync(io::FileSyncType sync_type);
  // Frames `record` and writes it at `offset`: the completion and the bytes
  // written. Nothing advances until confirm_pending_write.
  Result<std::pair<io::Completion, uint64_t>> frame_and_pwrite_tx(LogRecord record);

  // The pending append has finished: an error when the file took fewer
  // bytes than the frame has (its completion still reports success).
  Result<void> check_finished_write() const;
  // After the pending append finished: its record's block becomes the
  // thread's spare for its next record, once the file let go of it.
  void recycle_finished_write();
  // The append of `bytes` finished: offset and chain move past it.
  Result<void> confirm_pending_write(uint64_t bytes);
  // An append that will not be confirmed: the file is cut back to where the
  // frame began, so that a commit reported as failed cannot come back when
  // the log is read again. Nothing to wait for when nothing is pending.
  Result<std::optional<io::Completion>> discard_pending_write();
  // Where the log stands after recovery read it.
  void restore(uint64_t offset, uint32_t running_crc);
  // Back to an earlier frame boundary: offset and chain as they were there,
  // no write pending, and the file cut to it, so that frames past it can
  // neither be chained onto nor read back.
  Result<io::Completion> rewind(uint64_t offset, uint32_t running_crc);
  // Holds a header read back from the file and seeds the chain from it.
  void set_header(const LogHeader& header);

  uint64_t offset() const { return offset_; }
  bool has_pending_write() const { return pending_write_.has_value(); }
  uint32_t running_crc() const { return running_crc_; }
  uint64_t max_commit_ts() const { return max_commit_ts_; }
  // The held header with the version as last confirmed on disk.
  std::optional<LogHeader> header();
  const io::FileRef& file() const { return file_; }
  const std::shared_ptr<io::IO>& io() const { return io_; }
  const std::shared_ptr<const storage::EncryptionContext>& encryption() const { return enc_; }

 private:
  // The version the last completed header write put on disk; -1 before any.
  struct HeaderWrites {
    std::atomic<int> completed_version{-1};
  };
  // Frame writes the file reported shorter than handed over, counted by
  // their completions (which may outlive the log).
  struct WriteCheck {
    std::atomic<uint64_t> short_writes{0};
  };

  LogHeader fresh_header();
  // Applies a completed upgrade to the held header.
  void settle_header();
  Result<io::Completion> start_header_write(const LogHeader& image_of);
  // A fresh salt on the held header (or a fresh header), as the two
  // emptying operations need.
  Result<LogHeader> resalted_header();

  io::FileRef file_;
  std::shared_ptr<io::IO> io_;
  std::shared_ptr<const storage::EncryptionContext> enc_;
  std::optional<LogHeader> header_;
  std::shared_ptr<HeaderWrites> header_writes_ = std::make_shared<HeaderWrites>();
  std::shared_ptr<WriteCheck> write_check_ = std::make_shared<WriteCheck>();
  uint64_t short_writes_before_ = 0;  // the count as the pending frame write began
  std::optional<uint32_t> pending_write_;
  // The last frame's buffer: the next frame reuses it once the file let go.
  io::BufferRef write_buffer_;
  uint64_t offset_ = 0;
  uint64_t max_commit_ts_ = 0;
  uint32_t running_crc_ = 0;
};

}  // namespace quarn_core::mvcc::persistent_storage

#pragma once
// Rebuilding the shared log state from the log file at open: the header and
// every frame are validated, each committed transaction enters the frame
// index as a whole, and the log ends at the last commit frame before the
// first frame that is not valid. Frames of a transaction that never
// committed wait in a pending map and never touch the shared index.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_core/io/completion.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/wal_file_shared.h"

namespace quarn_core::io {
class IO;
struct OpenFlags;
}  // namespace quarn_core::io

namespace quarn_core::storage {

// Largest chunk read at once (whole frames).
inline constexpr uint64_t WAL_SCAN_CHUNK_LIMIT = 16 * 1024 * 1024;

// Validates the bytes of one log file as they arrive, publishing committed
// transactions into the shared state.
class StreamingWalReader {
 public:
  StreamingWalReader(WalFileSharedRef shared, uint64_t file_size)
      : shared_(std::move(shared)), file_size_(file_size) {}

  // The first 32 bytes (fewer: the log is empty).
  void read_header(std::span<const uint8_t> bytes);
  // Bytes read at read_offset(); a partial frame at the end ends the walk.
  void process_chunk(std::span<const uint8_t> bytes);
  void finalize_loading();

  bool done() const { return done_; }
  bool header_valid() const { return header_valid_; }
  uint64_t read_offset() const { return read_offset_; }
  uint64_t frame_page_size() const { return header_valid_ ? page_size_ : 0; }
  uint64_t last_valid_frame() const { return last_valid_frame_; }
  uint64_t frames_seen() const { return next_frame_ - 1; }

 private:
  void publish_pending(uint64_t commit_frame);

  WalFileSharedRef shared_;
  uint64_t file_size_;
  WalHeader header_;
  std::vector<std::pair<uint64_t, uint64_t>> pending_pages_;  // (frame, page) since the last commit
  uint64_t next_frame_ = 1;
  WalChecksum running_checksum_{0, 0};
  WalChecksum last_valid_checksum_{0, 0};
  uint64_t last_valid_frame_ = 0;
  uint64_t page_size_ = 0;
  bool header_valid_ = false;
  uint64_t read_offset_ = 0;
  bool done_ = false;
};

// The resumable scan over a log file.
class BuildSharedWal {
 public:
  enum class Phase : uint8_t { ReadHeader = 0, WaitHeader = 1, SubmitChunk = 2, WaitChunk = 3, Done = 4 };

  static Result<BuildSharedWal> begin(std::shared_ptr<io::File> file);
  // Done with the state, or pending with the read to wait for. A failed read
  // fails the scan: ending the log early would let later writes overwrite
  // committed frames that were never read.
  io::IOStep<WalFileSharedRef> poll();

  Phase phase() const { return phase_; }
  const WalFileSharedRef& shared() const { return shared_; }

 private:
  struct ReadState {
    io::BufferRef buf;
    std::optional<int32_t> bytes;
    std::optional<CompletionError> error;
  };
  Result<io::Completion> issue_read(uint64_t offset, size_t len);

  Phase phase_ = Phase::Done;
  std::shared_ptr<io::File> file_;
  WalFileSharedRef shared_;
  std::shared_ptr<StreamingWalReader> reader_;
  std::shared_ptr<ReadState> read_;
  io::Completion completion_;
  uint64_t chunk_start_ = 0;
  uint64_t file_size_ = 0;
};

// Runs a scan to the end, waiting on the back end.
Result<WalFileSharedRef> build_shared_wal(std::shared_ptr<io::File> file, io::IO& io);

struct OpenSharedWal {
  WalFileSharedRef ready;                 // set when nothing is to be scanned
  std::optional<BuildSharedWal> building;  // else the scan to drive
};

// Opens "<db>-wal" with the database's open flags. A missing log under
// read-only flags gives the state of a database without a log.
Result<OpenSharedWal> open_shared_if_exists_begin(io::IO& io, std::string_view wal_path,
                                                  io::OpenFlags flags);
Result<WalFileSharedRef> open_shared_if_exists(io::IO& io, std::string_view wal_path,
                                               io::OpenFlags flags);

}  // namespace quarn_core::storage

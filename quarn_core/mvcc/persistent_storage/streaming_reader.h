#pragma once
// StreamingLogicalLogReader: reads the logical log from its start, one
// committed frame at a time, without blocking. Every call finishes or hands
// back the read it waits for and is called again once that read finished;
// all progress stays in the reader.
//
// The reader decides where the log ends: at the end of the file, at the
// first frame that runs past it (a torn tail) and at the first invalid
// frame; nothing after that is read, and none of it is an error. Then
// last_valid_offset (just past the last good frame) and running_crc (the
// checksum chain there) tell the writer where its next frame goes.
//
// Parsing restarts a unit (frame header, extension section, one operation,
// the sealed payload, the trailer) from its start after a pending read;
// bytes already read stay in the buffer. The buffer never grows past what
// the file still holds, so a damaged size field cannot make it allocate.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "quarn_core/io/completion.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core::mvcc::persistent_storage {

enum class HeaderReadResult : uint8_t { Valid, NoHeader, Invalid };

// The operations of a sealed payload without an extension section, opened
// chunk by chunk: an operation that crosses a chunk boundary is completed
// in a carry and decoded once. Corrupt for a damaged chunk or payload.
Result<std::vector<ParsedOp>> open_sealed_ops(const storage::EncryptionContext& enc, uint64_t salt,
                                              std::span<const uint8_t> sealed, uint64_t payload_size,
                                              uint32_t op_count, uint64_t commit_ts);

class StreamingLogicalLogReader {
 public:
  // Fails with the file's error when its size cannot be had.
  static Result<std::unique_ptr<StreamingLogicalLogReader>> create(
      io::FileRef file, std::shared_ptr<const storage::EncryptionContext> enc);

  io::IOStep<HeaderReadResult> try_read_header_nonblock();
  // The next frame's operations (never empty); none at the end of the log.
  // Only after the header read answered Valid.
  io::IOStep<std::optional<std::vector<ParsedOp>>> next_frame();

  const std::optional<LogHeader>& header() const { return header_; }
  uint64_t last_valid_offset() const { return last_valid_offset_; }
  uint32_t running_crc() const { return running_crc_; }

 private:
  struct SharedBytes {
    mutable std::shared_mutex mu;
    std::vector<uint8_t> bytes;  // under mu
  };
  enum class Phase : uint8_t { Header, Extension, Payload, Trailer };
  struct Frame {
    // Declared, so that the optional holding it sees a default constructor
    // before the reader is complete.
    Frame() {}
    std::vector<ParsedOp> ops;
    uint64_t start_offset = 0;
    uint64_t payload_size = 0;
    uint64_t commit_ts = 0;
    uint64_t extension_len = 0;
    uint64_t payload_bytes_read = 0;
    uint32_t op_count = 0;
    uint32_t extension_count = 0;
    uint32_t crc = 0;
    uint32_t ops_read = 0;
    Phase phase = Phase::Header;
  };
  enum class Outcome : uint8_t { Frame, EndOfLog, Invalid };

  StreamingLogicalLogReader(io::FileRef file, std::shared_ptr<const storage::EncryptionContext> enc, uint64_t size);

  size_t buffer_len() const;
  uint64_t remaining() const;
  // Makes n bytes available from buffer_offset_ on.
  io::IOStep<io::Unit> read_more_data(uint64_t n);
  // None when the log holds fewer than n more bytes.
  io::IOStep<std::optional<std::vector<uint8_t>>> try_consume_bytes(uint64_t n);
  io::IOStep<Outcome> parse_next_transaction();
  // One plaintext operation; false when the log ends inside it.
  io::IOStep<bool> parse_plain_op(Frame& f);
  io::IOStep<bool> parse_payload(Frame& f);
  Outcome commit_frame();
  Outcome invalidate_frame();
  void reset_after_header();

  io::FileRef file_;
  std::shared_ptr<const storage::EncryptionContext> enc_;
  std::optional<LogHeader> header_;
  std::shared_ptr<SharedBytes> buffer_ = std::make_shared<SharedBytes>();
  std::shared_ptr<SharedBytes> header_dest_;
  std::optional<io::Completion> header_read_;
  std::optional<std::pair<io::Completion, size_t>> chunk_read_;  // the read and the buffer length before it
  std::optional<Frame> frame_;
  uint64_t offset_ = 0;
  uint64_t buffer_offset_ = 0;
  uint64_t resume_offset_ = 0;
  uint64_t file_size_ = 0;
  uint64_t last_valid_offset_ = 0;
  uint32_t running_crc_ = 0;
  // The operations of the frame committed last.
  std::vector<ParsedOp> completed_;
  // The log ended: no frame is read any more.
  bool ended_ = false;
};

}  // namespace quarn_core::mvcc::persistent_storage

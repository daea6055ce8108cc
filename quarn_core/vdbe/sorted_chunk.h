#pragma once
// SortedChunk: one sorted run of the sorter's spill file, written once and
// then read back front to back.
//
// On disk a chunk is its entries back to back, each the payload length as a
// varint followed by the record's payload; the chunk's offset and size live
// only here. Reading goes through a buffer at least one page long and large
// enough for the chunk's largest entry: entries are cut out of it, a partial
// entry at its end moves to the front and is completed by the next read.
//
// Reads deliver what they deliver: a short read only means "read again",
// and the chunk is exhausted only when its whole range has arrived and been
// handed out. Data that ends inside an entry is Corrupt ("Invalid varint" in
// a length, "Incomplete record" in a payload).
//
// The completion callbacks may run on another thread; they touch only the
// shared part (buffer, counters, I/O state) under its mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/io/file.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

enum class SortedChunkIOState : uint8_t {
  WaitingForRead = 0,
  ReadComplete = 1,
  WaitingForWrite = 2,
  WriteComplete = 3,
  WriteError = 4,
  ReadEOF = 5,
  None = 6,
};
const char* debug(SortedChunkIOState s);

// A record read back from a chunk and, once the sorter has decoded them,
// its key values viewing into its payload. The payload views the chunk's
// read buffer, where it stays until the chunk's next record is taken; only
// a record that a read would move is copied into `own` first.
struct ChunkRecord {
  std::span<const uint8_t> payload;
  std::vector<uint8_t> own;
  std::vector<ValueRef> key;
  // The leading key values decoded so far: the merge decodes the others
  // only when the first ones tie.
  size_t decoded = 0;
  std::optional<TolveError> deferred_error;  // the key could not be decoded
  void keep() {
    own.assign(payload.begin(), payload.end());
    payload = own;
  }
};
using ChunkRecordPtr = std::unique_ptr<ChunkRecord>;

class SortedChunk {
 public:
  // `read_buffer_len` is cut to the chunk size: a buffer never needs more.
  SortedChunk(io::FileRef file, uint64_t start, uint64_t size, size_t read_buffer_len);
  SortedChunk(const SortedChunk&) = delete;
  SortedChunk& operator=(const SortedChunk&) = delete;

  uint64_t start() const { return start_; }
  uint64_t size() const { return size_; }
  SortedChunkIOState io_state() const;

  // Writes the chunk's size() bytes as consecutive segments of
  // `segment_len` bytes (the last one shorter; below 2 GiB, so that every
  // written count can be checked), each filled by `fill` with the chunk's
  // next bytes just before it is issued and dropped once its write is done.
  // A failed or short segment leaves the chunk in WriteError ("wrote({})
  // less than expected({})" is logged for a short one); `on_write_error` is
  // set as well. Returns the completion covering all segments, or the error
  // of issuing a write.
  Result<io::Completion> write(uint64_t segment_len, const std::function<void(std::span<uint8_t>)>& fill,
                               std::shared_ptr<std::atomic<bool>> on_write_error);

  // Reads the next bytes of the chunk into the buffer's free space. None
  // when there is no room or nothing left (then ReadEOF once all has
  // arrived).
  Result<std::optional<io::Completion>> read();

  // The next record in file order, or null once the chunk is exhausted.
  // Records come from `spare` when it has any, so that their storage is
  // reused. When the buffer holds no whole entry after the record taken,
  // the next read is issued first (read-ahead) and waited for by the caller
  // before the record is handed out. The record's payload holds until the
  // chunk's next call.
  io::IOStep<ChunkRecordPtr> next_record(std::vector<ChunkRecordPtr>& spare);

  // Frees the read buffer of an exhausted chunk.
  void release_buffer();

 private:
  struct Shared {
    std::mutex mu;
    std::vector<uint8_t> buf;
    size_t len = 0;             // valid bytes at the front of buf
    uint64_t total_read = 0;    // bytes of the chunk delivered so far
    bool file_ended = false;    // a read came back empty
    SortedChunkIOState state = SortedChunkIOState::None;
    // A read is out: its callback may touch the buffer. Cleared, with
    // release, as the callback's last change; while clear, this chunk's
    // own thread is the only one at the buffer and takes no lock.
    std::atomic<bool> reading{false};
  };
  // The shared part's lock, taken only while a read is out.
  std::unique_lock<std::mutex> lock_if_reading() const {
    if (!shared_->reading.load(std::memory_order_acquire)) return {};
    return std::unique_lock<std::mutex>(shared_->mu);
  }
  enum class NextState : uint8_t { Start, Finish };

  // Cuts the entry at pos_ out of the buffer into `parsed_`, if it is whole:
  // one record at a time, so that a merge of many chunks holds one decoded
  // record per chunk, not a buffer's worth.
  Result<void> parse(std::vector<ChunkRecordPtr>& spare);
  // Whether a whole entry starts at pos_; under the lock.
  bool entry_ready() const;
  bool all_read() const;

  io::FileRef file_;
  uint64_t start_;
  uint64_t size_;
  size_t buffer_len_;
  std::shared_ptr<Shared> shared_;
  ChunkRecordPtr parsed_;  // the next record, cut out of the buffer
  size_t pos_ = 0;         // the buffer's first entry not cut out yet
  NextState next_state_ = NextState::Start;
  bool read_ahead_issued_ = false;
};

}  // namespace quarn_core::vdbe

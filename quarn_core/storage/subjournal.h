#pragma once
// The sub-journal's bytes: records of a 4-byte big-endian page number and
// the page's image, one after another. A record is written once, while its
// page is first changed under a savepoint, and read back only when a
// savepoint rolls back, so the store is an append-only run of equal-sized
// records addressed by byte offset.
//
// The first records, about 64 KiB of them, stay in memory, in chunks of a
// few records each: a statement that changes a few pages never touches the
// file system. The rest go to a temporary file, 32 KiB at a time through
// one write buffer (a write a record would cost a call to the system each,
// a smaller buffer more of them), so a statement that changes hundreds of
// pages (every page a spill of the cache hands to the log is journaled too)
// holds no more memory than one that changes a dozen. With temp_store set
// to memory, with no back end to make the file on, or when the file cannot
// be made, every record stays in memory. A truncation keeps one chunk for the next statement; the end of a
// transaction gives everything back, closing the file.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {

class SubjournalRecords {
 public:
  // `io` opens the temporary file and waits for its writes when it does
  // not take them within the call; none keeps every record in memory.
  explicit SubjournalRecords(std::shared_ptr<io::IO> io = nullptr) : io_(std::move(io)) {}

  // Appends one record; its offset is the journal's size before the call.
  // Every record of a journal has the same page size, which the first
  // record after an empty journal sets. On failure (memory, or the
  // temporary file) the journal is as it was.
  Result<void> append(uint32_t pgno, std::span<const uint8_t> image);
  // The record starting at byte `offset` (a multiple of the record size
  // below the size): its page number and image, valid until the next
  // read, append or truncate.
  struct Record {
    uint32_t pgno;
    std::span<const uint8_t> image;
  };
  Result<Record> read(uint64_t offset) const;
  // Drops every record at or after byte `len`.
  void truncate(uint64_t len);
  // Empty, holding no chunk and no file: the transaction ended.
  void release();
  // temp_store 2 keeps the records of later statements in memory; 0 and 1
  // let them go to the file past the memory part.
  void set_temp_store(uint8_t temp_store);
  uint64_t size() const;
  uint64_t record_size() const;
  // Records held in memory now (chunks times their records), and whether
  // the temporary file is open: what the tests watch.
  size_t records_in_memory() const;
  bool has_file() const;

  // Memory kept for the records before the file is used, the bytes of one
  // chunk and those of the write buffer, for pages of 4 KiB; a chunk and
  // the buffer always hold one record at least.
  static constexpr uint64_t kMemoryBytes = 64 * 1024;
  static constexpr uint64_t kChunkBytes = 16 * 1024;
  static constexpr uint64_t kWriteBytes = 32 * 1024;

 private:
  size_t records_per_chunk() const REQUIRES(mu_);
  size_t buffer_records() const REQUIRES(mu_);
  // Records in memory before the file: whole chunks, kMemoryBytes of pages.
  uint64_t memory_records() const REQUIRES(mu_);
  uint8_t* chunk_slot(uint64_t index) const REQUIRES(mu_);
  // The chunk holding record `index`, allocated if it is the next one.
  Result<void> ensure_chunk(uint64_t index) REQUIRES(mu_);
  // Writes the write buffer's records to the file, opening it first.
  Result<void> flush_buffer() REQUIRES(mu_);
  // The buffer's records moved into chunks, the rest of the journal kept
  // there: no file could be made.
  Result<void> keep_in_memory() REQUIRES(mu_);

  mutable quarn_common::Mutex mu_;
  std::shared_ptr<io::IO> io_;
  // temp_store's word, taken up when the journal is next empty: records
  // already in the file stay where they are.
  bool want_spill_ GUARDED_BY(mu_) = true;
  bool spill_ GUARDED_BY(mu_) = false;
  // Records [0, memory_records()) in these chunks, oldest first.
  std::vector<std::unique_ptr<uint8_t[]>> chunks_ GUARDED_BY(mu_);
  // Records [memory_records(), buffer_first_) are in the file, from its
  // start; [buffer_first_, buffer_first_ + buffer_count_) in buffer_.
  std::unique_ptr<uint8_t[]> buffer_ GUARDED_BY(mu_);
  uint64_t buffer_first_ GUARDED_BY(mu_) = 0;
  size_t buffer_count_ GUARDED_BY(mu_) = 0;
  std::optional<io::TempFile> file_ GUARDED_BY(mu_);
  // A record read back from the file.
  mutable std::vector<uint8_t> read_scratch_ GUARDED_BY(mu_);
  uint64_t record_size_ GUARDED_BY(mu_) = 0;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarn_core::storage

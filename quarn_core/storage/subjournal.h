#pragma once
// The sub-journal's bytes: records of a 4-byte big-endian page number and
// the page's image, one after another. A record is written once, while its
// page is first changed under a savepoint, and read back only when a
// savepoint rolls back, so the store is an append-only run of equal-sized
// records addressed by byte offset.
//
// The first records, about 64 KiB of them, stay in memory, in chunks of a
// page's record each: a statement that changes a few pages never touches
// the file system, and holds no more than the pages it changed. The rest go
// to a temporary file, a record a write, so a statement that changes
// hundreds of pages (every page a spill of the cache hands to the log is
// journaled too) holds no more memory than one that changes sixteen, and no
// write buffer on top: a buffer of 32 KiB was half again the memory part at
// the moment a write held most. With temp_store set to memory, with no back
// end to make the file on, or when the file cannot be made, every record
// stays in memory. A truncation to empty (a statement's end) gives the
// chunks back; the end of a transaction also closes the file.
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

  // Memory kept for the records before the file is used, and the bytes of
  // one chunk, for pages of 4 KiB; a chunk always holds one record at least.
  static constexpr uint64_t kMemoryBytes = 64 * 1024;
  static constexpr uint64_t kChunkBytes = 4 * 1024;

 private:
  size_t records_per_chunk() const REQUIRES(mu_);
  // Records in memory before the file: whole chunks, kMemoryBytes of pages.
  uint64_t memory_records() const REQUIRES(mu_);
  uint8_t* chunk_slot(uint64_t index) const REQUIRES(mu_);
  // The chunk holding record `index`, allocated if it is the next one.
  Result<void> ensure_chunk(uint64_t index) REQUIRES(mu_);
  // Writes record `index` (past the memory part) to the file, opening it
  // first; with no file to be had, the journal keeps it and every later
  // record in chunks instead.
  Result<void> write_record(uint64_t index, uint32_t pgno, std::span<const uint8_t> image) REQUIRES(mu_);

  mutable quarn_common::Mutex mu_;
  std::shared_ptr<io::IO> io_;
  // temp_store's word, taken up when the journal is next empty: records
  // already in the file stay where they are.
  bool want_spill_ GUARDED_BY(mu_) = true;
  bool spill_ GUARDED_BY(mu_) = false;
  // Records [0, memory_records()) in these chunks, oldest first; the rest
  // are in the file, from its start.
  std::vector<std::unique_ptr<uint8_t[]>> chunks_ GUARDED_BY(mu_);
  std::optional<io::TempFile> file_ GUARDED_BY(mu_);
  // One record on its way to the file or read back from it; given back
  // with the chunks.
  mutable std::vector<uint8_t> scratch_ GUARDED_BY(mu_);
  uint64_t record_size_ GUARDED_BY(mu_) = 0;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarn_core::storage

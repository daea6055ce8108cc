#pragma once
// The sub-journal's bytes: records of a 4-byte big-endian page number and
// the page's image, one after another, kept in memory. A record is written
// once, while its page is first changed under a savepoint, and read back
// only when a savepoint rolls back, so the store is an append-only run of
// equal-sized records addressed by byte offset, in chunks of a few records:
// a growing journal never moves what it holds, and a truncated one keeps a
// few chunks for the next statement of the transaction.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarn_common/mutex.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {

class SubjournalRecords {
 public:
  // Appends one record; its offset is the journal's size before the call.
  // Every record of a journal has the same page size, which the first
  // record after an empty journal sets.
  Result<void> append(uint32_t pgno, std::span<const uint8_t> image);
  // The record starting at byte `offset` (a multiple of the record size
  // below the size): its page number and image, valid until the next
  // append or truncate.
  struct Record {
    uint32_t pgno;
    std::span<const uint8_t> image;
  };
  Result<Record> read(uint64_t offset) const;
  // Drops every record at or after byte `len`.
  void truncate(uint64_t len);
  uint64_t size() const;
  uint64_t record_size() const;

 private:
  // Records per chunk: a chunk is about 64 KiB of 4 KiB pages.
  static constexpr size_t kRecordsPerChunk = 16;
  // Chunks kept by a truncation, for the next statement to fill without
  // allocating: a statement's usual few pages.
  static constexpr size_t kKeptChunks = 4;
  mutable quarn_common::Mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_ GUARDED_BY(mu_);
  uint64_t record_size_ GUARDED_BY(mu_) = 0;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarn_core::storage

#include "quarn_core/storage/subjournal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "quarn_core/coding.h"

namespace quarn_core::storage {

Result<void> SubjournalRecords::append(uint32_t pgno, std::span<const uint8_t> image) {
  std::lock_guard g(mu_);
  const uint64_t rec = image.size() + 4;
  if (size_ == 0 && rec != record_size_) {
    // A new page size: the chunks kept for the old one do not fit it.
    chunks_.clear();
    record_size_ = rec;
  }
  if (rec != record_size_)
    return Err(TolveError::internal(
        fmt::format("sub-journal record of {} bytes among records of {}", rec, record_size_)));
  const uint64_t index = size_ / rec;
  const size_t chunk = static_cast<size_t>(index / kRecordsPerChunk);
  if (chunk >= chunks_.size()) {
    // A failed allocation leaves the journal as it was: the page is not
    // journaled and the caller hears of it.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[rec * kRecordsPerChunk]);
    if (!bytes) return Err(TolveError::internal("out of memory for the sub-journal"));
    try {
      chunks_.push_back(std::move(bytes));
    } catch (const std::bad_alloc&) {
      return Err(TolveError::internal("out of memory for the sub-journal"));
    }
  }
  uint8_t* at = chunks_[chunk].get() + (index % kRecordsPerChunk) * rec;
  write_be32(at, pgno);
  std::memcpy(at + 4, image.data(), image.size());
  size_ += rec;
  return {};
}

Result<SubjournalRecords::Record> SubjournalRecords::read(uint64_t offset) const {
  std::lock_guard g(mu_);
  if (record_size_ == 0 || offset % record_size_ != 0 || offset + record_size_ > size_)
    return Err(TolveError::internal(fmt::format("no sub-journal record at {} of {}", offset, size_)));
  const uint64_t index = offset / record_size_;
  const uint8_t* at = chunks_[static_cast<size_t>(index / kRecordsPerChunk)].get() +
                      (index % kRecordsPerChunk) * record_size_;
  return Record{read_be32(at), std::span<const uint8_t>(at + 4, static_cast<size_t>(record_size_ - 4))};
}

void SubjournalRecords::truncate(uint64_t len) {
  std::lock_guard g(mu_);
  if (len >= size_) return;
  size_ = len;
  if (record_size_ == 0) return;
  const uint64_t records = size_ / record_size_;
  const size_t used = static_cast<size_t>((records + kRecordsPerChunk - 1) / kRecordsPerChunk);
  const size_t keep = std::max(used, kKeptChunks);
  if (chunks_.size() > keep) chunks_.resize(keep);
}

uint64_t SubjournalRecords::size() const {
  std::lock_guard g(mu_);
  return size_;
}

uint64_t SubjournalRecords::record_size() const {
  std::lock_guard g(mu_);
  return record_size_;
}

}  // namespace quarn_core::storage

#include "quarn_core/storage/subjournal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "quarn_core/coding.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/sync_io.h"

namespace quarn_core::storage {

namespace {

TolveError out_of_memory() { return TolveError::internal("out of memory for the sub-journal"); }

// The bytes written at `pos`, at once where the back end takes them so,
// else through a completion waited for on `io`.
Result<void> write_at(io::IO& io, io::File& file, uint64_t pos, std::span<const uint8_t> bytes) {
  if (auto now = io::pwrite_now(file, pos, bytes)) {
    if (!*now) return Err(now->error());
    if (**now != bytes.size()) return Err(TolveError::completion(CompletionError::short_write()));
    return {};
  }
  auto written = std::make_shared<int64_t>(-1);
  io::BufferRef buf = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  io::Completion c = io::Completion::new_write([written](io::WriteOutcome o) {
    if (o) *written = *o;
  });
  QTRY(file.pwrite(pos, std::move(buf), c));
  QTRY_VOID(io.wait_for_completion(c));
  if (auto e = c.get_error()) return Err(TolveError::completion(*e));
  if (*written != static_cast<int64_t>(bytes.size())) return Err(TolveError::completion(CompletionError::short_write()));
  return {};
}

Result<void> read_at(io::IO& io, io::File& file, uint64_t pos, std::span<uint8_t> dst) {
  auto short_read = [&](size_t got) {
    return TolveError::internal(fmt::format("sub-journal file gave {} of {} bytes at {}", got, dst.size(), pos));
  };
  if (auto now = io::pread_now(file, pos, dst)) {
    if (!*now) return Err(now->error());
    if (**now != dst.size()) return Err(short_read(**now));
    return {};
  }
  auto got = std::make_shared<int64_t>(-1);
  io::BufferRef buf = io::make_buffer(io::Buffer::new_for_read(dst.size()));
  io::Completion c = io::Completion::new_read(buf, [got](io::ReadOutcome o) -> std::optional<CompletionError> {
    if (o) *got = o->second;
    return std::nullopt;
  });
  QTRY(file.pread(pos, c));
  QTRY_VOID(io.wait_for_completion(c));
  if (auto e = c.get_error()) return Err(TolveError::completion(*e));
  if (*got != static_cast<int64_t>(dst.size())) return Err(short_read(*got < 0 ? 0 : static_cast<size_t>(*got)));
  std::memcpy(dst.data(), buf->as_slice().data(), dst.size());
  return {};
}

}  // namespace

size_t SubjournalRecords::records_per_chunk() const {
  return static_cast<size_t>(std::max<uint64_t>(1, kChunkBytes / (record_size_ - 4)));
}

uint64_t SubjournalRecords::memory_records() const {
  if (!spill_) return std::numeric_limits<uint64_t>::max();
  const uint64_t per = records_per_chunk();
  return per * std::max<uint64_t>(1, kMemoryBytes / (per * (record_size_ - 4)));
}

uint8_t* SubjournalRecords::chunk_slot(uint64_t index) const {
  const uint64_t per = records_per_chunk();
  return chunks_[static_cast<size_t>(index / per)].get() + (index % per) * record_size_;
}

Result<void> SubjournalRecords::ensure_chunk(uint64_t index) {
  const size_t per = records_per_chunk();
  const size_t chunk = static_cast<size_t>(index / per);
  if (chunk < chunks_.size()) return {};
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[record_size_ * per]);
  if (!bytes) return Err(out_of_memory());
  try {
    chunks_.push_back(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  return {};
}

Result<void> SubjournalRecords::write_record(uint64_t index, uint32_t pgno, std::span<const uint8_t> image) {
  if (!file_) {
    // Without a temporary file (no directory to make it in, say) the
    // records stay in memory, as they would under temp_store = MEMORY,
    // until the journal is next empty. Nothing is in the file yet, so the
    // chunks hold every record before this one.
    auto made = io::TempFile::new_(io_);
    if (!made) {
      spill_ = false;
      return {};
    }
    file_ = std::move(*made);
  }
  try {
    scratch_.resize(static_cast<size_t>(record_size_));
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  write_be32(scratch_.data(), pgno);
  std::memcpy(scratch_.data() + 4, image.data(), image.size());
  return write_at(*io_, *file_->file(), (index - memory_records()) * record_size_, scratch_);
}

Result<void> SubjournalRecords::append(uint32_t pgno, std::span<const uint8_t> image) {
  std::lock_guard g(mu_);
  const uint64_t rec = image.size() + 4;
  if (size_ == 0) {
    if (rec != record_size_) {
      // A new page size: the chunks kept for the old one do not fit it.
      chunks_.clear();
      record_size_ = rec;
    }
    spill_ = want_spill_ && io_ != nullptr;
  }
  if (rec != record_size_)
    return Err(TolveError::internal(
        fmt::format("sub-journal record of {} bytes among records of {}", rec, record_size_)));
  const uint64_t index = size_ / rec;
  if (index >= memory_records()) {
    // Failing, the journal is as it was: the page is not journaled and the
    // caller hears of it.
    QTRY_VOID(write_record(index, pgno, image));
  }
  if (index < memory_records()) {
    QTRY_VOID(ensure_chunk(index));
    uint8_t* at = chunk_slot(index);
    write_be32(at, pgno);
    std::memcpy(at + 4, image.data(), image.size());
  }
  size_ += rec;
  return {};
}

Result<SubjournalRecords::Record> SubjournalRecords::read(uint64_t offset) const {
  std::lock_guard g(mu_);
  if (record_size_ == 0 || offset % record_size_ != 0 || offset + record_size_ > size_)
    return Err(TolveError::internal(fmt::format("no sub-journal record at {} of {}", offset, size_)));
  const uint64_t index = offset / record_size_;
  const uint8_t* at = nullptr;
  if (index < memory_records()) {
    at = chunk_slot(index);
  } else {
    if (!file_) return Err(TolveError::internal(fmt::format("sub-journal record {} has no file", index)));
    try {
      scratch_.resize(static_cast<size_t>(record_size_));
    } catch (const std::bad_alloc&) {
      return Err(out_of_memory());
    }
    QTRY_VOID(read_at(*io_, *file_->file(), (index - memory_records()) * record_size_, scratch_));
    at = scratch_.data();
  }
  return Record{read_be32(at), std::span<const uint8_t>(at + 4, static_cast<size_t>(record_size_ - 4))};
}

void SubjournalRecords::truncate(uint64_t len) {
  std::lock_guard g(mu_);
  if (len >= size_) return;
  size_ = len;
  if (record_size_ == 0) return;
  const uint64_t records = size_ / record_size_;
  // What the file holds past the cut is written over by the next records.
  if (records > memory_records()) return;
  const uint64_t per = records_per_chunk();
  // Empty: the statement is over, and its memory goes back now rather
  // than at the transaction's end, which may be many statements later;
  // all but the first chunk, which the next statement to journal a page
  // (most journal one or two) fills again instead of allocating its own.
  const size_t used = std::max<size_t>(static_cast<size_t>((records + per - 1) / per), 1);
  if (chunks_.size() > used) chunks_.resize(used);
  if (records == 0) std::vector<uint8_t>().swap(scratch_);
}

void SubjournalRecords::release() {
  std::lock_guard g(mu_);
  size_ = 0;
  chunks_.clear();
  chunks_.shrink_to_fit();
  file_.reset();
  std::vector<uint8_t>().swap(scratch_);
}

void SubjournalRecords::set_temp_store(uint8_t temp_store) {
  std::lock_guard g(mu_);
  want_spill_ = temp_store != 2;
}

uint64_t SubjournalRecords::size() const {
  std::lock_guard g(mu_);
  return size_;
}

uint64_t SubjournalRecords::record_size() const {
  std::lock_guard g(mu_);
  return record_size_;
}

size_t SubjournalRecords::records_in_memory() const {
  std::lock_guard g(mu_);
  if (record_size_ == 0) return 0;
  return chunks_.size() * records_per_chunk() + (scratch_.empty() ? 0 : 1);
}

bool SubjournalRecords::has_file() const {
  std::lock_guard g(mu_);
  return file_.has_value();
}

}  // namespace quarn_core::storage

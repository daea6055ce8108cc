/*
 * Serves files from maps of 4096-byte pages, where a page missing inside the file reads as zeros.
 * MemoryIO hands out one shared MemoryFile per path; a read, write or truncate on it checks its
 * completion, works on the pages under the file's lock, releases the lock and then completes.
 * Stored bytes past size_ may be stale, so write_at_inner, take_page, zero_stored and truncate
 * together see that they are cleared or overwritten before size_ moves over them.
 */
#include "quarn_core/io/memory_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "quarn_core/invariant.h"
#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"

namespace quarn_core::io {

namespace {
}  // namespace

// ---------------------------------------------------------------------------
// MemoryIO

MemoryIO::MemoryIO() { QDEBUG("Using IO backend 'memory'"); }

// One lock spans the lookup and the insert, so two threads creating the same path get the same
// file. An existing file comes back with its content whatever the flags.
Result<FileRef> MemoryIO::open_file(std::string_view path, OpenFlags flags, bool /*direct*/) {
  std::lock_guard g(mu_);
  std::string p(path);
  auto it = files_.find(p);
  if (it != files_.end()) return FileRef(it->second);
  if (!flags.contains(OpenFlags::Create()))
    return Err(TolveError::completion(CompletionError::io_error(ENOENT, "open")));
  auto f = std::make_shared<MemoryFile>(p);
  files_.emplace(std::move(p), f);
  return FileRef(f);
}

// Only the map entry goes: holders of a FileRef keep using the old file, while a later create of
// the path starts an empty one. Removing an unknown path succeeds.
Result<void> MemoryIO::remove_file(std::string_view path) {
  std::lock_guard g(mu_);
  files_.erase(std::string(path));
  return {};
}

// ---------------------------------------------------------------------------
// MemoryFile

size_t MemoryFile::write_at_inner(uint64_t pos, const uint8_t* data, size_t len) {
  // The caller holds mu_ exclusively. An empty write must not extend the file, even when pos lies
  // past the end.
  if (len == 0) return 0;
  if (pos > size_) zero_stored(size_, pos);
  size_t done = 0;
  // Splits the write at page boundaries: 200 bytes at pos 4000 become 96 bytes at offset 4000 of
  // page 0 and 104 bytes at the start of page 1.
  while (done < len) {
    uint64_t at = pos + done;
    uint64_t pgno = at / kMemoryPageSize;
    size_t in_page = static_cast<size_t>(at % kMemoryPageSize);
    size_t chunk = std::min(len - done, kMemoryPageSize - in_page);
    auto& page = pages_[pgno];
    // size_ still holds the old end here, which tells take_page whether the rest of the new page
    // lies past it.
    if (!page) page = take_page(in_page, chunk, at + chunk >= size_);
    std::memcpy(page->data() + in_page, data + done, chunk);
    done += chunk;
  }
  size_ = std::max<uint64_t>(size_, pos + len);
  return len;
}

std::unique_ptr<MemoryFile::Page> MemoryFile::take_page(size_t in_page, size_t chunk, bool tail_past_end) {
  std::unique_ptr<Page> page;
  if (!spare_.empty()) {
    page = std::move(spare_.back());
    spare_.pop_back();
  } else {
    page = std::make_unique_for_overwrite<Page>();
  }
  // Spare and fresh pages alike hold arbitrary bytes. The head must be cleared because it becomes
  // readable once size_ covers the write. For a 100-byte write at 0 into an empty file, the other
  // 3996 bytes stay unset.
  std::memset(page->data(), 0, in_page);
  if (!tail_past_end) std::memset(page->data() + in_page + chunk, 0, kMemoryPageSize - in_page - chunk);
  return page;
}

// Clears only stored pages, since missing ones read as zeros anyway. With from 100 and to 5000,
// page 0 is cleared from byte 100 to 4095 and page 1, if stored, from 0 to 903.
void MemoryFile::zero_stored(uint64_t from, uint64_t to) {
  for (auto it = pages_.lower_bound(from / kMemoryPageSize); it != pages_.end() && it->first * kMemoryPageSize < to;
       ++it) {
    const uint64_t start = it->first * kMemoryPageSize;
    const size_t a = static_cast<size_t>(from > start ? from - start : 0);
    const size_t b = static_cast<size_t>(std::min<uint64_t>(to - start, kMemoryPageSize));
    std::memset(it->second->data() + a, 0, b - a);
  }
}

void MemoryFile::keep_spare(std::unique_ptr<Page> page) {
  if (spare_.size() < kMaxSparePages) spare_.push_back(std::move(page));
}

Result<Completion> MemoryFile::pread(uint64_t pos, Completion c) {
  QDEBUG("pread(path={}): pos={}", path_, pos);
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  if (c.type() != CompletionType::Read) return Err(TolveError::invalid_argument("pread requires a Read completion"));
  if (!c.read_buffer()) return Err(TolveError::invalid_argument("pread requires a read buffer"));
  Buffer& buf = *c.read_buffer();
  uint8_t* dst = buf.as_mut_ptr();
  size_t len = buf.len();
  size_t n = 0;
  if (len != 0) {
    std::shared_lock g(mu_);
    // A read at or past the end completes with 0 bytes; one that crosses it is cut short, so 100
    // bytes at pos 50 of an 80-byte file give 30.
    if (pos < size_) {
      n = static_cast<size_t>(std::min<uint64_t>(len, size_ - pos));
      size_t done = 0;
      while (done < n) {
        uint64_t at = pos + done;
        uint64_t pgno = at / kMemoryPageSize;
        size_t in_page = static_cast<size_t>(at % kMemoryPageSize);
        size_t chunk = std::min(n - done, kMemoryPageSize - in_page);
        auto it = pages_.find(pgno);
        if (it != pages_.end())
          std::memcpy(dst + done, it->second->data() + in_page, chunk);
        else
          std::memset(dst + done, 0, chunk);
        done += chunk;
      }
    }
  }
  // Completed after the lock is released, so a callback may use this file again without
  // deadlocking on mu_.
  c.complete(static_cast<int32_t>(n));
  return c;
}

Result<Completion> MemoryFile::pwrite(uint64_t pos, BufferRef buffer, Completion c) {
  size_t len = buffer ? buffer->len() : 0;
  QDEBUG("pwrite(path={}): pos={}, size={}", path_, pos, len);
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  {
    std::unique_lock g(mu_);
    if (len) write_at_inner(pos, buffer->data(), len);
  }
  c.complete(static_cast<int32_t>(len));
  return c;
}

Result<Completion> MemoryFile::pwritev(uint64_t pos, std::vector<BufferRef> buffers, Completion c) {
  std::vector<size_t> lens;
  lens.reserve(buffers.size());
  for (const auto& b : buffers) lens.push_back(b ? b->len() : 0);
  QDEBUG("pwritev(path={}): pos={}, buffers={}", path_, pos, lens);
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  size_t total = 0;
  {
    std::unique_lock g(mu_);
    // All buffers go in under one lock, so a reader sees none or all of them. Null and empty ones
    // take no space in the file.
    for (const auto& b : buffers) {
      if (!b || b->len() == 0) continue;
      total += write_at_inner(pos + total, b->data(), b->len());
    }
  }
  c.complete(static_cast<int32_t>(total));
  return c;
}

Result<Completion> MemoryFile::sync(Completion c, FileSyncType) {
  QDEBUG("sync(path={})", path_);
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  c.complete(0);
  return c;
}

Result<uint64_t> MemoryFile::size() const {
  std::shared_lock g(mu_);
  QDEBUG("size(path={}): {}", path_, size_);
  return size_;
}

Result<Completion> MemoryFile::truncate(uint64_t len, Completion c) {
  QDEBUG("truncate(path={}): len={}", path_, len);
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  {
    std::unique_lock g(mu_);
    if (len > size_) zero_stored(size_, len);
    if (len < size_) {
      // Rounds up so that a partly kept page survives: len 5000 gives 2 and keeps pages 0 and 1,
      // while len 0 drops every page.
      uint64_t first_dropped = (len + kMemoryPageSize - 1) / kMemoryPageSize;
      for (auto it = pages_.lower_bound(first_dropped); it != pages_.end(); it = pages_.erase(it))
        keep_spare(std::move(it->second));
      // The bytes of the kept last page beyond the new end are cleared, so
      // a later extension reads zeros there rather than the old bytes.
      if (len % kMemoryPageSize != 0) {
        auto it = pages_.find(len / kMemoryPageSize);
        if (it != pages_.end()) {
          size_t from = static_cast<size_t>(len % kMemoryPageSize);
          std::memset(it->second->data() + from, 0, kMemoryPageSize - from);
        }
      }
    }
    size_ = len;
  }
  c.complete(0);
  return c;
}

bool MemoryFile::has_hole(size_t pos, size_t len) const {
  std::shared_lock g(mu_);
  // A zero length counts as one byte, which keeps last from falling below first or wrapping around
  // at pos 0.
  if (len < 2) len = 1;
  uint64_t first = pos / kMemoryPageSize;
  uint64_t last = (static_cast<uint64_t>(pos) + len - 1) / kMemoryPageSize;
  auto it = pages_.lower_bound(first);
  return it == pages_.end() || it->first > last;
}

void MemoryFile::punch_hole(size_t pos, size_t len) {
  // Only the test back end's own callers punch holes, page by page.
  if (pos % kMemoryPageSize != 0 || len % kMemoryPageSize != 0) invariant_broken("hole must be page aligned");
  std::unique_lock g(mu_);
  if (len < 2) len = 1;
  uint64_t first = pos / kMemoryPageSize;
  uint64_t last = (static_cast<uint64_t>(pos) + len - 1) / kMemoryPageSize;
  pages_.erase(pages_.lower_bound(first), pages_.upper_bound(last));
}

size_t MemoryFile::stored_pages() const {
  std::shared_lock g(mu_);
  return pages_.size();
}

}  // namespace quarn_core::io

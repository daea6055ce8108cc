/*
 * Serves byte ranges of index files, with start inclusive and end exclusive. An in-memory handle
 * slices the bytes it owns. A lazy handle checks the range against its fixed size, then asks the
 * shared directory for the current contents, so two reads through one handle can meet different
 * versions of the file. Async reads fail on both.
 */
#include "quarn_core/index_method/fts_file_handle.h"

#include <fmt/format.h>

#include <cstring>

#include "quarn_common/debug_quote.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/index_method/hybrid_btree_directory.h"

namespace quarn_core::index_method {

namespace {

using quarn_fts::Bytes;
using quarn_fts::FtsError;
using quarn_fts::FtsErrorKind;

quarn_fts::Result<Bytes> async_unsupported() {
  return quarn_fts::fail(FtsError{FtsErrorKind::Unsupported, "Async read is not supported."});
}

}  // namespace

quarn_fts::Result<Bytes> InMemoryFileHandle::read_bytes(uint64_t start, uint64_t end) const {
  // The end is checked first, so an end past the data fails even for an empty range; a start at or
  // after a valid end gives empty bytes.
  if (end > data_.size()) return quarn_fts::fail(FtsError{FtsErrorKind::UnexpectedEof, "range exceeds file length"});
  if (start < end) return data_.slice(start, end - start);
  return Bytes();
}

quarn_fts::Result<Bytes> InMemoryFileHandle::read_bytes_async(uint64_t, uint64_t) const { return async_unsupported(); }

std::string InMemoryFileHandle::debug() const { return fmt::format("InMemoryFileHandle {{ len: {} }}", data_.size()); }

quarn_fts::Result<Bytes> LazyFileHandle::read_bytes(uint64_t start, uint64_t end) const {
  if (end > size_) {
    return quarn_fts::fail(FtsError{FtsErrorKind::UnexpectedEof,
                                    fmt::format("range {}..{} exceeds file size {} for {}", start, end, size_, path_)});
  }
  if (start >= end) return Bytes();
  // The file may have been written again since the handle was made; bytes
  // it no longer has are past its end.
  auto from_memory = [&](const Bytes& whole) -> quarn_fts::Result<Bytes> {
    if (end > whole.size()) {
      return quarn_fts::fail(FtsError{FtsErrorKind::UnexpectedEof,
                                      fmt::format("range {}..{} exceeds file size {} for {}", start, end, whole.size(),
                                                  path_)});
    }
    return whole.slice(start, end - start);
  };
  // Memory is consulted before the stored chunks, so a write still pending is seen by the reader.
  if (auto hot = directory_->hot_cache_get(path_)) return from_memory(*hot);
  if (auto pending = directory_->find_in_pending_writes(path_)) return from_memory(*pending);
  const auto first = static_cast<int64_t>(start / kChunkSize);
  // The last wanted byte is end - 1, so an end exactly on a chunk boundary does not fetch the next
  // chunk. The empty-range return above keeps the subtraction from wrapping.
  const auto last = static_cast<int64_t>((end - 1) / kChunkSize);
  auto chunks = directory_->get_chunks_range_blocking(path_, first, last);
  if (!chunks) return quarn_fts::fail(std::move(chunks).error());
  std::vector<uint8_t> out(end - start);
  uint64_t pos = static_cast<uint64_t>(first) * kChunkSize;  // file offset of the chunk in hand
  size_t filled = 0;
  // Copies the overlap of each chunk with the range. For start = kChunkSize - 10 and end =
  // kChunkSize + 5, chunks 0 and 1 are fetched: the first gives its last 10 bytes, the second its
  // first 5.
  for (const Bytes& c : *chunks) {
    const uint64_t from = std::max(start, pos);
    const uint64_t to = std::min(end, pos + c.size());
    if (to > from) {
      std::memcpy(out.data() + filled, c.data() + (from - pos), to - from);
      filled += to - from;
    }
    // Advances by the full chunk size even after a short chunk, so a gap shows up as too few bytes
    // filled.
    pos += kChunkSize;
  }
  // Chunks shorter than the catalog said: the stored file is not the one
  // the handle was made for.
  if (filled != out.size()) {
    return quarn_fts::fail(FtsError{FtsErrorKind::UnexpectedEof,
                                    fmt::format("range {}..{} exceeds the stored chunks of {}", start, end, path_)});
  }
  return Bytes(std::move(out));
}

quarn_fts::Result<Bytes> LazyFileHandle::read_bytes_async(uint64_t, uint64_t) const { return async_unsupported(); }

std::string LazyFileHandle::debug() const {
  return fmt::format("LazyFileHandle {{ path: {}, size: {} }}", quarn_common::debug_quote(path_), size_);
}

}  // namespace quarn_core::index_method

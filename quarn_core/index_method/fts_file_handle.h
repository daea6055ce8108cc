#pragma once
// The readable files the full-text directory hands the library. An
// InMemoryFileHandle serves contents already whole in memory (hot cache,
// pending writes); a LazyFileHandle serves a file known from the catalog and
// reads each asked range when asked: from the hot cache, the pending or
// flushing writes, or only the stored chunks that cover the range.
#include <cstdint>
#include <memory>
#include <string>

#include "quarn_fts/directory.h"

namespace quarn_core::index_method {

class HybridBTreeDirectory;

class InMemoryFileHandle final : public quarn_fts::FileHandle {
 public:
  explicit InMemoryFileHandle(quarn_fts::Bytes data) : data_(std::move(data)) {}
  uint64_t len() const override { return data_.size(); }
  // A view sharing the bytes; "range exceeds file length" (UnexpectedEof)
  // past the end.
  quarn_fts::Result<quarn_fts::Bytes> read_bytes(uint64_t start, uint64_t end) const override;
  // "Async read is not supported." (Unsupported).
  quarn_fts::Result<quarn_fts::Bytes> read_bytes_async(uint64_t start, uint64_t end) const;
  std::string debug() const;

 private:
  quarn_fts::Bytes data_;
};

class LazyFileHandle final : public quarn_fts::FileHandle {
 public:
  // `size` is the catalog's at the handle's making and never changes.
  LazyFileHandle(std::string path, uint64_t size, std::shared_ptr<HybridBTreeDirectory> directory)
      : path_(std::move(path)), size_(size), directory_(std::move(directory)) {}
  uint64_t len() const override { return size_; }
  // "range {start}..{end} exceeds file size {} for {}" (UnexpectedEof) past
  // the size. A range that the bytes found in memory no longer cover (the
  // file was written again, shorter) is UnexpectedEof as well.
  quarn_fts::Result<quarn_fts::Bytes> read_bytes(uint64_t start, uint64_t end) const override;
  quarn_fts::Result<quarn_fts::Bytes> read_bytes_async(uint64_t start, uint64_t end) const;
  std::string debug() const;

 private:
  std::string path_;
  uint64_t size_;
  std::shared_ptr<HybridBTreeDirectory> directory_;
};

}  // namespace quarn_core::index_method

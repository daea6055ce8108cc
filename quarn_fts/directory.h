#pragma once
// What the library asks of the place that keeps its files. The library
// touches files only through a Directory, and only from the caller's thread:
// it starts no thread, so a directory may serve reads from a connection that
// must not be used from elsewhere.
//
// A file becomes visible to readers when its writer terminates (or is dropped
// holding unwritten bytes); a whole-file write is visible at once. Paths are
// plain file names chosen by the library (see file_names.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarn_fts/bytes.h"
#include "quarn_fts/error.h"

namespace quarn_fts {

class SegmentReader;
struct SegmentMeta;

// A readable file of fixed length.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Bytes [start, end) of the file; a range past the end is an error of
  // kind Io and reads nothing.
  virtual Result<Bytes> read_bytes(uint64_t start, uint64_t end) const = 0;
};

// The end a directory gives a writer: it receives the bytes and, at
// terminate, hands the finished file over.
class TerminatingWrite {
 public:
  virtual ~TerminatingWrite() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
  virtual Status flush() = 0;
  virtual Status terminate() = 0;
};

// The buffered write handle the library writes files through: an 8 KiB
// buffer in front of the directory's writer. terminate() flushes the buffer
// and finishes the file; a handle dropped without it leaves the directory's
// writer to decide (see TerminatingWrite's implementations).
class WritePtr {
 public:
  static constexpr size_t kBufferSize = 8192;
  explicit WritePtr(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {}
  WritePtr(WritePtr&&) = default;
  WritePtr& operator=(WritePtr&&) = default;
  ~WritePtr();

  Status write(std::span<const uint8_t> bytes);
  Status write(std::string_view s) {
    return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  Status flush();
  Status terminate();

 private:
  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<uint8_t> buffer_;
};

// A held lock; releasing it (destruction) runs the directory's release.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  explicit DirectoryLock(std::function<void()> release) : release_(std::move(release)) {}
  DirectoryLock(DirectoryLock&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  DirectoryLock& operator=(DirectoryLock&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() { reset(); }
  void reset() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  std::function<void()> release_;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // A handle on the file; kind NotFound when it does not exist.
  virtual Result<std::shared_ptr<FileHandle>> open_read(const std::string& path) = 0;
  virtual Status delete_file(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  // A new, empty file replacing any earlier one at `path`.
  virtual Result<WritePtr> open_write(const std::string& path) = 0;
  virtual Result<Bytes> atomic_read(const std::string& path) = 0;
  // Replaces the whole file at once: readers see the old or the new bytes.
  virtual Status atomic_write(const std::string& path, std::span<const uint8_t> bytes) = 0;
  virtual Status sync_directory() = 0;
  // The lock named by `path`. The default protocol runs over the other
  // operations: the lock file is opened for writing, never written, and
  // deleted on release; a directory that can refuse a second holder
  // overrides it and answers kind LockBusy.
  virtual Result<DirectoryLock> acquire_lock(const std::string& path);

  // Open segments kept for reuse. Opening a segment decodes its dictionary
  // and columns, so a directory whose files never change under one name
  // (a segment's files, for one deletion generation) may keep readers and
  // hand them to every later searcher and writer; readers are then shared,
  // so the directory's users must take turns on one thread. By default
  // nothing is kept.
  virtual std::shared_ptr<SegmentReader> cached_segment(const SegmentMeta&) { return nullptr; }
  virtual void cache_segment(const SegmentMeta&, const std::shared_ptr<SegmentReader>&) {}
};

}  // namespace quarn_fts

#pragma once
// File: one open file of an I/O back end. Reads, writes, syncs and truncation
// are reported through a Completion: on acceptance the call returns the
// completion it was given and reports on it exactly once (the built-in back
// ends before returning); on an error it never reports.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarn_core/io/completion.h"
#include "quarn_core/result.h"

namespace quarn_core::io {

enum class FileSyncType : uint8_t { Fsync = 0, FullFsync = 1 };

// A mapped range of the WAL coordination file; unmapped when destroyed.
class SharedWalMappedRegion {
 public:
  virtual ~SharedWalMappedRegion() = default;
  virtual uint8_t* ptr() const = 0;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

class File {
 public:
  virtual ~File() = default;

  virtual Result<void> lock_file(bool exclusive) = 0;
  virtual Result<void> unlock_file() = 0;
  // Reads up to the read buffer's length; reports the bytes placed (fewer
  // at the end of the file).
  virtual Result<Completion> pread(uint64_t pos, Completion c) = 0;
  virtual Result<Completion> pwrite(uint64_t pos, BufferRef buffer, Completion c) = 0;
  virtual Result<Completion> sync(Completion c, FileSyncType sync_type) = 0;
  // Writes the buffers back to back from `pos`, in list order.
  virtual Result<Completion> pwritev(uint64_t pos, std::vector<BufferRef> buffers, Completion c) = 0;
  virtual Result<uint64_t> size() const = 0;
  virtual Result<Completion> truncate(uint64_t len, Completion c) = 0;

  // Unsupported by default: stop the process.
  virtual bool has_hole(size_t pos, size_t len) const;
  virtual void punch_hole(size_t pos, size_t len);

  // A lock of `len` bytes from `start` (0: to the end of the file), shared
  // or exclusive, held until released or the file closes; false when
  // another holder's lock conflicts. By default refused with InternalError.
  virtual Result<bool> try_lock_range(uint64_t start, uint64_t len, bool exclusive);

  // Byte locks and mapping of the WAL coordination file; by default refused
  // with InternalError.
  virtual Result<void> shared_wal_lock_byte(uint64_t offset, bool exclusive, bool posix_locks);
  virtual Result<bool> shared_wal_try_lock_byte(uint64_t offset, bool exclusive, bool posix_locks);
  virtual Result<void> shared_wal_unlock_byte(uint64_t offset, bool posix_locks);
  virtual Result<void> shared_wal_set_len(uint64_t len);
  virtual Result<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(uint64_t offset, size_t len);
};

using FileRef = std::shared_ptr<File>;

}  // namespace quarn_core::io

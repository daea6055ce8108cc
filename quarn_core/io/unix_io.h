#pragma once
// UnixIO ("syscall"): every request is a system call made inside the call
// that issues it, so its completion has finished before that call returns.
#include <string>

#include "quarn_core/io/io.h"

namespace quarn_core::io {

class UnixIO : public IO {
 public:
  UnixIO();
  static std::shared_ptr<UnixIO> new_() { return std::make_shared<UnixIO>(); }

  // Takes the exclusive whole-file lock unless ReadOnly or NoLock is given
  // or TOLVE_DISABLE_FILE_LOCK is set.
  Result<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return true; }
  Result<void> step() override;
};

class UnixFile : public File {
 public:
  UnixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~UnixFile() override;

  Result<void> lock_file(bool exclusive) override;
  Result<void> unlock_file() override;
  Result<Completion> pread(uint64_t pos, Completion c) override;
  Result<Completion> pwrite(uint64_t pos, BufferRef buffer, Completion c) override;
  Result<Completion> sync(Completion c, FileSyncType sync_type) override;
  Result<Completion> pwritev(uint64_t pos, std::vector<BufferRef> buffers, Completion c) override;
  Result<uint64_t> size() const override;
  Result<Completion> truncate(uint64_t len, Completion c) override;

  Result<void> shared_wal_lock_byte(uint64_t offset, bool exclusive, bool posix_locks) override;
  Result<bool> try_lock_range(uint64_t start, uint64_t len, bool exclusive) override;
  Result<bool> shared_wal_try_lock_byte(uint64_t offset, bool exclusive, bool posix_locks) override;
  Result<void> shared_wal_unlock_byte(uint64_t offset, bool posix_locks) override;
  Result<void> shared_wal_set_len(uint64_t len) override;
  Result<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(uint64_t offset, size_t len) override;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
  bool locked_ = false;
};

}  // namespace quarn_core::io

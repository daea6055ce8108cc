#pragma once
// VfsFileImpl: one file opened through an extension's file system, as the
// engine's File. Reads, writes, syncs and truncations are handed to the
// extension with a callback that finishes the engine's completion; the file
// is closed when the last holder lets go.
#include <cstdint>
#include <vector>

#include "quarn_core/io/file.h"
#include "quarn_ext/vfs.h"

namespace quarn_core::ext {

namespace ffi = quarn_ext::types;

class VfsFileImpl final : public io::File {
 public:
  VfsFileImpl(void* file, const ffi::VfsImpl* vfs) : file_(file), vfs_(vfs) {}
  ~VfsFileImpl() override;
  VfsFileImpl(const VfsFileImpl&) = delete;
  VfsFileImpl& operator=(const VfsFileImpl&) = delete;

  Result<void> lock_file(bool exclusive) override;
  Result<void> unlock_file() override;
  // A read may stop short at the end of the file; a count beyond the buffer
  // fails the completion.
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override;
  // A write must be whole: a shorter count fails the completion.
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef buffer, io::Completion c) override;
  Result<io::Completion> sync(io::Completion c, io::FileSyncType sync_type) override;
  // One write per buffer; `c` finishes once every part has, with the total
  // or the first part's error. A part the extension refuses finishes `c`
  // with Aborted at once (the parts already issued keep running).
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> buffers, io::Completion c) override;
  Result<uint64_t> size() const override;
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override;

 private:
  void* file_;
  const ffi::VfsImpl* vfs_;
};

}  // namespace quarn_core::ext

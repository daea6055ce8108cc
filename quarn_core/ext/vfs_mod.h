#pragma once
// VfsMod: an extension's file system as the engine's I/O back end. Files
// open through the record's `open`; `step` runs the record's `run_once`, on
// which a file system may finish the operations it accepted earlier. The
// clocks are the host's. The WAL coordination of several processes is not
// offered.
#include <memory>
#include <string>
#include <string_view>

#include "quarn_core/io/io.h"
#include "quarn_ext/vfs.h"

namespace quarn_core::ext {

namespace ffi = quarn_ext::types;

class VfsMod final : public io::IO {
 public:
  explicit VfsMod(const ffi::VfsImpl* vfs) : vfs_(vfs) {}

  const ffi::VfsImpl* record() const { return vfs_; }

  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return false; }
  Result<void> step() override;
  // The record's generator; -1 without a record.
  int64_t generate_random_number() override;

 private:
  const ffi::VfsImpl* vfs_;
};

// An "Extension error: {text}" engine error.
TolveError extension_error(std::string text);

}  // namespace quarn_core::ext

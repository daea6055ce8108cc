/*
 * Forwards the engine's I/O requests to the function pointers of an extension's record, turning
 * null handles and result codes into engine errors. An opened file is wrapped in a VfsFileImpl
 * that keeps the same record pointer, so the record must outlive both the module and its files.
 */
#include "quarn_core/ext/vfs_mod.h"

#include <string>

#include "quarn_core/ext/vfs_file.h"

namespace quarn_core::ext {

namespace {

Result<std::string> c_path(std::string_view path) {
  // A C string ends at its first zero byte, so a path with one inside would silently name a
  // different, shorter path.
  if (path.find('\0') != std::string_view::npos) return Err(extension_error("Failed to convert path to CString"));
  return std::string(path);
}

}  // namespace

TolveError extension_error(std::string text) {
  return TolveError(TolveError::Kind::ExtensionError, std::move(text));
}

Result<io::FileRef> VfsMod::open_file(std::string_view path, io::OpenFlags flags, bool direct) {
  std::string p = QTRY(c_path(path));
  if (!vfs_) return Err(extension_error("VFS is null"));
  void* file = vfs_->open ? vfs_->open(vfs_, p.c_str(), static_cast<int32_t>(flags.bits), direct) : nullptr;
  // The extension reports failure only by a null handle, so every cause, a missing `open`
  // included, gives this one message.
  if (!file) return Err(extension_error("File not found"));
  return io::FileRef(std::make_shared<VfsFileImpl>(file, vfs_));
}

Result<void> VfsMod::remove_file(std::string_view path) {
  std::string p = QTRY(c_path(path));
  if (!vfs_) return Err(extension_error("VFS is null"));
  const ffi::ResultCode rc = vfs_->remove ? vfs_->remove(vfs_, p.c_str()) : ffi::ResultCode::Unimplemented;
  if (rc != ffi::ResultCode::OK) return Err(extension_error(ffi::result_code_message(rc)));
  return {};
}

Result<void> VfsMod::step() {
  if (!vfs_) return Err(extension_error("VFS is null"));
  // A file system that finishes everything in the call has nothing to run.
  if (!vfs_->run_once) return {};
  // run_once receives the record's `vfs` member, unlike open and remove, which receive the record
  // itself.
  const ffi::ResultCode rc = vfs_->run_once(vfs_->vfs);
  if (rc != ffi::ResultCode::OK) return Err(extension_error(ffi::result_code_message(rc)));
  return {};
}

int64_t VfsMod::generate_random_number() {
  if (!vfs_) return -1;
  if (!vfs_->gen_random_number) return io::IO::generate_random_number();
  return vfs_->gen_random_number();
}

}  // namespace quarn_core::ext

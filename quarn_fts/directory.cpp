/*
 * Gathers small writes in a buffer before they reach the directory's writer, and builds the
 * default lock from a file's creation and deletion.
 */
#include "quarn_fts/directory.h"

namespace quarn_fts {

WritePtr::~WritePtr() {
  // A handle dropped without terminate still hands its buffered bytes to the
  // directory's writer, which decides what an unfinished file becomes.
  if (inner_ && !buffer_.empty()) (void)inner_->write(buffer_);
}

Status WritePtr::write(std::span<const uint8_t> bytes) {
  if (!inner_) return fail(FtsError::invalid("write after terminate"));
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto s = flush(); !s) return s;
    // The flush above has sent the earlier bytes, so a large block can bypass the buffer without
    // overtaking them.
    if (bytes.size() >= kBufferSize) return inner_->write(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Status WritePtr::flush() {
  if (!inner_) return fail(FtsError::invalid("flush after terminate"));
  if (!buffer_.empty()) {
    auto s = inner_->write(buffer_);
    buffer_.clear();
    if (!s) return s;
  }
  return inner_->flush();
}

Status WritePtr::terminate() {
  if (auto s = flush(); !s) return s;
  // Emptying inner_ first makes later writes and flushes fail, even if terminate itself fails.
  auto inner = std::move(inner_);
  return inner->terminate();
}

Result<DirectoryLock> Directory::acquire_lock(const std::string& path) {
  auto w = open_write(path);
  if (!w) return fail(w.error());
  if (auto s = w->flush(); !s) return fail(s.error());
  // The release calls back into this directory, which must outlive the lock.
  return DirectoryLock([this, path] { (void)delete_file(path); });
}

}  // namespace quarn_fts

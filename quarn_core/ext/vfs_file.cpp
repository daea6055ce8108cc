/*
 * Adapts an extension's C callback table to the engine's file operations. Reads, writes, syncs and
 * truncations pack their completion, expected length and kind into a heap-allocated PendingOp,
 * which travels through the extension as the context of finish_op; that callback turns the signed
 * result into success or an error. Once the extension accepts an operation the callback owns the
 * context, and on refusal hand_over takes it back. Locking, unlocking and size answer directly,
 * without a completion.
 */
#include "quarn_core/ext/vfs_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "quarn_core/ext/vfs_mod.h"
#include "quarn_core/io/buffer.h"

namespace quarn_core::ext {

namespace {

using ffi::ResultCode;
using io::Completion;

// What the extension's callback finishes: the completion and the length the
// operation asked for, so that a count the extension makes up cannot pass
// for bytes the engine then trusts.
struct PendingOp {
  // Read and Write have their counts checked against `len`; Other covers sync and truncate, which
  // pass a length of 0 that finish_op ignores.
  enum class Kind : uint8_t { Read, Write, Other };
  Completion c;
  uint64_t len;
  Kind kind;
};

// Must run exactly once for an accepted operation: the unique_ptr frees the context on every way
// out, so a second call would use freed memory.
void finish_op(int32_t result, void* context) {
  std::unique_ptr<PendingOp> op(static_cast<PendingOp*>(context));
  if (!op) return;
  // A result of -5 becomes error number 5. INT32_MIN has no positive counterpart in int32_t, so
  // negating it would overflow; EIO is reported instead.
  if (result < 0) {
    // File systems report failures as negative error numbers.
    op->c.error(CompletionError::errno_io(result == INT32_MIN ? EIO : -result));
    return;
  }
  const auto n = static_cast<uint64_t>(result);
  // With 4096 bytes asked for, a count of 100 passes as a read that stopped early, while 5000
  // cannot be true and becomes EIO.
  if (op->kind == PendingOp::Kind::Read && n > op->len) {
    op->c.error(CompletionError::errno_io(EIO));
    return;
  }
  // With 4096 bytes asked for, 4096 completes, 1000 is a short write and 0 gets its own write_zero
  // error. An empty write that returns 0 matches its length and completes.
  if (op->kind == PendingOp::Kind::Write && n != op->len) {
    op->c.error(n == 0 && op->len > 0 ? CompletionError::write_zero("pwrite") : CompletionError::short_write());
    return;
  }
  op->c.complete(result);
}

// These codes mean that the extension has taken the operation and will call back. Widening the set
// leaks the context of a refused operation; narrowing it frees a context the extension still
// holds.
bool accepted(ResultCode rc) { return rc == ResultCode::OK || rc == ResultCode::EOF_ || rc == ResultCode::RowID; }

// Stricter than accepted(): for calls that answer at once, a code other than OK is an error.
Result<void> code_result(ResultCode rc) {
  if (rc == ResultCode::OK) return {};
  return Err(extension_error(ffi::result_code_message(rc)));
}

// Hands one operation to the extension: `issue` gets the callback and its
// context and answers the extension's code. Refused: the context is taken
// back and the completion is left unfinished.
template <class Issue>
Result<Completion> hand_over(Completion c, uint64_t len, PendingOp::Kind kind, const char* failure, Issue&& issue) {
  auto* op = new PendingOp{c, len, kind};
  ResultCode rc = issue(&finish_op, static_cast<void*>(op));
  if (!accepted(rc)) {
    // The extension must not call finish_op for an operation it refuses, since the context is
    // freed here.
    delete op;
    return Err(extension_error(failure));
  }
  return c;
}

// Without a record the completion is finished as aborted besides the error being returned, whereas
// a missing callback or a refusal leaves it unfinished.
Result<Completion> null_record(const Completion& c) {
  c.error(CompletionError::aborted());
  return Err(extension_error("VFS is null"));
}

}  // namespace

// The record is borrowed, not owned, so it must outlive the file. The result of close is dropped
// because a destructor has nobody to report it to.
VfsFileImpl::~VfsFileImpl() {
  if (file_ && vfs_ && vfs_->close) (void)vfs_->close(file_);
}

Result<void> VfsFileImpl::lock_file(bool exclusive) {
  if (!vfs_) return Err(extension_error("VFS is null"));
  if (!vfs_->lock) return Err(extension_error(ffi::result_code_message(ResultCode::Unimplemented)));
  return code_result(vfs_->lock(file_, exclusive));
}

Result<void> VfsFileImpl::unlock_file() {
  if (!vfs_) return Err(extension_error("VFS is null"));
  if (!vfs_->unlock) return Err(extension_error(ffi::result_code_message(ResultCode::Unimplemented)));
  return code_result(vfs_->unlock(file_));
}

Result<Completion> VfsFileImpl::pread(uint64_t pos, Completion c) {
  if (!vfs_) return null_record(c);
  if (!vfs_->read || c.type() != io::CompletionType::Read) return Err(extension_error("pread failed"));
  const io::BufferRef& buf = c.read_buffer();
  // An empty buffer is passed as a null destination with length 0.
  uint8_t* dest = buf->is_empty() ? nullptr : buf->as_mut_ptr();
  const uint64_t len = buf->len();
  return hand_over(c, len, PendingOp::Kind::Read, "pread failed",
                   [&](ffi::VfsCompletionCallback cb, void* ctx) { return vfs_->read(file_, dest, len, pos, cb, ctx); });
}

Result<Completion> VfsFileImpl::pwrite(uint64_t pos, io::BufferRef buffer, Completion c) {
  if (!vfs_) return null_record(c);
  if (!vfs_->write) return Err(extension_error("pwrite failed"));
  const uint64_t len = buffer->len();
  auto issued = hand_over(c, len, PendingOp::Kind::Write, "pwrite failed", [&](ffi::VfsCompletionCallback cb, void* ctx) {
    return vfs_->write(file_, buffer->data(), len, pos, cb, ctx);
  });
  // The extension may still read the bytes after its write call has returned, so the completion
  // takes over the buffer. When the write was refused, the buffer is simply released on return.
  if (issued) c.keep_write_buffer_alive(std::move(buffer));
  return issued;
}

Result<Completion> VfsFileImpl::sync(Completion c, io::FileSyncType) {
  if (!vfs_) return null_record(c);
  if (!vfs_->sync) return Err(extension_error("sync failed"));
  return hand_over(c, 0, PendingOp::Kind::Other, "sync failed",
                   [&](ffi::VfsCompletionCallback cb, void* ctx) { return vfs_->sync(file_, cb, ctx); });
}

Result<Completion> VfsFileImpl::truncate(uint64_t len, Completion c) {
  if (!vfs_) return null_record(c);
  if (!vfs_->truncate) return Err(extension_error("truncate failed"));
  return hand_over(c, 0, PendingOp::Kind::Other, "truncate failed",
                   [&](ffi::VfsCompletionCallback cb, void* ctx) { return vfs_->truncate(file_, len, cb, ctx); });
}

Result<Completion> VfsFileImpl::pwritev(uint64_t pos, std::vector<io::BufferRef> buffers, Completion c) {
  if (buffers.empty()) {
    c.complete(0);
    return c;
  }
  if (buffers.size() == 1) return pwrite(pos, std::move(buffers.front()), std::move(c));

  // Every part reports here; the last one to finish finishes `c`, so that
  // no part's buffer is still in the extension's hands when the caller
  // hears of the outcome.
  struct Parts {
    // `outstanding` and `total` are updated by callbacks that may run on different threads; `mu`
    // guards only `error`, where the first failure to be reported wins, whichever part it came
    // from.
    std::atomic<size_t> outstanding;
    std::atomic<int64_t> total{0};
    std::mutex mu;
    std::optional<CompletionError> error;
    Completion c;
  };
  auto parts = std::make_shared<Parts>();
  // Set to the full count before the first write is issued: an extension may call back inside the
  // write call, and a count built up along the way could reach zero too early.
  parts->outstanding.store(buffers.size());
  parts->c = c;
  for (auto& buffer : buffers) {
    const uint64_t len = buffer->len();
    Completion part = Completion::new_write([parts](io::WriteOutcome o) {
      if (o) {
        parts->total.fetch_add(*o);
      } else {
        std::lock_guard g(parts->mu);
        if (!parts->error) parts->error = o.error();
      }
      // fetch_sub returns the value before the subtraction, so 1 marks the last part and exactly
      // one callback goes on to finish `c`.
      if (parts->outstanding.fetch_sub(1) != 1) return;
      std::optional<CompletionError> error;
      {
        std::lock_guard g(parts->mu);
        error = parts->error;
      }
      if (error) {
        parts->c.error(*error);
        return;
      }
      const int64_t total = parts->total.load(std::memory_order_acquire);
      // A completion carries an int32_t, so two whole parts of 1,200,000,000 bytes, 2,400,000,000
      // together, exceed 2,147,483,647 and are reported as a short write.
      if (total > INT32_MAX) {
        parts->c.error(CompletionError::short_write());
      } else {
        parts->c.complete(static_cast<int32_t>(total));
      }
    });
    auto issued = pwrite(pos, std::move(buffer), std::move(part));
    if (!issued) {
      // The refused part never reports, so `outstanding` stays above zero and the callbacks of
      // earlier parts cannot finish `c` a second time.
      c.error(CompletionError::aborted());
      return Err(std::move(issued).error());
    }
    // Parts lie back to back: buffers of 4096, 4096 and 512 bytes written at 8192 go to 8192,
    // 12288 and 16384. `len` was read before the buffer was moved away.
    pos += len;
  }
  return c;
}

Result<uint64_t> VfsFileImpl::size() const {
  if (!vfs_) return Err(extension_error("VFS is null"));
  // A missing size callback is treated like a negative answer, and both end in the same error.
  const int64_t n = vfs_->size ? vfs_->size(file_) : -1;
  if (n < 0) return Err(extension_error("size failed"));
  return static_cast<uint64_t>(n);
}

}  // namespace quarn_core::ext

/*
 * Turns a CompletionError into two texts: to_string() gives the sentence a user reads, debug() a
 * form that shows the kind and its fields. Both switch on the kind and read the three numeric
 * fields by position, so what a_, b_ and c_ mean depends on the factory that filled them. Errors
 * classified by an errno value go through io_kind_text(), while raw OS errors get the system's own
 * message in to_string().
 */
#include "quarn_core/completion_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "quarn_core/debug_text.h"

namespace quarn_core {
namespace {

// Both pointers refer to string literals, so the struct can be copied and returned without owning
// anything.
struct IoKindText {
  const char* name;
  const char* description;
};

// The I/O error kind an errno value belongs to, with its standard description.
IoKindText io_kind_text(int err) {
  switch (err) {
    case ENOENT: return {"NotFound", "entity not found"};
    case EPERM:
    case EACCES: return {"PermissionDenied", "permission denied"};
    case ECONNREFUSED: return {"ConnectionRefused", "connection refused"};
    case ECONNRESET: return {"ConnectionReset", "connection reset"};
    case EEXIST: return {"AlreadyExists", "entity already exists"};
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a label of its own would not compile.
    case EAGAIN: return {"WouldBlock", "operation would block"};
    case EINVAL: return {"InvalidInput", "invalid input parameter"};
    case ETIMEDOUT: return {"TimedOut", "timed out"};
    case EINTR: return {"Interrupted", "operation interrupted"};
    case ENOSPC: return {"StorageFull", "no storage space"};
    case EROFS: return {"ReadOnlyFilesystem", "read-only filesystem or storage medium"};
    case EISDIR: return {"IsADirectory", "is a directory"};
    case ENOTDIR: return {"NotADirectory", "not a directory"};
    case EFBIG: return {"FileTooLarge", "file too large"};
    case ENOMEM: return {"OutOfMemory", "out of memory"};
    case EBUSY: return {"ResourceBusy", "resource busy"};
    case ENOSYS:
    case EOPNOTSUPP: return {"Unsupported", "unsupported"};
    case EPIPE: return {"BrokenPipe", "broken pipe"};
    // Zero is no errno failure, which leaves it free to mark an early end of file: io_error(0,
    // "read") prints "I/O error (read): unexpected end of file".
    case 0: return {"UnexpectedEof", "unexpected end of file"};
    // The value is -1, which cannot collide with the positive errno values above.
    case CompletionError::kWriteZero: return {"WriteZero", "write zero"};
    default: return {"Uncategorized", "uncategorized error"};
  }
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  // The message may lie in buf, so it is formatted into an owned string before buf goes out of
  // scope.
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace

std::string CompletionError::to_string() const {
  switch (kind_) {
    case Kind::IOError:
      return fmt::format("I/O error ({}): {}", context_, io_kind_text(error_number()).description);
    // Unlike IOError, this keeps the system's wording and number; on Linux with glibc, ENOENT ends
    // in "No such file or directory (os error 2)".
    case Kind::ErrnoIOError: return fmt::format("I/O error: {}", os_error_text(error_number()));
    case Kind::Aborted: return "Completion was aborted";
    case Kind::DecryptionError: return fmt::format("Decryption failed for page={}", a_);
    case Kind::ShortWrite: return "I/O error: partial write";
    case Kind::ShortRead:
      return fmt::format("I/O error: short read on page {}: expected {} bytes, got {}", a_, b_, c_);
    case Kind::ShortReadWalFrame:
      return fmt::format("I/O error: short read on WAL frame at offset {}: expected {} bytes, got {}",
                         a_, b_, c_);
    case Kind::WalFramePageMismatch:
      return fmt::format("WAL frame page mismatch at frame {}: expected page {}, got {}", a_, b_, c_);
    case Kind::ChecksumMismatch:
      return fmt::format("Checksum mismatch on page {}: expected {}, got {}", a_, b_, c_);
    case Kind::ChecksumNotEnabled: return "quarndb not compiled with checksum feature";
  }
  // Reached only if kind_ holds no enumerator. Without a default label, compilers can warn when a
  // new kind lacks a case.
  return {};
}

std::string CompletionError::debug() const {
  switch (kind_) {
    case Kind::IOError:
      return fmt::format("IOError({}, {})", io_kind_text(error_number()).name, debug_quote(context_));
    case Kind::ErrnoIOError: return fmt::format("ErrnoIOError({})", error_number());
    case Kind::Aborted: return "Aborted";
    // Doubled braces print as single ones: decryption(7) gives "DecryptionError { page_idx: 7 }".
    case Kind::DecryptionError: return fmt::format("DecryptionError {{ page_idx: {} }}", a_);
    case Kind::ShortWrite: return "ShortWrite";
    case Kind::ShortRead:
      return fmt::format("ShortRead {{ page_idx: {}, expected: {}, actual: {} }}", a_, b_, c_);
    case Kind::ShortReadWalFrame:
      return fmt::format("ShortReadWalFrame {{ offset: {}, expected: {}, actual: {} }}", a_, b_, c_);
    case Kind::WalFramePageMismatch:
      return fmt::format("WalFramePageMismatch {{ frame_id: {}, expected: {}, actual: {} }}", a_, b_, c_);
    case Kind::ChecksumMismatch:
      return fmt::format("ChecksumMismatch {{ page_id: {}, expected: {}, actual: {} }}", a_, b_, c_);
    case Kind::ChecksumNotEnabled: return "ChecksumNotEnabled";
  }
  return {};
}

}  // namespace quarn_core

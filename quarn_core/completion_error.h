#pragma once
// The error an I/O completion records: a small plain value, copied freely.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn_core {

class CompletionError {
 public:
  enum class Kind : uint8_t {
    IOError,
    ErrnoIOError,
    Aborted,
    DecryptionError,
    ShortWrite,
    ShortRead,
    ShortReadWalFrame,
    WalFramePageMismatch,
    ChecksumMismatch,
    ChecksumNotEnabled,
  };

  // `errno_kind` is the errno value that classifies the failure; `context`
  // must be a string literal (it is kept by address).
  static CompletionError io_error(int errno_kind, const char* context) {
    CompletionError e(Kind::IOError);
    e.a_ = static_cast<uint64_t>(errno_kind);
    e.context_ = context;
    return e;
  }
  // An I/O error of the kind "write zero" (a write that stored fewer bytes
  // than it was given), which no errno value names.
  static constexpr int kWriteZero = -1;
  static CompletionError write_zero(const char* context) { return io_error(kWriteZero, context); }
  static CompletionError errno_io(int err) {
    CompletionError e(Kind::ErrnoIOError);
    e.a_ = static_cast<uint64_t>(static_cast<int64_t>(err));
    return e;
  }
  static CompletionError aborted() { return CompletionError(Kind::Aborted); }
  static CompletionError decryption(size_t page_idx) {
    CompletionError e(Kind::DecryptionError);
    e.a_ = page_idx;
    return e;
  }
  static CompletionError short_write() { return CompletionError(Kind::ShortWrite); }
  static CompletionError short_read(size_t page_idx, size_t expected, size_t actual) {
    return CompletionError(Kind::ShortRead, page_idx, expected, actual);
  }
  static CompletionError short_read_wal_frame(uint64_t offset, size_t expected, size_t actual) {
    return CompletionError(Kind::ShortReadWalFrame, offset, expected, actual);
  }
  static CompletionError wal_frame_page_mismatch(uint64_t frame_id, size_t expected, uint32_t actual) {
    return CompletionError(Kind::WalFramePageMismatch, frame_id, expected, actual);
  }
  static CompletionError checksum_mismatch(size_t page_id, uint64_t expected, uint64_t actual) {
    return CompletionError(Kind::ChecksumMismatch, page_id, expected, actual);
  }
  static CompletionError checksum_not_enabled() { return CompletionError(Kind::ChecksumNotEnabled); }

  Kind kind() const { return kind_; }
  // IOError: the errno value of the kind; ErrnoIOError: the OS error number.
  int error_number() const { return static_cast<int>(static_cast<int64_t>(a_)); }
  const char* context() const { return context_; }
  // The numeric fields in declaration order (page_idx/offset/frame_id, expected, actual).
  uint64_t field0() const { return a_; }
  uint64_t field1() const { return b_; }
  uint64_t field2() const { return c_; }

  std::string to_string() const;  // Display
  std::string debug() const;       // Debug

  friend bool operator==(const CompletionError& x, const CompletionError& y) {
    return x.kind_ == y.kind_ && x.a_ == y.a_ && x.b_ == y.b_ && x.c_ == y.c_;
  }

 private:
  explicit CompletionError(Kind k, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
      : kind_(k), a_(a), b_(b), c_(c) {}
  Kind kind_;
  const char* context_ = "";
  uint64_t a_, b_, c_;
};

}  // namespace quarn_core

#pragma once
// QuarnError: the handle layer's error, one of eleven kinds with its message,
// and the status codes under which the C interface returns it. Engine errors
// convert into it; the message texts are part of the interface.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quarn_core/completion_error.h"

namespace quarn_core {
class TolveError;
}

namespace quarn_sdk_kit::handle_api {

class SyncBusyGate;

// The status codes of the C interface. The first four are results of calls
// that succeed; the rest name the error kinds.
namespace status {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kDone = 1;
inline constexpr int32_t kRow = 2;
inline constexpr int32_t kIo = 3;
inline constexpr int32_t kBusy = 4;
inline constexpr int32_t kInterrupt = 5;
inline constexpr int32_t kBusySnapshot = 6;
inline constexpr int32_t kError = 127;
inline constexpr int32_t kMisuse = 128;
inline constexpr int32_t kConstraint = 129;
inline constexpr int32_t kReadonly = 130;
inline constexpr int32_t kDatabaseFull = 131;
inline constexpr int32_t kNotAdb = 132;
inline constexpr int32_t kCorrupt = 133;
inline constexpr int32_t kIoErr = 134;
}  // namespace status

class QuarnError {
 public:
  enum class Kind : uint8_t {
    Busy,
    BusySnapshot,
    Interrupt,
    Error,
    Misuse,
    Constraint,
    Readonly,
    DatabaseFull,
    NotAdb,
    Corrupt,
    IoError,
  };

  QuarnError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  // IoError: an I/O completion error of the IOError kind (its errno kind and
  // static context text).
  explicit QuarnError(quarn_core::CompletionError io) : kind_(Kind::IoError), io_(io) {}

  static QuarnError busy(std::string t) { return {Kind::Busy, std::move(t)}; }
  static QuarnError error(std::string t) { return {Kind::Error, std::move(t)}; }
  static QuarnError misuse(std::string t) { return {Kind::Misuse, std::move(t)}; }
  static QuarnError interrupt(std::string t) { return {Kind::Interrupt, std::move(t)}; }

  // The engine error's conversion; the engine error is consumed.
  static QuarnError from(quarn_core::TolveError e);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The payload text ("" for IoError).
  const std::string& text() const { return text_; }
  // IoError: the completion error with its kind and static context.
  const quarn_core::CompletionError& io_error() const { return io_; }
  // What callers are shown: the text, or for IoError
  // "I/O error (<context>): <kind description>".
  std::string message() const;
  int32_t status_code() const;
  // Debug form: the variant name and the payload in parentheses.
  std::string debug() const;

  // Returns the status code; when out_error is non-null stores a new
  // NUL-terminated copy of message() there (released with quarn_str_deinit),
  // or null when the message holds a NUL byte.
  int32_t to_capi(char** out_error) const;

 private:
  Kind kind_;
  std::string text_;
  quarn_core::CompletionError io_ = quarn_core::CompletionError::aborted();
};

template <class T>
using QResult = std::expected<T, QuarnError>;

inline std::unexpected<QuarnError> QErr(QuarnError e) { return std::unexpected<QuarnError>(std::move(e)); }

// Borrows a C string as UTF-8 text (no copy): Misuse for a null pointer or
// bytes that are not UTF-8.
QResult<std::string_view> str_from_c_str(const char* s);
// The same check for a string known to be non-null; the texts of the
// refusal match str_from_c_str.
QResult<std::string_view> utf8_from_c_str(const char* s);
// The UTF-8 check over bytes that may hold NUL.
QResult<std::string_view> utf8_from_bytes(std::string_view bytes);

// Busy "database is locked".
QuarnError sync_busy_error();
// Misuse "concurrent use forbidden": the connection's guard is held by a
// call on another thread.
QuarnError concurrent_use_error();
// The error for the exception being handled; call only inside a catch
// block. The C interface and the embedding interface catch every exception
// where a host's call enters and answer with this: Error "Out of memory"
// for an allocation failure, Error with an internal-error text otherwise.
// Never throws.
QuarnError current_exception_error() noexcept;
// With a gate present, the two transient errors (a schema change, a short
// page read) become busy; everything else passes unchanged.
QuarnError map_sync_transient_error(const SyncBusyGate* sync_busy, QuarnError e);

}  // namespace quarn_sdk_kit::handle_api

// QTRY_Q(expr): evaluates a QResult; returns its error from the enclosing
// function, else yields the value.
#define QTRY_Q(expr)                                                    \
  ({                                                                    \
    auto _qtry_q = (expr);                                              \
    if (!_qtry_q.has_value()) [[unlikely]]                              \
      return std::unexpected(std::move(_qtry_q).error());               \
    std::move(_qtry_q).value();                                         \
  })
#define QTRY_Q_VOID(expr)                                               \
  do {                                                                  \
    auto _qtry_q = (expr);                                              \
    if (!_qtry_q.has_value()) [[unlikely]]                              \
      return std::unexpected(std::move(_qtry_q).error());               \
  } while (0)

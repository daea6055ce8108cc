#pragma once
// quarn::Error: every failure of the embedding interface. Variants 3 to 13
// are the handle layer's eleven error kinds in the same order (handle kind
// k is variant k + 3) with the same message; the first three are for
// conversions an embedder makes on top. Callers that act on an error test
// its kind; its text is shown unchanged.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace quarn_core {
class TolveError;
}

namespace quarn {

class Error {
 public:
  enum class Kind : uint8_t {
    SqlConversionFailure = 0,
    QueryReturnedNoRows = 1,
    ConversionFailure = 2,
    Busy = 3,
    BusySnapshot = 4,
    Interrupt = 5,
    Error = 6,
    Misuse = 7,
    Constraint = 8,
    Readonly = 9,
    DatabaseFull = 10,
    NotAdb = 11,
    Corrupt = 12,
    IoError = 13,
  };

  // Any variant but IoError, with its text (for SqlConversionFailure the
  // text of the wrapped error; QueryReturnedNoRows ignores it).
  Error(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}
  // IoError: the I/O error kind (an errno value, as the engine classifies
  // it) and a static text naming the failed operation.
  static Error io_error(int io_kind, const char* context) {
    Error e(Kind::IoError, {});
    e.io_kind_ = io_kind;
    e.io_context_ = context;
    return e;
  }
  static Error misuse(std::string m) { return Error(Kind::Misuse, std::move(m)); }
  static Error busy(std::string m) { return Error(Kind::Busy, std::move(m)); }
  static Error general(std::string m) { return Error(Kind::Error, std::move(m)); }

  Kind kind() const { return kind_; }
  uint8_t variant() const { return static_cast<uint8_t>(kind_); }
  // The payload text (empty for QueryReturnedNoRows and IoError).
  const std::string& message() const { return message_; }
  int io_kind() const { return io_kind_; }
  const char* io_context() const { return io_context_; }

  // The display text.
  std::string to_string() const;
  // Busy("database is locked"), IoError(2, "open").
  std::string debug() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  Kind kind_;
  std::string message_;
  int io_kind_ = 0;
  const char* io_context_ = "";
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quarn

// QUARN_TRY_VOID(expr): evaluates a quarn::Result<void>; returns its error
// from the enclosing function.
#define QUARN_TRY_VOID(expr)                                            \
  do {                                                                  \
    auto _quarn_r = (expr);                                             \
    if (!_quarn_r.has_value()) [[unlikely]]                             \
      return std::unexpected(std::move(_quarn_r).error());              \
  } while (0)

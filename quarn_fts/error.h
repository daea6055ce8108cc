#pragma once
// The library's one error type. Every failure is a value; nothing that comes
// from a file, a document or a caller throws.
#include <expected>
#include <string>
#include <utility>

namespace quarn_fts {

enum class FtsErrorKind {
  NotFound,         // a file the directory does not hold
  Io,               // the directory could not read or write
  Corrupt,          // stored bytes of the wrong shape
  InvalidArgument,  // a caller's request the library refuses
  LockBusy,         // another writer holds the index
  UnexpectedEof,    // a read past the end of a file
  Unsupported,      // an operation the directory does not offer
};

struct FtsError {
  FtsErrorKind kind = FtsErrorKind::Io;
  std::string message;

  static FtsError not_found(const std::string& path) { return {FtsErrorKind::NotFound, "file does not exist: " + path}; }
  static FtsError corrupt(std::string what) { return {FtsErrorKind::Corrupt, "index corrupted: " + std::move(what)}; }
  static FtsError invalid(std::string what) { return {FtsErrorKind::InvalidArgument, std::move(what)}; }
  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, FtsError>;
using Status = std::expected<void, FtsError>;

inline std::unexpected<FtsError> fail(FtsError e) { return std::unexpected(std::move(e)); }

}  // namespace quarn_fts

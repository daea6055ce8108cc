#pragma once
// The engine-wide error. Small (a tag and a pointer) so that Result<T> stays
// cheap on hot paths; payloads live on the heap and are deep-copied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quarn_core/completion_error.h"
#include "quarn_common/resolve_type.h"

namespace quarn_core {

// Failures of integer and float parsing, with the standard messages.
enum class IntErrorKind : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
enum class FloatErrorKind : uint8_t { Empty, Invalid };

class TolveError {
 public:
  enum class Kind : uint8_t {
    Corrupt,
    NotADB,
    InternalError,
    CacheError,
    DatabaseFull,
    ParseError,
    LexerError,
    ConversionError,
    EnvVarError,
    TxError,
    CompletionError,
    LockingError,
    ParseIntError,
    ParseFloatError,
    InvalidDate,
    InvalidTime,
    InvalidModifier,
    InvalidArgument,
    InvalidFormatter,
    Constraint,
    ForeignKeyConstraint,
    Raise,
    RaiseIgnore,
    ExtensionError,
    IntegerOverflow,
    TooBig,
    TableLocked,
    ReadOnly,
    Busy,
    StatementsInProgress,
    Interrupt,
    BusySnapshot,
    Conflict,
    SchemaUpdated,
    SchemaConflict,
    Page1NotAlloc,
    TxTerminated,
    WriteWriteConflict,
    CommitDependencyAborted,
    NoSuchTransactionID,
    NullValue,
    InvalidColumnType,
    InvalidBlobSize,
    PlanningError,
    CheckpointFailed,
    UnsupportedEncoding,
    OutOfMemory,
  };
  static constexpr int kVariantCount = 47;

  // Variants without payload (NotADB, RaiseIgnore, IntegerOverflow, TooBig,
  // TableLocked, ReadOnly, Busy, Interrupt, BusySnapshot, SchemaUpdated,
  // SchemaConflict, Page1NotAlloc, TxTerminated, WriteWriteConflict,
  // CommitDependencyAborted, NullValue, InvalidColumnType, OutOfMemory).
  //
  // Everything that makes, copies, moves or drops an error is cold: a call
  // to it marks the branch it sits on unlikely, so the compiler moves error
  // returns and their propagation out of the hot functions' bodies, and the
  // code a statement runs when nothing fails stays compact.
  [[gnu::cold]] explicit TolveError(Kind k);
  // Variants whose payload is one text.
  [[gnu::cold]] TolveError(Kind k, std::string text);

  [[gnu::cold]] static TolveError corrupt(std::string t) {
    return TolveError(Kind::Corrupt, std::move(t));
  }
  [[gnu::cold]] static TolveError internal(std::string t) {
    return TolveError(Kind::InternalError, std::move(t));
  }
  [[gnu::cold]] static TolveError parse(std::string t) {
    return TolveError(Kind::ParseError, std::move(t));
  }
  [[gnu::cold]] static TolveError constraint(std::string t) {
    return TolveError(Kind::Constraint, std::move(t));
  }
  [[gnu::cold]] static TolveError invalid_argument(std::string t) {
    return TolveError(Kind::InvalidArgument, std::move(t));
  }
  [[gnu::cold]] static TolveError locking(std::string t) {
    return TolveError(Kind::LockingError, std::move(t));
  }
  [[gnu::cold]] static TolveError busy() { return TolveError(Kind::Busy); }
  [[gnu::cold]] static TolveError completion(CompletionError e);
  // Nested errors that print their own message: the wrapped error's Display
  // and Debug texts are kept.
  [[gnu::cold]] static TolveError cache_error(std::string display, std::string debug);
  [[gnu::cold]] static TolveError lexer_error(std::string display, std::string debug);
  [[gnu::cold]] static TolveError env_var_not_present();
  [[gnu::cold]] static TolveError env_var_not_unicode(std::string raw);
  [[gnu::cold]] static TolveError parse_int(IntErrorKind k);
  [[gnu::cold]] static TolveError parse_float(FloatErrorKind k);
  [[gnu::cold]] static TolveError raise(quarn_common::ResolveType r, std::string text);
  // `what` must be a string literal naming the refused operation.
  [[gnu::cold]] static TolveError statements_in_progress(const char* what);
  [[gnu::cold]] static TolveError invalid_blob_size(size_t expected);
  // The page cipher's failures all surface as InternalError.
  [[gnu::cold]] static TolveError cipher_wrong_key_size(std::string_view cipher, uint64_t required);
  [[gnu::cold]] static TolveError cipher_wrong_tag_size(std::string_view cipher);
  [[gnu::cold]] static TolveError cipher_auth_failed(std::string_view cipher);
  [[gnu::cold]] static TolveError cipher_too_short(std::string_view cipher);

  [[gnu::cold]] TolveError(const TolveError& o);
  [[gnu::cold]] TolveError& operator=(const TolveError& o);
  [[gnu::cold]] TolveError(TolveError&&) noexcept;
  [[gnu::cold]] TolveError& operator=(TolveError&&) noexcept;
  [[gnu::cold]] ~TolveError();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The payload text ("" when the variant has none).
  std::string_view text() const;
  // CompletionError variant only.
  const quarn_core::CompletionError* completion_error() const;
  // Raise only.
  quarn_common::ResolveType resolve_type() const;
  // InvalidBlobSize only.
  size_t number() const;

  std::string to_string() const;  // Display
  std::string debug() const;       // Debug
  static const char* variant_name(Kind k);

 private:
  struct Payload;
  Kind kind_;
  std::unique_ptr<Payload> p_;
};

}  // namespace quarn_core

/*
 * Builds the engine's error values and renders them as a user message or a debug form. Factories
 * choose a kind and fill whichever payload fields that kind uses; the accessors and the two
 * printers later switch on the kind to decide which fields to read. A kind without data has a null
 * payload pointer, so creating it allocates nothing. The printers and the name table must stay in
 * step with the enum whenever a kind is added.
 */
#include "quarn_core/tolve_error.h"

#include <fmt/core.h>

#include "quarn_core/debug_text.h"

namespace quarn_core {

// One struct serves every kind that carries data, so fields a kind does not use keep their
// defaults. Copying it member by member is what makes error copies deep, except for static_text,
// where only the pointer is copied.
struct TolveError::Payload {
  std::string text;
  std::string debug;  // nested errors: the wrapped error's own Debug text
  quarn_core::CompletionError completion = quarn_core::CompletionError::aborted();
  uint64_t number = 0;
  quarn_common::ResolveType resolve = quarn_common::ResolveType::Abort;
  // Not owned. When set it takes precedence over the text field in text().
  const char* static_text = nullptr;
};

TolveError::TolveError(Kind k) : kind_(k) {}

// The payload is allocated even for an empty text. The factories below rely on this when they
// write through p_ straight after construction.
TolveError::TolveError(Kind k, std::string text) : kind_(k), p_(std::make_unique<Payload>()) {
  p_->text = std::move(text);
}

TolveError::TolveError(const TolveError& o)
    : kind_(o.kind_), p_(o.p_ ? std::make_unique<Payload>(*o.p_) : nullptr) {}

// The old payload is replaced by a fresh copy, so the two errors never share one; a source without
// payload clears the target's.
TolveError& TolveError::operator=(const TolveError& o) {
  if (this != &o) {
    kind_ = o.kind_;
    p_ = o.p_ ? std::make_unique<Payload>(*o.p_) : nullptr;
  }
  return *this;
}

// Defaulted here rather than in the header because unique_ptr can only delete Payload where its
// definition is complete.
TolveError::~TolveError() = default;
TolveError::TolveError(TolveError&&) noexcept = default;
TolveError& TolveError::operator=(TolveError&&) noexcept = default;

// The text stays empty, so text() yields "" for this kind; both printers ask the stored completion
// error instead.
TolveError TolveError::completion(quarn_core::CompletionError e) {
  TolveError t(Kind::CompletionError, std::string());
  t.p_->completion = e;
  return t;
}

TolveError TolveError::cache_error(std::string display, std::string debug) {
  TolveError t(Kind::CacheError, std::move(display));
  t.p_->debug = std::move(debug);
  return t;
}

TolveError TolveError::lexer_error(std::string display, std::string debug) {
  TolveError t(Kind::LexerError, std::move(display));
  t.p_->debug = std::move(debug);
  return t;
}

TolveError TolveError::env_var_not_present() {
  TolveError t(Kind::EnvVarError, "environment variable not found");
  t.p_->debug = "NotPresent";
  return t;
}

// The raw value appears quoted in both forms, so the message and the debug text each need their
// own copy.
TolveError TolveError::env_var_not_unicode(std::string raw) {
  TolveError t(Kind::EnvVarError, "environment variable was not valid unicode: " + debug_quote(raw));
  t.p_->debug = "NotUnicode(" + debug_quote(raw) + ")";
  return t;
}

// Both tables are indexed by the numeric value of IntErrorKind and must keep its order.
// PosOverflow is 2, so to_string() gives "Parse error: number too large to fit in target type" and
// debug() gives "ParseIntError(ParseIntError { kind: PosOverflow })". The doubled braces are fmt's
// escape for literal ones.
TolveError TolveError::parse_int(IntErrorKind k) {
  static constexpr const char* kText[] = {
      "cannot parse integer from empty string", "invalid digit found in string",
      "number too large to fit in target type", "number too small to fit in target type",
      "number would be zero for non-zero type"};
  static constexpr const char* kName[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow",
                                          "Zero"};
  auto i = static_cast<size_t>(k);
  TolveError t(Kind::ParseIntError, kText[i]);
  t.p_->debug = fmt::format("ParseIntError {{ kind: {} }}", kName[i]);
  return t;
}

TolveError TolveError::parse_float(FloatErrorKind k) {
  bool empty = k == FloatErrorKind::Empty;
  TolveError t(Kind::ParseFloatError,
               empty ? "cannot parse float from empty string" : "invalid float literal");
  t.p_->debug = fmt::format("ParseFloatError {{ kind: {} }}", empty ? "Empty" : "Invalid");
  return t;
}

TolveError TolveError::raise(quarn_common::ResolveType r, std::string text) {
  TolveError t(Kind::Raise, std::move(text));
  t.p_->resolve = r;
  return t;
}

// Only the pointer is kept, so the characters must live as long as the error and all its copies.
TolveError TolveError::statements_in_progress(const char* what) {
  TolveError t(Kind::StatementsInProgress, std::string());
  t.p_->static_text = what;
  return t;
}

TolveError TolveError::invalid_blob_size(size_t expected) {
  TolveError t(Kind::InvalidBlobSize, std::string());
  t.p_->number = expected;
  return t;
}

// The cipher failures differ only in their wording; code that looks at kind() sees InternalError
// for each of them.
TolveError TolveError::cipher_wrong_key_size(std::string_view cipher, uint64_t required) {
  return internal(fmt::format("{} requires {}-byte key", cipher, required));
}
TolveError TolveError::cipher_wrong_tag_size(std::string_view cipher) {
  return internal(fmt::format("Invalid tag size for {}", cipher));
}
TolveError TolveError::cipher_auth_failed(std::string_view cipher) {
  return internal(fmt::format("{} decryption failed: invalid tag", cipher));
}
TolveError TolveError::cipher_too_short(std::string_view cipher) {
  return internal(fmt::format("Ciphertext too short for {}", cipher));
}

// The view borrows from the payload unless static_text is set, so it must not be used after the
// error is destroyed or reassigned.
std::string_view TolveError::text() const {
  if (!p_) return {};
  if (p_->static_text) return p_->static_text;
  return p_->text;
}

const quarn_core::CompletionError* TolveError::completion_error() const {
  return kind_ == Kind::CompletionError ? &p_->completion : nullptr;
}

// Abort is the answer for every kind but Raise, whether the payload is absent or merely left at
// its default.
quarn_common::ResolveType TolveError::resolve_type() const {
  return p_ ? p_->resolve : quarn_common::ResolveType::Abort;
}

size_t TolveError::number() const { return p_ ? p_->number : 0; }

// The position of each name must equal the enumerator's value, since the kind is used as the
// index. A name inserted out of order would mislabel every later kind in debug() without a compile
// error.
const char* TolveError::variant_name(Kind k) {
  static constexpr const char* kNames[kVariantCount] = {
      "Corrupt", "NotADB", "InternalError", "CacheError", "DatabaseFull", "ParseError",
      "LexerError", "ConversionError", "EnvVarError", "TxError", "CompletionError",
      "LockingError", "ParseIntError", "ParseFloatError", "InvalidDate", "InvalidTime",
      "InvalidModifier", "InvalidArgument", "InvalidFormatter", "Constraint",
      "ForeignKeyConstraint", "Raise", "RaiseIgnore", "ExtensionError", "IntegerOverflow",
      "TooBig", "TableLocked", "ReadOnly", "Busy", "StatementsInProgress", "Interrupt",
      "BusySnapshot", "Conflict", "SchemaUpdated", "SchemaConflict", "Page1NotAlloc",
      "TxTerminated", "WriteWriteConflict", "CommitDependencyAborted", "NoSuchTransactionID",
      "NullValue", "InvalidColumnType", "InvalidBlobSize", "PlanningError", "CheckpointFailed",
      "UnsupportedEncoding", "OutOfMemory"};
  return kNames[static_cast<size_t>(k)];
}

std::string TolveError::to_string() const {
  std::string_view t = text();
  // There is no default case, which lets the compiler warn when a new kind is not handled. The
  // empty string after the switch is reached only by a value outside the enum.
  switch (kind_) {
    case Kind::Corrupt: return fmt::format("Corrupt database: {}", t);
    case Kind::NotADB: return "File is not a database";
    case Kind::InternalError: return fmt::format("Internal error: {}", t);
    case Kind::CacheError:
    // Printed without a prefix, since the wrapped error's display text is already a whole message.
    case Kind::LexerError: return std::string(t);
    case Kind::DatabaseFull: return fmt::format("Database is full: {}", t);
    case Kind::ParseError:
    case Kind::ParseIntError:
    case Kind::ParseFloatError:
    case Kind::InvalidDate:
    case Kind::InvalidTime: return fmt::format("Parse error: {}", t);
    case Kind::ConversionError: return fmt::format("Conversion error: {}", t);
    case Kind::EnvVarError: return fmt::format("Env variable error: {}", t);
    case Kind::TxError: return fmt::format("Transaction error: {}", t);
    // Reads the payload unchecked, as InvalidBlobSize does below, so these two kinds must be built
    // through their factories and not with the constructor that takes only a kind.
    case Kind::CompletionError: return p_->completion.to_string();
    case Kind::LockingError: return fmt::format("Locking error: {}", t);
    case Kind::InvalidModifier: return fmt::format("Modifier parsing error: {}", t);
    case Kind::InvalidArgument: return fmt::format("Invalid argument supplied: {}", t);
    case Kind::InvalidFormatter: return fmt::format("Invalid formatter supplied: {}", t);
    case Kind::Constraint:
    case Kind::ForeignKeyConstraint:
    // Three kinds share one prefix, so the message alone cannot tell a constraint failure from a
    // raised error; kind() can.
    case Kind::Raise: return fmt::format("Runtime error: {}", t);
    case Kind::RaiseIgnore: return "RaiseIgnore";
    case Kind::ExtensionError: return fmt::format("Extension error: {}", t);
    case Kind::IntegerOverflow: return "Runtime error: integer overflow";
    case Kind::TooBig: return "Runtime error: string or blob too big";
    case Kind::TableLocked: return "Runtime error: database table is locked";
    case Kind::ReadOnly: return "Error: Resource is read-only";
    case Kind::Busy: return "Database is busy";
    case Kind::StatementsInProgress: return fmt::format("{} - SQL statements in progress", t);
    case Kind::Interrupt: return "interrupt";
    case Kind::BusySnapshot:
      return "Database snapshot is stale. You must rollback and retry the whole transaction.";
    case Kind::Conflict: return fmt::format("Conflict: {}", t);
    case Kind::SchemaUpdated: return "Database schema changed";
    case Kind::SchemaConflict: return "Database schema conflict";
    case Kind::Page1NotAlloc:
      return "Database is empty, header does not exist - page 1 should've been allocated before "
             "this";
    case Kind::TxTerminated: return "Transaction terminated";
    case Kind::WriteWriteConflict: return "Write-write conflict";
    case Kind::CommitDependencyAborted: return "Commit dependency aborted";
    case Kind::NoSuchTransactionID: return fmt::format("No such transaction ID: {}", t);
    case Kind::NullValue: return "Null value";
    case Kind::InvalidColumnType: return "invalid column type";
    case Kind::InvalidBlobSize: return fmt::format("Invalid blob size, expected {}", p_->number);
    case Kind::PlanningError: return fmt::format("Planning error: {}", t);
    case Kind::CheckpointFailed: return fmt::format("Checkpoint failed: {}", t);
    case Kind::UnsupportedEncoding:
      return fmt::format("Unsupported text encoding: {}. Only UTF-8 is supported.", t);
    case Kind::OutOfMemory: return "Out of memory";
  }
  return {};
}

std::string TolveError::debug() const {
  const char* name = variant_name(kind_);
  // Kinds without payload print as the bare name, for example "Busy", and the cases below can then
  // use p_ freely.
  if (!p_) return name;
  switch (kind_) {
    case Kind::CacheError:
    case Kind::LexerError:
    case Kind::EnvVarError:
    case Kind::ParseIntError:
    // The stored debug text goes in unquoted because it is already in debug form, as in
    // "EnvVarError(NotPresent)".
    case Kind::ParseFloatError: return fmt::format("{}({})", name, p_->debug);
    case Kind::CompletionError: return fmt::format("{}({})", name, p_->completion.debug());
    case Kind::Raise:
      return fmt::format("{}({}, {})", name, quarn_common::resolve_type_name(p_->resolve),
                         debug_quote(p_->text));
    // Goes through text() because this kind keeps its words in static_text; the default case would
    // print an empty string here.
    case Kind::StatementsInProgress: return fmt::format("{}({})", name, debug_quote(text()));
    case Kind::InvalidBlobSize: return fmt::format("{}({})", name, p_->number);
    default: return fmt::format("{}({})", name, debug_quote(p_->text));
  }
}

}  // namespace quarn_core

/*
 * Carries failures of the engine and of argument checks to the host as one error with a kind, a
 * message and a status code. Engine errors are sorted into a smaller set of kinds, and C strings
 * are checked before their text is used. The last step writes a message the caller owns and
 * returns the code. An I/O failure keeps the completion error itself instead of a text, so the
 * message and the debug form treat that kind apart.
 */
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"
#include "quarn_common/utf8_fault.h"
#include "quarn_core/exception_error.h"
#include "quarn_core/tolve_error.h"
#include "quarn_sdk_kit/src/handle_api/sync_busy_gate.h"

namespace quarn_sdk_kit::handle_api {

namespace {

using quarn_core::TolveError;

// The switch has no default, so a value outside the enumerators leaves it and gets "Error", just
// as status_code falls back to kError.
const char* variant_name(QuarnError::Kind k) {
  switch (k) {
    case QuarnError::Kind::Busy: return "Busy";
    case QuarnError::Kind::BusySnapshot: return "BusySnapshot";
    case QuarnError::Kind::Interrupt: return "Interrupt";
    case QuarnError::Kind::Error: return "Error";
    case QuarnError::Kind::Misuse: return "Misuse";
    case QuarnError::Kind::Constraint: return "Constraint";
    case QuarnError::Kind::Readonly: return "Readonly";
    case QuarnError::Kind::DatabaseFull: return "DatabaseFull";
    case QuarnError::Kind::NotAdb: return "NotAdb";
    case QuarnError::Kind::Corrupt: return "Corrupt";
    case QuarnError::Kind::IoError: return "IoError";
  }
  return "Error";
}

}  // namespace

// text_ is not consulted for an IoError; its message is built from the stored completion error on
// each call.
std::string QuarnError::message() const {
  if (kind_ == Kind::IoError) return io_.to_string();
  return text_;
}

int32_t QuarnError::status_code() const {
  switch (kind_) {
    case Kind::Busy: return status::kBusy;
    case Kind::BusySnapshot: return status::kBusySnapshot;
    case Kind::Interrupt: return status::kInterrupt;
    case Kind::Error: return status::kError;
    case Kind::Misuse: return status::kMisuse;
    case Kind::Constraint: return status::kConstraint;
    case Kind::Readonly: return status::kReadonly;
    case Kind::DatabaseFull: return status::kDatabaseFull;
    case Kind::NotAdb: return status::kNotAdb;
    case Kind::Corrupt: return status::kCorrupt;
    case Kind::IoError: return status::kIoErr;
  }
  return status::kError;
}

// An IoError shows its error number and quoted context, the other kinds their name and quoted
// text.
std::string QuarnError::debug() const {
  if (kind_ == Kind::IoError) {
    return fmt::format("IoError({}, {})", io_.error_number(), quarn_common::debug_quote(io_.context()));
  }
  return fmt::format("{}({})", variant_name(kind_), quarn_common::debug_quote(text_));
}

// A null out_error asks for the code alone. Otherwise the message comes from malloc and belongs to
// the caller, who must release it to the same allocator.
int32_t QuarnError::to_capi(char** out_error) const {
  if (out_error) {
    const std::string m = message();
    // C code would read such a message only up to the NUL, so it gets a null pointer instead of a
    // cut text.
    if (m.find('\0') != std::string::npos) {
      *out_error = nullptr;
    } else {
      // One byte more for the terminator: "database is locked" has 18 characters and takes 19
      // bytes. If malloc fails, the caller gets a null message but still the status code.
      char* s = static_cast<char*>(std::malloc(m.size() + 1));
      if (s) std::memcpy(s, m.c_str(), m.size() + 1);
      *out_error = s;
    }
  }
  return status_code();
}

// Some kinds get a fixed text here and others keep the engine's. Whatever has no case of its own
// becomes Kind::Error with the engine's full wording.
QuarnError QuarnError::from(TolveError e) {
  switch (e.kind()) {
    case TolveError::Kind::Corrupt: return {Kind::Corrupt, std::string(e.text())};
    case TolveError::Kind::NotADB: return {Kind::NotAdb, "file is not a database"};
    case TolveError::Kind::DatabaseFull: return {Kind::DatabaseFull, std::string(e.text())};
    case TolveError::Kind::CompletionError: {
      const auto* c = e.completion_error();
      // Only a real I/O failure keeps its error number. Other completion errors leave the switch
      // and become Kind::Error.
      if (c && c->kind() == quarn_core::CompletionError::Kind::IOError) return QuarnError(*c);
      break;
    }
    case TolveError::Kind::Constraint:
    case TolveError::Kind::ForeignKeyConstraint: return {Kind::Constraint, std::string(e.text())};
    case TolveError::Kind::ReadOnly: return {Kind::Readonly, "database is readonly"};
    case TolveError::Kind::Busy: return {Kind::Busy, "database is locked"};
    // Shares the Busy code with a locked database but keeps the engine's wording, so the message
    // still tells them apart.
    case TolveError::Kind::StatementsInProgress: return {Kind::Busy, e.to_string()};
    case TolveError::Kind::BusySnapshot:
      return {Kind::BusySnapshot, "database snapshot is stale, rollback and retry the transaction"};
    default: break;
  }
  return {Kind::Error, e.to_string()};
}

// The pointer must not be null, because its length is measured at once. str_from_c_str tests for
// that first, and from_capi tests its optional fields itself.
QResult<std::string_view> utf8_from_c_str(const char* s) { return utf8_from_bytes(s); }

// Returns the same bytes it was given, not a copy, so the result lasts only as long as the
// caller's buffer.
QResult<std::string_view> utf8_from_bytes(std::string_view v) {
  if (auto fault = quarn_common::utf8_fault(v))
    return QErr(QuarnError::misuse(
        fmt::format("expected zero terminated c-string representing utf-8 value: {}", *fault)));
  return v;
}

QResult<std::string_view> str_from_c_str(const char* s) {
  if (!s) return QErr(QuarnError::misuse("expected zero terminated c string, got null pointer"));
  return utf8_from_c_str(s);
}

// Has the same kind and text as the engine's own Busy in from, so a host handles both alike.
QuarnError sync_busy_error() { return QuarnError::busy("database is locked"); }

QuarnError concurrent_use_error() { return QuarnError::misuse("concurrent use forbidden"); }

QuarnError current_exception_error() noexcept {
  quarn_core::TolveError e = quarn_core::current_exception_error();
  try {
    // Building the texts may itself throw, and an exception leaving a noexcept function would end
    // the process.
    return QuarnError::from(std::move(e));
  } catch (...) {
    // Short enough to need no allocation.
    return QuarnError::error("Out of memory");
  }
}

// Without a gate, or for any kind other than Error, the error passes through untouched.
QuarnError map_sync_transient_error(const SyncBusyGate* sync_busy, QuarnError e) {
  if (!sync_busy || !e.is(QuarnError::Kind::Error)) return e;
  constexpr std::string_view kSchemaChanged = "Database schema changed";
  constexpr std::string_view kShortRead = "I/O error: short read on page";
  const std::string& t = e.text();
  // The schema text must match in full, the short read only at its start, because a page follows:
  // "I/O error: short read on page 5" becomes Busy.
  if (t == kSchemaChanged || t.starts_with(kShortRead)) return sync_busy_error();
  return e;
}

}  // namespace quarn_sdk_kit::handle_api

/*
 * Gives errors their display text, their debug text and their equality. All three branch on the
 * kind first, because an I/O error carries a number and a static context where the other kinds
 * carry a message.
 */
#include "quarn/src/error.h"

#include <fmt/format.h>

#include <cstring>

#include "quarn_core/completion_error.h"

namespace quarn {

namespace {

const char* kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::SqlConversionFailure: return "SqlConversionFailure";
    case Error::Kind::QueryReturnedNoRows: return "QueryReturnedNoRows";
    case Error::Kind::ConversionFailure: return "ConversionFailure";
    case Error::Kind::Busy: return "Busy";
    case Error::Kind::BusySnapshot: return "BusySnapshot";
    case Error::Kind::Interrupt: return "Interrupt";
    case Error::Kind::Error: return "Error";
    case Error::Kind::Misuse: return "Misuse";
    case Error::Kind::Constraint: return "Constraint";
    case Error::Kind::Readonly: return "Readonly";
    case Error::Kind::DatabaseFull: return "DatabaseFull";
    case Error::Kind::NotAdb: return "NotAdb";
    case Error::Kind::Corrupt: return "Corrupt";
    case Error::Kind::IoError: return "IoError";
  }
  // Reached only by a value outside the enum; without a default label, compilers can warn when a
  // new kind has no case.
  return "Error";
}

}  // namespace

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::SqlConversionFailure: return fmt::format("SQL conversion failure: `{}`", message_);
    case Kind::QueryReturnedNoRows: return "Query returned no rows";
    case Kind::ConversionFailure: return fmt::format("Conversion failure: `{}`", message_);
    // The engine's own rendering of an I/O error of this kind, so that the
    // kind descriptions are the same at every layer.
    case Kind::IoError: return quarn_core::CompletionError::io_error(io_kind_, io_context_).to_string();
    // The remaining kinds show their message bare: Busy with "database is locked" prints just
    // that, while ConversionFailure with "x" prints Conversion failure: `x`.
    default: return message_;
  }
}

std::string Error::debug() const {
  if (kind_ == Kind::IoError) return fmt::format("IoError({}, \"{}\")", io_kind_, io_context_);
  if (kind_ == Kind::QueryReturnedNoRows) return "QueryReturnedNoRows";
  return fmt::format("{}(\"{}\")", kind_name(kind_), message_);
}

bool operator==(const Error& a, const Error& b) {
  if (a.kind_ != b.kind_) return false;
  // Errors made by io_error have an empty message, so comparing messages would make them all
  // equal. The contexts are compared as text, since equal literals may lie at different addresses;
  // neither may be null.
  if (a.kind_ == Error::Kind::IoError)
    return a.io_kind_ == b.io_kind_ && std::strcmp(a.io_context_, b.io_context_) == 0;
  return a.message_ == b.message_;
}

}  // namespace quarn

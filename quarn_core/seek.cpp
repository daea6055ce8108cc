/*
 * Renders seek operations, keys and results as text, such as GE { eq_only: true }, TableRowId(5)
 * or NotFound.
 */
#include "quarn_core/seek.h"

#include "quarn_core/immutable_record.h"

namespace quarn_core {

std::string SeekOp::debug() const {
  switch (kind) {
    case Kind::GE: return std::string("GE { eq_only: ") + (eq_only ? "true" : "false") + " }";
    case Kind::GT: return "GT";
    case Kind::LE: return std::string("LE { eq_only: ") + (eq_only ? "true" : "false") + " }";
    case Kind::LT: return "LT";
  }
  // Reached only if kind holds a value outside the enum.
  return "";
}

std::string SeekKey::debug() const {
  if (key.index() == 0) return "TableRowId(" + std::to_string(std::get<0>(key)) + ")";
  // The record is borrowed, so it must still be alive here.
  return "IndexKey(" + std::get<1>(key)->debug() + ")";
}

const char* debug(SeekResult r) {
  switch (r) {
    case SeekResult::Found: return "Found";
    case SeekResult::NotFound: return "NotFound";
    case SeekResult::TryAdvance: return "TryAdvance";
  }
  return "";
}

}  // namespace quarn_core

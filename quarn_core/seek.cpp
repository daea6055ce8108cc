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
  return "";
}

std::weak_ordering SeekOp::tie_breaker() const {
  switch (kind) {
    case Kind::GE: return eq_only ? std::weak_ordering::equivalent : std::weak_ordering::greater;
    case Kind::GT: return std::weak_ordering::less;
    case Kind::LE: return eq_only ? std::weak_ordering::equivalent : std::weak_ordering::less;
    case Kind::LT: return std::weak_ordering::greater;
  }
  return std::weak_ordering::equivalent;
}

std::string SeekKey::debug() const {
  if (key.index() == 0) return "TableRowId(" + std::to_string(std::get<0>(key)) + ")";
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

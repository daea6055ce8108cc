/*
 * Builds the display line by switching on the kind: the hash follows the message for two kinds,
 * the carried text for eight, and nothing for the retry and backpressure kinds.
 */
#include "orrindb-core/orrindb_error.h"

#include <ostream>

namespace orrindb_core {

std::string OrrinDbError::to_string() const {
  // Codes do not follow the variant number: FMT-E002 belongs to the fourth kind and MEM-E002 to
  // the seventh.
  switch (kind_) {
    case Kind::GrainNotFound: return "MEM-E001: grain not found: " + hash_.to_string();
    case Kind::Format: return "FMT-E001: format error: " + text_;
    case Kind::Validation: return "VAL-E001: validation error: " + text_;
    case Kind::Serialization: return "FMT-E002: serialization error: " + text_;
    case Kind::ToolRenderUnsupported: return "MEM-E110: tool render unsupported: " + text_;
    case Kind::Storage: return "STO-E001: storage error: " + text_;
    case Kind::AlreadySuperseded: return "MEM-E002: already superseded: " + hash_.to_string();
    case Kind::Crypto: return "CRY-E001: crypto error: " + text_;
    case Kind::AccumulateRetryExhausted: return "CAL-E083: ACCUMULATE retry budget exhausted";
    case Kind::AccumulateInternal: return "CAL-E084: ACCUMULATE internal failure: " + text_;
    case Kind::AccumulateBackpressure: return "CAL-E085: ACCUMULATE backpressure: inflight cap exceeded";
    case Kind::Internal: return "SYS-E001: internal error: " + text_;
  }
  // Only a value outside the enumerators gets here, and it displays as empty text.
  return {};
}

std::ostream& operator<<(std::ostream& os, const OrrinDbError& e) { return os << e.to_string(); }

}  // namespace orrindb_core

#pragma once
#include <cstdint>

namespace quarn_common {

// The conflict-resolution action of ON CONFLICT, INSERT OR, UPDATE OR and RAISE.
enum class ResolveType : uint8_t { Rollback, Abort, Fail, Ignore, Replace };

inline const char* resolve_type_name(ResolveType r) {
  switch (r) {
    case ResolveType::Rollback: return "Rollback";
    case ResolveType::Abort: return "Abort";
    case ResolveType::Fail: return "Fail";
    case ResolveType::Ignore: return "Ignore";
    case ResolveType::Replace: return "Replace";
  }
  return "?";
}

}  // namespace quarn_common

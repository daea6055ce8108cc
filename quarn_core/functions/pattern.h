#pragma once
// LIKE and GLOB. Common pattern shapes (no wildcard, one leading or one
// trailing wildcard) are compared byte by byte; everything else goes to a
// single-backtrack matcher whose work is bounded by pattern length times
// subject length. Case folding is ASCII only.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core::functions {

struct CompareInfo {
  uint32_t match_all;
  uint32_t match_one;
  uint32_t set_open;  // 0: no sets
  bool no_case;
};
inline constexpr CompareInfo kGlobInfo{'*', '?', '[', false};
inline constexpr CompareInfo kLikeInfo{'%', '_', 0, true};

// Patterns of this many bytes or more are refused.
inline constexpr size_t kMaxPatternBytes = 50'001;

enum class PatternResult : uint8_t { Match = 0, NoMatch = 1, NoWildcardMatch = 2 };

PatternResult pattern_compare(std::string_view pattern, std::string_view subject, const CompareInfo& info,
                              std::optional<uint32_t> escape);

// The character of a text that holds exactly one; nothing otherwise.
std::optional<uint32_t> single_char(std::string_view s);

// Constraint "LIKE or GLOB pattern too complex" / "GLOB pattern too complex"
// for an oversized pattern. sqlite3 refuses one before it looks at the escape
// or at a NULL on the other side, so callers check it that early too.
Result<void> check_like_pattern(std::string_view pattern);
Result<void> check_glob_pattern(std::string_view pattern);

// Constraint "LIKE or GLOB pattern too complex" for an oversized pattern.
Result<bool> exec_like(std::string_view pattern, std::string_view subject, std::optional<uint32_t> escape);
// exec_like without an escape, for a pattern the caller has found shorter
// than kMaxPatternBytes: the answer alone, which cannot fail.
bool like_within_bound(std::string_view pattern, std::string_view subject);
// Constraint "GLOB pattern too complex" for an oversized pattern.
Result<bool> exec_glob(std::string_view pattern, std::string_view subject);

}  // namespace quarn_core::functions

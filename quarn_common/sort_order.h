#pragma once
// The direction of one sort key and where its NULLs go: written by ORDER BY
// and index definitions in SQL, followed by sorters and index comparisons.
#include <cstdint>

namespace quarn_common {

enum class SortOrder : uint8_t { Asc, Desc };
enum class NullsOrder : uint8_t { First, Last };

}  // namespace quarn_common

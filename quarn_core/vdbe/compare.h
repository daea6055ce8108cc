#pragma once
// SQL comparison and affinity as the comparison, affinity and cast
// instructions apply them; the function instructions reuse them.
#include <compare>
#include <optional>

#include "quarn_core/affinity.h"
#include "quarn_core/collation.h"
#include "quarn_core/value.h"
#include "quarn_core/vdbe/register.h"

namespace quarn_core::vdbe {

// Two values: texts under NOCASE, RTRIM or a locale collation, everything
// else (and texts without a collation or under BINARY or a custom one) by
// the value order.
std::weak_ordering compare_with_collation(ValueRef a, ValueRef b, std::optional<CollationSeq> collation);

// Converts a Value register in place by a column affinity. False exactly
// when NUMERIC, INTEGER or REAL had to leave a text as text, or NUMERIC or
// INTEGER left or produced a real that is not an exact integer.
bool apply_affinity_char(Register& r, Affinity a);

// A value the Affinity instruction leaves as it is under the column's
// affinity letter: NULL, a blob, or a value of its column's kind already
// (nearly every bound parameter of a row written), tested without the
// conversion's calls.
inline bool affinity_keeps(const Value& v, char letter) {
  if (v.is_null() || v.is_blob()) return true;
  return letter == 'B'                     ? v.is_text()
         : letter == 'C' || letter == 'D' ? v.is_integer()
         : letter == 'E'                  ? v.is_float()
                                          : letter < 'B' || letter > 'E';
}

// Stores x as an integer when that is exact (and not within one of the
// 64-bit ends), else as the real (NULL for a NaN); true for an integer.
bool try_float_to_integer_affinity(Value& slot, double x);

}  // namespace quarn_core::vdbe

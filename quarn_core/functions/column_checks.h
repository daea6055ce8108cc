#pragma once
// The checks a value passes on its way into a column: the array encoding of
// array columns (ArrayEncode/ArrayDecode) and the type check of STRICT
// tables (TypeCheck). Messages end with the constraint result code 19.
#include <cstdint>
#include <string_view>

#include "quarn_core/affinity.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// Arrays written into a column hold at most this many elements.
inline constexpr size_t kMaxArrayColumnElements = 100000;

// Turns a value about to be stored in the array column table.col into the
// stored form, converting each element by the element affinity and checking
// it against the element type (INT, INTEGER, REAL, TEXT and BLOB are
// checked; ANY and other names accept every element).
Result<void> array_encode(Value& v, Affinity element_affinity, std::string_view element_type,
                          std::string_view table, std::string_view column);
// A stored array shown in the text form; other values are left alone.
Result<void> array_decode(Value& v);

struct StrictColumn {
  std::string_view declared_type;
  std::string_view name;
  Affinity affinity;
  bool not_null;
  bool rowid_alias;  // the INTEGER PRIMARY KEY
};

// The type check of one value against one column of a STRICT table: the
// column's affinity first, then the exact kind for INT, INTEGER, REAL, TEXT
// and BLOB; ANY and other declared types pass unchecked.
Result<void> strict_type_check(Value& v, const StrictColumn& column, std::string_view table);

}  // namespace quarn_core::functions

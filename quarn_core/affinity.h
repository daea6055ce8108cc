#pragma once
// Column affinity: the preferred kind of value of a column, derived from its
// declared type name, and the conversions toward it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "quarn_core/value.h"

namespace quarn_core {

enum class Affinity : uint8_t { Blob, Text, Numeric, Integer, Real };

// The affinity of a declared type name (INT, then CHAR/CLOB/TEXT, BLOB or
// empty, REAL/FLOA/DOUB, else NUMERIC).
Affinity affinity(std::string_view type_name);
// 'A' + position; any other letter reads back as Blob.
inline char affinity_letter(Affinity a) { return static_cast<char>('A' + static_cast<int>(a)); }
Affinity affinity_from_letter(char c);
// BLOB, TEXT, NUMERIC, INTEGER, REAL.
const char* affinity_canonical_name(Affinity a);
// The variant name.
const char* debug(Affinity a);

enum class TextNumberKind : uint8_t { NoNumber, WholeInteger, WholeReal, NumberPrefix };

struct TextNumber {
  TextNumberKind kind;
  std::variant<int64_t, double> number;  // meaningless for NoNumber
  bool is_integer() const { return number.index() == 0; }
  friend bool operator==(const TextNumber&, const TextNumber&) = default;
};

// Recognizes numeric text byte by byte for affinity conversion.
TextNumber try_for_float(std::string_view bytes);
// `number` is the unsigned number text the significand came from: a double
// is read from all its digits, correctly rounded.
TextNumber create_result_from_significand(uint64_t significand, bool negative, int64_t exponent, bool seen_point,
                                          bool seen_exponent, TextNumberKind kind, std::string_view number);

// Affinity applied to a constant; nothing means the value stays as it is.
std::optional<Value> convert(Affinity a, ValueRef v);
// Affinity applied to a comparison operand.
std::optional<Value> convert_for_compare(Affinity a, ValueRef v);

}  // namespace quarn_core

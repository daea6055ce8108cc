#pragma once
// Serial types of the record format and the decoding of one record value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::storage {

// Content bytes of a serial type (10 and 11 have none; they are invalid).
constexpr uint64_t serial_type_content_size(uint64_t st) {
  constexpr uint8_t kSmall[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  if (st < 12) return kSmall[st];
  return (st - 12) / 2;
}
constexpr bool serial_type_is_reserved(uint64_t st) { return st == 10 || st == 11; }
constexpr bool serial_type_is_int(uint64_t st) { return (st >= 1 && st <= 6) || st == 8 || st == 9; }
constexpr bool serial_type_is_text(uint64_t st) { return st >= 13 && (st & 1) == 1; }
constexpr bool serial_type_is_blob(uint64_t st) { return st >= 12 && (st & 1) == 0; }

// The serial type the writer uses for a value.
uint64_t serial_type_of(ValueRef v);

// Decodes the value that starts at bytes[0]; text and blobs borrow from
// `bytes`. Returns the value and the bytes it occupies.
Result<std::pair<ValueRef, size_t>> read_value_serial_type(std::span<const uint8_t> bytes, uint64_t serial_type);

// Big-endian signed integer of 1, 2, 3, 4, 6 or 8 bytes, sign-extended.
inline int64_t read_be_int(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n < 8) {
    unsigned shift = static_cast<unsigned>(64 - 8 * n);
    return static_cast<int64_t>(v << shift) >> shift;
  }
  return static_cast<int64_t>(v);
}

}  // namespace quarn_core::storage

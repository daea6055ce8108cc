#pragma once
// Header-only, like the varint codec, beside the record code that owns it.
// Serial types of the record format and the decoding of one record value.
#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <span>
#include <utility>

#include "quarn_core/coding.h"
#include "quarn_core/result.h"
#include "quarn_core/value_ref.h"

namespace quarn_core {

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
inline uint64_t serial_type_of(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return 0;
    case ValueRef::Kind::Numeric: {
      if (v.is_float()) return 7;
      int64_t i = v.as_integer();
      if (i == 0) return 8;
      if (i == 1) return 9;
      if (i >= -128 && i <= 127) return 1;
      if (i >= -32768 && i <= 32767) return 2;
      if (i >= -8388608 && i <= 8388607) return 3;
      if (i >= -2147483648LL && i <= 2147483647LL) return 4;
      if (i >= -140737488355328LL && i <= 140737488355327LL) return 5;
      return 6;
    }
    case ValueRef::Kind::Text: return 2 * static_cast<uint64_t>(v.as_text().size()) + 13;
    case ValueRef::Kind::Blob: return 2 * static_cast<uint64_t>(v.as_blob().size()) + 12;
  }
  return 0;
}

// Writes the integer bits `u` in the width of integer serial type `st`
// (1 to 6), big-endian in whole stores of that width: the bytes written.
// Other types write nothing.
inline size_t write_serial_integer(uint8_t* w, uint64_t st, uint64_t u) {
  switch (st) {
    case 1: w[0] = static_cast<uint8_t>(u); return 1;
    case 2: write_be16(w, static_cast<uint16_t>(u)); return 2;
    case 3: w[0] = static_cast<uint8_t>(u >> 16); write_be16(w + 1, static_cast<uint16_t>(u)); return 3;
    case 4: write_be32(w, static_cast<uint32_t>(u)); return 4;
    case 5: write_be16(w, static_cast<uint16_t>(u >> 32)); write_be32(w + 2, static_cast<uint32_t>(u)); return 6;
    case 6: write_be64(w, u); return 8;
    default: return 0;
  }
}

// The integer of serial type `st`, 1 to 4 (as many bytes), whose field ends
// at `end`, read as the big-endian word of the four bytes before `end` and
// sign-extended from its width: a load, a swap and two shifts, where the
// field reader walks byte by byte. The caller has checked `st` and that
// those four bytes lie in the record (a field at the start of a body does
// once header + st >= 4: a header takes two bytes at least).
[[gnu::always_inline]] inline int64_t read_small_serial_integer(const uint8_t* end, unsigned st) {
  uint32_t word;
  std::memcpy(&word, end - 4, 4);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  // 32 - 8 * st taken mod 32, as the shifts take their count: for st 1 to
  // 4 the same count, got by negating 8 * st instead of subtracting st
  // from 4 and shifting.
  const unsigned shift = (0u - 8u * st) & 31u;
  return static_cast<int32_t>(word << shift) >> shift;
}

// Decodes the value that starts at b[0]; text and blobs borrow from `b`.
// Returns the value and the bytes it occupies.
inline Result<std::pair<ValueRef, size_t>> read_value_serial_type(std::span<const uint8_t> b, uint64_t st) {
  using R = std::pair<ValueRef, size_t>;
  auto int_of = [&](size_t n, const char* msg) -> Result<R> {
    if (b.size() < n) return Err(TolveError::corrupt(msg));
    return R{ValueRef::integer(read_be_int(b.data(), n)), n};
  };
  switch (st) {
    case 0: return R{ValueRef::null(), 0};
    case 1: return int_of(1, "Invalid 1-byte int");
    case 2: return int_of(2, "Invalid 2-byte int");
    case 3: return int_of(3, "Invalid 3-byte int");
    case 4: return int_of(4, "Invalid 4-byte int");
    case 5: return int_of(6, "Invalid 6-byte int");
    case 6: return int_of(8, "Invalid 8-byte int");
    case 7: {
      if (b.size() < 8) return Err(TolveError::corrupt("Invalid 8-byte float"));
      double d = std::bit_cast<double>(static_cast<uint64_t>(read_be_int(b.data(), 8)));
      return R{ValueRef::real(d), 8};
    }
    case 8: return R{ValueRef::integer(0), 0};
    case 9: return R{ValueRef::integer(1), 0};
    case 10:
    case 11: return Err(TolveError::corrupt("Invalid serial type for integer"));
    default: break;
  }
  uint64_t n = (st - 12) / 2;
  if (st & 1) {
    if (b.size() < n) {
      return Err(TolveError::corrupt("Invalid String value, length " + std::to_string(b.size()) +
                                     " < expected length " + std::to_string(n)));
    }
    return R{ValueRef::text(std::string_view(reinterpret_cast<const char*>(b.data()), n)), n};
  }
  if (b.size() < n) return Err(TolveError::corrupt("Invalid Blob value"));
  return R{ValueRef::blob(b.first(n)), n};
}

}  // namespace quarn_core

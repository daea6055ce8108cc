#pragma once
// Header-only: the record code, storage and the log all read and write it.
// The SQLite varint: 1 to 9 bytes, most significant 7-bit group first; a
// ninth byte carries 8 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "quarn_core/result.h"

namespace quarn_core {

// Length of the encoding of `value`, 1 to 9.
constexpr size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (n < 9 && (v >> (7 * n)) != 0) ++n;
  return n;
}

// The number of bytes written, or 0 (and nothing written) when `out` has no
// room for the encoding; nine bytes always suffice.
[[nodiscard]] inline size_t write_varint(std::span<uint8_t> out, uint64_t v) {
  size_t n = varint_len(v);
  if (out.size() < n) return 0;
  if (n == 9) {
    out[8] = static_cast<uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[static_cast<size_t>(i)] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  for (size_t i = n; i-- > 0;) {
    out[i] = static_cast<uint8_t>((v & 0x7F) | (i + 1 == n ? 0 : 0x80));
    v >>= 7;
  }
  return n;
}

// Non-allocating decoder: the value and its length, or 0 for a varint that
// runs past the end or a nine-byte form below 2^56.
struct VarintRead {
  uint64_t value;
  size_t len;  // 0 when malformed
};
inline VarintRead decode_varint(const uint8_t* p, size_t n) {
  if (n == 0) return {0, 0};
  if (p[0] < 0x80) return {p[0], 1};
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= n) return {0, 0};
    v = (v << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) return {v, i + 1};
  }
  if (n < 9) return {0, 0};
  v = (v << 8) | p[8];
  if (v < (static_cast<uint64_t>(1) << 56)) return {0, 0};
  return {v, 9};
}

// The value and the number of bytes read, or Corrupt "Invalid varint".
inline Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> bytes) {
  VarintRead r = decode_varint(bytes.data(), bytes.size());
  if (r.len == 0) return Err(TolveError::corrupt("Invalid varint"));
  return std::pair<uint64_t, size_t>{r.value, r.len};
}

}  // namespace quarn_core

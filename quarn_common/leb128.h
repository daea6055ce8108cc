#pragma once
// Unsigned LEB128 varints (seven bits a byte, least significant first, the
// high bit saying another byte follows) and zigzag signed integers, the
// encoding of the text index's segments, the log's portable messages and the
// analysis engine's packed fields. The record format's varints are another
// encoding (most significant first) and live with the record.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_common {

// Small magnitudes of either sign to small unsigned values: 0, -1, 1, -2 ...
// to 0, 1, 2, 3 ...
constexpr uint64_t zigzag_encode(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t zigzag_decode(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Bytes of the varint of v, 1 to 10.
constexpr size_t leb128_len(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

// Writes the varint of v at `out`, which has leb128_len(v) bytes of room;
// returns the end of what it wrote.
inline uint8_t* put_leb128(uint8_t* out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<uint8_t>(v | 0x80);
  *out++ = static_cast<uint8_t>(v);
  return out;
}

inline void put_leb128(std::vector<uint8_t>& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace quarn_common

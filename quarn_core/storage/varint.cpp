/*
 * Writes varints of one to nine bytes, high bits first, and turns a failed decode into a
 * corruption error.
 */
#include "quarn_core/storage/varint.h"

#include <cstdlib>

namespace quarn_core::storage {

size_t write_varint(std::span<uint8_t> out, uint64_t v) {
  size_t n = varint_len(v);
  if (out.size() < n) std::abort();  // callers pass nine bytes
  if (n == 9) {
    // The ninth byte carries eight bits and no continuation flag: 8 * 7 + 8 = 64.
    out[8] = static_cast<uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[static_cast<size_t>(i)] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  for (size_t i = n; i-- > 0;) {
    // For v = 300 and n = 2, the last byte is 0x2C and the first 0x82.
    out[i] = static_cast<uint8_t>((v & 0x7F) | (i + 1 == n ? 0 : 0x80));
    v >>= 7;
  }
  return n;
}

Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> bytes) {
  VarintRead r = decode_varint(bytes.data(), bytes.size());
  if (r.len == 0) return Err(TolveError::corrupt("Invalid varint"));
  return std::pair<uint64_t, size_t>{r.value, r.len};
}

}  // namespace quarn_core::storage

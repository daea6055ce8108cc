/*
 * Hashes bytes with SipHash: the key seeds four state words, each eight-byte block is mixed in,
 * and a closing block and final rounds follow.
 */
#include "quarn_common/siphash.h"

#include <cstring>

namespace quarn_common {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};
}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data,
                 size_t len) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m;
    std::memcpy(&m, data + i, 8);  // little-endian host
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The closing block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 10 bytes it is 10 << 56 | data[9] << 8 | data[8], and it is mixed in even when
  // nothing is left over.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < len - full; ++i) b |= static_cast<uint64_t>(data[full + i]) << (8 * i);
  s.v3 ^= b;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quarn_common

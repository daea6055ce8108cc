#pragma once
// SipHash-c-d of a byte string under a 128-bit key; file identities and
// collation-independent hashing use SipHash-1-3 with zero keys.
#include <cstddef>
#include <cstdint>

namespace quarn_common {

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data, size_t len);

}  // namespace quarn_common

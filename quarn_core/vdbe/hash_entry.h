#pragma once
// HashEntry: one row of a hash table (a hash join's build row, a buffered
// probe row, a DISTINCT key) as values, with the cheap size that budget
// decisions use; and the key hash and key equality every hash table matches
// rows by. Rows are stored, and spilled, in HashBuckets' compact encoding.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn_core::vdbe {

struct HashEntry {
  std::vector<Value> key_values;
  std::vector<Value> payload_values;
  uint64_t hash = 0;
  int64_t rowid = 0;

  // 16, plus per value 1 for NULL, 8 for a number, the byte length of a
  // text or blob.
  uint64_t accounted_size() const;
};

uint64_t accounted_value_size(const ValueRef& v);

// The key hash: values that values_equal() calls equal column by column hash
// alike (1 and 1.0, -0.0 and 0, 'ABC' and 'abc' under NOCASE, 'a  ' and 'a'
// under RTRIM). Key columns past the collation list use BINARY. A custom
// collation cannot be hashed; tables refuse it when they are created.
// `seed` picks one of a family of such hashes (a bloom filter seeds its own).
uint64_t hash_join_key(std::span<const ValueRef> keys, std::span<const CollationSeq> collations, uint64_t seed = 0);

namespace hash_key_detail {
// A streaming 64-bit hash: a multiply-rotate step per word and a final
// avalanche, so that the top bits (which choose spill partitions) are as
// well mixed as the low ones (which choose buckets).
class Hasher {
 public:
  explicit Hasher(uint64_t seed = 0) : h_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  void word(uint64_t w) { h_ = (std::rotl(h_, 5) ^ w) * 0x517CC1B727220A95ULL; }
  void bytes(const uint8_t* p, size_t n) {
    const size_t len = n;
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      word(w);
      p += 8;
      n -= 8;
    }
    uint64_t tail = 0;
    if (n) std::memcpy(&tail, p, n);  // an empty blob may have no bytes at all
    word(tail);
    word(len);
  }
  void bytes(std::string_view s) { bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  uint64_t finish() const {
    uint64_t k = h_;
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDULL;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ULL;
    k ^= k >> 33;
    return k;
  }

 private:
  uint64_t h_;
};

inline constexpr uint8_t kTagReal = 2;
// Below 2^53 in magnitude every integer is exact as a double, and none is
// -0.0: such an integer hashes as that double with neither test.
inline bool exact_small(int64_t i) {
  constexpr int64_t kExact = int64_t{1} << 53;
  return i > -kExact && i < kExact;
}
inline void small_integer(Hasher& h, int64_t i) {
  h.word(kTagReal);
  h.word(std::bit_cast<uint64_t>(static_cast<double>(i)));
}
}  // namespace hash_key_detail

// hash_join_key() of the one integer key `i`, inline: a probe row's usual
// key hashes without the general loop.
inline uint64_t hash_join_integer(int64_t i) {
  if (!hash_key_detail::exact_small(i)) [[unlikely]] {
    const ValueRef k = ValueRef::integer(i);
    return hash_join_key(std::span<const ValueRef>(&k, 1), {});
  }
  hash_key_detail::Hasher h;
  hash_key_detail::small_integer(h, i);
  return h.finish();
}
uint64_t hash_join_key(std::span<const Value> keys, std::span<const CollationSeq> collations);

// Key equality of one column: NULL equals nothing; numbers exactly (an
// integer equals a real only when the real is exactly that integer); texts
// under the collation; blobs bytewise; different kinds never.
bool values_equal(const ValueRef& a, const ValueRef& b, CollationSeq collation);

}  // namespace quarn_core::vdbe

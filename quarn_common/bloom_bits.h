#pragma once
// The bit array of a Bloom filter over 64-bit item hashes. Each item sets k
// bits by double hashing: bit i is (h1 + i * h2) mod the bit count, h1 the
// item and h2 its halves swapped and made odd, so that one good hash of an
// item gives all k. Callers hash their items as their equality needs (the
// engine's values, the store's texts) and size the bits for the rate of
// false yeses they accept; there is never a false no.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn_common {

class BloomBits {
 public:
  // At least one word of bits, however few are asked for.
  BloomBits(size_t bits, unsigned k) : words_(std::max<size_t>(1, (bits + 63) / 64)), k_(k) {}

  void add(uint64_t item) {
    each_bit(item, [&](uint64_t b) {
      words_[b / 64] |= uint64_t{1} << (b % 64);
      return true;
    });
  }
  bool may_hold(uint64_t item) const {
    return each_bit(item, [&](uint64_t b) { return (words_[b / 64] >> (b % 64) & 1) != 0; });
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }

  size_t bit_count() const { return words_.size() * 64; }
  unsigned hash_count() const { return k_; }

 private:
  // Visits the item's bits while `visit` says go on; whether it always did.
  template <class F>
  bool each_bit(uint64_t item, F&& visit) const {
    const uint64_t n = bit_count();
    const uint64_t step = (item >> 32 | item << 32) | 1;
    uint64_t at = item;
    for (unsigned i = 0; i < k_; ++i, at += step) {
      if (!visit(at % n)) return false;
    }
    return true;
  }

  std::vector<uint64_t> words_;
  unsigned k_;
};

}  // namespace quarn_common

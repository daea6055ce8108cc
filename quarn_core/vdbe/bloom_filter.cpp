/*
 * Sizes a bit array from an expected item count and error rate, then sets or tests one seeded hash
 * per key in it. Inserts and lookups must hash through the same function and seed, or a stored key
 * could be reported absent.
 */
#include "quarn_core/vdbe/bloom_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "quarn_core/vdbe/hash_entry.h"

namespace quarn_core::vdbe {

BloomFilter BloomFilter::with_capacity(size_t expected_items, double false_positive_rate) {
  // Zero expected items count as one, since n divides below.
  const double n = static_cast<double>(std::max<size_t>(expected_items, 1));
  const double p = std::clamp(false_positive_rate, 1e-9, 0.5);
  const double ln2 = std::log(2.0);
  // For 1000 items at 0.01 this gives 9586 bits, and k rounds from 6.64 to 7.
  const double m = std::ceil(-n * std::log(p) / (ln2 * ln2));
  const size_t bits = std::max<size_t>(64, static_cast<size_t>(m));
  // Rates near 1e-9 would ask for 30 hashes; the cap holds them at 16.
  const size_t k = std::clamp<size_t>(static_cast<size_t>(std::round(m / n * ln2)), 1, 16);
  std::random_device rd;
  const uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
  return BloomFilter(bits, k, seed);
}

BloomFilter::BloomFilter(size_t bits, size_t k, uint64_t seed) : bits_(bits, static_cast<unsigned>(k)), seed_(seed) {}

uint64_t BloomFilter::item(std::span<const ValueRef> vs) const {
  // The hash-join key hash under binary collation: 1 and 1.0 hash alike.
  return hash_join_key(vs, {}, seed_);
}

void BloomFilter::insert_value(ValueRef v) {
  ++inserts_;
  if (v.is_null()) return;
  bits_.add(item(std::span<const ValueRef>(&v, 1)));
}

void BloomFilter::insert_values(std::span<const ValueRef> vs) {
  ++inserts_;
  bits_.add(item(vs));
}

bool BloomFilter::contains_value(ValueRef v) const {
  if (v.is_null()) return false;
  return bits_.may_hold(item(std::span<const ValueRef>(&v, 1)));
}

bool BloomFilter::contains_values(std::span<const ValueRef> vs) const {
  for (const ValueRef& v : vs) {
    if (v.is_null()) return false;
  }
  return bits_.may_hold(item(vs));
}

// The seed and the insert count survive a clear.
void BloomFilter::clear() { bits_.clear(); }

}  // namespace quarn_core::vdbe

#include "quarn_core/vdbe/bloom_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace quarn_core::vdbe {

namespace {

// A streaming 64-bit hash: one multiply-rotate step per word, an avalanche
// at the end.
class Hasher {
 public:
  explicit Hasher(uint64_t seed) : h_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  void word(uint64_t w) { h_ = (std::rotl(h_, 5) ^ w) * 0x517CC1B727220A95ULL; }
  void bytes(const uint8_t* p, size_t n) {
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      word(w);
      p += 8;
      n -= 8;
    }
    uint64_t tail = 0;
    if (n) std::memcpy(&tail, p, n);
    word(tail ^ (uint64_t{n} << 56));
  }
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

constexpr uint64_t kInt = 1, kReal = 2, kText = 3, kBlob = 4;

void feed_real(Hasher& h, double d) {
  if (d == 0) d = 0.0;  // -0.0 is 0
  h.word(kReal);
  h.word(std::bit_cast<uint64_t>(d));
}

void feed(Hasher& h, ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return;
    case ValueRef::Kind::Numeric: {
      if (v.is_float()) return feed_real(h, v.as_float());
      const int64_t i = v.as_integer();
      const double d = static_cast<double>(i);
      // An integer that a double holds exactly is hashed as that double,
      // so that it meets the real of the same value.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == i) {
        return feed_real(h, d);
      }
      h.word(kInt);
      h.word(static_cast<uint64_t>(i));
      return;
    }
    case ValueRef::Kind::Text: {
      const std::string_view s = v.as_text();
      h.word(kText);
      h.bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      h.word(0xFF);
      return;
    }
    case ValueRef::Kind::Blob: {
      const auto b = v.as_blob();
      h.word(kBlob);
      h.word(b.size());
      h.bytes(b.data(), b.size());
      return;
    }
  }
}

}  // namespace

BloomFilter BloomFilter::with_capacity(size_t expected_items, double false_positive_rate) {
  const double n = static_cast<double>(std::max<size_t>(expected_items, 1));
  const double p = std::clamp(false_positive_rate, 1e-9, 0.5);
  const double ln2 = std::log(2.0);
  const double m = std::ceil(-n * std::log(p) / (ln2 * ln2));
  const size_t bits = std::max<size_t>(64, static_cast<size_t>(m));
  const size_t k = std::clamp<size_t>(static_cast<size_t>(std::round(m / n * ln2)), 1, 16);
  std::random_device rd;
  const uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
  return BloomFilter(bits, k, seed);
}

BloomFilter::BloomFilter(size_t bits, size_t k, uint64_t seed) : bits_((bits + 63) / 64, 0), k_(k), seed_(seed) {}

uint64_t BloomFilter::item(std::span<const ValueRef> vs) const {
  Hasher h(seed_);
  for (const ValueRef& v : vs) feed(h, v);
  return h.finish();
}

// Double hashing: bit i of the k is h1 + i * h2 over the filter's bits.
void BloomFilter::add_item(uint64_t item) {
  const uint64_t n = bits_.size() * 64;
  const uint64_t h1 = item, h2 = (item >> 32 | item << 32) | 1;
  for (size_t i = 0; i < k_; ++i) {
    const uint64_t b = (h1 + i * h2) % n;
    bits_[b / 64] |= uint64_t{1} << (b % 64);
  }
}

bool BloomFilter::has_item(uint64_t item) const {
  const uint64_t n = bits_.size() * 64;
  const uint64_t h1 = item, h2 = (item >> 32 | item << 32) | 1;
  for (size_t i = 0; i < k_; ++i) {
    const uint64_t b = (h1 + i * h2) % n;
    if (!((bits_[b / 64] >> (b % 64)) & 1)) return false;
  }
  return true;
}

void BloomFilter::insert_value(ValueRef v) {
  ++inserts_;
  if (v.is_null()) return;
  add_item(item(std::span<const ValueRef>(&v, 1)));
}

void BloomFilter::insert_values(std::span<const ValueRef> vs) {
  ++inserts_;
  add_item(item(vs));
}

bool BloomFilter::contains_value(ValueRef v) const {
  if (v.is_null()) return false;
  return has_item(item(std::span<const ValueRef>(&v, 1)));
}

bool BloomFilter::contains_values(std::span<const ValueRef> vs) const {
  for (const ValueRef& v : vs) {
    if (v.is_null()) return false;
  }
  return has_item(item(vs));
}

void BloomFilter::clear() { std::fill(bits_.begin(), bits_.end(), 0); }

}  // namespace quarn_core::vdbe

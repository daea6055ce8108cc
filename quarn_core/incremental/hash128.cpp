/*
 * Derives a 128-bit identifier from a row of values. The values are written into one tagged text,
 * that text is hashed with SHA-1 behind a fixed namespace prefix, and the first 16 digest bytes
 * are stamped as a version 5 UUID. Equal text gives an equal hash, so changing the text format,
 * the prefix or the stamping changes the identifiers of existing rows.
 */
#include "quarn_core/incremental/hash128.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quarn_core::incremental {

namespace {

// Hashed ahead of the name, so these bytes influence every result and must stay fixed.
constexpr std::array<uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// SHA-1 computed in place. A library digest needs a context allocated per
// call, and a failed allocation would leave every row with one fixed hash:
// rows would collide in the state table. This one cannot fail, and skips
// the allocation on the path every changed row takes.
class Sha1 {
 public:
  // Can be called repeatedly, and the pieces are hashed as if joined. A full block is compressed
  // at once, so used_ is below 64 on return, which finish relies on. With 16 bytes buffered and
  // 100 more arriving, 48 fill the block and 52 remain.
  void update(const uint8_t* p, size_t n) {
    total_ += n;
    while (n > 0) {
      const size_t take = std::min(n, sizeof block_ - used_);
      std::memcpy(block_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == sizeof block_) {
        compress();
        used_ = 0;
      }
    }
  }
  // Ends the hash and may be called once per object, as it consumes the buffer and the chaining
  // state.
  void finish(uint8_t out[20]) {
    // The padding written into the block at once: a byte at a time it
    // cost as much as hashing a short row's text.
    const uint64_t bits = total_ * 8;
    block_[used_++] = 0x80;
    // The last 8 bytes of a block are reserved for the length. With 55 bytes buffered the marker
    // makes 56 and all fits; with 60 it makes 61, so this block is zero-filled and compressed, and
    // the length goes into another.
    if (used_ > 56) {
      std::memset(block_ + used_, 0, sizeof block_ - used_);
      compress();
      used_ = 0;
    }
    std::memset(block_ + used_, 0, 56 - used_);
    // The message length in bits, most significant byte first, as SHA-1 requires.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress();
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    }
  }

 private:
  // Mixes the 64 buffered bytes into h_. The unsigned additions wrap at 32 bits, which the
  // algorithm depends on.
  void compress() {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 | uint32_t{block_[4 * i + 2]} << 8 |
             uint32_t{block_[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  uint32_t h_[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  uint8_t block_[64] = {};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// The type tag keeps equal-looking values apart: integer 1 gives I:1 and text '1' gives T:1. The
// 24-character buffers hold any 64-bit number, which needs at most 20 characters.
void append_value(std::string& out, const Value& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (v.is_null()) {
    out += "N:";
  } else if (v.is_integer()) {
    char digits[24];
    out += "I:";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v.as_integer()).ptr);
  } else if (v.is_float()) {
    char digits[24];
    out += "F:";
    // The bit pattern is written instead of the decimal value, so no rounding occurs. 1.0 gives
    // F:4607182418800017408, and 0.0 and -0.0 give different texts.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, std::bit_cast<uint64_t>(v.as_float())).ptr);
  } else if (v.is_text()) {
    out += "T:";
    out += v.as_text().as_str();
  } else {
    out += "B:";
    for (uint8_t b : v.as_blob()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

}  // namespace

std::string hash_text(std::span<const Value> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Separates neighbouring values; no separator precedes the first. An empty row gives an empty
    // text, which still hashes to a valid identifier.
    if (i) out += '\0';
    append_value(out, values[i]);
  }
  return out;
}

Hash128 uuid_v5_dns(std::string_view name) {
  Sha1 sha;
  sha.update(kDnsNamespace.data(), kDnsNamespace.size());
  sha.update(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  uint8_t digest[20];
  sha.finish(digest);
  Hash128 h;
  // SHA-1 yields 20 bytes, of which the last four are dropped.
  std::memcpy(h.uuid.data(), digest, 16);
  // Only the upper four bits are replaced: 0xab becomes 0x5b.
  h.uuid[6] = static_cast<uint8_t>((h.uuid[6] & 0x0f) | 0x50);  // version 5
  h.uuid[8] = static_cast<uint8_t>((h.uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return h;
}

Hash128 Hash128::hash_values(std::span<const Value> values) { return uuid_v5_dns(hash_text(values)); }

// Reads the last eight bytes with the most significant first, so the result does not depend on the
// machine's byte order. uuid_v5_dns sets the top bit of byte 8, which makes the number negative
// for its hashes.
int64_t Hash128::low_i64() const {
  uint64_t v = 0;
  for (size_t i = 8; i < 16; ++i) v = (v << 8) | uuid[i];
  return static_cast<int64_t>(v);
}

std::string Hash128::to_string() const {
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

// Folds both halves into one table hash. The multiplication keeps two equal halves from simply
// cancelling in the XOR. The halves are read in native byte order, so the value suits in-memory
// tables, not storage.
size_t Hash128Hasher::operator()(const Hash128& h) const noexcept {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, h.uuid.data(), 8);
  std::memcpy(&b, h.uuid.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

}  // namespace quarn_core::incremental

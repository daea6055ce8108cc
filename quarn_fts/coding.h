#pragma once
// Byte encoding of the segment files: little-endian fixed widths and
// unsigned LEB128 varints. ByteReader reads stored bytes as hostile input:
// every read is checked against the end, and a failed read leaves the reader
// failed so that a decoder can check once after a run of reads.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_common/leb128.h"

namespace quarn_fts {

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
using quarn_common::put_leb128;
using quarn_common::zigzag_decode;
using quarn_common::zigzag_encode;
inline void put_bytes(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? static_cast<size_t>(end_ - p_) : 0; }
  bool at_end() const { return ok_ && p_ == end_; }

  uint32_t u32() {
    if (remaining() < 4) return bad();
    uint32_t v = get_u32(p_);
    p_ += 4;
    return v;
  }
  uint64_t u64() {
    if (remaining() < 8) return bad();
    uint64_t lo = get_u32(p_), hi = get_u32(p_ + 4);
    p_ += 8;
    return lo | (hi << 32);
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (remaining() < 1) return bad();
      const uint8_t b = *p_++;
      if (shift == 63 && b > 1) return bad();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return bad();
  }
  // A varint that must not exceed `max`.
  uint64_t varint_at_most(uint64_t max) {
    const uint64_t v = varint();
    if (v > max) return bad();
    return v;
  }
  std::string_view bytes(size_t n) {
    if (remaining() < n) {
      bad();
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  bool expect(std::string_view magic) {
    if (bytes(magic.size()) != magic) bad();
    return ok_;
  }

 private:
  uint64_t bad() {
    ok_ = false;
    p_ = end_;
    return 0;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

}  // namespace quarn_fts

#include "orrindb-core/msgpack_guard.h"

#include <array>

namespace orrindb_core {

namespace {

uint64_t read_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The whole size of a value whose marker alone fixes it (the scalars and
// the short texts), else 0.
constexpr auto kFixedSize = [] {
  std::array<uint8_t, 256> t{};
  for (size_t m = 0; m <= 0x7f; ++m) t[m] = 1;
  for (size_t m = 0xe0; m <= 0xff; ++m) t[m] = 1;
  for (size_t m = 0xa0; m <= 0xbf; ++m) t[m] = static_cast<uint8_t>(1 + (m & 0x1f));
  t[0xc0] = t[0xc2] = t[0xc3] = 1;
  t[0xcc] = t[0xd0] = 2;
  t[0xcd] = t[0xd1] = 3;
  t[0xca] = t[0xce] = t[0xd2] = 5;
  t[0xcb] = t[0xcf] = t[0xd3] = 9;
  t[0xd4] = 3;
  t[0xd5] = 4;
  t[0xd6] = 6;
  t[0xd7] = 10;
  t[0xd8] = 18;
  return t;
}();

}  // namespace

Result<size_t> guard_msgpack_shape(std::span<const uint8_t> payload) {
  const uint8_t* p = payload.data();
  const size_t size = payload.size();
  // Counts of values still expected: the root value, then one entry for each
  // open container. Counts fit 33 bits (a map32 announces 2 x 2^32 - 2).
  std::array<uint64_t, kMaxOpenContainers + 1> stack;
  size_t depth = 0;
  stack[depth++] = 1;
  size_t pos = 0;
  auto truncated = [] { return format_error("truncated msgpack payload"); };

  for (;;) {
    while (depth > 0 && stack[depth - 1] == 0) --depth;
    if (depth == 0) return pos;
    // A grain is mostly keys, numbers and short texts in one map: a run of
    // them is stepped over here, without the general step's bookkeeping.
    // Anything else, and a value that runs past the end, is left to the
    // general step, which judges it as before.
    for (uint64_t& want = stack[depth - 1]; want > 0 && pos < size; --want) {
      const size_t take = kFixedSize[p[pos]];
      if (take == 0 || take > size - pos) break;
      pos += take;
    }
    if (stack[depth - 1] == 0) continue;
    --stack[depth - 1];
    if (pos >= size) return truncated();
    const uint8_t m = p[pos];
    const size_t left = size - pos;  // bytes from the marker on
    size_t take;                     // bytes of this value's header and data
    uint64_t open = 0;               // values announced by a container
    bool container = false;
    // A length field of `lb` bytes after `fixed` header bytes, then that
    // many bytes of data.
    auto with_length = [&](size_t fixed, int lb) -> bool {
      if (left < fixed + lb) return false;
      uint64_t n = read_be(p + pos + 1, lb);
      if (n > left - fixed - lb) return false;
      take = fixed + lb + n;
      return true;
    };
    auto counted = [&](int cb, uint64_t per) -> bool {
      if (left < 1 + static_cast<size_t>(cb)) return false;
      open = read_be(p + pos + 1, cb) * per;
      take = 1 + cb;
      container = true;
      return true;
    };
    bool ok = true;
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
      take = 1;
    } else if (m >= 0xa0 && m <= 0xbf) {
      take = 1 + (m & 0x1f);
      ok = take <= left;
    } else if (m >= 0x90 && m <= 0x9f) {
      take = 1, open = m & 0x0f, container = true;
    } else if (m >= 0x80 && m <= 0x8f) {
      take = 1, open = 2u * (m & 0x0f), container = true;
    } else {
      switch (m) {
        case 0xc1: return format_error("invalid msgpack marker 0xc1");
        case 0xd9: case 0xc4: ok = with_length(1, 1); break;
        case 0xda: case 0xc5: ok = with_length(1, 2); break;
        case 0xdb: case 0xc6: ok = with_length(1, 4); break;
        case 0xc7: ok = with_length(2, 1); break;  // length, type, data
        case 0xc8: ok = with_length(2, 2); break;
        case 0xc9: ok = with_length(2, 4); break;
        case 0xcc: case 0xd0: take = 2; break;
        case 0xcd: case 0xd1: take = 3; break;
        case 0xca: case 0xce: case 0xd2: take = 5; break;
        case 0xcb: case 0xcf: case 0xd3: take = 9; break;
        case 0xd4: take = 3; break;
        case 0xd5: take = 4; break;
        case 0xd6: take = 6; break;
        case 0xd7: take = 10; break;
        case 0xd8: take = 18; break;
        case 0xdc: ok = counted(2, 1); break;
        case 0xdd: ok = counted(4, 1); break;
        case 0xde: ok = counted(2, 2); break;
        case 0xdf: ok = counted(4, 2); break;
        default: return format_error("invalid msgpack marker");  // unreachable: every byte is covered
      }
      if (ok && !container && take > left) ok = false;
    }
    if (!ok) return truncated();
    pos += take;
    if (container) {
      if (depth > kMaxOpenContainers) return format_error("msgpack nesting too deep");
      if (open > size - pos) return format_error("msgpack container length exceeds payload");
      stack[depth++] = open;
    }
  }
}

}  // namespace orrindb_core

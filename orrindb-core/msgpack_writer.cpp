/*
 * Each encoder tests its value against rising limits and takes the first branch that fits. The
 * wider forms share put_be: be() calls it after growing the vector, and the static header
 * functions call it on a buffer the caller sized. A header call writes only a length or count, so
 * the caller must follow it with exactly that many bytes or entries.
 */
#include "orrindb-core/msgpack_writer.h"

#include <bit>
#include <cstring>

namespace orrindb_core {

namespace {

// Writes the marker, then the low `bytes` bytes of `v`, highest first: 300 in two bytes becomes
// 0x01 0x2c. The caller has already made room for bytes + 1.
uint8_t* put_be(uint8_t* p, uint8_t marker, uint64_t v, int bytes) {
  *p++ = marker;
  for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

}  // namespace

void MsgpackWriter::be(uint8_t marker, uint64_t v, int bytes) {
  // An offset is kept, not a pointer, because resize may move the buffer.
  size_t at = out_.size();
  out_.resize(at + 1 + bytes);
  put_be(out_.data() + at, marker, v, bytes);
}

void MsgpackWriter::uint(uint64_t v) {
  if (v < 128) {
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v < 256) {
    be(0xcc, v, 1);
  } else if (v < 65536) {
    be(0xcd, v, 2);
  } else if (v <= UINT32_MAX) {
    be(0xce, v, 4);
  } else {
    be(0xcf, v, 8);
  }
}

void MsgpackWriter::sint(int64_t v) {
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  uint64_t u = static_cast<uint64_t>(v);
  if (v >= -32) {
    // The low byte of a two's complement value from -32 to -1 is already its one-byte form: -5
    // gives 0xfb.
    out_.push_back(static_cast<uint8_t>(u));
  } else if (v >= -128) {
    be(0xd0, u, 1);
  } else if (v >= -32768) {
    be(0xd1, u, 2);
  } else if (v >= INT32_MIN) {
    be(0xd2, u, 4);
  } else {
    be(0xd3, u, 8);
  }
}

void MsgpackWriter::f64(double v) { be(0xcb, std::bit_cast<uint64_t>(v), 8); }

void MsgpackWriter::bin(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  if (n < 256) {
    be(0xc4, n, 1);
  } else if (n < 65536) {
    be(0xc5, n, 2);
  } else {
    be(0xc6, n, 4);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

uint8_t* MsgpackWriter::put_str_header(uint8_t* p, size_t len) {
  if (len < 32) {
    *p++ = static_cast<uint8_t>(0xa0 | len);
    return p;
  }
  if (len < 256) return put_be(p, 0xd9, len, 1);
  if (len < 65536) return put_be(p, 0xda, len, 2);
  return put_be(p, 0xdb, len, 4);
}

uint8_t* MsgpackWriter::put_map_header(uint8_t* p, size_t n) {
  if (n < 16) {
    *p++ = static_cast<uint8_t>(0x80 | n);
    return p;
  }
  if (n < 65536) return put_be(p, 0xde, n, 2);
  return put_be(p, 0xdf, n, 4);
}

void MsgpackWriter::str_header(size_t len) {
  size_t at = out_.size();
  // The size function must use the same limits as put_str_header, which fills exactly this room.
  out_.resize(at + str_header_size(len));
  put_str_header(out_.data() + at, len);
}

void MsgpackWriter::map_header(size_t n) {
  size_t at = out_.size();
  out_.resize(at + map_header_size(n));
  put_map_header(out_.data() + at, n);
}

void MsgpackWriter::array_header(size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<uint8_t>(0x90 | n));
  } else if (n < 65536) {
    be(0xdc, n, 2);
  } else {
    be(0xdd, n, 4);
  }
}

}  // namespace orrindb_core

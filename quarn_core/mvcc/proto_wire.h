#pragma once
// The Protocol Buffers wire encoding of the log's portable messages: varints
// least significant group first (unlike the record format's varints), zigzag
// integers and length-delimited fields. Every field number used is below 16,
// so each key is one byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::mvcc {

inline constexpr uint8_t kWireVarint = 0;
inline constexpr uint8_t kWireLengthDelimited = 2;

constexpr uint64_t zigzag_encode(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Bytes of the varint of v, 1 to 10.
constexpr size_t proto_varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void write_proto_varint(std::vector<uint8_t>& out, uint64_t v);
// The key of `field` with `wire_type`, then nothing else.
void write_proto_key(std::vector<uint8_t>& out, uint32_t field, uint8_t wire_type);
// Key (field, wire type 2), the varint length, the bytes.
void write_proto_bytes(uint32_t field, std::span<const uint8_t> bytes, std::vector<uint8_t>& out);
// Key (field, wire type 0) and the varint.
void write_proto_uint(uint32_t field, uint64_t v, std::vector<uint8_t>& out);

// Reads the varint at `pos` and moves `pos` past it. At most ten bytes, the
// tenth giving bit 63 only. Corrupt "truncated protobuf varint" when the
// bytes end first, "protobuf varint overflows u64" when the tenth byte says
// more follow.
Result<uint64_t> read_proto_varint_from_buf(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace quarn_core::mvcc

/*
 * Appends protobuf keys and fields to a caller's byte vector and reads varints back by advancing a
 * caller's cursor. The field writers put the key first and the value after it, so calls made in
 * sequence build one message with no state besides the vector.
 */
#include "quarn_core/mvcc/proto_wire.h"

namespace quarn_core::mvcc {

// Field 12 with wire type 2 gives 12 * 8 + 2 = 98, the single byte 0x62.
void write_proto_key(std::vector<uint8_t>& out, uint32_t field, uint8_t wire_type) {
  write_proto_varint(out, (uint64_t{field} << 3) | wire_type);
}

void write_proto_bytes(uint32_t field, std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  write_proto_key(out, field, kWireLengthDelimited);
  write_proto_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_proto_uint(uint32_t field, uint64_t v, std::vector<uint8_t>& out) {
  write_proto_key(out, field, kWireVarint);
  write_proto_varint(out, v);
}

// The bytes AC 02 give 0x2C + (2 << 7) = 300. After an error pos stays where reading stopped, not
// at the varint's start.
Result<uint64_t> read_proto_varint_from_buf(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return Err(TolveError::corrupt("truncated protobuf varint"));
    const uint8_t b = bytes[pos++];
    if (i == 9) {
      // Only bit 63 is left to give; anything more cannot be held.
      if (b & 0x80) return Err(TolveError::corrupt("protobuf varint overflows u64"));
      return v | (uint64_t{b & 1u} << 63);
    }
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v;  // not reached: the tenth byte always returns
}

}  // namespace quarn_core::mvcc

#pragma once
// The Protocol Buffers wire encoding of the log's portable messages: varints
// least significant group first (unlike the record format's varints), zigzag
// integers and length-delimited fields. Every field number used is below 16,
// so each key is one byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_common/leb128.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc {

inline constexpr uint8_t kWireVarint = 0;
inline constexpr uint8_t kWireLengthDelimited = 2;

using quarn_common::zigzag_decode;
using quarn_common::zigzag_encode;

inline void write_proto_varint(std::vector<uint8_t>& out, uint64_t v) { quarn_common::put_leb128(out, v); }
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

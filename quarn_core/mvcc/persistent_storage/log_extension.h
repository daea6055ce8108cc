#pragma once
// The extension section of an "MVEX" frame: records back to back, each
//   0..2  kind, u16 little-endian: 1 the portable payload; readers skip
//         other kinds
//   2..4  flags, u16: 0
//   4..8  data length, u32
//   8..   data
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::mvcc::persistent_storage {

inline constexpr uint16_t kExtensionPortablePayload = 1;
inline constexpr size_t kExtensionRecordHeaderSize = 8;

// InternalError "Logical log extension record exceeds u32" when the data
// does not fit the length field.
Result<void> append_extension_record(std::vector<uint8_t>& out, uint16_t kind, std::span<const uint8_t> data);

// Walks `record_count` records that must fill `bytes` exactly and returns
// the data of the kind-1 records, concatenated (empty when there is none).
// Corrupt: "extension record header is truncated", "unsupported extension
// flags for type {}: {:#x}", "extension record payload is truncated",
// "extension block has trailing bytes".
Result<std::vector<uint8_t>> find_extension_payload(std::span<const uint8_t> bytes, uint32_t record_count);

}  // namespace quarn_core::mvcc::persistent_storage

#pragma once
// CRC-32C (Castagnoli), the checksum of the coordination file, the logical
// log and the pager's backfill identity. The hardware instruction is used
// where the CPU has it; both roads give the same value.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn_common {

// The CRC-32C of the bytes that `crc` covered followed by `data`: a chain
// of calls over the pieces of a message equals one call over the whole.
// `crc32c_extend(0, data)` is the CRC-32C of `data`.
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data);

inline uint32_t crc32c(std::span<const uint8_t> data) { return crc32c_extend(0, data); }

// The table-driven road alone, so tests can compare the two on any CPU.
uint32_t crc32c_extend_portable(uint32_t crc, std::span<const uint8_t> data);

}  // namespace quarn_common

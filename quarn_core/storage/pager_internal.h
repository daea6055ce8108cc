#pragma once
// Small helpers shared by the pager's source files.
#include <cstdint>
#include <span>
#include <string>

namespace quarn_core::storage::pager_detail {

// A broken invariant of the pager itself: stops the process.
[[noreturn]] void die(const std::string& msg);

inline uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline void put_u32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline bool valid_page_size(uint64_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }
// The page size as the header stores it (65536 as 1).
inline uint32_t encode_page_size(uint32_t s) { return s == 65536 ? 1 : s; }

}  // namespace quarn_core::storage::pager_detail

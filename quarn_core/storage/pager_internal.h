#pragma once
// Small helpers shared by the pager's source files.
#include <cstdint>
#include <span>
#include <string>

namespace quarn_core::storage::pager_detail {

inline bool valid_page_size(uint64_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }
// The page size as the header stores it (65536 as 1).
inline uint32_t encode_page_size(uint32_t s) { return s == 65536 ? 1 : s; }

}  // namespace quarn_core::storage::pager_detail

#pragma once
// Small helpers shared by the pager's source files.
#include <cstdint>
#include <span>
#include <string>

namespace quarn_core::storage::pager_detail {

inline bool valid_page_size(uint64_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }
// The page size as the header stores it (65536 as 1).
inline uint32_t encode_page_size(uint32_t s) { return s == 65536 ? 1 : s; }

// While one lives on a thread, the cursors that thread's pager invalidates
// first save their positions (as a write by a peer asks them to), so that
// a reader outliving a rolled-back write finds its place again by key in
// the pages as they were. Only a rollback that keeps the read transaction
// wants this: other invalidations come after the pages changed, when a
// cursor's place no longer names its entry.
class KeepCursorPositions {
 public:
  KeepCursorPositions();
  ~KeepCursorPositions();
  KeepCursorPositions(const KeepCursorPositions&) = delete;
  KeepCursorPositions& operator=(const KeepCursorPositions&) = delete;
  static bool active();
};

}  // namespace quarn_core::storage::pager_detail

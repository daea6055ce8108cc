#pragma once
// Changing the cells of one B-tree page in place: free space, inserting and
// dropping a cell, returning byte ranges to the freeblock chain, the two
// defragmenters, and the bulk removal and placement of runs of cells that
// balancing uses. The caller has marked the page dirty; nothing here
// balances.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/coding.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/btree_page.h"

namespace quarn_core::storage {

struct OverflowCell;
class OverflowCells;

// Bytes a new cell and its pointer may use after defragmentation.
Result<size_t> compute_free_space(const BTreePage& page, size_t usable);
// Whether more than two thirds of the usable space is free, the test that
// sends a page without overflow cells to balancing. Every cell takes at
// least 4 bytes of the content area, so a page with enough cells answers
// false without walking its freeblock chain, which grows by one block with
// most deletes; otherwise the walk stops as soon as the rest of the chain
// cannot change the answer. A damaged page the walk meets is reported.
Result<bool> more_than_two_thirds_free(const BTreePage& page, size_t usable);
// The page's free bytes as compute_free_space counts them, unless its cells
// alone (4 bytes each at least) show that no more than two thirds of the
// usable space can be free: then nothing, and no freeblock is read. For a
// caller that keeps the count and asks the two-thirds test of it.
Result<std::optional<size_t>> free_space_unless_full(const BTreePage& page, size_t usable);

// Places `cell` at index `idx`: first fit in the freeblocks, then the
// unallocated region (defragmenting when only that makes room). A cell that
// does not fit, or any cell once the page has overflow cells, is set aside
// in `overflow_cells`.
Result<void> insert_into_cell(BTreePage& page, OverflowCells& overflow_cells, std::span<const uint8_t> cell,
                              size_t idx, size_t usable);
// Where a cell of `n` bytes goes in the unallocated gap of a page without
// freeblocks (just below the content area, at least 4 bytes taken), when
// the gap holds it and its pointer; nothing otherwise.
inline std::optional<size_t> gap_place(const BTreePage& page, size_t n, size_t usable) {
  const size_t top = page.cell_content_area();
  const size_t need = n < 4 ? 4 : n;
  const size_t limit = usable < page.len() ? usable : page.len();
  if (page.first_freeblock() != 0 || top > limit || top < page.first_free_byte() + 2 + need) return std::nullopt;
  return top - need;
}
// Writes the cell `head` then `body` at `place`, its pointer at `idx` (those
// from idx on move up one) and the raised cell count. The caller has made
// the room and, for a place in the gap, moved the content area's start.
// In line: every entry an index build appends comes here.
inline void place_cell(BTreePage& page, size_t idx, size_t place, std::span<const uint8_t> head,
                       std::span<const uint8_t> body) {
  uint8_t* p = page.as_ptr().data();
  for (size_t i = 0; i < head.size(); ++i) p[place + i] = head[i];
  if (!body.empty()) std::memcpy(p + place + head.size(), body.data(), body.size());
  const size_t count = page.cell_count();
  uint8_t* ptrs = p + page.offset() + page.header_size();
  if (idx < count) std::memmove(ptrs + 2 * (idx + 1), ptrs + 2 * idx, 2 * (count - idx));
  write_be16(ptrs + 2 * idx, static_cast<uint16_t>(place));
  page.write_u16(3, static_cast<uint16_t>(count + 1));
}
Result<void> drop_cell(BTreePage& page, size_t idx, size_t usable);
// The same for a caller that has just read the cell's bytes [start,
// start + len) (they are checked against the page as any freed range).
Result<void> drop_cell(BTreePage& page, size_t idx, size_t start, size_t len, size_t usable);
Result<void> free_cell_range(BTreePage& page, size_t start, size_t len, size_t usable);
// `max_frag_for_fast` below 0 disables the fast path.
Result<void> defragment_page(BTreePage& page, size_t usable, int64_t max_frag_for_fast);
Result<void> defragment_page_fast(BTreePage& page, size_t usable, size_t freeblock_1st, size_t freeblock_2nd);

// The bulk operations take views of encoded cells that may point into this
// page or elsewhere.
using CellView = std::span<const uint8_t>;
// Frees the bytes of cells [first, first + count) that live on this page and
// lowers the cell count; the pointer array is left to the caller.
Result<size_t> page_free_array(BTreePage& page, size_t first, size_t count, std::span<const CellView> cells,
                               size_t usable);
// Places cells [first, first + count) at pointer slots start.. in the
// unallocated region only.
Result<void> page_insert_array(BTreePage& page, size_t first, size_t count, std::span<const CellView> cells,
                               size_t start_insert);

}  // namespace quarn_core::storage

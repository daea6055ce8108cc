/*
 * Keeps the pointer map and the header's largest-root field in step with a changed tree. Noted
 * pages are read back and each child or overflow chain head found there is mapped to the page
 * holding it, one entry at a time. Flushing must wait until the pages have their final content,
 * since parents are taken from what they hold then.
 */
#include "quarn_core/storage/btree_ptrmap.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarn_core/io/block_on.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/database_header.h"

namespace quarn_core::storage {

Result<void> ptrmap_put_blocking(Pager& pager, uint32_t page, PtrmapType type, uint32_t parent) {
  QTRY(io::block_on(*pager.io(), [&] { return pager.ptrmap_put(page, type, parent); }));
  return {};
}

Result<void> lower_largest_root(Pager& pager, uint32_t dropped_root, size_t usable) {
  HeaderRefMut hm = QTRY(io::block_on(*pager.io(), [&] { return pager.header_mut(); }));
  DatabaseHeader h = hm.borrow_mut();
  if (h.vacuum_mode_largest_root_page() != dropped_root) return {};
  const PtrmapGeometry geo{static_cast<uint32_t>(usable)};
  uint32_t largest = 1;
  // Runs from dropped_root - 1 down to 3; with no root found there, largest stays 1.
  for (uint32_t p = dropped_root; p-- > 3;) {
    if (geo.is_ptrmap_page(p)) continue;
    const uint32_t m = geo.map_page_of(p);
    PageRef map = QTRY(read_page_blocking(pager, m));
    // Entries take five bytes, type first, starting with the page after the map page: under map
    // page 2, page 5 is at 5 * (5 - 2 - 1) = 10.
    const size_t off = size_t{5} * (p - m - 1);
    if (map->get_contents().size() < off + 5) return Err(TolveError::corrupt(fmt::format("pointer-map page {} is short", m)));
    if (map->get_contents()[off] == static_cast<uint8_t>(PtrmapType::RootPage)) {
      largest = p;
      break;
    }
  }
  h.set_vacuum_mode_largest_root_page(largest);
  return {};
}

Result<void> PtrmapUpkeep::flush(Pager& pager, size_t usable) {
  // A page touched several times is mapped once.
  std::sort(pages_.begin(), pages_.end());
  pages_.erase(std::unique(pages_.begin(), pages_.end()), pages_.end());
  std::vector<uint32_t> pages = std::move(pages_);
  pages_.clear();
  for (uint32_t id : pages) {
    PageRef page = QTRY(read_page_blocking(pager, id));
    BTreePage view(page->get_contents(), id);
    if (!page_type_from_u8(view.type_byte())) continue;
    const bool interior = !view.is_leaf();
    for (size_t i = 0; i < view.cell_count(); ++i) {
      BTreeCell cell = QTRY(view.cell_get(i, usable));
      if (interior) QTRY_VOID(ptrmap_put_blocking(pager, cell.left_child_page, PtrmapType::BTreeNode, id));
      if (cell.first_overflow_page)
        QTRY_VOID(ptrmap_put_blocking(pager, *cell.first_overflow_page, PtrmapType::Overflow1, id));
    }
    // The right-most child sits in the page header, so the cell loop misses it.
    if (interior) {
      if (auto rm = QTRY(view.rightmost_pointer())) QTRY_VOID(ptrmap_put_blocking(pager, *rm, PtrmapType::BTreeNode, id));
    }
  }
  return {};
}

}  // namespace quarn_core::storage

#pragma once
// Small helpers shared by the b-tree's source files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarn_core/io/io_result.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/page.h"

namespace quarn_core::storage::btree_detail {

// A step that finished without waiting. Always inline: a cursor step ends
// with it on every row, and the call costs as much as building the result.
[[gnu::always_inline]] inline io::IOStep<io::Unit> done() { return io::IOResult<io::Unit>(io::Unit{}); }

// `pg` viewed as a page of an index tree or of a table tree, its header and
// pointer array inside the page. Runs at every step, so the checks are
// inline compares; the message is built only for a bad page. Inlined into
// the walks, reads and writes: returned through memory, the view costs a
// store-forwarding stall on every step.
[[gnu::always_inline]] inline bool view_fast(const Page& pg, bool index_tree, size_t usable, BTreePage& out) {
  out = BTreePage::for_reading(pg.read_bytes(), pg.get_id());
  const size_t off = out.offset();
  const size_t len = out.len();
  if (len < off + 12) [[unlikely]] return false;
  const uint8_t t = out.type_byte();
  const bool ok = index_tree ? (t == kIndexLeafType || t == kIndexInteriorType)
                             : (t == kTableLeafType || t == kTableInteriorType);
  // The end of the pointer array, from the type byte already in hand.
  const size_t header = t < 6 ? 12 : 8;
  return ok && off + header + 2 * size_t{out.cell_count()} <= std::min(usable, len);
}

// The payload of the common index cell: a one-byte payload size and the
// whole payload on the page. Nothing for any other cell. The page's type
// and pointer array were checked when it was viewed (view_fast); the cell
// is bounded here.
[[gnu::always_inline]] inline std::optional<std::span<const uint8_t>> local_index_payload(const BTreePage& page,
                                                                                         size_t idx, size_t usable) {
  const uint8_t* p = page.as_ptr().data();
  const size_t L = std::min(usable, page.len());
  size_t pos = page.cell_get_raw_start_offset(idx);
  if (page.type_byte() == kIndexInteriorType) pos += 4;
  if (pos >= L || p[pos] >= 0x80) return std::nullopt;
  const size_t size = p[pos];
  if (size > index_max_local(usable) || size > L - pos - 1) return std::nullopt;
  return std::span<const uint8_t>(p + pos + 1, size);
}

// The payload of the index leaf cell at `pos` of page bytes `p`, the first
// `limit` of them usable, when it lies whole on the page; its size may take
// two varint bytes as well (an entry that stays on the page is shorter than
// 16384 bytes: one led by a hex digest needs the second). Nothing for any
// other cell.
[[gnu::always_inline]] inline std::optional<std::span<const uint8_t>> local_index_payload_at(const uint8_t* p,
                                                                                            size_t pos, size_t limit,
                                                                                            size_t usable) {
  if (pos + 2 >= limit) return std::nullopt;
  size_t size = p[pos], head = 1;
  if (size >= 0x80) {
    if (p[pos + 1] >= 0x80) return std::nullopt;
    size = ((size & 0x7f) << 7) | p[pos + 1];
    head = 2;
  }
  if (size > index_max_local(usable) || size > limit - pos - head) return std::nullopt;
  return std::span<const uint8_t>(p + pos + head, size);
}

}  // namespace quarn_core::storage::btree_detail

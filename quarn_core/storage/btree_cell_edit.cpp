#include "quarn_core/storage/btree_cell_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "quarn_core/coding.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_internal.h"
#include "quarn_core/storage/page.h"

namespace quarn_core::storage {

namespace {


TolveError corrupt(std::string msg) { return TolveError::corrupt(std::move(msg)); }

// Nothing of the B-tree lives past the usable space, and nothing is ever
// read past the buffer.
size_t limit_of(const BTreePage& page, size_t usable) { return std::min(usable, page.len()); }

}  // namespace

Result<size_t> compute_free_space(const BTreePage& page, size_t usable) {
  const size_t U = limit_of(page, usable);
  const size_t first_cell = page.first_free_byte();
  if (U < first_cell)
    return Err(corrupt(fmt::format("compute_free_space: first_cell beyond usable space: first_cell={} usable_space={}",
                                   first_cell, U)));
  const size_t top = page.cell_content_area();
  if (U < top)
    return Err(corrupt(fmt::format(
        "compute_free_space: cell content area beyond usable space: cell_content_area_start={} usable_space={}", top, U)));
  size_t free = top + page.num_frag_free_bytes();
  size_t f = page.first_freeblock();
  if (f != 0 && f < top)
    return Err(corrupt(fmt::format(
        "compute_free_space: first freeblock before content area: first_freeblock={} cell_content_area_start={}", f,
        top)));
  while (f != 0) {
    if (U < f + 4)
      return Err(corrupt(fmt::format(
          "compute_free_space: freeblock header out of bounds: cur_freeblock_ptr={} usable_space={}", f, U)));
    auto [next, size] = page.read_freeblock(f);
    if (size < 4)
      return Err(corrupt(fmt::format("compute_free_space: freeblock too small: cur_freeblock_ptr={} size={}", f, size)));
    if (f + size > U)
      return Err(corrupt(fmt::format(
          "compute_free_space: freeblock extends beyond page: cur_freeblock_ptr={} size={} usable_space={}", f, size, U)));
    free += size;
    if (next == 0) break;
    if (next <= f + size + 3)
      return Err(corrupt(fmt::format(
          "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr={} size={} next={}", f, size,
          next)));
    f = next;
  }
  if (free > U)
    return Err(corrupt(fmt::format(
        "compute_free_space: free space greater than usable space: free_space_bytes={} usable_space={}", free, U)));
  if (free < first_cell)
    return Err(corrupt(fmt::format(
        "compute_free_space: free space underflow: free_space_bytes={} first_cell={} usable_space={}", free, first_cell,
        U)));
  return free - first_cell;
}

Result<bool> more_than_two_thirds_free(const BTreePage& page, size_t usable) {
  const size_t U = limit_of(page, usable);
  const size_t ffb = page.first_free_byte();
  const size_t taken = ffb + 4 * size_t{page.cell_count()};
  const size_t most_free = U > taken ? U - taken : 0;
  if (2 * usable >= 3 * most_free) return false;
  // The chain ascends: every freeblock after the one reached lies in the
  // bytes from its successor to the end. Once what is free so far and all
  // of those bytes together cannot pass two thirds, the answer is no
  // without walking the rest (a page with a long chain from many deletes
  // usually answers so halfway). The gap and the fragments count first.
  const size_t top = page.cell_content_area();
  if (top > U || top < ffb) return 2 * usable < 3 * QTRY(compute_free_space(page, usable));
  size_t free = top - ffb + page.num_frag_free_bytes();
  for (size_t f = page.first_freeblock();;) {
    if (f == 0) {
      if (free + ffb > U) return 2 * usable < 3 * QTRY(compute_free_space(page, usable));
      return 2 * usable < 3 * free;
    }
    if (f < top || f + 4 > U) return 2 * usable < 3 * QTRY(compute_free_space(page, usable));
    if (2 * usable >= 3 * (free + (U - f))) return false;
    auto [next, size] = page.read_freeblock(f);
    if (size < 4 || f + size > U || (next != 0 && next <= f + size + 3))
      return 2 * usable < 3 * QTRY(compute_free_space(page, usable));
    free += size;
    f = next;
  }
}

Result<std::optional<size_t>> free_space_unless_full(const BTreePage& page, size_t usable) {
  const size_t U = limit_of(page, usable);
  const size_t taken = page.first_free_byte() + 4 * size_t{page.cell_count()};
  const size_t most_free = U > taken ? U - taken : 0;
  if (2 * usable >= 3 * most_free) return std::optional<size_t>();
  return std::optional<size_t>(QTRY(compute_free_space(page, usable)));
}

Result<void> insert_into_cell(BTreePage& page, OverflowCells& overflow_cells, std::span<const uint8_t> cell,
                              size_t idx, size_t usable) {
  const size_t count = page.cell_count();
  if (idx > count + overflow_cells.size())
    return Err(TolveError::internal(fmt::format("attempting to add cell to incorrect place | cell_idx={}, cell_count={}, overflow_count={}, "
                    "page_type={}",
                    idx, count, overflow_cells.size(), page.type_byte())));
  const size_t n = cell.size();
  const size_t U = limit_of(page, usable);
  const size_t need = std::max<size_t>(n, 4);
  const size_t gap_end = page.first_free_byte() + 2;
  size_t top = page.cell_content_area();
  // Once the page has overflow cells every further cell joins them.
  if (!overflow_cells.empty()) {
    overflow_cells.push_back(OverflowCell{idx, std::vector<uint8_t>(cell.begin(), cell.end())});
    return {};
  }
  if (idx > count) return Err(TolveError::internal("cell_idx > cell_count without overflow cells"));
  // A page without freeblocks whose unallocated gap holds the cell and its
  // pointer needs no free-space count to know that the cell fits, nor
  // below to defragment. A freeblock that holds the cell (with room for its
  // pointer in the gap) says it fits as well: the chain is walked once, each
  // block and its link checked as they are met, and counted whole only when
  // no block fits.
  const bool gap_holds = gap_place(page, n, usable).has_value();
  std::optional<size_t> place;
  // The chain's bytes, once the walk has met every block without a fit.
  std::optional<size_t> chain;
  if (!gap_holds && page.first_freeblock() != 0 && top >= gap_end && top <= U) {
    size_t prev = 0;  // 0: the header's first-freeblock field
    size_t pc = page.first_freeblock();
    size_t walked = 0;
    if (pc < top) return Err(corrupt("Free block before the cell content area"));
    for (;;) {
      if (U < pc + 4) return Err(corrupt("Free block header extends beyond page"));
      auto [next, size] = page.read_freeblock(pc);
      if (size < 4 || size > U - pc) return Err(corrupt("Free block extends beyond page end"));
      // Blocks ascend with more than a fragment between them.
      if (next != 0 && next <= pc + size + 3) return Err(corrupt("Free list not in ascending order"));
      if (size >= need) {
        size_t rem = size - need;
        if (rem >= 4) {
          page.write_u16_no_offset(pc + 2, static_cast<uint16_t>(rem));
          place = pc + rem;
        } else if (page.num_frag_free_bytes() <= 57) {
          if (prev == 0) page.write_u16(1, next);
          else page.write_u16_no_offset(prev, next);
          page.write_u8(7, static_cast<uint8_t>(page.num_frag_free_bytes() + rem));
          place = pc;
        }
        break;
      }
      walked += size;
      if (next == 0) {
        chain = walked;
        break;
      }
      prev = pc;
      pc = next;
    }
  }
  size_t free = 0;
  if (!place && !gap_holds) {
    const size_t total = chain ? top + page.num_frag_free_bytes() + *chain : 0;
    free = chain && total <= U ? total - page.first_free_byte() : QTRY(compute_free_space(page, usable));
    // A cell shorter than 4 bytes still takes 4.
    if (free < need + 2) {
      overflow_cells.push_back(OverflowCell{idx, std::vector<uint8_t>(cell.begin(), cell.end())});
      return {};
    }
  }
  if (!place) {
    if (top < gap_end + need) {
      int64_t limit = std::min<int64_t>(static_cast<int64_t>(free) - static_cast<int64_t>(need) - 2, 4);
      QTRY_VOID(defragment_page(page, usable, limit));
      top = page.cell_content_area();
    }
    // The free space said the cell fits; a page that still has no room lied
    // about its free space.
    if (top < gap_end + need)
      return Err(corrupt(fmt::format("insert_into_cell: no room for {} bytes after defragmentation | top={}, gap_end={}",
                                     need, top, gap_end)));
    place = top - need;
    page.write_u16(5, static_cast<uint16_t>(*place));
  }
  QTRACE("insert_into_cell(idx={}, pc={}, size={})", idx, *place, n);
  place_cell(page, idx, *place, {}, cell);
  return {};
}

namespace {

// free_cell_range, in line in drop_cell: every delete frees its cell, and
// the call cost the pair a second prologue and answer.
[[gnu::always_inline]] inline Result<void> free_range(BTreePage& page, size_t s, size_t len, size_t usable) {
  const size_t U = limit_of(page, usable);
  if (len < 4) return Err(corrupt(fmt::format("free_cell_range: minimum cell size is {}", 4)));
  if (s > U - 4)
    return Err(corrupt(
        fmt::format("free_cell_range: start offset beyond usable space: offset={} usable_space={}", s, U)));
  size_t end = s + len;
  if (end > U)
    return Err(corrupt(fmt::format(
        "free_cell_range: freed range extends beyond usable space: offset={} len={} end={} usable_space={}", s, len,
        end, U)));
  const size_t top = page.cell_content_area();
  const size_t first = page.first_freeblock();
  if (first == 0) {
    if (s < top)
      return Err(corrupt(
          fmt::format("free_cell_range: free block before content area: offset={} cell_content_area={}", s, top)));
    if (s == top) {
      page.write_u16(5, static_cast<uint16_t>(end));
    } else {
      page.write_u16(1, static_cast<uint16_t>(s));
      page.write_u16_no_offset(s, 0);
      page.write_u16_no_offset(s + 2, static_cast<uint16_t>(len));
    }
    return {};
  }
  size_t prev = 0;
  size_t next = first;
  // Every block passed lies below `s`, which is at most U - 4: its link is
  // on the page. The chain of a page that has lost many cells is long, and
  // every delete walks it to the freed range: a link that does not climb is
  // either the chain's end (0) or corrupt, so a step tests it once.
  while (next < s) {
    const size_t nn = page.read_u16_no_offset(next);
    prev = next;
    next = nn;
    if (nn <= prev) [[unlikely]] {
      if (nn != 0)
        return Err(corrupt(
            fmt::format("free_cell_range: freeblocks not in ascending order: next_block={} prev_block={}", nn, prev)));
      break;
    }
  }
  size_t removed_frag = 0;
  size_t successor = 0;
  if (next != 0) {
    if (next + 4 > U)
      return Err(corrupt(
          fmt::format("free_cell_range: free block beyond usable space: next_block={} usable_space={}", next, U)));
    // A freeblock starting inside the range means the range is free already
    // (a double free or overlapping cells): merging would corrupt the chain.
    if (next < end)
      return Err(corrupt(fmt::format(
          "free_cell_range: freed range overlaps a free block: offset={} len={} next_block={}", s, len, next)));
    if (next <= end + 3) {
      auto [nn, nsize] = page.read_freeblock(next);
      removed_frag += next - end;
      end = next + nsize;
      if (end > U)
        return Err(corrupt(fmt::format(
            "free_cell_range: coalesced block extends beyond page: offset={} len={} end={} usable_space={}", s, len,
            end, U)));
      successor = nn;
    } else {
      successor = next;
    }
  }
  size_t block = s;
  bool absorbed_by_prev = false;
  if (prev != 0) {
    size_t prev_end = prev + page.read_u16_no_offset(prev + 2);
    if (prev_end > s)
      return Err(corrupt(fmt::format("free_cell_range: previous block overlap: prev_end={} offset={}", prev_end, s)));
    if (s <= prev_end + 3) {
      removed_frag += s - prev_end;
      block = prev;
      absorbed_by_prev = true;
    }
  }
  const size_t frags = page.num_frag_free_bytes();
  if (removed_frag > frags)
    return Err(corrupt(fmt::format(
        "free_cell_range: invalid fragmentation count: removed_fragmentation={} num_frag_free_bytes={}", removed_frag,
        frags)));
  page.write_u8(7, static_cast<uint8_t>(frags - removed_frag));
  if (block < top)
    return Err(corrupt(
        fmt::format("free_cell_range: free block before content area: offset={} cell_content_area={}", block, top)));
  if (block == top) {
    if (prev != 0 && prev != first)
      return Err(corrupt(fmt::format(
          "free_cell_range: invalid content area merge - freed range should have been merged with previous "
          "freeblock: prev={} first_block={}",
          prev, first)));
    if (successor != 0 && successor <= end)
      return Err(corrupt(fmt::format(
          "free_cell_range: invalid content area merge - first freeblock should either be 0 or greater than the "
          "content area start: next_block={} end={}",
          successor, end)));
    page.write_u16(1, static_cast<uint16_t>(successor));
    page.write_u16(5, static_cast<uint16_t>(end));
    return {};
  }
  if (!absorbed_by_prev) {
    if (prev == 0) page.write_u16(1, static_cast<uint16_t>(block));
    else page.write_u16_no_offset(prev, static_cast<uint16_t>(block));
  }
  page.write_u16_no_offset(block, static_cast<uint16_t>(successor));
  page.write_u16_no_offset(block + 2, static_cast<uint16_t>(end - block));
  return {};
}

}  // namespace

Result<void> free_cell_range(BTreePage& page, size_t s, size_t len, size_t usable) {
  return free_range(page, s, len, usable);
}

Result<void> drop_cell(BTreePage& page, size_t idx, size_t usable) {
  auto [start, size] = QTRY(page.cell_get_raw_region(idx, usable));
  return drop_cell(page, idx, start, size, usable);
}

Result<void> drop_cell(BTreePage& page, size_t idx, size_t start, size_t size, size_t usable) {
  const size_t count = page.cell_count();
  if (idx >= count)
    return Err(TolveError::internal(fmt::format("drop_cell: idx out of bounds | idx={}, ncells={}", idx, count)));
  // The pointer array's bound asked in line: every delete passes here, and
  // the call with its answer object cost more than the compare.
  if (page.first_free_byte() > std::min(usable, page.len())) [[unlikely]]
    return page.check_cell_pointer_array(usable);
  QTRY_VOID(free_range(page, start, size, usable));
  if (count < 2) {
    page.write_u16(5, static_cast<uint16_t>(usable));
    page.write_u16(1, 0);
    page.write_u8(7, 0);
  } else {
    uint8_t* base = page.as_ptr().data() + page.offset() + page.header_size();
    std::memmove(base + 2 * idx, base + 2 * (idx + 1), 2 * (count - idx - 1));
  }
  page.write_u16(3, static_cast<uint16_t>(count - 1));
  return {};
}

Result<void> defragment_page_fast(BTreePage& page, size_t usable, size_t f1, size_t f2) {
  const size_t U = limit_of(page, usable);
  if (f2 != 0 && f2 <= f1)
    return Err(corrupt(fmt::format(
        "defragment_page_fast: first freeblock must be before second freeblock: freeblock_1st={} freeblock_2nd={}", f1,
        f2)));
  if (f1 > U - 4)
    return Err(corrupt(fmt::format(
        "defragment_page_fast: first freeblock beyond usable space: freeblock_1st={} usable_space={}", f1, U)));
  if (f2 > U - 4)
    return Err(corrupt(fmt::format(
        "defragment_page_fast: second freeblock beyond usable space: freeblock_2nd={} usable_space={}", f2, U)));
  const size_t top = page.cell_content_area();
  if (f1 < top)
    return Err(corrupt(fmt::format(
        "defragment_page_fast: first freeblock before content area: freeblock_1st={} cell_content_area={}", f1, top)));
  uint8_t* p = page.as_ptr().data();
  const size_t s1 = page.read_u16_no_offset(f1 + 2);
  size_t s2 = 0;
  size_t shift = 0;
  if (f2 != 0) {
    s2 = page.read_u16_no_offset(f2 + 2);
    if (f2 < f1 + s1)
      return Err(corrupt(fmt::format(
          "defragment_page_fast: overlapping freeblocks: freeblock_1st={} freeblock_1st_size={} freeblock_2nd={}", f1,
          s1, f2)));
    if (f2 + s2 > U)
      return Err(corrupt(fmt::format(
          "defragment_page_fast: second freeblock extends beyond usable space: freeblock_2nd={} "
          "freeblock_2nd_size={} usable_space={}",
          f2, s2, U)));
    std::memmove(p + f1 + s1 + s2, p + f1 + s1, f2 - (f1 + s1));
    shift = s1 + s2;
  } else {
    if (f1 + s1 > U)
      return Err(corrupt(fmt::format(
          "defragment_page_fast: first freeblock extends beyond usable space: freeblock_1st={} freeblock_1st_size={} "
          "usable_space={}",
          f1, s1, U)));
    shift = s1;
  }
  std::memmove(p + top + shift, p + top, f1 - top);
  const size_t count = page.cell_count();
  QTRY_VOID(page.check_cell_pointer_array(usable));
  const size_t ptrs = page.offset() + page.header_size();
  size_t i = 0;
  {
    // Eight pointers a turn in 16-bit lanes: those below the first block
    // move by both blocks, those between the blocks by the second. A turn
    // with a lane that wraps or passes the usable end (a corrupt page, or a
    // cell at the very end of a 64 KiB page) is left to the loop below,
    // which refuses it or writes it exactly.
    typedef uint16_t V8 __attribute__((vector_size(16)));
    const V8 f1v = V8{} + static_cast<uint16_t>(std::min<size_t>(f1, 0xffff));
    const V8 f2v = V8{} + static_cast<uint16_t>(std::min<size_t>(f2, 0xffff));
    const V8 by_both = V8{} + static_cast<uint16_t>(shift), by_second = V8{} + static_cast<uint16_t>(s2);
    const V8 top_v = V8{} + static_cast<uint16_t>(std::min<size_t>(U, 0xffff));
    uint8_t* const base = p + ptrs;
    for (; i + 8 <= count; i += 8) {
      V8 v;
      std::memcpy(&v, base + 2 * i, sizeof v);
      v = (v << 8) | (v >> 8);
      const V8 below_first = reinterpret_cast<V8>(v < f1v);
      const V8 add = (below_first & by_both) | (~below_first & reinterpret_cast<V8>(v < f2v) & by_second);
      const V8 moved = v + add;
      const V8 bad = reinterpret_cast<V8>(moved < v) | reinterpret_cast<V8>(moved > top_v);
      uint64_t a, b;
      std::memcpy(&a, &bad, 8);
      std::memcpy(&b, reinterpret_cast<const uint8_t*>(&bad) + 8, 8);
      if ((a | b) != 0) [[unlikely]] break;
      const V8 out = (moved << 8) | (moved >> 8);
      std::memcpy(base + 2 * i, &out, sizeof out);
    }
  }
  for (; i < count; ++i) {
    size_t ptr = page.read_u16_no_offset(ptrs + 2 * i);
    size_t moved = ptr;
    if (ptr < f1) moved = ptr + shift;
    else if (f2 != 0 && ptr < f2) moved = ptr + s2;
    if (moved > U)
      return Err(corrupt(fmt::format(
          "defragment_page_fast: shifted cell pointer beyond usable space: new_offset={} usable_space={}", moved, U)));
    page.write_u16_no_offset(ptrs + 2 * i, static_cast<uint16_t>(moved));
  }
  page.write_u16(5, static_cast<uint16_t>(top + shift));
  page.write_u16(1, 0);
  return {};
}

namespace {

// The sizes of a leaf's common cells from cell `i` on: a one-byte payload
// size, the payload on the page and, on a table leaf, a rowid of up to nine
// bytes. Returns the first cell that is not one, or does not lie whole
// between `first_free` and `U`, for the general reader to size or refuse.
template <bool kTable>
size_t common_cell_sizes(const uint8_t* __restrict p, const uint8_t* __restrict ptr_array, size_t i, size_t count,
                         size_t U, size_t limit, size_t first_free, uint16_t* __restrict sizes) {
  for (; i < count; ++i) {
    const size_t start = read_be16(ptr_array + 2 * i);
    if (start + 10 >= U || p[start] > limit) break;
    size_t h = 1;
    if constexpr (kTable) {
      // The rowid ends at the first of the next eight bytes without its
      // high bit, or is nine bytes long (no such byte: countr_zero gives 64).
      const uint64_t stops = ~read_le64(p + start + 1) & 0x8080808080808080ull;
      h += static_cast<size_t>(std::countr_zero(stops)) / 8 + 1;
    }
    const size_t size = std::max<size_t>(h + p[start], 4);
    if (start < first_free || size > U - start) break;
    sizes[i] = static_cast<uint16_t>(size);
  }
  return i;
}

}  // namespace

Result<void> defragment_page(BTreePage& page, size_t usable, int64_t max_frag_for_fast) {
  QTRACE("defragment_page (optimized in-place)");
  const size_t U = limit_of(page, usable);
  const size_t count = page.cell_count();
  if (count == 0) {
    page.write_u16(5, static_cast<uint16_t>(usable));
    page.write_u16(1, 0);
    page.write_u8(7, 0);
    return {};
  }
  if (static_cast<int64_t>(page.num_frag_free_bytes()) <= max_frag_for_fast) {
    size_t f1 = page.first_freeblock();
    if (f1 == 0) return {};
    if (f1 + 4 > U)
      return Err(corrupt(fmt::format(
          "defragment_page_fast: first freeblock beyond usable space: freeblock_1st={} usable_space={}", f1, U)));
    size_t f2 = page.read_u16_no_offset(f1);
    if (f2 == 0) return defragment_page_fast(page, usable, f1, 0);
    if (f2 + 4 <= U && f2 > f1 && page.read_u16_no_offset(f2) == 0) return defragment_page_fast(page, usable, f1, f2);
  }
  QTRY_VOID(page.check_cell_pointer_array(usable));
  const uint8_t t = page.type_byte();
  QTRY_VOID(page_type_from_u8(t));
  const size_t max_local = max_local_for(t, usable);
  const size_t min_local = payload_min_local(usable);
  const size_t first_free = page.first_free_byte();
  if (first_free > U)
    return Err(corrupt(fmt::format("defragment_page: cell pointer array beyond usable space: first_free={} usable_space={}",
                                   first_free, U)));
  // The cells go back in pointer order, packed down from the end of the
  // usable space, each read from a copy of the content area: no cell is
  // overwritten before it has moved, so one pass does it without sorting
  // the cells by their place. Their sizes are read first, while the page
  // is whole.
  thread_local std::vector<uint16_t> sizes_buf;
  thread_local std::vector<uint8_t> copy;
  sizes_buf.resize(count);
  // Plain pointers in registers: the page's bytes are written below, and
  // through the page's own accessors every write would make each loop read
  // its bounds and the pointer array's place again.
  uint16_t* const sizes = sizes_buf.data();
  uint8_t* const p = page.as_ptr().data();
  uint8_t* const ptr_array = p + page.offset() + page.header_size();
  const size_t limit = std::min<size_t>(max_local, 0x7f);
  for (size_t i = 0; i < count; ++i) {
    // The leaves' common cells in a loop made for their page type; it stops
    // at the first other cell (or a bad one), which is read here.
    if (t == kTableLeafType) i = common_cell_sizes<true>(p, ptr_array, i, count, U, limit, first_free, sizes);
    else if (t == kIndexLeafType) i = common_cell_sizes<false>(p, ptr_array, i, count, U, limit, first_free, sizes);
    if (i == count) break;
    const size_t start = read_be16(ptr_array + 2 * i);
    const size_t size = QTRY(page._cell_get_raw_region_faster(i, usable, count, max_local, min_local, t)).second;
    if (start < first_free || size > U - start)
      return Err(corrupt(fmt::format(
          "corrupt page detected during defragmentation | first_cell_content_byte={}, old_offset={}, cell_size={}, "
          "usable_space={}",
          first_free, start, size, U)));
    sizes[i] = static_cast<uint16_t>(size);
  }
  copy.assign(p + first_free, p + U);
  const uint8_t* src = copy.data() - first_free;  // indexed by page offset
  size_t cbrk = U;
  // The cells go down from the end in pointer order. Cells that already lie
  // back to back in that order (as a balance writes a page) keep doing so
  // after the move: such a run moves with one copy.
  for (size_t i = 0; i < count;) {
    const size_t start = read_be16(ptr_array + 2 * i);
    const size_t size = sizes[i];
    if (cbrk < first_free + size)
      return Err(corrupt(fmt::format(
          "corrupt page detected during defragmentation | new_offset={}, first_cell_content_byte={}, old_offset={}, "
          "cell_size={}, usable_space={}",
          cbrk >= size ? cbrk - size : 0, first_free, start, size, U)));
    cbrk -= size;
    write_be16(ptr_array + 2 * i, static_cast<uint16_t>(cbrk));
    const size_t hi = start + size;
    size_t lo = start;
    size_t j = i + 1;
    for (; j < count; ++j) {
      const size_t s2 = read_be16(ptr_array + 2 * j);
      const size_t z = sizes[j];
      if (s2 + z != lo || cbrk < first_free + z) break;
      lo = s2;
      cbrk -= z;
      write_be16(ptr_array + 2 * j, static_cast<uint16_t>(cbrk));
    }
    if (cbrk != lo) std::memcpy(p + cbrk, src + lo, hi - lo);
    i = j;
  }
  page.write_u16(5, static_cast<uint16_t>(cbrk));
  page.write_u16(1, 0);
  page.write_u8(7, 0);
  return {};
}

Result<size_t> page_free_array(BTreePage& page, size_t first, size_t count, std::span<const CellView> cells,
                               size_t usable) {
  QTRACE("page_free_array {}..{}", first, first + count);
  if (count == 0) return size_t{0};
  const uint8_t* lo = page.as_ptr().data() + page.offset();
  const uint8_t* hi = page.as_ptr().data() + limit_of(page, usable);
  struct Range {
    size_t start, end;
  };
  Range pending[10];
  size_t npending = 0;
  size_t freed = 0;
  auto flush = [&]() -> Result<void> {
    for (size_t i = 0; i < npending; ++i)
      QTRY_VOID(free_cell_range(page, pending[i].start, pending[i].end - pending[i].start, usable));
    npending = 0;
    return {};
  };
  const uint8_t* base = page.as_ptr().data();
  for (size_t i = first; i < first + count; ++i) {
    const CellView& c = cells[i];
    if (c.data() < lo || c.data() >= hi) continue;
    if (c.data() + c.size() > hi) return Err(TolveError::corrupt("whole cell should be inside the page"));
    if (c.empty()) return Err(TolveError::corrupt("cell size should be greater than 0"));
    size_t o = static_cast<size_t>(c.data() - base);
    size_t a = o + std::max<size_t>(c.size(), 4);
    bool merged = false;
    for (size_t k = 0; k < npending && !merged; ++k) {
      if (pending[k].start == a) {
        pending[k].start = o;
        merged = true;
      } else if (pending[k].end == o) {
        pending[k].end = a;
        merged = true;
      }
    }
    if (!merged) {
      if (npending == 10) QTRY_VOID(flush());
      pending[npending++] = Range{o, a};
    }
    ++freed;
  }
  QTRY_VOID(flush());
  page.write_u16(3, static_cast<uint16_t>(page.cell_count() - freed));
  return freed;
}

Result<void> page_insert_array(BTreePage& page, size_t first, size_t count, std::span<const CellView> cells,
                               size_t start_insert) {
  if (count == 0) return {};
  const size_t cell_count = page.cell_count();
  QTRACE("page_insert_array(first={}, count={}, start_insert={}, cell_count={}, page_type={})", first, count,
         start_insert, cell_count, page.type_byte());
  if (first > cells.size()) return Err(TolveError::internal("first OOB"));
  if (first + count > cells.size()) return Err(TolveError::internal("first+count OOB"));
  if (start_insert > cell_count) return Err(TolveError::internal("start_insert beyond cell_count"));
  if (cell_count + count >= 65536) return Err(TolveError::internal("cell_count overflow"));
  size_t total = 0;
  for (size_t i = first; i < first + count; ++i) total += std::max<size_t>(cells[i].size(), 4);
  size_t top = page.cell_content_area();
  if (top < total) return Err(corrupt("page_insert_array: payload underflow"));
  const size_t unallocated_start = page.first_free_byte();
  const size_t region = top > unallocated_start ? top - unallocated_start : 0;
  if (region < total + 2 * count)
    return Err(TolveError::corrupt(fmt::format("page_insert_array: not enough space for pointers and payloads in unallocated region | "
                    "total_ptr_space={}, total_payload_size={}, unallocated_start={}, cell_content_area={}, "
                    "unallocated_region_size={}",
                    2 * count, total, unallocated_start, top, region)));
  const size_t ptrs = page.offset() + page.header_size();
  uint8_t* p = page.as_ptr().data();
  std::memmove(p + ptrs + 2 * (start_insert + count), p + ptrs + 2 * start_insert, 2 * (cell_count - start_insert));
  for (size_t i = 0; i < count; ++i) {
    const CellView& c = cells[first + i];
    size_t need = std::max<size_t>(c.size(), 4);
    if (top < need) return Err(corrupt("page_insert_array: cell allocation underflow"));
    top -= need;
    std::memmove(p + top, c.data(), c.size());
    page.write_u16_no_offset(ptrs + 2 * (start_insert + i), static_cast<uint16_t>(top));
  }
  page.write_u16(5, static_cast<uint16_t>(top));
  page.write_u16(3, static_cast<uint16_t>(cell_count + count));
  return {};
}

}  // namespace quarn_core::storage

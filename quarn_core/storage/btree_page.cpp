/*
 * Turns the raw bytes of a b-tree page into page types, cell regions and decoded cells, and
 * refuses bytes that lead outside the page. A lookup by index needs two things before it reads the
 * cell's start offset: an index below the cell count, and a cell pointer array that ends on the
 * page. Decoding then starts from that offset, bounded by the smaller of the usable size and the
 * buffer. Damaged bytes come back as corrupt errors, a bad index as an internal one. The page is
 * only read, and a decoded payload is a view into it, not a copy.
 */
#include "quarn_core/storage/btree_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "quarn_core/log.h"
#include "quarn_core/storage/btree_internal.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/varint.h"

namespace quarn_core::storage {

namespace {

TolveError invalid_varint() { return TolveError::corrupt("Invalid varint"); }

}  // namespace

// The cast happens only after one of the four known bytes has matched, so a PageType obtained here
// is never out of range.
Result<PageType> page_type_from_u8(uint8_t b) {
  switch (b) {
    case kIndexInteriorType:
    case kTableInteriorType:
    case kIndexLeafType:
    case kTableLeafType: return static_cast<PageType>(b);
    default: return Err(TolveError::corrupt(fmt::format("Invalid page type: {}", b)));
  }
}

const char* debug(PageType t) {
  switch (static_cast<uint8_t>(t)) {
    case kIndexInteriorType: return "IndexInterior";
    case kTableInteriorType: return "TableInterior";
    case kIndexLeafType: return "IndexLeaf";
    case kTableLeafType: return "TableLeaf";
  }
  return "?";
}

// Prints the payload's length on this page, not its bytes. When `local` is smaller than
// `payload_size`, the rest lies in the overflow chain.
std::string BTreeCell::debug() const {
  switch (kind) {
    case Kind::TableInteriorCell:
      return fmt::format("TableInteriorCell {{ left_child_page: {}, rowid: {} }}", left_child_page, rowid);
    case Kind::TableLeafCell:
      return fmt::format("TableLeafCell {{ rowid: {}, payload_size: {}, local: {}, first_overflow_page: {} }}", rowid,
                         payload_size, payload.size(), first_overflow_page ? std::to_string(*first_overflow_page) : "None");
    case Kind::IndexInteriorCell:
      return fmt::format("IndexInteriorCell {{ left_child_page: {}, payload_size: {}, local: {}, first_overflow_page: {} }}",
                         left_child_page, payload_size, payload.size(),
                         first_overflow_page ? std::to_string(*first_overflow_page) : "None");
    case Kind::IndexLeafCell:
      return fmt::format("IndexLeafCell {{ payload_size: {}, local: {}, first_overflow_page: {} }}", payload_size,
                         payload.size(), first_overflow_page ? std::to_string(*first_overflow_page) : "None");
  }
  return "?";
}

Result<bool> BTreePage::is_index() const {
  switch (type_byte()) {
    case kIndexInteriorType:
    case kIndexLeafType: return true;
    case kTableInteriorType:
    case kTableLeafType: return false;
    default: return Err(TolveError::corrupt(fmt::format("Invalid page type: {}", type_byte())));
  }
}

// An empty optional means a leaf, which has no children; an unknown type byte is an error instead,
// so callers can tell the two apart. The pointer sits 8 bytes into the page header, and offset_ is
// added by hand because the reader counts from the start of the page.
Result<std::optional<uint32_t>> BTreePage::rightmost_pointer() const {
  switch (type_byte()) {
    case kIndexInteriorType:
    case kTableInteriorType: return std::optional<uint32_t>(read_u32_no_offset(offset_ + 8));
    case kIndexLeafType:
    case kTableLeafType: return std::optional<uint32_t>();
    default: return Err(TolveError::corrupt(fmt::format("Invalid page type: {}", type_byte())));
  }
}

// Must pass before a cell pointer is read, since a damaged cell count would otherwise send the
// lookup past the page. For example, a leaf header of 8 bytes at offset 0 with 10 cells ends at 8
// + 2 * 10 = 28.
Result<void> BTreePage::check_cell_pointer_array(size_t usable) const {
  size_t end = first_free_byte();
  if (end > std::min(usable, buf_.size())) {
    return Err(TolveError::corrupt(
        fmt::format("cell pointer array of {} cells ends at {} beyond usable space {}", cell_count(), end, usable)));
  }
  return {};
}

// Checks the type byte before deriving the payload limit from it, then leaves the measuring to the
// faster variant.
Result<std::pair<size_t, size_t>> BTreePage::cell_get_raw_region(size_t idx, size_t usable) const {
  uint8_t t = type_byte();
  QTRY_VOID(page_type_from_u8(t));
  QTRY_VOID(check_cell_pointer_array(usable));
  return _cell_get_raw_region_faster(idx, usable, cell_count(), max_local_for(t, usable), payload_min_local(usable), t);
}

// Takes the per-page values as arguments so that a loop over one page's cells can work them out
// once. It does not check the pointer array: the caller must have done so, and must pass values
// that belong to this page.
Result<std::pair<size_t, size_t>> BTreePage::_cell_get_raw_region_faster(size_t idx, size_t usable,
                                                                         size_t cell_count, size_t max_local,
                                                                         size_t min_local, uint8_t type_byte) const {
  if (idx >= cell_count) return Err(TolveError::internal(fmt::format("cell_get: idx out of bounds | idx={}, ncells={}", idx, cell_count)));
  const size_t start = cell_get_raw_start_offset(idx);
  // Cells must lie within the usable space; reserved bytes at the end of the
  // page belong to encryption and are never cell content.
  const size_t L = std::min(usable, buf_.size());
  const uint8_t* p = buf_.data();
  size_t size = 0;
  // Bytes the payload takes on this page: all of it up to max_local, otherwise the local part plus
  // the 4-byte number of the first overflow page.
  auto payload_part = [&](uint64_t P) -> size_t {
    return P > max_local ? local_payload_size(P, max_local, min_local, usable) + 4 : static_cast<size_t>(P);
  };
  switch (type_byte) {
    case kTableLeafType:
    case kIndexLeafType: {
      if (start > L) return Err(TolveError::corrupt(fmt::format("range {}.. out of bounds for buffer size {}", start, L)));
      VarintRead pv = decode_varint(p + start, L - start);
      if (pv.len == 0) return Err(invalid_varint());
      size_t g = 0;
      if (type_byte == kTableLeafType) {
        VarintRead rv = decode_varint(p + start + pv.len, L - start - pv.len);
        if (rv.len == 0) return Err(invalid_varint());
        g = rv.len;
      }
      // A spilled cell with 908 local bytes, a 2-byte size and a 1-byte rowid takes 908 + 2 + 1 +
      // 4 = 915 bytes.
      if (pv.value > max_local) {
        size = local_payload_size(pv.value, max_local, min_local, usable) + pv.len + g + 4;
      } else {
        // Clamp before adding so that a huge size cannot wrap.
        size = static_cast<size_t>(std::min<uint64_t>(pv.value, L)) + pv.len + g;
        // A cell counts as at least 4 bytes, the room a freeblock header needs once the cell is
        // freed. A table leaf cell with an empty payload and a 1-byte rowid has 2 bytes of content
        // but is reported as 4.
        size = std::max<size_t>(size, 4);
      }
      break;
    }
    case kIndexInteriorType: {
      if (start + 4 > L)
        return Err(TolveError::corrupt(fmt::format("range {}.. out of bounds for buffer size {}", start + 4, L)));
      VarintRead pv = decode_varint(p + start + 4, L - start - 4);
      if (pv.len == 0) return Err(invalid_varint());
      // Needs no minimum of 4, as the left child's page number already fills that much.
      size = 4 + pv.len + (pv.value > max_local ? payload_part(pv.value) : static_cast<size_t>(std::min<uint64_t>(pv.value, L)));
      break;
    }
    case kTableInteriorType: {
      if (start + 4 > L)
        return Err(TolveError::corrupt(fmt::format("range {}.. out of bounds for buffer size {}", start + 4, L)));
      VarintRead rv = decode_varint(p + start + 4, L - start - 4);
      if (rv.len == 0) return Err(invalid_varint());
      size = 4 + rv.len;
      break;
    }
    default: return Err(TolveError::corrupt(fmt::format("Invalid page type: {}", type_byte)));
  }
  // The checks above cover only the cell's leading fields; this one covers the payload and the
  // overflow page number too.
  if (start + size > L)
    return Err(TolveError::corrupt(fmt::format("cell region {}..{} out of bounds for page size {}", start, start + size, L)));
  return std::pair<size_t, size_t>{start, size};
}

// Decodes the cell at byte `pos`, counted from the start of the page. The returned payload points
// into the page's bytes, so it is good only while they stay in place and unchanged. `payload_size`
// is the full length, which exceeds payload.size() when the cell spills; only then is
// first_overflow_page set.
Result<BTreeCell> read_btree_cell(const BTreePage& page, size_t pos, size_t usable) {
  const uint8_t t = page.type_byte();
  // Plain compares keep the usual case cheap. The call is reached only with a byte it rejects, so
  // it always returns the error.
  if (t != kTableLeafType && t != kIndexLeafType && t != kIndexInteriorType && t != kTableInteriorType) [[unlikely]]
    QTRY_VOID(page_type_from_u8(t));
  const size_t max_local = max_local_for(t, usable);
  const size_t min_local = payload_min_local(usable);
  const size_t L = std::min(usable, page.len());
  const uint8_t* p = page.as_ptr().data();
  BTreeCell cell;
  size_t h = pos;
  if (t == kTableInteriorType || t == kIndexInteriorType) {
    if (pos + 4 > L) return Err(TolveError::corrupt(fmt::format("cell offset {} out of bounds for page size {}", pos, L)));
    cell.left_child_page = page.read_u32_no_offset(pos);
    h = pos + 4;
    if (t == kTableInteriorType) {
      VarintRead rv = decode_varint(p + h, L - h);
      if (rv.len == 0) return Err(invalid_varint());
      cell.kind = BTreeCell::Kind::TableInteriorCell;
      // Rowids are stored as unsigned varints and reinterpreted as signed, so a value with all 64
      // bits set reads as -1.
      cell.rowid = static_cast<int64_t>(rv.value);
      return cell;
    }
    cell.kind = BTreeCell::Kind::IndexInteriorCell;
  } else {
    if (pos > L) return Err(TolveError::corrupt(fmt::format("range {}.. out of bounds for buffer size {}", pos, L)));
    cell.kind = t == kTableLeafType ? BTreeCell::Kind::TableLeafCell : BTreeCell::Kind::IndexLeafCell;
  }
  VarintRead pv = decode_varint(p + h, L - h);
  if (pv.len == 0) return Err(invalid_varint());
  h += pv.len;
  cell.payload_size = pv.value;
  // Only table leaf cells carry a rowid between the size and the payload; in index cells the
  // payload follows the size directly.
  if (t == kTableLeafType) {
    VarintRead rv = decode_varint(p + h, L - h);
    if (rv.len == 0) return Err(invalid_varint());
    h += rv.len;
    cell.rowid = static_cast<int64_t>(rv.value);
  }
  const uint64_t P = pv.value;
  if (P > max_local) {
    size_t local = local_payload_size(P, max_local, min_local, usable);
    // The overflow page number directly follows the local bytes, so its 4 bytes must be on the
    // page as well.
    size_t end = h + local + 4;
    if (end > L) return Err(TolveError::corrupt(fmt::format("payload range {}..{} out of bounds for page size {}", h, end, L)));
    cell.payload = std::span<const uint8_t>(p + h, local);
    cell.first_overflow_page = page.read_u32_no_offset(h + local);
  } else {
    // A payload below the spill limit can still run off the page: with L = 4096 and h = 4090, a
    // size of 10 exceeds the 6 bytes left.
    if (P > L - h)
      return Err(TolveError::corrupt(fmt::format("payload range {}..{} out of bounds for page size {}", h, h + P, L)));
    cell.payload = std::span<const uint8_t>(p + h, static_cast<size_t>(P));
  }
  return cell;
}

Result<BTreeCell> BTreePage::cell_get(size_t idx, size_t usable) const {
  size_t n = cell_count();
  if (idx >= n) return Err(TolveError::internal(fmt::format("cell_get: idx out of bounds | idx={}, ncells={}", idx, n)));
  QTRY_VOID(check_cell_pointer_array(usable));
  return read_btree_cell(*this, cell_get_raw_start_offset(idx), usable);
}

// Steps over the payload size to reach the rowid and never looks at the payload, so it can succeed
// on a cell that cell_get refuses. The page type is not checked: the caller must know this is a
// table leaf.
Result<int64_t> BTreePage::cell_table_leaf_read_rowid(size_t idx, size_t usable) const {
  size_t n = cell_count();
  if (idx >= n) return Err(TolveError::internal(fmt::format("cell_get: idx out of bounds | idx={}, ncells={}", idx, n)));
  QTRY_VOID(check_cell_pointer_array(usable));
  const size_t L = std::min(usable, buf_.size());
  size_t pos = cell_get_raw_start_offset(idx);
  if (pos > L) return Err(TolveError::corrupt(fmt::format("range {}.. out of bounds for buffer size {}", pos, L)));
  VarintRead pv = decode_varint(buf_.data() + pos, L - pos);
  if (pv.len == 0) return Err(invalid_varint());
  VarintRead rv = decode_varint(buf_.data() + pos + pv.len, L - pos - pv.len);
  if (rv.len == 0) return Err(invalid_varint());
  return static_cast<int64_t>(rv.value);
}

// Meant for interior pages, whose cells begin with the child's page number; the type is not
// checked here. The right-most child belongs to no cell and comes from rightmost_pointer.
Result<uint32_t> BTreePage::cell_left_child(size_t idx, size_t usable) const {
  size_t n = cell_count();
  if (idx >= n) return Err(TolveError::internal(fmt::format("cell_get: idx out of bounds | idx={}, ncells={}", idx, n)));
  QTRY_VOID(check_cell_pointer_array(usable));
  const size_t L = std::min(usable, buf_.size());
  size_t pos = cell_get_raw_start_offset(idx);
  if (pos + 4 > L) return Err(TolveError::corrupt(fmt::format("cell pointer {} out of bounds for page size {}", pos, L)));
  return read_u32_no_offset(pos);
}

}  // namespace quarn_core::storage

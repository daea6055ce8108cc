#pragma once
// The B-tree page and cell layout of the database file, read side: the page
// header, the cell pointer array, the four cell layouts, how much of a
// payload stays on the page, and decoding one cell. A BTreePage is a view
// over the bytes of one loaded page; it owns nothing.
//
// Every decoder here treats the page as hostile: an offset or length read
// from the page is checked before it is followed, and a damaged page is
// reported as Corrupt, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quarn_core/coding.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {

enum class PageType : uint8_t;  // IndexInterior 2, TableInterior 5, IndexLeaf 10, TableLeaf 13

inline constexpr uint8_t kIndexInteriorType = 2;
inline constexpr uint8_t kTableInteriorType = 5;
inline constexpr uint8_t kIndexLeafType = 10;
inline constexpr uint8_t kTableLeafType = 13;

// Accepts exactly 2, 5, 10 and 13; anything else is Corrupt
// "Invalid page type: {}".
Result<PageType> page_type_from_u8(uint8_t b);
const char* debug(PageType t);

// Page 1 starts with the 100-byte database header.
constexpr size_t btree_header_offset(size_t page_id) { return page_id == 1 ? 100 : 0; }

// Payload spilling rules for `usable` bytes per page.
constexpr size_t table_max_local(size_t usable) { return usable - 35; }
constexpr size_t index_max_local(size_t usable) { return (usable - 12) * 64 / 255 - 23; }
constexpr size_t payload_min_local(size_t usable) { return (usable - 12) * 32 / 255 - 23; }
[[gnu::always_inline]] constexpr size_t max_local_for(uint8_t type_byte, size_t usable) {
  return (type_byte == kTableLeafType || type_byte == kTableInteriorType) ? table_max_local(usable)
                                                                          : index_max_local(usable);
}
// Bytes of a payload of `payload_size` bytes kept in the cell.
constexpr size_t local_payload_size(uint64_t payload_size, size_t max_local, size_t min_local, size_t usable) {
  if (payload_size <= max_local) return static_cast<size_t>(payload_size);
  size_t surplus = min_local + static_cast<size_t>((payload_size - min_local) % (usable - 4));
  return surplus <= max_local ? surplus : min_local;
}

// One decoded cell. `payload` borrows the page bytes and lives no longer
// than the page.
struct BTreeCell {
  enum class Kind : uint8_t { TableInteriorCell, TableLeafCell, IndexInteriorCell, IndexLeafCell };
  Kind kind = Kind::TableLeafCell;
  uint32_t left_child_page = 0;  // interior cells
  int64_t rowid = 0;             // table cells
  std::span<const uint8_t> payload;  // the local bytes
  uint64_t payload_size = 0;         // the full payload length
  std::optional<uint32_t> first_overflow_page;

  std::string debug() const;
};

// A view of one B-tree page: its bytes and where its header starts.
class BTreePage {
 public:
  BTreePage(std::span<uint8_t> bytes, size_t page_id)
      : buf_(bytes), offset_(btree_header_offset(page_id)) {}
  // A view for reading only: none of the write accessors may be used on it.
  static BTreePage for_reading(std::span<const uint8_t> bytes, size_t page_id) {
    return BTreePage(std::span<uint8_t>(const_cast<uint8_t*>(bytes.data()), bytes.size()), page_id);
  }

  std::span<uint8_t> as_ptr() const { return buf_; }
  size_t offset() const { return offset_; }
  size_t len() const { return buf_.size(); }

  uint8_t type_byte() const { return buf_[offset_]; }
  size_t header_size() const { return type_byte() < 6 ? 12 : 8; }
  Result<PageType> page_type() const { return page_type_from_u8(type_byte()); }
  bool is_leaf() const { return type_byte() > 5; }
  Result<bool> is_index() const;

  uint8_t read_u8(size_t pos) const { return buf_[offset_ + pos]; }
  uint16_t read_u16(size_t pos) const { return read_u16_no_offset(offset_ + pos); }
  void write_u8(size_t pos, uint8_t v) { buf_[offset_ + pos] = v; }
  void write_u16(size_t pos, uint16_t v) { write_u16_no_offset(offset_ + pos, v); }
  uint16_t read_u16_no_offset(size_t pos) const { return read_be16(buf_.data() + pos); }
  uint32_t read_u32_no_offset(size_t pos) const { return read_be32(buf_.data() + pos); }
  void write_u16_no_offset(size_t pos, uint16_t v) { write_be16(buf_.data() + pos, v); }
  void write_u32_no_offset(size_t pos, uint32_t v) { write_be32(buf_.data() + pos, v); }

  // Header fields.
  uint16_t first_freeblock() const { return read_u16(1); }
  uint16_t cell_count() const { return read_u16(3); }
  // The stored 0 reads as 65536.
  uint32_t cell_content_area() const {
    uint16_t v = read_u16(5);
    return v == 0 ? 65536u : v;
  }
  uint8_t num_frag_free_bytes() const { return read_u8(7); }
  // Interior pages: the right-most child; leaves: none.
  Result<std::optional<uint32_t>> rightmost_pointer() const;
  void write_rightmost_ptr(uint32_t v) { write_u32_no_offset(offset_ + 8, v); }
  // (next, size) of the freeblock at an absolute offset.
  std::pair<uint16_t, uint16_t> read_freeblock(size_t pos) const {
    return {read_u16_no_offset(pos), read_u16_no_offset(pos + 2)};
  }
  // The byte after the cell pointer array.
  size_t first_free_byte() const { return offset_ + header_size() + 2 * size_t{cell_count()}; }

  // The cell pointer array must fit the page; Corrupt otherwise. Walks and
  // seeks check this once per page before indexing cells.
  Result<void> check_cell_pointer_array(size_t usable) const;
  // Cell pointer of `idx`; idx must be below the cell count and the array
  // must have been checked. In line: every step and probe reads one, and
  // the call cost as much as the read.
  [[gnu::always_inline]] uint16_t cell_get_raw_start_offset(size_t idx) const {
    return read_u16_no_offset(offset_ + header_size() + 2 * idx);
  }

  // (start, length on the page) of cell `idx`.
  Result<std::pair<size_t, size_t>> cell_get_raw_region(size_t idx, size_t usable) const;
  Result<std::pair<size_t, size_t>> _cell_get_raw_region_faster(size_t idx, size_t usable, size_t cell_count,
                                                                size_t max_local, size_t min_local,
                                                                uint8_t type_byte) const;
  Result<BTreeCell> cell_get(size_t idx, size_t usable) const;
  Result<int64_t> cell_table_leaf_read_rowid(size_t idx, size_t usable) const;
  // The left child of interior cell `idx` (pointer bytes checked).
  Result<uint32_t> cell_left_child(size_t idx, size_t usable) const;

 private:
  std::span<uint8_t> buf_;
  size_t offset_;
};

// Decodes the cell at absolute offset `pos` by the page's type. Nothing of
// the cell may lie beyond `usable`.
Result<BTreeCell> read_btree_cell(const BTreePage& page, size_t pos, size_t usable);

}  // namespace quarn_core::storage

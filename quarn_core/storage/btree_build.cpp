/*
 * Builds a whole B-tree bottom-up, filling one leaf in memory and writing it out when the next
 * cell no longer fits. Each written page leaves a Child, its page number plus the key or divider
 * that bounds it, and finish() stacks interior levels over that list until a single page remains,
 * which goes to the root. Nothing here compares keys, so cells must be added in tree order, with
 * finish() called once after the last.
 */
#include "quarn_core/storage/btree_build.h"

#include <array>
#include <cstring>

#include "quarn_core/coding.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/varint.h"

namespace quarn_core::storage {

namespace {

constexpr size_t kLeafHeader = 8;
constexpr size_t kInteriorHeader = 12;

// Cells shorter than this are padded: a freed cell must hold a freeblock.
constexpr size_t kMinCell = 4;

// The page header of a B-tree page laid out in `page` (offset 0).
void write_header(std::span<uint8_t> page, uint8_t type, size_t cells, size_t content,
                  std::optional<uint32_t> rightmost) {
  page[0] = type;
  write_be16(page.data() + 1, 0);
  write_be16(page.data() + 3, static_cast<uint16_t>(cells));
  // A content start of 65536 overflows two bytes and is stored as 0.
  write_be16(page.data() + 5, static_cast<uint16_t>(content == 65536 ? 0 : content));
  page[7] = 0;
  if (rightmost) write_be32(page.data() + 8, *rightmost);
}

}  // namespace

Result<std::unique_ptr<BTreeBuild>> BTreeBuild::start(std::shared_ptr<Pager> pager, uint32_t root, bool index) {
  if (root < 2) return Err(TolveError::internal("B-tree build: root must not be page 1"));
  const size_t usable = QTRY(pager->usable_space());
  const size_t page_size = pager->page_size();
  if (page_size < usable || usable < 480) return Err(TolveError::internal("B-tree build: unknown page geometry"));
  return std::unique_ptr<BTreeBuild>(new BTreeBuild(std::move(pager), root, index, usable, page_size));
}

BTreeBuild::BTreeBuild(std::shared_ptr<Pager> pager, uint32_t root, bool index, size_t usable, size_t page_size)
    : pager_(std::move(pager)), root_(root), index_(index), usable_(usable), leaf_(page_size, 0), leaf_content_(usable) {}

BTreeBuild::~BTreeBuild() = default;

// Cell bodies grow down while two-byte pointers grow up from the header, so a cell needs room for
// its pointer too. With 10 cells present, a 100-byte cell needs leaf_content_ of at least 100 + 8
// + 22 = 130.
bool BTreeBuild::leaf_fits(size_t cell_size) const {
  return leaf_content_ >= cell_size + kLeafHeader + 2 * (leaf_cells_ + 1);
}

void BTreeBuild::leaf_put(std::span<const uint8_t> cell) {
  leaf_content_ -= cell.size();
  std::memcpy(leaf_.data() + leaf_content_, cell.data(), cell.size());
  write_be16(leaf_.data() + kLeafHeader + 2 * leaf_cells_, static_cast<uint16_t>(leaf_content_));
  ++leaf_cells_;
  last_cell_size_ = cell.size();
}

Result<uint32_t> BTreeBuild::write_page(std::span<const uint8_t> bytes, bool to_root) {
  PageRef page;
  if (to_root) {
    page = QTRY(read_page_blocking(*pager_, root_));
  } else {
    page = QTRY(block_on(*pager_->io(), [&] { return pager_->allocate_page(); }));
  }
  // Marked dirty before the copy, so an error here leaves the page's bytes as they were.
  QTRY_VOID(pager_->add_dirty(page));
  std::span<uint8_t> dst = page->get_contents();
  if (dst.size() < bytes.size()) return Err(TolveError::internal("B-tree build: page buffer too small"));
  std::memcpy(dst.data(), bytes.data(), bytes.size());
  return static_cast<uint32_t>(page->get_id());
}

Result<uint32_t> BTreeBuild::write_leaf(bool to_root) {
  write_header(leaf_, index_ ? kIndexLeafType : kTableLeafType, leaf_cells_, leaf_content_, std::nullopt);
  const uint32_t page = QTRY(write_page(std::span<const uint8_t>(leaf_.data(), usable_), to_root));
  // The next leaf starts clean: no bytes of this one linger in its free
  // space.
  std::memset(leaf_.data(), 0, usable_);
  leaf_cells_ = 0;
  leaf_content_ = usable_;
  return page;
}

// A table keeps every row in a leaf and divides leaves by the last rowid on the left, while an
// index entry used as a divider leaves the leaf level. If a, b and c fill an index leaf, d is held
// in pending_; when e arrives, the leaf is written with d as its divider and e opens the next
// leaf.
Result<void> BTreeBuild::add_cell(std::span<const uint8_t> cell, int64_t rowid) {
  std::array<uint8_t, kMinCell> padded{};
  if (cell.size() < kMinCell) {
    std::memcpy(padded.data(), cell.data(), cell.size());
    cell = padded;
  }
  // A cell that passes also fits an empty leaf, so leaf_put needs no check after write_leaf.
  if (cell.size() + kInteriorHeader + 2 > usable_) return Err(TolveError::corrupt("B-tree build: cell larger than a page"));
  if (!index_) {
    if (!leaf_fits(cell.size())) {
      const int64_t key = leaf_last_rowid_;
      const uint32_t page = QTRY(write_leaf(false));
      leaves_.push_back(Child{page, key, {}});
    }
    leaf_put(cell);
    leaf_last_rowid_ = rowid;
    return {};
  }
  if (pending_) {
    const uint32_t page = QTRY(write_leaf(false));
    leaves_.push_back(Child{page, 0, std::move(*pending_)});
    pending_.reset();
  } else if (!leaf_fits(cell.size())) {
    // Copied, because the span may point at padded, which ends with this call, or at scratch_,
    // which add_payload fills again.
    pending_.emplace(cell.begin(), cell.end());
    return {};
  }
  leaf_put(cell);
  return {};
}

Result<void> BTreeBuild::add_payload(std::span<const uint8_t> payload, int64_t rowid) {
  QTRY_VOID(fill_cell_payload(*pager_, index_ ? kIndexLeafType : kTableLeafType, rowid, payload, usable_, scratch_));
  return add_cell(scratch_, rowid);
}

// Packs one level and returns the children for the level above, or an empty list once the root is
// written. Dividers are moved out of children.
Result<std::vector<BTreeBuild::Child>> BTreeBuild::write_level(std::vector<Child>& children) {
  const size_t n = children.size();
  auto cell_size = [&](size_t i) {
    return 4 + (index_ ? children[i].divider.size() : varint_len(static_cast<uint64_t>(children[i].key)));
  };
  // Where each page of the level ends: its last child is its right-most
  // pointer, every other child a cell.
  std::vector<size_t> ends;
  // With 512 usable bytes and one-byte keys a cell needs 7, so 71 fit. Of children 0 to 72, child
  // 71 would end the first page and leave 72 alone; the adjustment after the loop moves that end
  // back to 70.
  size_t used = kInteriorHeader;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 == n) {
      ends.push_back(i);
      break;
    }
    const size_t need = cell_size(i) + 2;
    if (used + need > usable_) {
      ends.push_back(i);
      used = kInteriorHeader;
      continue;
    }
    used += need;
  }
  // A last page of one child would have no cell: it takes the page
  // before's last child (a page holds at least three cells, so that one
  // keeps two).
  if (ends.size() >= 2 && ends[ends.size() - 1] == ends[ends.size() - 2] + 1) --ends[ends.size() - 2];
  const bool to_root = ends.size() == 1;
  const uint8_t type = index_ ? kIndexInteriorType : kTableInteriorType;
  std::vector<uint8_t> page(leaf_.size(), 0);
  std::vector<Child> up;
  size_t first = 0;
  for (const size_t last : ends) {
    std::memset(page.data(), 0, page.size());
    size_t content = usable_;
    size_t cells = 0;
    for (size_t i = first; i < last; ++i) {
      const size_t size = cell_size(i);
      if (content < size + kInteriorHeader + 2 * (cells + 1)) return Err(TolveError::internal("B-tree build: interior page overfull"));
      content -= size;
      uint8_t* at = page.data() + content;
      write_be32(at, children[i].page);
      if (index_) {
        std::memcpy(at + 4, children[i].divider.data(), children[i].divider.size());
      } else {
        (void)write_varint(std::span<uint8_t>(at + 4, size - 4), static_cast<uint64_t>(children[i].key));
      }
      write_be16(page.data() + kInteriorHeader + 2 * cells, static_cast<uint16_t>(content));
      ++cells;
    }
    write_header(page, type, cells, content, children[last].page);
    const uint32_t no = QTRY(write_page(std::span<const uint8_t>(page.data(), usable_), to_root));
    // The right-most child has no cell in this page, so its key or divider goes up to bound the
    // whole page in its parent.
    up.push_back(Child{no, children[last].key, std::move(children[last].divider)});
    first = last + 1;
  }
  if (to_root) up.clear();
  return up;
}

Result<void> BTreeBuild::finish() {
  if (pending_) {
    // Nothing follows the held entry: it closes a leaf of its own, and the
    // full leaf's last entry becomes the divider before it.
    std::vector<uint8_t> last(leaf_.begin() + static_cast<std::ptrdiff_t>(leaf_content_),
                              leaf_.begin() + static_cast<std::ptrdiff_t>(leaf_content_ + last_cell_size_));
    // The newest cell starts at leaf_content_, so it can be taken back: with content at 300 and a
    // 50-byte cell, bytes 300 to 349 are cleared and content returns to 350.
    --leaf_cells_;
    write_be16(leaf_.data() + kLeafHeader + 2 * leaf_cells_, 0);
    std::memset(leaf_.data() + leaf_content_, 0, last_cell_size_);
    leaf_content_ += last_cell_size_;
    const uint32_t page = QTRY(write_leaf(false));
    leaves_.push_back(Child{page, 0, std::move(last)});
    leaf_put(*pending_);
    pending_.reset();
  }
  if (leaves_.empty()) {
    // Everything fits in one leaf, which becomes the root; with no cells added, that leaf is
    // empty.
    QTRY(write_leaf(true));
    return {};
  }
  const int64_t key = leaf_last_rowid_;
  const uint32_t page = QTRY(write_leaf(false));
  leaves_.push_back(Child{page, key, {}});
  // Holds at least two children, so the root gets a cell. Children are written before parents,
  // which need their page numbers, and the root comes last.
  std::vector<Child> level = std::move(leaves_);
  while (!level.empty()) level = QTRY(write_level(level));
  return {};
}

}  // namespace quarn_core::storage

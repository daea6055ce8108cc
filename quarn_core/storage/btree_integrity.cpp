/*
 * Checks a database's freelist and B-trees page by page, gathering what is wrong as a list of
 * errors. IntegrityWalk drives it: each turn of step reads the page of the top entry of the
 * state's stack and lets visit push what that page refers to, so the walk goes depth first and can
 * pause at a read. The state marks the pages reached, which ends loops and shows pages used twice
 * or not at all. If a page was reached twice, the whole walk is done once more to learn who
 * referred to it first. The freelist goes before the roots.
 */
#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/storage/btree_integrity.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarn_core/log.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/varint.h"

namespace quarn_core::storage {

const char* debug(PageCategory c) {
  switch (c) {
    case PageCategory::Normal: return "Normal";
    case PageCategory::Overflow: return "Overflow";
    case PageCategory::FreeListTrunk: return "FreeListTrunk";
    case PageCategory::FreePage: return "FreePage";
    case PageCategory::Children: return "Children";
  }
  return "?";
}

std::string IntegrityCheckError::to_string() const {
  using K = Kind;
  // A finding may hold fewer values than its message has places; a missing one prints as 0 instead
  // of being read past the end.
  auto v = [&](size_t i) { return i < values.size() ? values[i] : 0; };
  switch (kind) {
    case K::CellOutOfRange:
      return fmt::format("Cell {} in page {} is out of range. cell_range={}..{}, content_area={}, usable_space={}", v(0),
                         v(1), v(2), v(3), v(4), v(5));
    case K::CellExtendsOutOfPage:
      return fmt::format("Cell {} in page {} extends out of page. cell_range={}..{}, content_area={}, usable_space={}",
                         v(0), v(1), v(2), v(3), v(4), v(5));
    case K::CellRowidOutOfOrder:
      return fmt::format("Page {} ({}) cell {} has rowid={} in wrong order. Parent cell has parent_rowid={} and next_rowid={}",
                         v(0), debug(category), v(1), v(2), v(3), v(4));
    case K::LeafDepthMismatch:
      return fmt::format("Page {} is at different depth from another leaf page this_page_depth={}, other_page_depth={} ",
                         v(0), v(1), v(2));
    case K::FreeBlockOutOfRange:
      return fmt::format("Page {} detected freeblock that extends page start={} end={}", v(0), v(1), v(2));
    case K::CellOverlap:
      return fmt::format("Page {} cell overlap detected at position={} with previous_end={}. content_area={}, is_free_block={}",
                         v(0), v(1), v(2), v(3), flag);
    case K::FragmentationMismatch:
      return fmt::format("Page {} unexpected fragmentation got={}, expected={}", v(0), v(1), v(2));
    case K::PageReferencedMultipleTimes:
      return fmt::format("Page {} referenced multiple times (references=[{}], page_category={})", v(0),
                         fmt::join(refs, ", "), debug(category));
    case K::FreelistSizeMismatch: return fmt::format("Freelist: size is {} but should be {}", v(0), v(1));
    case K::PageNeverUsed: return fmt::format("Page {}: never used", v(0));
    case K::PendingBytePageUsed: return fmt::format("Pending byte page {} is being used", v(0));
    case K::FreelistLeafCountTooBig: return fmt::format("Freelist: freelist leaf count too big on page {}", v(0));
    case K::FreelistInvalidPage: return fmt::format("Freelist: invalid page number {}", v(0));
    case K::OverflowListLengthMismatch: return fmt::format("overflow list length is {} but should be {}", v(0), v(1));
    case K::PageMalformed: return fmt::format("Page {}: not a valid b-tree page: {}", v(0), detail);
  }
  return "?";
}

void IntegrityCheckState::start(int64_t root, std::vector<IntegrityCheckError>& errors) {
  // The check loop drains the stack of one root before it starts the next.
  if (!page_stack.empty()) invariant_broken("stack should be empty before integrity check for new root");
  // Leaves must share one depth within a tree, not across trees, so each root learns its own from
  // the first leaf met.
  first_leaf_level.reset();
  // A root has no referrer and no dividers around it: no lower bound, and keys up to INT64_MAX.
  push_page(IntegrityCheckPageEntry{root, 0, INT64_MAX, std::nullopt, 0, PageCategory::Normal, std::nullopt}, std::nullopt, errors);
}

// Marks the page and tells whether it was marked before. A page the bitmap covers costs one bit:
// page 130 is bit 2 of word 2. A number below 1 or past the bitmap, as a damaged pointer may hold,
// goes into a set, so it never indexes outside seen_.
bool IntegrityCheckState::mark(int64_t page) {
  if (page >= 1 && static_cast<uint64_t>(page) / 64 < seen_.size()) {
    uint64_t& word = seen_[static_cast<size_t>(page / 64)];
    const uint64_t bit = uint64_t{1} << (page % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }
  return !seen_beyond_.insert(page).second;
}

// Chooses between bitmap and set by the same test as mark; if the two differed, a page marked in
// one would be looked up in the other.
bool IntegrityCheckState::referenced(int64_t page) const {
  if (page >= 1 && static_cast<uint64_t>(page) / 64 < seen_.size())
    return (seen_[static_cast<size_t>(page / 64)] >> (page % 64) & 1) != 0;
  return seen_beyond_.count(page) != 0;
}

// An entry in referrer_ is what makes reach record who refers to a page, so this must come before
// the walk starts. A page reached three times is listed twice; try_emplace leaves its single entry
// alone.
void IntegrityCheckState::name_referrers_of(std::span<const int64_t> pages) {
  for (int64_t p : pages) referrer_.try_emplace(p, std::nullopt);
}

void IntegrityCheckState::push_page(IntegrityCheckPageEntry entry, std::optional<int64_t> referenced_by,
                                    std::vector<IntegrityCheckError>& errors) {
  if (reach(entry, referenced_by, errors)) page_stack.push_back(entry);
}

// True the first time a page is reached: only then may it be visited. Refusing later references is
// what ends a loop of damaged pointers. The error carries the category of the later reference, not
// that of the first.
bool IntegrityCheckState::reach(const IntegrityCheckPageEntry& entry, std::optional<int64_t> referenced_by,
                                std::vector<IntegrityCheckError>& errors) {
  const bool again = mark(entry.page_idx);
  auto named = referrer_.find(entry.page_idx);
  if (!again) {
    if (named != referrer_.end()) named->second = referenced_by;
    return true;
  }
  twice_.push_back(entry.page_idx);
  // Unnamed (the first walk), the earlier referrer is not known yet: the
  // walk is done again before any finding leaves it.
  int64_t previous = 0;
  if (named != referrer_.end()) {
    // 0 stands for no known referrer, as for a root. The entry then moves on to the present
    // referrer, so a third reference names the second as the one before it.
    previous = named->second.value_or(0);
    named->second = referenced_by;
  }
  errors.push_back(IntegrityCheckError{IntegrityCheckError::Kind::PageReferencedMultipleTimes,
                                       {entry.page_idx},
                                       {previous, referenced_by.value_or(0)},
                                       entry.page_category});
  return false;
}

// One entry stands for all the children of an interior page still to be handed out. It keeps the
// page's level and key bounds, from which next_child derives theirs. Only a page with skipped
// slots gets an entry in skipped_.
void IntegrityCheckState::push_children(IntegrityCheckPageEntry frame, std::vector<uint32_t> skipped) {
  frame.page_category = PageCategory::Children;
  if (!skipped.empty()) skipped_[frame.page_idx] = std::move(skipped);
  page_stack.push_back(frame);
}

// Pushes the next child above the Children entry, so its whole subtree is walked before this page
// is asked again. For a page of n cells, slot 0 is the rightmost child, slot 1 + 2i the overflow
// chain of cell i and slot 2 + 2i its left child: three cells give slots 0 to 6, with 6 the left
// child of cell 2. Slots that lead nowhere, such as a cell without overflow, are passed over in
// the same call.
Result<void> IntegrityCheckState::next_child(std::span<const uint8_t> bytes, size_t usable) {
  const IntegrityCheckPageEntry f = page_stack.back();
  const BTreePage page = BTreePage::for_reading(bytes, static_cast<size_t>(f.page_idx));
  const bool table = QTRY(page.page_type()) == PageType::TableInterior;
  std::vector<uint32_t>* skipped = nullptr;
  if (!skipped_.empty())
    if (auto it = skipped_.find(f.page_idx); it != skipped_.end()) skipped = &it->second;
  for (uint32_t slot = f.next_slot; slot < f.end_slot; ++slot) {
    // The list was filled in falling slot order, so its back is the lowest slot left, the one this
    // rising loop meets first.
    if (skipped && !skipped->empty() && skipped->back() == slot) {
      skipped->pop_back();
      continue;
    }
    std::optional<IntegrityCheckPageEntry> child;
    if (slot == 0) {
      // The subtree right of the last divider starts above it.
      std::optional<int64_t> min = f.min_intkey;
      // With dividers 10 and 20 on a page whose upper bound is 100, the rightmost child may hold
      // 21 to 100, the left child of cell 1 holds 11 to 20, and that of cell 0 at most 10.
      if (table && page.cell_count() > 0) min = QTRY(page.cell_get(page.cell_count() - 1, usable)).rowid;
      child = IntegrityCheckPageEntry{*QTRY(page.rightmost_pointer()), f.level + 1, f.max_intkey, std::nullopt, 0,
                                      PageCategory::Normal, min};
    } else {
      // Both slots of a cell give its index: 3 and 4 give (3 - 1) / 2 = (4 - 1) / 2 = 1.
      const size_t i = (slot - 1) / 2;
      const BTreeCell cell = QTRY(page.cell_get(i, usable));
      if (slot % 2 == 1) {
        if (cell.first_overflow_page) {
          // An overflow page spends 4 bytes on the number of the next one. With 4096 usable bytes
          // it carries 4092, so 5000 bytes outside the cell take (5000 + 4091) / 4092 = 2 pages.
          // The floor of 1 keeps the division defined.
          const size_t ovf_capacity = usable >= 4 ? std::max<size_t>(usable - 4, 1) : 1;
          const uint64_t outside = cell.payload_size - cell.payload.size();
          child = IntegrityCheckPageEntry{*cell.first_overflow_page, f.level, f.max_intkey,
                                          static_cast<size_t>((outside + ovf_capacity - 1) / ovf_capacity), 0,
                                          PageCategory::Overflow, std::nullopt};
        }
      } else if (table) {
        // Bounded by its own divider above and the one to its left below.
        std::optional<int64_t> min = f.min_intkey;
        if (i > 0) min = QTRY(page.cell_get(i - 1, usable)).rowid;
        child = IntegrityCheckPageEntry{cell.left_child_page, f.level + 1, cell.rowid, std::nullopt, 0,
                                        PageCategory::Normal, min};
      } else {
        child = IntegrityCheckPageEntry{cell.left_child_page, f.level + 1, f.max_intkey, std::nullopt, 0,
                                        PageCategory::Normal, std::nullopt};
      }
    }
    if (!child) continue;
    // The page's own entry is moved on or popped while it is still the top, before the child
    // covers it. Popping it along with its last child saves reading the page again to find nothing
    // left.
    if (slot + 1 < f.end_slot) {
      page_stack.back().next_slot = slot + 1;
    } else {
      page_stack.pop_back();
      if (skipped) skipped_.erase(f.page_idx);
    }
    page_stack.push_back(*child);
    return {};
  }
  // No slot left had a child: nothing is pushed, and the caller goes on with the entry below.
  page_stack.pop_back();
  if (skipped) skipped_.erase(f.page_idx);
  return {};
}

// One message per line with no newline after the last; no errors gives nullopt, not an empty
// string.
std::optional<std::string> format_integrity_check_result(const std::vector<IntegrityCheckError>& errors) {
  if (errors.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += '\n';
    out += errors[i].to_string();
  }
  return out;
}

// Tells whether the freelist walk met damage that makes its page count useless, in which case
// finish reports no size mismatch on top. As the freelist is walked before the trees, a page used
// by both is reported under the tree's category and does not count here.
bool has_freelist_error(const std::vector<IntegrityCheckError>& errors) {
  using K = IntegrityCheckError::Kind;
  return std::any_of(errors.begin(), errors.end(), [](const IntegrityCheckError& e) {
    return e.kind == K::FreelistLeafCountTooBig || e.kind == K::FreelistInvalidPage ||
           (e.kind == K::PageReferencedMultipleTimes &&
            (e.category == PageCategory::FreeListTrunk || e.category == PageCategory::FreePage));
  });
}

namespace {

using K = IntegrityCheckError::Kind;

void add(std::vector<IntegrityCheckError>& errors, K kind, std::vector<int64_t> values) {
  errors.push_back(IntegrityCheckError{kind, std::move(values), {}, PageCategory::Normal});
}

// A cell whose payload lies on its page, read in one pass: its bytes on
// the page (`len` from `start`) and its contents, as the page's cell
// readers give them. False for anything else (an overflowing payload, a
// cell past the page's end, a bad varint): the readers then give the cell
// or the error.
[[gnu::always_inline]] inline bool local_cell(const uint8_t* p, size_t L, uint8_t type, size_t start, size_t max_local,
                                              size_t& len, BTreeCell& cell) {
  // Must come first: the subtractions from L below are unsigned and would wrap for a start past
  // the end.
  if (start >= L) return false;
  size_t h = start;
  if (type == kTableInteriorType || type == kIndexInteriorType) {
    if (L - start < 4) return false;
    cell.left_child_page = read_be32(p + start);
    h += 4;
    if (type == kTableInteriorType) {
      const VarintRead rv = decode_varint(p + h, L - h);
      if (rv.len == 0) return false;
      cell.kind = BTreeCell::Kind::TableInteriorCell;
      cell.rowid = static_cast<int64_t>(rv.value);
      len = 4 + rv.len;
      return start + len <= L;
    }
    cell.kind = BTreeCell::Kind::IndexInteriorCell;
  } else {
    cell.kind = type == kTableLeafType ? BTreeCell::Kind::TableLeafCell : BTreeCell::Kind::IndexLeafCell;
  }
  const VarintRead pv = decode_varint(p + h, L - h);
  // A payload above max_local continues on overflow pages and is left to the general reader, so a
  // cell accepted here has no overflow chain to follow.
  if (pv.len == 0 || pv.value > max_local) return false;
  h += pv.len;
  if (type == kTableLeafType) {
    const VarintRead rv = decode_varint(p + h, L - h);
    if (rv.len == 0) return false;
    h += rv.len;
    cell.rowid = static_cast<int64_t>(rv.value);
  }
  const size_t P = static_cast<size_t>(pv.value);
  if (P > L - h) return false;
  cell.payload_size = P;
  cell.payload = std::span<const uint8_t>(p + h, P);
  len = h - start + P;
  // A leaf cell occupies at least 4 bytes, room for the freeblock header it may become: one byte
  // of size, one of row id and one of payload count as 4, not 3. An index interior cell exceeds
  // that by its child pointer alone.
  if (type == kTableLeafType || type == kIndexLeafType) len = std::max<size_t>(len, 4);
  return start + len <= L;
}

// Checks one page: where its cells lie, the order of row ids, leaf depth, the freeblock chain, and
// that the gaps between regions add up to the fragment count in the header. A finding goes to
// errors and the check continues; an error returned means the page could not be read any further.
// Cells are taken from last to first.
Result<void> check_btree_page(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, std::span<const uint8_t> bytes,
                              size_t usable, std::vector<IntegrityCheckError>& errors) {
  const BTreePage page = BTreePage::for_reading(bytes, static_cast<size_t>(e.page_idx));
  QTRY_VOID(page.page_type());
  QTRY_VOID(page.check_cell_pointer_array(usable));
  const int64_t u = static_cast<int64_t>(usable);
  const int64_t content = page.cell_content_area();
  const size_t ovf_capacity = usable >= 4 ? std::max<size_t>(usable - 4, 1) : 1;
  // The type and the pointer array are checked above: each cell is read
  // without checking them again.
  const uint8_t type = page.type_byte();
  const size_t max_local = max_local_for(type, usable), min_local = payload_min_local(usable);
  // The page's regions, taken least start first, in the state's vector: its
  // room serves every page.
  using Region = IntegrityRegion;
  std::vector<Region>& regions = st.regions;
  regions.clear();
  auto push_region = [&](Region r) { regions.push_back(r); };
  // The key to the right of the cell being checked. The last cell has no neighbour there, so it
  // starts as the page's upper bound.
  int64_t next_key = e.max_intkey;
  const int64_t n = page.cell_count();
  // An interior page's children are reached here, in falling slot order,
  // and handed out later from one Children entry (next_child), which
  // builds each again from the page: whatever was reached before a damaged
  // cell ended the check is still visited.
  const bool interior = !page.is_leaf();
  const uint32_t end_slot = interior ? static_cast<uint32_t>(1 + 2 * n) : 0;
  // Equal to end_slot, it says that no child has been reached yet.
  uint32_t low_slot = end_slot;
  std::vector<uint32_t> skipped;
  auto reach_slot = [&](uint32_t slot, const IntegrityCheckPageEntry& child) {
    if (!st.reach(child, e.page_idx, errors)) skipped.push_back(slot);
    low_slot = slot;
  };
  // A destructor, so that it also runs when a QTRY below returns early: the children reached by
  // then are already marked, and if they were not pushed here nothing would visit them. A leaf has
  // both ends at 0 and pushes nothing. It is declared after skipped, which it moves from, and so
  // runs before that vector is destroyed.
  struct PushChildren {
    IntegrityCheckState& st;
    const IntegrityCheckPageEntry& e;
    const uint32_t& low, end;
    std::vector<uint32_t>& skipped;
    ~PushChildren() {
      if (low >= end) return;
      IntegrityCheckPageEntry f = e;
      f.next_slot = low;
      f.end_slot = end;
      st.push_children(f, std::move(skipped));
    }
  } push_children{st, e, low_slot, end_slot, skipped};
  std::optional<uint32_t> pending_child;
  const uint8_t* const p = bytes.data();
  const size_t L = std::min(usable, bytes.size());
  for (int64_t i = n - 1; i >= 0; --i) {
    const size_t at = page.cell_get_raw_start_offset(static_cast<size_t>(i));
    size_t len_u = 0;
    BTreeCell cell;
    const bool local = local_cell(p, L, type, at, max_local, len_u, cell);
    // Only the length is read here. The contents follow after the range checks, so a cell out of
    // range is reported even when reading its contents then fails.
    if (!local) {
      len_u = QTRY(page._cell_get_raw_region_faster(static_cast<size_t>(i), usable, static_cast<size_t>(n), max_local,
                                                    min_local, type))
                  .second;
    }
    const int64_t start = static_cast<int64_t>(at), end = start + static_cast<int64_t>(len_u);
    // A cell takes at least 4 bytes, so with 4096 usable bytes 4092 is the last possible start. A
    // start below the content area lies outside the part of the page meant for cells.
    if (start > u - 4 || start < content) add(errors, K::CellOutOfRange, {i, e.page_idx, start, end, content, u});
    if (end > u) add(errors, K::CellExtendsOutOfPage, {i, e.page_idx, start, end, content, u});
    push_region(Region{static_cast<int32_t>(start), static_cast<uint32_t>(end), false});
    if (!local) cell = QTRY(read_btree_cell(page, at, usable));
    auto leaf_level = [&] {
      if (!st.first_leaf_level) st.first_leaf_level = e.level;
      else if (*st.first_leaf_level != e.level)
        add(errors, K::LeafDepthMismatch,
            {e.page_idx, static_cast<int64_t>(e.level), static_cast<int64_t>(*st.first_leaf_level)});
    };
    auto overflow = [&] {
      if (!cell.first_overflow_page) return;
      const uint64_t outside = cell.payload_size - cell.payload.size();
      const size_t expected = static_cast<size_t>((outside + ovf_capacity - 1) / ovf_capacity);
      const IntegrityCheckPageEntry chain{*cell.first_overflow_page, e.level, e.max_intkey, expected, 0,
                                          PageCategory::Overflow, std::nullopt};
      // A leaf gets no Children entry, so its chains go straight onto the stack.
      if (interior) reach_slot(static_cast<uint32_t>(1 + 2 * i), chain);
      else st.push_page(chain, e.page_idx, errors);
    };
    // Row ids rise strictly along a page and stay within the dividers
    // around it: a key may equal the divider to its right (the largest key
    // of a left subtree is its divider), never the one to its left, and
    // never a neighbour, or one row id would be stored twice.
    auto order = [&](int64_t key) {
      // On a page between dividers 10 and 20, a last key of 20 passes and a key of 10 is an error.
      // Only the last cell may equal next_key, which there is the divider; for the others it is a
      // neighbour's key.
      const bool above_next = i == n - 1 ? key > next_key : key >= next_key;
      if (key > e.max_intkey || above_next || (e.min_intkey && key <= *e.min_intkey))
        add(errors, K::CellRowidOutOfOrder, {e.page_idx, i, key, e.max_intkey, next_key});
      next_key = key;
    };
    switch (cell.kind) {
      case BTreeCell::Kind::TableInteriorCell:
        // The subtree right of this divider starts above it; the one to its
        // left waits for the next divider down as its lower bound. Only the
        // page number counts in reaching it: next_child sets the bounds.
        if (pending_child)
          reach_slot(static_cast<uint32_t>(2 + 2 * (i + 1)),
                     IntegrityCheckPageEntry{*pending_child, e.level + 1, 0, std::nullopt, 0, PageCategory::Normal,
                                             std::nullopt});
        // The child waits because next_child will read the divider to its left for the lower
        // bound. If cell 0 of three is damaged, slot 6 has been reached, needing cells 2 and 1,
        // but slot 4 has not, so next_child never meets the damaged cell.
        pending_child = cell.left_child_page;
        order(cell.rowid);
        break;
      case BTreeCell::Kind::TableLeafCell:
        leaf_level();
        order(cell.rowid);
        overflow();
        break;
      case BTreeCell::Kind::IndexInteriorCell:
        reach_slot(static_cast<uint32_t>(2 + 2 * i), IntegrityCheckPageEntry{cell.left_child_page, e.level + 1,
                                                                             e.max_intkey, std::nullopt, 0,
                                                                             PageCategory::Normal, std::nullopt});
        overflow();
        break;
      case BTreeCell::Kind::IndexLeafCell:
        leaf_level();
        overflow();
        break;
    }
  }
  // The left child of cell 0 has no divider before it to wait for; its lower bound is the page's
  // own.
  if (pending_child)
    reach_slot(2, IntegrityCheckPageEntry{*pending_child, e.level + 1, 0, std::nullopt, 0, PageCategory::Normal,
                                          std::nullopt});
  if (interior) {
    auto rm = QTRY(page.rightmost_pointer());
    // Reached last, slot 0 brings low_slot to 0, so the Children entry covers the whole page;
    // next_child then hands it out first.
    reach_slot(0, IntegrityCheckPageEntry{*rm, e.level + 1, e.max_intkey, std::nullopt, 0, PageCategory::Normal,
                                          std::nullopt});
  }
  // Freeblocks must ascend, which also ends a chain that loops.
  int64_t fb = page.first_freeblock();
  int64_t last_fb = -1;
  while (fb != 0) {
    // A freeblock begins with a 4-byte header, the next offset and then its size, so it cannot
    // start past u - 4. A chain of 3000, 3200, 3100 ends at 3100 with an error, and nothing after
    // it is followed.
    if (fb > u - 4 || fb <= last_fb) {
      // The size is only for the message; it is read if its bytes lie within the page buffer and
      // is 0 otherwise.
      const int64_t size = fb + 4 <= static_cast<int64_t>(bytes.size()) ? page.read_u16_no_offset(static_cast<size_t>(fb) + 2) : 0;
      add(errors, K::FreeBlockOutOfRange, {e.page_idx, fb, fb + size});
      break;
    }
    const int64_t size = page.read_u16_no_offset(static_cast<size_t>(fb) + 2);
    push_region(Region{static_cast<int32_t>(fb), static_cast<uint32_t>(fb + size), true});
    last_fb = fb;
    fb = page.read_u16_no_offset(static_cast<size_t>(fb));
  }
  // Starts at the content area, so space before the first region counts as a gap too. With a
  // content area at 4000, 4096 usable bytes and regions 4000..4050 and 4053..4096, the gaps come
  // to 3, and the header must say 3 fragmented bytes.
  int64_t prev_end = content;
  int64_t gaps = 0;
  bool overlapped = false;
  // Whether the walk over the regions ends at `r`, which overlaps the one
  // before.
  auto overlaps = [&](const Region& r) {
    if (r.start < prev_end) {
      IntegrityCheckError err{K::CellOverlap, {e.page_idx, r.start, prev_end, content}, {}, PageCategory::Normal};
      err.flag = r.free;
      errors.push_back(err);
      // The walk ends here, so the rest of the page is counted as a gap at once; overlapped then
      // keeps the tail from being added a second time below.
      gaps += u - prev_end;
      overlapped = true;
      return true;
    }
    gaps += r.start - prev_end;
    prev_end = r.end;
    return false;
  };
  // A page's cells mostly lie in the order of their pointers, met here
  // from the last: the regions rise, or rise in two runs (a page whose last
  // cell went to its end). Such regions are merged as they lie; others,
  // and runs that share a start (a damaged page), go through a heap.
  const size_t count = regions.size();
  // second becomes the index where the second run begins, or stays at count if there is one run.
  // Starts met as 4080, 4000, 4020 give second = 1 and merge to 4000, 4020, 4080. A third run
  // already decides for the heap, so the scan stops there.
  size_t runs = 1, second = count;
  for (size_t k = 1; k < count && runs <= 2; ++k) {
    if (regions[k].start <= regions[k - 1].start) {
      ++runs;
      second = k;
    }
  }
  bool merge = runs <= 2;
  for (size_t a = 0, b = second; merge && a < second && b < count;) {
    if (regions[a].start == regions[b].start) merge = false;
    else if (regions[a].start < regions[b].start) ++a;
    else ++b;
  }
  if (merge) {
    for (size_t a = 0, b = second; a < second || b < count;) {
      // Once one run is used up the other supplies the rest. Equal starts do not occur here: they
      // were sent to the heap.
      const bool take_a = b == count || (a < second && regions[a].start < regions[b].start);
      if (overlaps(regions[take_a ? a++ : b++])) break;
    }
  } else {
    // Pushed one at a time in the order met, as the order of equal starts
    // (a damaged page) follows from it.
    for (auto it = regions.begin(); it != regions.end();) std::push_heap(regions.begin(), ++it, std::greater<Region>());
    while (!regions.empty()) {
      std::pop_heap(regions.begin(), regions.end(), std::greater<Region>());
      const Region r = regions.back();
      regions.pop_back();
      if (overlaps(r)) break;
    }
  }
  if (!overlapped) gaps += u - prev_end;
  if (gaps != page.num_frag_free_bytes()) add(errors, K::FragmentationMismatch, {e.page_idx, gaps, page.num_frag_free_bytes()});
  return {};
}

}  // namespace

IntegrityWalk::IntegrityWalk(std::vector<int64_t> roots, size_t max_errors)
    : roots_(std::move(roots)), max_errors_(max_errors) {}

// Runs until the walk is done or a read has to wait; in the latter case the caller waits for the
// completion and calls again on the same object, whose members hold all the progress. The finished
// result moves the errors out, so a walk gives it once.
io::IOStep<std::vector<IntegrityCheckError>> IntegrityWalk::step(Pager& pager) {
  if (!started_) {
    PageRef hp = QTRY_IO(pager.read_header_page());
    auto h = HeaderRef(hp).borrow();
    db_size_ = h.database_size();
    const uint32_t first_trunk = h.freelist_trunk_page();
    expected_free_ = first_trunk != 0 ? h.freelist_pages() : 0;
    usable_ = QTRY(pager.usable_space());
    page_size_ = pager.page_size();
    // Set only when the header values have been read, so a step that had to leave before this
    // point begins the block again.
    started_ = true;
    st_ = IntegrityCheckState(db_size_);
    // Goes after the new state is assigned, which would wipe the entries. On the first walk named_
    // is empty and no referrers are recorded.
    st_.name_referrers_of(named_);
    if (first_trunk != 0)
      st_.push_page(IntegrityCheckPageEntry{first_trunk, 0, INT64_MAX, std::nullopt, 0, PageCategory::FreeListTrunk, std::nullopt},
                    std::nullopt, errors_);
  }
  for (;;) {
    while (!st_.page_stack.empty()) {
      // The entry leaves the stack only once its page is here: a wait
      // resumes with it.
      const IntegrityCheckPageEntry e = st_.page_stack.back();
      if (e.page_idx < 1 || e.page_idx > UINT32_MAX)
        return Err(TolveError::corrupt(fmt::format("integrity check: invalid page number {}", e.page_idx)));
      auto [p, c] = QTRY_IO(pager.read_page(e.page_idx));
      if (c && !c->finished()) return io::IOResult<std::vector<IntegrityCheckError>>::io(std::move(*c));
      if (c && c->get_error()) return Err(TolveError::completion(*c->get_error()));
      // The page is read again for each child, as other pages were read in between. next_child
      // changes the stack itself, so the entry is not popped here.
      if (e.page_category == PageCategory::Children) {
        QTRY_VOID(st_.next_child(p->get_contents(), usable_));
        continue;
      }
      st_.page_stack.pop_back();
      QTRY_VOID(visit(e, p->get_contents()));
    }
    // Tested only when the stack is empty, so a single tree may go over the limit and the list is
    // cut back. Leaving here skips finish: roots may remain unwalked, and their pages would be
    // reported as never used.
    if (errors_.size() >= max_errors_) {
      errors_.resize(max_errors_);
      break;
    }
    if (next_root_ >= roots_.size()) {
      finish(pager);
      break;
    }
    st_.start(roots_[next_root_++], errors_);
  }
  // naming_ stays set, so the walk is repeated at most once.
  if (!naming_ && !st_.reached_twice().empty()) {
    restart_naming();
    return step(pager);
  }
  return std::move(errors_);
}

// The pages are copied out before the state that holds them is replaced. The errors are dropped as
// well, since the second walk finds them again, this time with referrers.
void IntegrityWalk::restart_naming() {
  named_ = st_.reached_twice();
  naming_ = true;
  started_ = false;
  next_root_ = 0;
  free_seen_ = 0;
  errors_.clear();
  st_ = IntegrityCheckState();
}

Result<void> IntegrityWalk::visit(const IntegrityCheckPageEntry& e, std::span<const uint8_t> b) {
  switch (e.page_category) {
    case PageCategory::FreePage: ++free_seen_; break;
    case PageCategory::FreeListTrunk: {
      ++free_seen_;
      const uint32_t next = read_be32(b.data());
      if (next != 0) {
        if (next > db_size_) add(errors_, K::FreelistInvalidPage, {next});
        else
          st_.push_page(IntegrityCheckPageEntry{next, e.level, INT64_MAX, std::nullopt, 0, PageCategory::FreeListTrunk, std::nullopt},
                        e.page_idx, errors_);
      }
      const uint32_t leaves = read_be32(b.data() + 4);
      // After the next trunk's number and the leaf count, 4 bytes each, the page holds 4-byte leaf
      // numbers: a 4096-byte page has room for (4096 - 8) / 4 = 1022. A larger count is damage,
      // and none of its leaves are followed.
      const uint32_t max_leaves = (page_size_ - 8) / 4;
      if (leaves > max_leaves) {
        add(errors_, K::FreelistLeafCountTooBig, {e.page_idx});
        break;
      }
      for (uint32_t i = 0; i < leaves; ++i) {
        const size_t at = 8 + 4 * size_t{i};
        if (at + 4 > b.size()) {
          add(errors_, K::FreelistLeafCountTooBig, {e.page_idx});
          break;
        }
        const uint32_t leaf = read_be32(b.data() + at);
        if (leaf > db_size_ || leaf == 0) add(errors_, K::FreelistInvalidPage, {leaf});
        else
          st_.push_page(IntegrityCheckPageEntry{leaf, e.level, INT64_MAX, std::nullopt, 0, PageCategory::FreePage, std::nullopt},
                        e.page_idx, errors_);
      }
      break;
    }
    case PageCategory::Overflow: {
      // Counts this page as well; the count and the expected length travel along the chain in the
      // copied entry. The length is compared only at a chain's end, so one cut off at a page
      // already reached reports the reuse alone.
      const size_t count = e.overflow_pages_seen + 1;
      const uint32_t next = read_be32(b.data());
      if (next != 0) {
        IntegrityCheckPageEntry ne = e;
        ne.page_idx = next;
        ne.overflow_pages_seen = count;
        st_.push_page(ne, e.page_idx, errors_);
      } else if (e.expected_overflow_pages && *e.expected_overflow_pages != count) {
        add(errors_, K::OverflowListLengthMismatch,
            {static_cast<int64_t>(count), static_cast<int64_t>(*e.expected_overflow_pages)});
      }
      break;
    }
    case PageCategory::Children: break;  // handed out by next_child, never visited
    case PageCategory::Normal: {
      auto checked = check_btree_page(st_, e, b, usable_, errors_);
      if (!checked) {
        // A corrupt page becomes a finding and the walk goes on to other pages; an error of
        // another kind ends the walk.
        if (checked.error().kind() != TolveError::Kind::Corrupt) return std::unexpected(std::move(checked).error());
        errors_.push_back(IntegrityCheckError{K::PageMalformed, {e.page_idx}, {}, PageCategory::Normal, false,
                                              std::string(checked.error().text())});
      }
      break;
    }
  }
  return {};
}

void IntegrityWalk::finish(Pager& pager) {
  if (!has_freelist_error(errors_) && free_seen_ != expected_free_)
    add(errors_, K::FreelistSizeMismatch, {free_seen_, expected_free_});
  // With auto-vacuum on, a database has pointer-map pages that no tree or freelist refers to; this
  // scan would report them as never used.
  if (pager.get_auto_vacuum_mode() == AutoVacuumMode::None) {
    // The page that holds the byte at 2^30 must stay unused: for 4096-byte pages it is 262144 + 1
    // = 262145. For this page being reached is the error, for the others not being reached.
    const int64_t pending = page_size_ ? (int64_t{1} << 30) / page_size_ + 1 : -1;
    for (int64_t pg = 2; pg <= db_size_ && errors_.size() < max_errors_; ++pg) {
      const bool seen = st_.referenced(pg);
      if (seen && pg == pending) add(errors_, K::PendingBytePageUsed, {pg});
      else if (!seen && pg != pending) add(errors_, K::PageNeverUsed, {pg});
    }
  }
  if (errors_.size() > max_errors_) errors_.resize(max_errors_);
}

// The blocking form: drives one walk to its end, waiting for each read the walk pauses on.
Result<std::vector<IntegrityCheckError>> integrity_check(Pager& pager, const std::vector<int64_t>& roots,
                                                         size_t max_errors) {
  IntegrityWalk walk(roots, max_errors);
  for (;;) {
    auto r = QTRY(walk.step(pager));
    if (r.is_done()) return std::move(r).value();
    QTRY_VOID(pager.io()->wait_for_completion(r.completions().single));
  }
}

}  // namespace quarn_core::storage

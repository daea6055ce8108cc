#pragma once
// The integrity check of a database file's page structure: the work list of
// pages still to visit with the record of which page reached which, the
// findings with their messages, and a walk over B-trees, their overflow
// chains and the free list that accounts for every page of the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <span>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {

class Pager;

// Children: not a page to check but an interior page already checked whose
// children are still to be handed out (IntegrityCheckState::next_child).
enum class PageCategory : uint8_t { Normal, Overflow, FreeListTrunk, FreePage, Children };
const char* debug(PageCategory c);

struct IntegrityCheckError {
  enum class Kind : uint8_t {
    CellOutOfRange,
    CellExtendsOutOfPage,
    CellRowidOutOfOrder,
    LeafDepthMismatch,
    FreeBlockOutOfRange,
    CellOverlap,
    FragmentationMismatch,
    PageReferencedMultipleTimes,
    FreelistSizeMismatch,
    PageNeverUsed,
    PendingBytePageUsed,
    FreelistLeafCountTooBig,
    FreelistInvalidPage,
    OverflowListLengthMismatch,
    // A page a tree points to that cannot be read as a b-tree page (zeroed,
    // a bad type byte, a cell array past its end): a finding like the
    // others, so the check goes on and names every damaged page.
    PageMalformed,
  };
  Kind kind;
  // The values of the message, in its order; `refs` and `category` only for
  // the kinds that name them.
  std::vector<int64_t> values{};
  std::vector<int64_t> refs{};
  PageCategory category = PageCategory::Normal;
  bool flag = false;  // CellOverlap: the region is a freeblock
  std::string detail{};  // PageMalformed: why the page could not be read

  std::string to_string() const;
};

struct IntegrityCheckPageEntry {
  int64_t page_idx = 0;
  size_t level = 0;
  int64_t max_intkey = INT64_MAX;
  std::optional<size_t> expected_overflow_pages;
  size_t overflow_pages_seen = 0;
  PageCategory page_category = PageCategory::Normal;
  // Table B-trees: every row id below must be above this one (the divider
  // to the subtree's left), none for the left-most subtree.
  std::optional<int64_t> min_intkey;
  // Children: the next of the page's slots to hand out and the end of them.
  // Slot 0 is the right-most child; cell i has slot 1 + 2i for its overflow
  // chain and 2 + 2i for its left child.
  uint32_t next_slot = 0, end_slot = 0;
};

// A cell's or freeblock's bytes on the page being checked: offsets within
// a page, so a region fits in eight bytes (a page has hundreds of cells).
struct IntegrityRegion {
  int32_t start;
  uint32_t end : 31;
  uint32_t free : 1;
  bool operator>(const IntegrityRegion& o) const { return start > o.start; }
};

// Which pages the walk has reached: a bit a page of the file (a page number
// past its end, only on a damaged file, goes to a set). A page reached twice
// is a finding that names its earlier referrer, which the bits do not keep:
// the walk that met such pages is done again with them named, and only
// their referrers are kept.
class IntegrityCheckState {
 public:
  explicit IntegrityCheckState(uint32_t db_size = 0) : seen_((size_t{db_size} + 64) / 64, 0) {}
  void start(int64_t root, std::vector<IntegrityCheckError>& errors);
  void push_page(IntegrityCheckPageEntry entry, std::optional<int64_t> referenced_by,
                 std::vector<IntegrityCheckError>& errors);
  // Marks the page reached as push_page does, finding and all, without
  // putting it on the stack: whether it was reached for the first time.
  bool reach(const IntegrityCheckPageEntry& entry, std::optional<int64_t> referenced_by,
             std::vector<IntegrityCheckError>& errors);
  // The interior page `frame` names, checked and its children reached, hands
  // them out from the top of the stack one at a time instead of all at once:
  // `skipped` are the slots reached before, in falling order.
  void push_children(IntegrityCheckPageEntry frame, std::vector<uint32_t> skipped);
  // With a Children entry on top and `bytes` its page: puts its next child
  // on the stack (taking the entry off after the last).
  Result<void> next_child(std::span<const uint8_t> bytes, size_t usable);
  bool referenced(int64_t page) const;
  // Keeps the referrers of `pages`, those an earlier walk found reached twice.
  void name_referrers_of(std::span<const int64_t> pages);
  // The pages reached twice so far, in the order met.
  const std::vector<int64_t>& reached_twice() const { return twice_; }

  // The pages to visit, the next on top. An interior page's children, often
  // hundreds, are not all here at once: a Children entry hands them out as
  // the walk comes back to it, so the stack holds about one entry a level.
  std::vector<IntegrityCheckPageEntry> page_stack;
  std::optional<size_t> first_leaf_level;
  // The regions of the page being checked, room kept from page to page.
  std::vector<IntegrityRegion> regions;

 private:
  // Marks `page` reached; whether it was already.
  bool mark(int64_t page);

  std::vector<uint64_t> seen_;
  std::unordered_set<int64_t> seen_beyond_;
  std::vector<int64_t> twice_;
  // Slots of Children entries reached before (a damaged file only), by page.
  std::unordered_map<int64_t, std::vector<uint32_t>> skipped_;
  // Named pages and the last page that reached each (0 for none: a root).
  std::unordered_map<int64_t, std::optional<int64_t>> referrer_;
};

// Findings joined by line feeds; none for an empty list.
std::optional<std::string> format_integrity_check_result(const std::vector<IntegrityCheckError>& errors);
bool has_freelist_error(const std::vector<IntegrityCheckError>& errors);

// The walk over the trees of `roots`, the free list and every page of the
// file, inside the pager's read transaction. `step` runs until the walk ends
// or a page read must wait; the next call goes on with the page it waited
// for, so no page is read twice. Findings are the result; damaged cells that
// cannot be decoded are errors.
class IntegrityWalk {
 public:
  IntegrityWalk(std::vector<int64_t> roots, size_t max_errors);
  io::IOStep<std::vector<IntegrityCheckError>> step(Pager& pager);

 private:
  Result<void> visit(const IntegrityCheckPageEntry& e, std::span<const uint8_t> b);
  void finish(Pager& pager);
  // The walk from its start again, the pages the first one reached twice
  // named.
  void restart_naming();

  std::vector<int64_t> roots_;
  size_t max_errors_;
  bool started_ = false;
  uint32_t db_size_ = 0;
  uint32_t expected_free_ = 0;
  size_t usable_ = 0;
  uint32_t page_size_ = 0;
  uint32_t free_seen_ = 0;
  size_t next_root_ = 0;
  bool naming_ = false;
  std::vector<int64_t> named_;  // the pages the first walk reached twice
  IntegrityCheckState st_;
  std::vector<IntegrityCheckError> errors_;
};

// The whole walk, waiting for each page read in place.
Result<std::vector<IntegrityCheckError>> integrity_check(Pager& pager, const std::vector<int64_t>& roots,
                                                         size_t max_errors);

}  // namespace quarn_core::storage

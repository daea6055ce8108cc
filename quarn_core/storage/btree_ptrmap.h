#pragma once
// The pointer map of an auto-vacuum file names every page's parent: the
// B-tree page above a child, the page whose cell starts an overflow chain,
// the previous page of a chain. Writes that move children or cells between
// pages note the pages they rebuilt; once the write has settled, every
// child and chain head of those pages is mapped to them again.
#include <cstdint>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::storage {

class PtrmapUpkeep {
 public:
  // Only files in full auto-vacuum mode keep a pointer map.
  static bool wanted(const Pager& pager) { return pager.get_auto_vacuum_mode() == AutoVacuumMode::Full; }

  void touch(uint32_t page) { pages_.push_back(page); }
  // A page given back to the free list has no children left to map.
  void forget(uint32_t page) { std::erase(pages_, page); }
  bool empty() const { return pages_.empty(); }
  // Maps the children and chain heads of every noted page; blocks on reads.
  Result<void> flush(Pager& pager, size_t usable);

 private:
  std::vector<uint32_t> pages_;
};

// After the tree rooted at `dropped_root` was freed: when it held the
// header's largest root, the header names the highest root left (found
// through the pointer map), as an auto-vacuum file must. Blocks on reads.
Result<void> lower_largest_root(Pager& pager, uint32_t dropped_root, size_t usable);

// One entry, waiting for the pointer-map page to be read.
Result<void> ptrmap_put_blocking(Pager& pager, uint32_t page, PtrmapType type, uint32_t parent);

}  // namespace quarn_core::storage

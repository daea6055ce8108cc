#pragma once
// BTreeBuild: a B-tree written bottom-up from cells that arrive in key
// order, into a tree that is empty. Leaves are filled one after the other
// and written once, each as it fills; the interior levels are laid out over
// them at the end, when it is known how many children each level has, and
// the top page goes to the tree's existing root. No page is balanced, read
// back or written twice, and no page is left empty.
//
// Index trees keep entries on their interior pages: the entry that no
// longer fits a full leaf goes up as the divider after it, unless it is the
// last one, which then closes a leaf of its own (the full leaf gives up its
// last entry as the divider instead).
//
// The caller vouches for the order. Pages are allocated and written on the
// calling thread, waiting for the pager (like the B-tree writes).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::storage {

class Pager;

class BTreeBuild {
 public:
  // `root`: the root page of an empty tree, not page 1; `index`: an index
  // tree (or a table without rowid), else a rowid table.
  static Result<std::unique_ptr<BTreeBuild>> start(std::shared_ptr<Pager> pager, uint32_t root, bool index);
  ~BTreeBuild();
  BTreeBuild(const BTreeBuild&) = delete;
  BTreeBuild& operator=(const BTreeBuild&) = delete;

  // A leaf cell in stored form: the payload size, the rowid of a table
  // entry, the local payload and the first overflow page when it spills.
  Result<void> add_cell(std::span<const uint8_t> cell, int64_t rowid);
  // An entry given by its whole payload: its cell is made here, the part
  // that does not stay on the page written to new overflow pages.
  Result<void> add_payload(std::span<const uint8_t> payload, int64_t rowid);
  // Writes what is left and the interior levels; the builder is spent.
  Result<void> finish();

 private:
  // A finished page and what follows it in key order: the largest rowid
  // under it (tables), or the entry after everything under it, as a leaf
  // cell (indexes; none after the last page).
  struct Child {
    uint32_t page = 0;
    int64_t key = 0;
    std::vector<uint8_t> divider;
  };

  BTreeBuild(std::shared_ptr<Pager> pager, uint32_t root, bool index, size_t usable, size_t page_size);
  bool leaf_fits(size_t cell_size) const;
  void leaf_put(std::span<const uint8_t> cell);
  // Writes the leaf being filled to a new page (or to the root, for a tree
  // of one leaf) and starts an empty one.
  Result<uint32_t> write_leaf(bool to_root);
  // Lays one interior level over `children`; returns the level above, or
  // nothing when the level fit the root.
  Result<std::vector<Child>> write_level(std::vector<Child>& children);
  // A page for `bytes`: a new one, or the root.
  Result<uint32_t> write_page(std::span<const uint8_t> bytes, bool to_root);

  std::shared_ptr<Pager> pager_;
  uint32_t root_;
  bool index_;
  size_t usable_;
  std::vector<uint8_t> leaf_;  // the leaf being filled, laid out as on a page
  size_t leaf_cells_ = 0;
  size_t leaf_content_ = 0;  // where its cell content area starts
  size_t last_cell_size_ = 0;
  int64_t leaf_last_rowid_ = 0;
  std::vector<Child> leaves_;
  // An index entry that did not fit the full leaf still being held: the
  // divider after it, unless nothing follows.
  std::optional<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> scratch_;
};

}  // namespace quarn_core::storage

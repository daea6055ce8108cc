#pragma once
// A set of 32-bit page numbers iterated in ascending order: the pager's dirty
// pages and a savepoint's journaled pages. A bitmap in blocks made as pages in
// their range arrive: marking a page is on every write's path, and the pages
// a transaction writes lie close together.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_core::storage {

class DirtyPages {
 public:
  DirtyPages() = default;
  ~DirtyPages() = default;
  // The set moved from is left empty.
  DirtyPages(DirtyPages&& o) noexcept : blocks_(std::move(o.blocks_)), count_(o.count_) { o.clear(); }
  DirtyPages& operator=(DirtyPages&& o) noexcept {
    blocks_ = std::move(o.blocks_);
    count_ = o.count_;
    o.clear();
    return *this;
  }
  DirtyPages(const DirtyPages&) = delete;
  DirtyPages& operator=(const DirtyPages&) = delete;

  void insert(uint32_t page) {
    const size_t b = page >> kBlockShift;
    if (b >= blocks_.size() || !blocks_[b]) [[unlikely]]
      make_block(b);
    uint64_t& w = blocks_[b]->words[(page & kBlockMask) >> 6];
    const uint64_t bit = uint64_t{1} << (page & 63);
    count_ += (w & bit) == 0;
    w |= bit;
  }
  bool contains(uint32_t page) const {
    const size_t b = page >> kBlockShift;
    if (b >= blocks_.size() || !blocks_[b]) return false;
    return (blocks_[b]->words[(page & kBlockMask) >> 6] >> (page & 63)) & 1;
  }
  void remove(uint32_t page);
  // Removes every number above `page`.
  void remove_above(uint32_t page);
  void clear();
  // Empty, its blocks kept and zeroed: a set emptied and filled again and
  // again (a statement savepoint's) allocates its blocks once.
  void clear_keeping_blocks();
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::vector<uint32_t> to_vector() const;
  // Calls `f` with every number, ascending, while it answers true; false
  // when `f` stopped the walk. The set must not change meanwhile.
  template <class F>
  bool for_each(F&& f) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      if (!blocks_[b]) continue;
      const uint32_t base = static_cast<uint32_t>(b << kBlockShift);
      for (size_t i = 0; i < kWords; ++i) {
        for (uint64_t w = blocks_[b]->words[i]; w != 0; w &= w - 1) {
          if (!f(base + static_cast<uint32_t>(i * 64) + static_cast<uint32_t>(std::countr_zero(w)))) return false;
        }
      }
    }
    return true;
  }

 private:
  // 8192 pages a block, 1 KiB.
  static constexpr unsigned kBlockShift = 13;
  static constexpr uint32_t kBlockMask = (uint32_t{1} << kBlockShift) - 1;
  static constexpr size_t kWords = (size_t{1} << kBlockShift) / 64;
  struct Block {
    uint64_t words[kWords] = {};
  };
  void make_block(size_t b);

  std::vector<std::unique_ptr<Block>> blocks_;
  size_t count_ = 0;
};

}  // namespace quarn_core::storage

/*
 * Keeps a sparse bitmap of page numbers: a vector of optional blocks plus a running count that has
 * to equal the number of set bits. A null block and an index past the end of the vector both mean
 * that no page in that range is present. Insertion reaches make_block when a range is first used,
 * and removal lowers the count by the bits really set.
 */
#include "quarn_core/storage/dirty_pages.h"

#include <bit>

namespace quarn_core::storage {

void DirtyPages::make_block(size_t b) {
  if (b >= blocks_.size()) blocks_.resize(b + 1);
  blocks_[b] = std::make_unique<Block>();
}

void DirtyPages::remove(uint32_t page) {
  const size_t b = page >> kBlockShift;
  if (b >= blocks_.size() || !blocks_[b]) return;
  uint64_t& w = blocks_[b]->words[(page & kBlockMask) >> 6];
  const uint64_t bit = uint64_t{1} << (page & 63);
  count_ -= (w & bit) != 0;
  w &= ~bit;
}

void DirtyPages::remove_above(uint32_t page) {
  // Adding 1 would wrap to 0 and empty the whole set.
  if (page == UINT32_MAX) return;
  const uint32_t first = page + 1;  // the first number to go
  const size_t b = first >> kBlockShift;
  if (b < blocks_.size()) {
    if (blocks_[b]) {
      uint64_t* words = blocks_[b]->words;
      const size_t at = (first & kBlockMask) >> 6;
      // For page 9, first is 10 and keep is ~0 >> 54 = 0x3ff, bits 0 to 9. Bit 0 is a separate
      // case because shifting by 64 is undefined.
      const unsigned bit = first & 63;
      // The word holding `first` keeps only the bits below it.
      const uint64_t keep = bit == 0 ? 0 : (~uint64_t{0} >> (64 - bit));
      count_ -= static_cast<size_t>(std::popcount(words[at] & ~keep));
      words[at] &= keep;
      for (size_t i = at + 1; i < kWords; ++i) {
        count_ -= static_cast<size_t>(std::popcount(words[i]));
        words[i] = 0;
      }
    }
    // Later blocks are counted before the resize frees them.
    for (size_t i = b + 1; i < blocks_.size(); ++i) {
      if (!blocks_[i]) continue;
      for (uint64_t w : blocks_[i]->words) count_ -= static_cast<size_t>(std::popcount(w));
    }
    blocks_.resize(b + 1);
  }
}

void DirtyPages::clear() {
  blocks_.clear();
  count_ = 0;
}

void DirtyPages::clear_keeping_blocks() {
  // A zero count means the blocks are already zeroed.
  if (count_ != 0)
    for (auto& b : blocks_)
      if (b) *b = Block{};
  count_ = 0;
}

std::vector<uint32_t> DirtyPages::to_vector() const {
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (size_t b = 0; b < blocks_.size(); ++b) {
    if (!blocks_[b]) continue;
    const uint32_t base = static_cast<uint32_t>(b << kBlockShift);
    for (size_t i = 0; i < kWords; ++i) {
      for (uint64_t w = blocks_[b]->words[i]; w != 0; w &= w - 1)
        out.push_back(base + static_cast<uint32_t>(i * 64) + static_cast<uint32_t>(std::countr_zero(w)));
    }
  }
  return out;
}

}  // namespace quarn_core::storage

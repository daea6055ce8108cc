#pragma once
// BumpArena: memory handed out by moving a pointer through large blocks and
// given back all at once. The sorter keeps its buffered records here so that
// an insert costs no allocation of its own and a spill frees everything in
// one step. A reset keeps every block and fills them again in the order they
// were taken: a buffer that fills up once per spill then lives in the same
// pages each time, where freeing the growing chain of blocks and taking a
// larger one would leave the freed blocks' pages resident in the allocator
// beside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace quarn_core::vdbe {

class BumpArena {
 public:
  // The first block is small: most sorts hold a handful of rows, and a
  // large first block would be most of such a statement's memory. Doubling
  // reaches the large blocks after a few more.
  static constexpr size_t kMinBlock = 1024;
  static constexpr size_t kMaxBlock = 4 * 1024 * 1024;

  // `n` bytes aligned to `align` (a power of two, at most 8); nullptr when
  // memory cannot be obtained. A new block, when one is needed, takes no
  // more than `limit` bytes unless `n` needs more.
  uint8_t* alloc(size_t n, size_t align = 8, size_t limit = SIZE_MAX) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at > cap_ || n > cap_ - at) [[unlikely]] {
      if (!advance(n, limit)) return nullptr;
      at = 0;
    }
    uint8_t* p = cur_ + at;
    used_ = at + n;
    return p;
  }

  // Hands everything back; the blocks are kept and refilled from the first.
  void reset() {
    current_ = 0;
    cur_ = blocks_.empty() ? nullptr : blocks_.front().bytes.get();
    cap_ = blocks_.empty() ? 0 : blocks_.front().size;
    used_ = 0;
  }

  // Frees every block: nothing more is stored for a while.
  void release() {
    std::vector<Block>().swap(blocks_);
    allocated_ = 0;
    current_ = 0;
    cur_ = nullptr;
    cap_ = 0;
    used_ = 0;
  }

  // How many blocks have been filled from since the last reset: a record's
  // block number and its address within the block give the order of
  // allocation.
  size_t block_count() const { return blocks_.empty() ? 0 : current_ + 1; }

  // The bytes this round spans: the blocks filled before the current one in
  // full, and the current one up to where it was filled.
  size_t filled_bytes() const {
    size_t n = used_;
    for (size_t i = 0; i < current_ && i < blocks_.size(); ++i) n += blocks_[i].size;
    return n;
  }

  size_t allocated_bytes() const { return allocated_; }

  // `n` bytes aligned to `align` (at most 8) that no record holds: the rest
  // of the block being filled, or a block kept from an earlier round and
  // not reached yet. They are lent, not handed out: the next alloc or reset
  // may give them away. nullptr when no held block has the room.
  uint8_t* spare(size_t n, size_t align) const {
    if (!blocks_.empty()) {
      const size_t at = (used_ + align - 1) & ~(align - 1);
      if (at <= cap_ && n <= cap_ - at) return cur_ + at;
    }
    for (size_t i = current_ + 1; i < blocks_.size(); ++i)
      if (blocks_[i].size >= n) return blocks_[i].bytes.get();
    return nullptr;
  }

  // Whether alloc(n, align) is served from the block being filled.
  bool fits(size_t n, size_t align) const {
    const size_t at = (used_ + align - 1) & ~(align - 1);
    return at <= cap_ && n <= cap_ - at;
  }

  // The size of the block that alloc(n, align) would take first, or 0 when
  // the blocks held serve it.
  size_t new_block_for(size_t n, size_t align) const {
    if (fits(n, align)) return 0;
    for (size_t i = current_ + 1; i < blocks_.size(); ++i)
      if (blocks_[i].size >= n) return 0;
    return next_block_size(n);
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
  };

  // Moves on to the next kept block that holds `n` bytes (one too small for
  // them is passed over), or to a new one after the last.
  bool advance(size_t n, size_t limit) {
    while (current_ + 1 < blocks_.size()) {
      ++current_;
      if (blocks_[current_].size >= n) {
        cur_ = blocks_[current_].bytes.get();
        cap_ = blocks_[current_].size;
        used_ = 0;
        return true;
      }
    }
    return grow(std::max(n, std::min(next_block_size(n), limit)));
  }

  size_t next_block_size(size_t n) const {
    const size_t last = blocks_.empty() ? 0 : blocks_.back().size;
    return std::max(n, std::clamp(last * 2, kMinBlock, kMaxBlock));
  }

  bool grow(size_t size) {
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[size]);
    if (!b) return false;
    cur_ = b.get();
    cap_ = size;
    used_ = 0;
    blocks_.push_back(Block{std::move(b), size});
    allocated_ += size;
    current_ = blocks_.size() - 1;
    return true;
  }

  std::vector<Block> blocks_;
  size_t current_ = 0;  // the block being filled
  uint8_t* cur_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t allocated_ = 0;  // the blocks' sizes together
};

}  // namespace quarn_core::vdbe

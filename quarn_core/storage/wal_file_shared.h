#pragma once
// WalFileShared: the state of one database's write-ahead log that every
// connection shares: the header of the current generation, the published
// counters, the index from page to committed frames and the lock words.
// Counters are atomics read under a shared hold of `rw`; a published state
// (a commit, a backfill, a restart) is written under an exclusive hold so
// that no reader sees it half-written.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_core/storage/wal_format.h"
#include "quarn_core/storage/wal_lock.h"

namespace quarn_core::io {
class File;
}

namespace quarn_core::storage {

// Up to which frame, in which log generation, the frame index is known to be
// complete. All zero means unknown.
struct FrameCacheCoverage {
  uint64_t max_frame = 0;
  uint32_t checkpoint_seq = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  bool valid = false;
  friend bool operator==(const FrameCacheCoverage&, const FrameCacheCoverage&) = default;
};

// The frames of one page, ascending. Most pages of a log have one or two
// frames: those are kept inline, without an allocation of their own, so an
// index entry costs a 32-byte node where a vector cost two allocations.
class PageFrames {
 public:
  PageFrames() = default;
  PageFrames(std::initializer_list<uint32_t> frames) {
    for (uint32_t f : frames) push_back(f);
  }
  PageFrames(const PageFrames& o) { append(o); }
  PageFrames& operator=(const PageFrames& o) {
    if (this != &o) {
      release();
      append(o);
    }
    return *this;
  }
  PageFrames(PageFrames&& o) noexcept : size_(o.size_), cap_(o.cap_), u_(o.u_) { o.size_ = o.cap_ = 0; }
  PageFrames& operator=(PageFrames&& o) noexcept {
    if (this != &o) {
      release();
      size_ = o.size_;
      cap_ = o.cap_;
      u_ = o.u_;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~PageFrames() { release(); }

  uint32_t* begin() { return data(); }
  uint32_t* end() { return data() + size_; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size_; }
  std::reverse_iterator<const uint32_t*> rbegin() const { return std::reverse_iterator<const uint32_t*>(end()); }
  std::reverse_iterator<const uint32_t*> rend() const { return std::reverse_iterator<const uint32_t*>(begin()); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint32_t back() const { return data()[size_ - 1]; }
  void push_back(uint32_t frame) {
    if (size_ == capacity()) grow();
    data()[size_++] = frame;
  }
  // Drops [first, last), both within this list.
  void erase(const uint32_t* first, const uint32_t* last) {
    const auto i = static_cast<uint32_t>(first - data());
    const auto j = static_cast<uint32_t>(last - data());
    std::memmove(data() + i, data() + j, (size_ - j) * sizeof(uint32_t));
    size_ -= j - i;
  }
  friend bool operator==(const PageFrames& a, const std::vector<uint32_t>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr uint32_t kInline = 2;
  uint32_t capacity() const { return cap_ ? cap_ : kInline; }
  uint32_t* data() { return cap_ ? u_.heap : u_.inline_frames; }
  const uint32_t* data() const { return cap_ ? u_.heap : u_.inline_frames; }
  void grow() {
    const uint32_t n = capacity() * 2;
    auto* p = new uint32_t[n];
    std::memcpy(p, data(), size_ * sizeof(uint32_t));
    if (cap_) delete[] u_.heap;
    u_.heap = p;
    cap_ = n;
  }
  void release() {
    if (cap_) delete[] u_.heap;
    size_ = cap_ = 0;
  }
  void append(const PageFrames& o) {
    for (uint32_t f : o) push_back(f);
  }
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // 0: inline
  union Storage {
    uint32_t inline_frames[kInline];
    uint32_t* heap;
  } u_{};
};

// Page number to its frames. Both are 32-bit in the file format (a page
// number in every frame header; a log of 2^32 frames would be 16 TiB of
// 4 KiB pages).
using WalFrameIndex = std::unordered_map<uint32_t, PageFrames>;

inline constexpr size_t WAL_READ_LOCK_SLOTS = 5;

struct WalFileShared {
  mutable std::shared_mutex rw;

  mutable WalSpinLock header_lock;
  WalHeader wal_header;  // under header_lock

  std::atomic<uint64_t> min_frame{0};
  std::atomic<uint64_t> max_frame{0};
  std::atomic<uint64_t> nbackfills{0};
  std::atomic<uint64_t> transaction_count{0};
  WalChecksum last_checksum{0, 0};  // changed under an exclusive hold of rw

  std::atomic<bool> enabled{false};
  std::atomic<bool> built_from_scan{false};
  std::atomic<bool> initialized{false};

  mutable WalSpinLock frame_cache_lock;
  WalFrameIndex frame_cache;  // under frame_cache_lock
  mutable WalSpinLock coverage_lock;
  FrameCacheCoverage frame_cache_coverage;  // under coverage_lock
  std::atomic<uint64_t> max_cached_frame{0};

  std::shared_ptr<io::File> file;

  std::array<QuarnRwLock, WAL_READ_LOCK_SLOTS> read_locks;
  QuarnRwLock vacuum_lock;
  QuarnRwLock write_lock;
  QuarnRwLock checkpoint_lock;
  std::atomic<uint32_t> checkpoint_epoch{0};

  WalFileShared();
  WalFileShared(const WalFileShared&) = delete;
  WalFileShared& operator=(const WalFileShared&) = delete;

  // The state of a database without a log file.
  static std::shared_ptr<WalFileShared> new_noop();
  // An enabled, empty state over `file`, as a scan starts from.
  static std::shared_ptr<WalFileShared> new_for_file(std::shared_ptr<io::File> file);

  WalHeader header_copy() const;
  WalChecksum last_checksum_copy() const;  // under a shared hold of rw
  FrameCacheCoverage coverage_copy() const;
  // Puts the read marks at their starting values (slot 0 and 1 at 0, the
  // others unused); each word must be free.
  void reset_read_marks();

  std::string debug() const;
};

using WalFileSharedRef = std::shared_ptr<WalFileShared>;

}  // namespace quarn_core::storage

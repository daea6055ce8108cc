#pragma once
// WalFileShared: the state of one database's write-ahead log that every
// connection shares: the header of the current generation, the published
// counters, the index from page to committed frames and the lock words.
// Counters are atomics read under a shared hold of `rw`; a published state
// (a commit, a backfill, a restart) is written under an exclusive hold so
// that no reader sees it half-written. Lock order: rw, then header_lock,
// frame_cache_lock, coverage_lock (spin locks held for a copy, never across
// another lock's wait or I/O), all after the connection's own log locks
// (wal.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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

// Page number to the frames holding it. A log holds many frames of few
// pages (a long transaction spills the same pages again and again), and a
// reader needs, per page, the newest frame at or below its own mark: so
// each frame keeps its page and the page's frame before it, and each page
// only its newest frame, in a flat table. Frames sit in fixed chunks, so
// that a growing log never copies them nor holds an old and a new array at
// once: 8 bytes a frame. The page table holds only the newest frame (its
// page is the frame's) and is filled up to three quarters: 4 to 8 bytes a
// page.
class WalFrameIndex {
 public:
  // Frame numbers count from 1 without gaps; a number at or below the
  // last one drops that frame and every later one first (a rollback or a
  // restart reuses numbers).
  void add(uint64_t page, uint64_t frame);
  // Room for `new_frames` more adds of frames numbered up to `max_frame`:
  // they allocate nothing.
  void reserve(uint64_t max_frame, uint64_t new_frames);
  // Keeps the frames up to `frame`.
  void truncate_after(uint64_t frame);
  void clear();
  // The newest frame of the page at or below `upper`; 0 when none.
  uint64_t find(uint64_t page, uint64_t upper) const {
    const uint32_t h = head(page);
    return h == 0 ? 0 : newest_at_or_below(h, upper);
  }
  bool contains(uint64_t page) const { return head(page) != 0; }
  // The page's frames, ascending (tests, debug text).
  std::vector<uint64_t> at(uint64_t page) const;
  // Every page with its newest frame at or below `upper`, in no order.
  template <class F>
  void for_each_page(uint64_t upper, F&& f) const {
    for (const uint32_t newest : heads_) {
      if (newest == 0) continue;
      const uint64_t frame = newest_at_or_below(newest, upper);
      if (frame != 0) f(static_cast<uint64_t>(entry(newest).page), frame);
    }
  }
  // From frame `from` on, in frame order, every frame at or below `upper`
  // that is its page's newest at or below `upper`, handed to `f` with its
  // page, at most `limit` of them; returns the frame to go on from (past
  // `upper` once every frame up to it was looked at). A checkpoint copies
  // the log in steps this way without a list of its own the size of the log.
  template <class F>
  uint64_t for_each_latest_from(uint64_t from, uint64_t upper, size_t limit, F&& f) const {
    const uint64_t end = std::min<uint64_t>(upper, frames_);
    uint64_t frame = std::max<uint64_t>(from, 1);
    for (; frame <= end && limit != 0; ++frame) {
      const uint32_t page = entry(frame).page;
      if (page == 0 || find(page, upper) != frame) continue;
      f(static_cast<uint64_t>(page), frame);
      --limit;
    }
    return frame > end ? upper + 1 : frame;
  }
  size_t page_count() const { return pages_; }
  uint64_t frame_count() const { return frames_; }
  friend bool operator==(const WalFrameIndex& a, const WalFrameIndex& b);

 private:
  struct Frame {
    uint32_t page;      // 0 for a gap
    uint32_t previous;  // the page's frame before, 0 for none
  };
  static constexpr unsigned kChunkBits = 12;
  static constexpr uint64_t kChunkFrames = uint64_t{1} << kChunkBits;
  // The first chunk starts at this many frames and doubles up to a whole
  // chunk: a log that a checkpoint empties every few dozen frames (the
  // multi-version store's, a small database's) held a whole chunk for them.
  static constexpr uint64_t kFirstChunkFrames = 64;
  static_assert(kChunkFrames % kFirstChunkFrames == 0);

  const Frame& entry(uint64_t frame) const {
    return chunks_[(frame - 1) >> kChunkBits][(frame - 1) & (kChunkFrames - 1)];
  }
  Frame& entry(uint64_t frame) { return chunks_[(frame - 1) >> kChunkBits][(frame - 1) & (kChunkFrames - 1)]; }
  uint64_t newest_at_or_below(uint64_t frame, uint64_t upper) const {
    while (frame > upper) frame = entry(frame).previous;
    return frame;
  }
  // The high bits of a multiplicative hash: strided page numbers spread as
  // well as consecutive ones.
  size_t home_of(uint32_t page) const {
    return static_cast<size_t>((uint64_t{page} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The page's slot, or the empty one where it would go.
  size_t slot_of(uint32_t page) const {
    const size_t mask = heads_.size() - 1;
    size_t i = home_of(page);
    while (heads_[i] != 0 && entry(heads_[i]).page != page) i = (i + 1) & mask;
    return i;
  }
  uint32_t head(uint64_t page) const {
    if (heads_.empty() || page == 0 || page > UINT32_MAX) return 0;
    return heads_[slot_of(static_cast<uint32_t>(page))];
  }
  // Chunks for every frame up to `frame`.
  void provide(uint64_t frame);
  // `frame`'s entry names `page` already.
  void set_head(uint32_t page, uint32_t frame);
  void erase_head(uint32_t page);
  // A page table with room for `pages` pages.
  void fit(size_t pages);

  std::vector<std::unique_ptr<Frame[]>> chunks_;
  uint64_t first_chunk_frames_ = 0;  // the room of chunks_[0]; kChunkFrames once there is a second
  uint64_t frames_ = 0;
  std::vector<uint32_t> heads_;  // newest frames; 0 empty; open addressing, linear probing
  unsigned shift_ = 64;          // 64 - log2(heads_.size())
  size_t pages_ = 0;
};

inline constexpr size_t WAL_READ_LOCK_SLOTS = 5;

struct WalFileShared {
  mutable quarn_common::SharedMutex rw;

  mutable WalSpinLock header_lock ACQUIRED_AFTER(rw);
  WalHeader wal_header GUARDED_BY(header_lock);

  std::atomic<uint64_t> min_frame{0};
  std::atomic<uint64_t> max_frame{0};
  std::atomic<uint64_t> nbackfills{0};
  std::atomic<uint64_t> transaction_count{0};
  WalChecksum last_checksum GUARDED_BY(rw){0, 0};

  std::atomic<bool> enabled{false};
  std::atomic<bool> built_from_scan{false};
  std::atomic<bool> initialized{false};

  mutable WalSpinLock frame_cache_lock ACQUIRED_AFTER(header_lock);
  WalFrameIndex frame_cache GUARDED_BY(frame_cache_lock);
  mutable WalSpinLock coverage_lock ACQUIRED_AFTER(frame_cache_lock);
  FrameCacheCoverage frame_cache_coverage GUARDED_BY(coverage_lock);
  std::atomic<uint64_t> max_cached_frame{0};

  // Set when the state is made, before anyone else can reach it, and never
  // replaced.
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
  WalChecksum last_checksum_copy() const EXCLUDES(rw);  // takes a shared hold of rw
  FrameCacheCoverage coverage_copy() const;
  // Puts the read marks at their starting values (slot 0 and 1 at 0, the
  // others unused); each word must be free.
  void reset_read_marks();
  // The read-mark slot (1 and up) a reader of a log ending at `max_frame`
  // takes: the highest mark not past it, or a free slot set to `max_frame`
  // when none equals it. The mark it found is returned with the slot, so the
  // caller can check it is unchanged once its shared hold is in place.
  // Nothing when every slot is taken by another mark.
  struct ReadMark {
    size_t slot;
    uint32_t mark;
  };
  std::optional<ReadMark> choose_read_mark(uint32_t max_frame);

  std::string debug() const;
};

using WalFileSharedRef = std::shared_ptr<WalFileShared>;

}  // namespace quarn_core::storage

#pragma once
// WalFileShared: the state of one database's write-ahead log that every
// connection shares: the header of the current generation, the published
// counters, the index from page to committed frames and the lock words.
// Counters are atomics read under a shared hold of `rw`; a published state
// (a commit, a backfill, a restart) is written under an exclusive hold so
// that no reader sees it half-written.
#include <array>
#include <atomic>
#include <cstdint>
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

// Page number to the frames holding it, ascending. Both are 32-bit in the
// file format (a page number in every frame header; a log of 2^32 frames
// would be 16 TiB of 4 KiB pages), and a long transaction keeps a dozen
// frames of each page it rewrites: half the bytes matter.
using WalFrameIndex = std::unordered_map<uint32_t, std::vector<uint32_t>>;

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

#pragma once
// The per-database pool of page-sized and WAL-frame-sized buffers: two arenas
// of fixed-size slots in anonymous mappings with a lock-free free-slot bitmap,
// and a per-thread cache of heap blocks as the fallback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/io/buffer.h"

namespace quarn_core::io {
class IO;
}

namespace quarn_core::storage {

inline constexpr size_t kDefaultPageSize = 4096;
inline constexpr size_t kWalFrameHeaderSize = 24;
inline constexpr size_t kMinArenaSize = 65536;
inline constexpr size_t kMaxArenaSize = 33554432;
// The arena size a database asks for (1 MiB when TESTING=true, see
// default_arena_size()).
inline constexpr size_t kDefaultArenaSize = 3145728;
inline constexpr size_t kTestingArenaSize = 1048576;

// 3 MiB, or 1 MiB when the environment variable TESTING holds "true" in any
// letter case.
size_t default_arena_size();

// Hands back to the kernel the memory of buffers no one holds: unmaps the
// mappings that arenas which went left for the next ones of their length,
// and drops the pages of every arena's free slots (a slot is zeroed or
// filled whole when it is handed out, so nothing is lost). Such pages
// would serve later buffers without a page fault: a memory meter drops
// them first, so that what a measured work takes is counted as written.
void drop_unused_buffer_memory();

// Told the bytes of every arena slot handed out (positive) and given back
// (negative), from any thread, while set: a memory meter counts the page
// buffers in use alongside the heap's, at the same moments. None by default.
using BufferUseObserver = void (*)(std::ptrdiff_t bytes);
void observe_buffer_use(BufferUseObserver observer);

class Arena : public io::BufferArena, public std::enable_shared_from_this<Arena> {
 public:
  // Maps the arena; the error is the message text.
  static std::expected<std::shared_ptr<Arena>, std::string> new_(size_t slot_size, size_t arena_size,
                                                                io::IO* io);
  ~Arena() override;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A Pooled buffer of `len` bytes in a free slot (its bytes zeroed), or
  // nothing when `len` exceeds the slot size or every slot is taken.
  // `zeroed` false only for a buffer that a read will fill whole before
  // anyone looks at it (a short read fails and drops it).
  static std::optional<io::Buffer> try_alloc(const std::shared_ptr<Arena>& arena, size_t len, bool zeroed = true) {
    return arena->alloc(len, zeroed);
  }
  // The same through an arena the caller keeps alive (the pool, which holds
  // its arenas for its whole life): no reference is taken per buffer.
  std::optional<io::Buffer> alloc(size_t len, bool zeroed = true);
  // Returns a slot (called when a Pooled buffer is dropped).
  void free_one(uint32_t slot_index, size_t len) override;
  // Drops the pages of the slots free now (drop_unused_buffer_memory).
  void drop_free_slot_pages();

  uint32_t id() const { return id_; }
  size_t slot_size() const { return slot_size_; }
  size_t slot_count() const { return slot_count_; }
  size_t mapping_len() const { return mapping_len_; }
  size_t in_use() const { return in_use_.load(std::memory_order_acquire); }
  uint8_t* base() const { return base_; }

 private:
  Arena() = default;
  // A Pooled buffer holds only the arena's address: while any slot is out
  // the arena holds itself (self_), so that the pool may go first.
  void hold_self();
  void release_self();
  std::mutex self_mu_;
  std::shared_ptr<Arena> self_;
  uint8_t* base_ = nullptr;
  std::unique_ptr<std::atomic<uint64_t>[]> bitmap_;  // set bit = free slot
  std::atomic<size_t> hint_{0};
  size_t slot_count_ = 0;
  std::atomic<size_t> in_use_{0};
  size_t mapping_len_ = 0;
  size_t slot_size_ = 0;
  uint32_t id_ = 0;
};

class BufferPool {
 public:
  // A pool with no page size and no arenas yet. An arena size outside
  // [65536, 33554432) stops the process.
  static std::shared_ptr<BufferPool> begin_init(std::shared_ptr<io::IO> io, size_t arena_size);

  // Sets the page size (once) and creates both arenas.
  Result<void> finalize_with_page_size(size_t page_size);

  // A buffer of `len` bytes, all zero: a slot of the WAL-frame arena for
  // page size + 24, of the page arena otherwise, a temporary heap buffer
  // when no slot fits or is free.
  io::Buffer allocate(size_t len, bool zeroed = true) const;
  io::BufferRef allocate_ref(size_t len) const { return io::make_buffer(allocate(len)); }
  // The same without the zeroing, for a read that fills the buffer whole or
  // fails: a page read costs a page of memset otherwise.
  io::BufferRef allocate_for_read(size_t len) const { return io::make_buffer(allocate(len, false)); }
  // A page-sized / frame-sized buffer.
  io::Buffer get_page() const { return allocate(page_size()); }
  io::Buffer get_wal_frame() const { return allocate(page_size() + kWalFrameHeaderSize); }

  // The page size, 4096 while unset.
  size_t page_size() const;
  bool page_size_set() const { return page_size_.load(std::memory_order_acquire) != 0; }
  size_t arena_size() const { return arena_size_; }
  std::shared_ptr<Arena> page_arena() const;
  std::shared_ptr<Arena> wal_frame_arena() const;

 private:
  BufferPool() = default;
  std::shared_ptr<io::IO> io_;
  std::atomic<size_t> page_size_{0};
  mutable std::mutex mu_;  // installing arenas
  std::shared_ptr<Arena> page_arena_;
  std::shared_ptr<Arena> wal_frame_arena_;
  std::atomic<Arena*> page_arena_ptr_{nullptr};
  std::atomic<Arena*> wal_arena_ptr_{nullptr};
  size_t arena_size_ = 0;
};


}  // namespace quarn_core::storage

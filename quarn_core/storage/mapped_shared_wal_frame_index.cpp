// The persisted page-to-frame index of the coordination file: entries in
// frame order across up to 64 blocks, each block with its own hash table of
// positions. One writer at a time (the writer-lock holder) appends and rolls
// back; readers in any process see an entry once frame_index_len covers it,
// since the entry and its hash slot are stored before the length.
//
// Lookups trust nothing they read: the length is capped by the capacity,
// hash slots are followed only to positions below the block's limit, and
// probe chains end after 8192 slots. Damaged entries give wrong answers,
// never an access outside the mapping.
#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/core.h>

#include "quarn_core/completion_error.h"
#include "quarn_core/io/file.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/mapped_shared_wal_coordination_internal.h"

namespace quarn_core::storage {

using namespace shm;

Result<void> MappedSharedWalCoordination::map_blocks(uint32_t count) const {
  count = std::min(count, SHARED_WAL_MAX_BLOCKS);
  if (mapped_count_.load(std::memory_order_acquire) >= count) return {};
  std::lock_guard g(map_mutex_);
  uint32_t b = mapped_count_.load(std::memory_order_relaxed);
  if (b >= count) return {};
  const uint64_t size = QTRY(file_->size());
  for (; b < count; ++b) {
    const uint64_t offset = base_len_ + SHARED_WAL_BLOCK_LEN * b;
    if (size < offset + SHARED_WAL_BLOCK_LEN)
      return Err(TolveError::corrupt(fmt::format(
          "shared WAL coordination file has unexpected size: got {}, expected at least {}", size,
          offset + SHARED_WAL_BLOCK_LEN)));
    auto region = QTRY(file_->shared_wal_map(offset, SHARED_WAL_BLOCK_LEN));
    Block& blk = blocks_[b];
    blk.entries = region->ptr();
    blk.hash = region->ptr() + HASH_AT;
    blk.region = std::move(region);
    mapped_count_.store(b + 1, std::memory_order_release);
  }
  return {};
}

Result<void> MappedSharedWalCoordination::ensure_mapped_frame_index_blocks(uint32_t count) {
  return map_blocks(count);
}

uint64_t MappedSharedWalCoordination::entry_page(uint64_t e) const {
  return word<uint64_t>(blocks_[e / SHARED_WAL_BLOCK_ENTRIES].entries, 16 * (e % SHARED_WAL_BLOCK_ENTRIES))
      .load(std::memory_order_relaxed);
}

uint64_t MappedSharedWalCoordination::entry_frame(uint64_t e) const {
  return word<uint64_t>(blocks_[e / SHARED_WAL_BLOCK_ENTRIES].entries, 16 * (e % SHARED_WAL_BLOCK_ENTRIES) + 8)
      .load(std::memory_order_relaxed);
}

Result<uint64_t> MappedSharedWalCoordination::searchable_entries() const {
  const uint64_t n = std::min(frame_index_len(), SHARED_WAL_INDEX_CAPACITY);
  const uint32_t blocks = static_cast<uint32_t>((n + SHARED_WAL_BLOCK_ENTRIES - 1) / SHARED_WAL_BLOCK_ENTRIES);
  QTRY_VOID(map_blocks(blocks));
  return n;
}

uint64_t MappedSharedWalCoordination::count_at_or_below(uint64_t n, uint64_t hi) const {
  // Readers of the newest snapshot see every entry: no search.
  if (n == 0 || entry_frame(n - 1) <= hi) return n;
  uint64_t lo = 0, top = n - 1;
  while (lo < top) {
    const uint64_t mid = lo + (top - lo) / 2;
    if (entry_frame(mid) <= hi)
      lo = mid + 1;
    else
      top = mid;
  }
  return lo;
}

// Entries of a page within a block have increasing positions and frames:
// the highest position whose frame is at most `hi` is the page's newest
// frame in the snapshot. Comparing the frame beside the page (the same
// cache line) bounds each block without a search over the whole sequence.
Result<std::optional<uint64_t>> MappedSharedWalCoordination::find_latest_frame(uint64_t page, uint64_t lo,
                                                                               uint64_t hi) const {
  const uint64_t n = QTRY(searchable_entries());
  if (n == 0) return std::optional<uint64_t>();
  const uint32_t start = hash_of(page);
  const uint64_t blocks = (n - 1) / SHARED_WAL_BLOCK_ENTRIES + 1;
  // At the newest snapshot no block is newer than it.
  const bool whole_log = entry_frame(n - 1) <= hi;
  // The blocks are independent: their hash slots are fetched together, so
  // the cache misses of the walk below overlap instead of queueing.
  for (uint64_t b = blocks; b-- > 0;) __builtin_prefetch(blocks_[b].hash + 2 * size_t{start});
  for (uint64_t b = blocks; b-- > 0;) {
    const uint64_t first = b * SHARED_WAL_BLOCK_ENTRIES;
    const uint64_t limit = std::min<uint64_t>(SHARED_WAL_BLOCK_ENTRIES, n - first);
    uint8_t* hash = blocks_[b].hash;
    uint8_t* entries = blocks_[b].entries;
    if (!whole_log && word<uint64_t>(entries, 8).load(std::memory_order_relaxed) > hi) continue;  // all newer
    // The chain's positions first, their entries fetched together, then
    // compared.
    uint16_t chain[32];
    uint32_t len = 0, h = start, probes = 0;
    uint64_t found = UINT64_MAX, frame = 0;
    for (;;) {
      const uint16_t v =
          probes < SHARED_WAL_HASH_SLOTS ? word<uint16_t>(hash, 2 * size_t{h}).load(std::memory_order_relaxed) : 0;
      if (v != 0 && v - 1u < limit) {
        chain[len++] = static_cast<uint16_t>(v - 1u);
        __builtin_prefetch(entries + 16 * size_t{v - 1u});
      }
      if (v == 0 || len == 32) {
        for (uint32_t k = 0; k < len; ++k) {
          const uint64_t pos = chain[k];
          if (found != UINT64_MAX && pos < found) continue;
          if (word<uint64_t>(entries, 16 * pos).load(std::memory_order_relaxed) != page) continue;
          const uint64_t f = word<uint64_t>(entries, 16 * pos + 8).load(std::memory_order_relaxed);
          if (f > hi) continue;
          found = pos;
          frame = f;
        }
        len = 0;
        if (v == 0) break;
      }
      ++probes;
      h = (h + 1) % SHARED_WAL_HASH_SLOTS;
    }
    if (found != UINT64_MAX && frame >= lo) return std::optional(frame);
  }
  return std::optional<uint64_t>();
}

Result<std::vector<std::pair<uint64_t, uint64_t>>> MappedSharedWalCoordination::iter_latest_frames(
    uint64_t lo, uint64_t hi) const {
  const uint64_t n = QTRY(searchable_entries());
  const uint64_t c = count_at_or_below(n, hi);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::unordered_set<uint64_t> seen;
  // Newest first: the first time a page is met is its latest entry.
  for (uint64_t e = c; e-- > 0;) {
    const uint64_t page = entry_page(e);
    if (!seen.insert(page).second) continue;
    const uint64_t frame = entry_frame(e);
    if (frame >= lo && frame <= hi) out.emplace_back(page, frame);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::pair<uint64_t, uint64_t>>> MappedSharedWalCoordination::frames_in_range(uint64_t lo,
                                                                                              uint64_t hi) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (lo > hi) return out;
  const uint64_t n = QTRY(searchable_entries());
  const uint64_t end = count_at_or_below(n, hi);
  const uint64_t begin = lo == 0 ? 0 : count_at_or_below(end, lo - 1);
  out.reserve(end - begin);
  for (uint64_t e = begin; e < end; ++e) out.emplace_back(entry_frame(e), entry_page(e));
  return out;
}

Result<void> MappedSharedWalCoordination::record_frame(uint64_t page, uint64_t frame) {
  std::lock_guard g(frame_index_lock_);
  auto len_word = word<uint32_t>(header_, INDEX_LEN_AT);
  auto count_word = word<uint32_t>(header_, BLOCK_COUNT_AT);
  auto overflowed = word<uint32_t>(header_, OVERFLOWED_AT);
  if (frame == 1 && read_header_snapshot().max_frame == 0) {
    len_word.store(0, std::memory_order_release);
    overflowed.store(0, std::memory_order_release);
  }
  for (;;) {
    const uint32_t len = len_word.load(std::memory_order_acquire);
    if (len >= SHARED_WAL_INDEX_CAPACITY) break;
    const uint32_t count = count_word.load(std::memory_order_acquire);
    if (count < 1 || count > SHARED_WAL_MAX_BLOCKS)
      return Err(TolveError::corrupt(
          fmt::format("shared WAL coordination map frame index block count out of range: {}", count)));
    if (len < uint64_t{SHARED_WAL_BLOCK_ENTRIES} * count) return record_frame_locked(page, frame, len);
    if (count == SHARED_WAL_MAX_BLOCKS || !grow_blocks_locked(count)) break;
  }
  // The frame stays out of the shared index; readers use their local caches.
  overflowed.store(1, std::memory_order_release);
  return {};
}

bool MappedSharedWalCoordination::grow_blocks_locked(uint32_t count) {
  if (!file_->shared_wal_set_len(base_len_ + SHARED_WAL_BLOCK_LEN * (count + 1))) return false;
  if (!map_blocks(count + 1)) return false;
  word<uint32_t>(header_, BLOCK_COUNT_AT).store(count + 1, std::memory_order_release);
  return true;
}

Result<void> MappedSharedWalCoordination::reserve_frames(uint64_t max_frame, uint64_t new_frames) {
  std::lock_guard g(frame_index_lock_);
  // Recording frame 1 of an empty log starts the index over.
  const bool restart = new_frames == max_frame && read_header_snapshot().max_frame == 0;
  const uint64_t len = restart ? 0 : word<uint32_t>(header_, INDEX_LEN_AT).load(std::memory_order_acquire);
  const uint64_t needed = std::min<uint64_t>(len + new_frames, SHARED_WAL_INDEX_CAPACITY);
  auto count_word = word<uint32_t>(header_, BLOCK_COUNT_AT);
  for (;;) {
    const uint32_t count = count_word.load(std::memory_order_acquire);
    if (count < 1 || count > SHARED_WAL_MAX_BLOCKS)
      return Err(TolveError::corrupt(
          fmt::format("shared WAL coordination map frame index block count out of range: {}", count)));
    // Blocks another handle added are mapped here too: recording maps none.
    QTRY_VOID(map_blocks(count));
    if (needed <= uint64_t{SHARED_WAL_BLOCK_ENTRIES} * count || count == SHARED_WAL_MAX_BLOCKS) return {};
    if (!grow_blocks_locked(count))
      return Err(TolveError::completion(CompletionError::io_error(ENOSPC, "growing the shared frame index")));
  }
}

Result<void> MappedSharedWalCoordination::record_frame_locked(uint64_t page, uint64_t frame, uint64_t e) {
  const uint32_t block = static_cast<uint32_t>(e / SHARED_WAL_BLOCK_ENTRIES);
  const uint32_t pos = static_cast<uint32_t>(e % SHARED_WAL_BLOCK_ENTRIES);
  if (!map_blocks(block + 1)) return Err(TolveError::internal("shared WAL frame index block missing"));
  if (e > 0) {
    const uint64_t previous = entry_frame(e - 1);
    if (previous >= frame)
      return Err(TolveError::internal(fmt::format(
          "shared WAL frame ids must increase monotonically: new_frame_id={}, previous_frame_id={}, slot={}, "
          "shared_max_frame={}",
          frame, previous, e, read_header_snapshot().max_frame)));
  }
  uint8_t* entries = blocks_[block].entries;
  uint8_t* hash = blocks_[block].hash;
  if (pos == 0) {
    for (uint32_t i = 0; i < SHARED_WAL_HASH_SLOTS; ++i) word<uint16_t>(hash, 2 * size_t{i}).store(0, std::memory_order_relaxed);
  }
  word<uint64_t>(entries, 16 * size_t{pos}).store(page, std::memory_order_relaxed);
  word<uint64_t>(entries, 16 * size_t{pos} + 8).store(frame, std::memory_order_relaxed);
  uint32_t h = hash_of(page);
  bool placed = false;
  for (uint32_t probes = 0; probes < SHARED_WAL_HASH_SLOTS; ++probes) {
    auto slot = word<uint16_t>(hash, 2 * size_t{h});
    if (slot.load(std::memory_order_relaxed) == 0) {
      slot.store(static_cast<uint16_t>(pos + 1), std::memory_order_relaxed);
      placed = true;
      break;
    }
    h = (h + 1) % SHARED_WAL_HASH_SLOTS;
  }
  if (!placed) return Err(TolveError::internal("shared WAL frame index block hash table is full"));
  uint32_t expected = static_cast<uint32_t>(e);
  if (!word<uint32_t>(header_, INDEX_LEN_AT)
           .compare_exchange_strong(expected, expected + 1, std::memory_order_release, std::memory_order_relaxed))
    return Err(TolveError::internal("shared WAL frame index length changed while publishing an entry"));
  return {};
}

void MappedSharedWalCoordination::rebuild_hash(uint32_t block, uint32_t entries) {
  uint8_t* hash = blocks_[block].hash;
  for (uint32_t i = 0; i < SHARED_WAL_HASH_SLOTS; ++i) word<uint16_t>(hash, 2 * size_t{i}).store(0, std::memory_order_relaxed);
  // At most 4096 entries in 8192 slots: every probe finds room.
  for (uint32_t pos = 0; pos < entries; ++pos) {
    uint32_t h = hash_of(entry_page(uint64_t{block} * SHARED_WAL_BLOCK_ENTRIES + pos));
    while (word<uint16_t>(hash, 2 * size_t{h}).load(std::memory_order_relaxed) != 0) h = (h + 1) % SHARED_WAL_HASH_SLOTS;
    word<uint16_t>(hash, 2 * size_t{h}).store(static_cast<uint16_t>(pos + 1), std::memory_order_relaxed);
  }
}

Result<void> MappedSharedWalCoordination::rollback_frames(uint64_t frame) {
  std::lock_guard g(frame_index_lock_);
  const uint64_t n = QTRY(searchable_entries());
  uint64_t k = n;
  while (k > 0 && entry_frame(k - 1) > frame) --k;
  if (k == n) return {};
  // Only the writer rolls back, and only frames no reader's snapshot holds;
  // a reader still limited by the old length follows positions below it.
  if (k % SHARED_WAL_BLOCK_ENTRIES != 0)
    rebuild_hash(static_cast<uint32_t>(k / SHARED_WAL_BLOCK_ENTRIES),
                 static_cast<uint32_t>(k % SHARED_WAL_BLOCK_ENTRIES));
  word<uint32_t>(header_, INDEX_LEN_AT).store(static_cast<uint32_t>(k), std::memory_order_release);
  return {};
}

void MappedSharedWalCoordination::discard_durable_frame_index_for_exclusive_rebuild() {
  std::lock_guard g(frame_index_lock_);
  word<uint32_t>(header_, INDEX_LEN_AT).store(0, std::memory_order_release);
  word<uint32_t>(header_, OVERFLOWED_AT).store(0, std::memory_order_release);
}

}  // namespace quarn_core::storage

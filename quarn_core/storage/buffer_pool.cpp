#include "quarn_core/storage/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "quarn_core/invariant.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"

namespace quarn_core::storage {

size_t default_arena_size() {
  const char* v = std::getenv("TESTING");
  if (!v) return kDefaultArenaSize;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true" ? kTestingArenaSize : kDefaultArenaSize;
}


// ---------------------------------------------------------------------------
// Arena

static std::atomic<uint32_t> g_next_arena_id{2};
static std::atomic<BufferUseObserver> g_buffer_use_observer{nullptr};

void observe_buffer_use(BufferUseObserver observer) {
  g_buffer_use_observer.store(observer, std::memory_order_release);
}

namespace {
// Mappings of arenas that are gone, kept for the next arena of the same
// length: a database opened after another one closed (a store opened per
// call) would otherwise take every page it reads into memory the kernel
// has to fault in anew, which cost a first recall on a fresh store more
// than the reads themselves. The pages are handed back to the kernel
// lazily (it takes them when it needs memory), and bytes left in a slot
// are handled as in a live arena: a buffer is zeroed or filled whole.
class SpareMappings {
 public:
  void* take(size_t len) {
    std::lock_guard g(mu_);
    // The latest first: the kernel is the least likely to have taken its pages.
    for (size_t i = spares_.size(); i-- > 0;) {
      if (spares_[i].len != len) continue;
      void* p = spares_[i].base;
      spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
      return p;
    }
    return nullptr;
  }
  // False when the list is full: the caller unmaps.
  bool keep(void* base, size_t len) {
    std::lock_guard g(mu_);
    if (spares_.size() >= kMaxSpares) return false;
    (void)madvise(base, len, MADV_FREE);
    spares_.push_back({base, len});
    return true;
  }
  void unmap_all() {
    std::lock_guard g(mu_);
    for (const Spare& m : spares_) (void)munmap(m.base, m.len);
    spares_.clear();
  }

 private:
  // Two arenas a database: a few databases' worth.
  static constexpr size_t kMaxSpares = 8;
  struct Spare {
    void* base;
    size_t len;
  };
  std::mutex mu_;
  std::vector<Spare> spares_;
};

// Never destroyed: arenas can outlive static destruction at exit.
SpareMappings& spare_mappings() {
  static auto* s = new SpareMappings();
  return *s;
}

// Every arena alive, for drop_unused_buffer_memory; arenas come and go
// with databases, rarely.
struct LiveArenas {
  std::mutex mu;
  std::vector<Arena*> arenas;
};
LiveArenas& live_arenas() {
  static auto* l = new LiveArenas();
  return *l;
}

}  // namespace

void drop_unused_buffer_memory() {
  spare_mappings().unmap_all();
  LiveArenas& l = live_arenas();
  std::lock_guard g(l.mu);
  for (Arena* a : l.arenas) a->drop_free_slot_pages();
}

void Arena::drop_free_slot_pages() {
  const size_t words = slot_count_ / 64;
  // The free slots are taken first, so that no allocation meets a slot
  // whose pages go; meanwhile the arena looks full and a buffer comes from
  // the heap instead.
  std::vector<uint64_t> taken(words);
  for (size_t w = 0; w < words; ++w) taken[w] = bitmap_[w].exchange(0, std::memory_order_acq_rel);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto is_free = [&](size_t slot) { return (taken[slot / 64] >> (slot % 64)) & 1; };
  for (size_t slot = 0; slot < slot_count_;) {
    if (!is_free(slot)) {
      ++slot;
      continue;
    }
    size_t end = slot;
    while (end < slot_count_ && is_free(end)) ++end;
    // The pages wholly inside the run of free slots.
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(base_) + slot * slot_size_ + page - 1) / page * page;
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(base_) + end * slot_size_) / page * page;
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    slot = end;
  }
  for (size_t w = 0; w < words; ++w) bitmap_[w].fetch_or(taken[w], std::memory_order_acq_rel);
}

std::expected<std::shared_ptr<Arena>, std::string> Arena::new_(size_t slot_size, size_t arena_size,
                                                              io::IO* io) {
  if (slot_size == 0) return std::unexpected(std::string("arena slot size must not be 0"));
  size_t wanted = (arena_size + slot_size - 1) / slot_size;
  size_t slots = std::max<size_t>(wanted, 64);
  slots = (slots + 63) / 64 * 64;
  size_t mapping_len = slots * slot_size;
  if (mapping_len > kMaxArenaSize)
    return std::unexpected(
        fmt::format("arena size {} B exceeds hard limit of {} B", mapping_len, kMaxArenaSize));
  void* p = spare_mappings().take(mapping_len);
  if (!p) p = mmap(nullptr, mapping_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    char buf[256];
    const char* msg = strerror_r(errno, buf, sizeof buf);
    return std::unexpected(fmt::format("mmap failed: {}", msg));
  }
  if (p == nullptr) return std::unexpected(std::string("Failed to allocate arena"));

  std::shared_ptr<Arena> a(new Arena());
  a->base_ = static_cast<uint8_t*>(p);
  a->slot_count_ = slots;
  a->mapping_len_ = mapping_len;
  a->slot_size_ = slot_size;
  std::optional<uint32_t> id;
  if (io) {
    auto r = io->register_fixed_buffer(p, mapping_len);
    if (r) id = *r;
  }
  const bool registered = id.has_value();
  if (!id) {
    id = g_next_arena_id.fetch_add(1, std::memory_order_relaxed);
    QTRACE("Allocating arena with id {}", *id);
  }
  a->id_ = *id;
  size_t words = slots / 64;
  a->bitmap_.reset(new std::atomic<uint64_t>[words]);
  for (size_t i = 0; i < words; ++i) a->bitmap_[i].store(~uint64_t{0}, std::memory_order_relaxed);
  // An arena the I/O back end registered is left alone: the back end may
  // hold its pages, which dropping them would part from the mapping.
  if (!registered) {
    LiveArenas& l = live_arenas();
    std::lock_guard g(l.mu);
    l.arenas.push_back(a.get());
  }
  return a;
}

Arena::~Arena() {
  if (base_) {
    LiveArenas& l = live_arenas();
    std::lock_guard g(l.mu);
    std::erase(l.arenas, this);
  }
  if (base_ && !spare_mappings().keep(base_, mapping_len_) && munmap(base_, mapping_len_) != 0) {
    // A kernel failure on the way out: the mapping is left to the process's
    // end, which loses nothing stored.
    char buf[256];
    QERROR("munmap of a buffer arena failed: {}", strerror_r(errno, buf, sizeof buf));
  }
}

std::optional<io::Buffer> Arena::alloc(size_t len, bool zeroed) {
  Arena& a = *this;
  if (len > a.slot_size_) return std::nullopt;
  size_t words = a.slot_count_ / 64;
  size_t start = std::min(a.hint_.load(std::memory_order_acquire), words - 1);
  for (size_t k = 0; k < words; ++k) {
    size_t w = (start + k) % words;
    uint64_t cur = a.bitmap_[w].load(std::memory_order_acquire);
    while (cur != 0) {
      int bit = std::countr_zero(cur);
      uint64_t next = cur & ~(uint64_t{1} << bit);
      if (a.bitmap_[w].compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        a.hint_.store(next != 0 ? w : (w + 1) % words, std::memory_order_release);
        if (a.in_use_.fetch_add(1, std::memory_order_acq_rel) == 0) a.hold_self();
        if (auto observe = g_buffer_use_observer.load(std::memory_order_relaxed))
          observe(static_cast<std::ptrdiff_t>(a.slot_size_));
        uint32_t slot = static_cast<uint32_t>(w * 64 + static_cast<size_t>(bit));
        uint8_t* data = a.base_ + static_cast<size_t>(slot) * a.slot_size_;
        // A slot may still hold a page of the previous user: new buffers
        // start zeroed so that no earlier bytes can reach disk.
        if (zeroed) std::memset(data, 0, len);
        return io::Buffer::new_pooled(io::ArenaBuffer{&a, data, len, a.id_, slot});
      }
    }
  }
  return std::nullopt;
}

// Slots come back only from the buffers this arena handed out.
void Arena::free_one(uint32_t slot_index, size_t len) {
  if (len > slot_size_) invariant_broken("pooled buffers must not exceed one slot");
  if (slot_index >= slot_count_) invariant_broken("free_one out of bounds");
  size_t w = slot_index / 64;
  uint64_t bit = uint64_t{1} << (slot_index % 64);
  uint64_t prev = bitmap_[w].fetch_or(bit, std::memory_order_acq_rel);
  if (prev & bit) invariant_broken("must not already be marked free");
  size_t hint = hint_.load(std::memory_order_acquire);
  while (w < hint && !hint_.compare_exchange_weak(hint, w, std::memory_order_acq_rel)) {
  }
  if (auto observe = g_buffer_use_observer.load(std::memory_order_relaxed))
    observe(-static_cast<std::ptrdiff_t>(slot_size_));
  if (in_use_.fetch_sub(1, std::memory_order_acq_rel) == 1) release_self();
}

// The count leaves 0 and comes back to it under the lock's eye: a slot
// freed to 0 while another is taken from 0 leaves the arena held, as one
// slot is out. The allocating thread reached the arena through its pool (or
// a reference of its own), so the arena is alive while it takes the hold.
void Arena::hold_self() {
  std::lock_guard g(self_mu_);
  if (!self_ && in_use_.load(std::memory_order_acquire) != 0) self_ = shared_from_this();
}

void Arena::release_self() {
  std::shared_ptr<Arena> last;
  {
    std::lock_guard g(self_mu_);
    if (in_use_.load(std::memory_order_acquire) == 0) last = std::move(self_);
  }
  // `last` may be the arena's final owner: nothing of it is touched after.
}

// ---------------------------------------------------------------------------
// BufferPool

std::shared_ptr<BufferPool> BufferPool::begin_init(std::shared_ptr<io::IO> io, size_t arena_size) {
  // The arena size is the engine's constant, never a user's setting.
  if (arena_size < kMinArenaSize || arena_size >= kMaxArenaSize)
    invariant_broken(fmt::format("Arena size out of valid range | arena_size={}, min={}, max={}", arena_size,
                      kMinArenaSize, kMaxArenaSize));
  std::shared_ptr<BufferPool> p(new BufferPool());
  p->io_ = std::move(io);
  p->arena_size_ = arena_size;
  return p;
}

size_t BufferPool::page_size() const {
  size_t s = page_size_.load(std::memory_order_acquire);
  return s ? s : kDefaultPageSize;
}

std::shared_ptr<Arena> BufferPool::page_arena() const {
  std::lock_guard g(mu_);
  return page_arena_;
}
std::shared_ptr<Arena> BufferPool::wal_frame_arena() const {
  std::lock_guard g(mu_);
  return wal_frame_arena_;
}

Result<void> BufferPool::finalize_with_page_size(size_t page_size) {
  QTRACE("finalize page size called with size {}", page_size);
  if (page_size != kDefaultPageSize) io::temp_buffer_cache::reset(page_size, page_size + kWalFrameHeaderSize);
  std::lock_guard g(mu_);
  if (page_arena_) {
    QTRACE("Buffer pool already initialized, skipping finalize");
    return {};
  }
  size_t expected = 0;
  if (!page_size_.compare_exchange_strong(expected, page_size, std::memory_order_acq_rel)) return {};
  if (!io_) return Err(TolveError::internal("Pool not initialized"));

  auto pa = Arena::new_(page_size, arena_size_, io_.get());
  if (!pa) {
    QERROR("Failed to create arena: {}", pa.error());
    return Err(TolveError::internal(fmt::format("Failed to create arena: {}", pa.error())));
  }
  QTRACE("added arena {} with size {} MB and slot size {}", (*pa)->id(), arena_size_ / (1024 * 1024),
         page_size);
  page_arena_ = *pa;
  page_arena_ptr_.store(page_arena_.get(), std::memory_order_release);

  auto wa = Arena::new_(page_size + kWalFrameHeaderSize, arena_size_, io_.get());
  if (!wa) {
    QERROR("Failed to create WAL frame arena: {}", wa.error());
    return Err(TolveError::internal(fmt::format("Failed to create WAL frame arena: {}", wa.error())));
  }
  QTRACE("added WAL frame arena {} with size {} MB and slot size {}", (*wa)->id(),
         arena_size_ / (1024 * 1024), page_size + kWalFrameHeaderSize);
  wal_frame_arena_ = *wa;
  wal_arena_ptr_.store(wal_frame_arena_.get(), std::memory_order_release);
  return {};
}

io::Buffer BufferPool::allocate(size_t len, bool zeroed) const {
  // Every caller asks for a page or a page plus its number.
  if (len == 0) invariant_broken("Cannot allocate zero-length buffer");
  size_t ps = page_size();
  Arena* a = (len == ps + kWalFrameHeaderSize ? wal_arena_ptr_ : page_arena_ptr_)
                 .load(std::memory_order_acquire);
  if (a) {
    // The pool keeps its arenas for its whole life, so the pointer is valid.
    if (auto b = a->alloc(len, zeroed)) return std::move(*b);
  }
  return zeroed ? io::Buffer::new_temporary(len) : io::Buffer::new_for_read(len);
}

}  // namespace quarn_core::storage

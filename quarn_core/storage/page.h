#pragma once
// Page: one page of a database file in memory, always held through a shared
// PageRef. Flags, pin count and WAL tag are atomics that the page cache, the
// pager, the write-ahead log and I/O completions change without a lock.
//
// Pins. A page belongs to the one pager that read or made it, and only the
// thread running that pager's connection pins and unpins it (page_cache.h
// has the whole protocol): the count is then changed by a plain load and
// store, no read-modify-write, since a cursor pins and unpins a page at
// every level it enters. The one page several pagers hold at once, the
// page 1 of a database whose file is still empty (PendingPage1), is marked
// shared before any other pager sees it, and its pins are atomic steps.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/io/buffer.h"

namespace quarn_core::storage {

// A cell that did not fit into an over-full page, kept in memory with its
// own payload until balancing places it.
struct OverflowCell {
  size_t index = 0;
  std::vector<uint8_t> payload;
};

// The cells a page holds beyond its bytes until balancing places them: rare
// and short-lived, so a page keeps a pointer to them rather than a vector's
// three words.
class OverflowCells {
 public:
  bool empty() const { return !cells_ || cells_->empty(); }
  size_t size() const { return cells_ ? cells_->size() : 0; }
  // Frees the list.
  void clear() { cells_.reset(); }
  void push_back(OverflowCell cell) {
    if (!cells_) cells_ = std::make_unique<std::vector<OverflowCell>>();
    cells_->push_back(std::move(cell));
  }
  OverflowCell& operator[](size_t i) { return (*cells_)[i]; }
  const OverflowCell& operator[](size_t i) const { return (*cells_)[i]; }
  OverflowCell* begin() { return cells_ ? cells_->data() : nullptr; }
  OverflowCell* end() { return cells_ ? cells_->data() + cells_->size() : nullptr; }
  const OverflowCell* begin() const { return cells_ ? cells_->data() : nullptr; }
  const OverflowCell* end() const { return cells_ ? cells_->data() + cells_->size() : nullptr; }

 private:
  std::unique_ptr<std::vector<OverflowCell>> cells_;
};

// The contents of a loaded page. The page header begins at byte 100 on page 1
// and at byte 0 on every other page.
struct PageInner {
  // The page's bytes, held in the page object itself: a cached page is one
  // heap block beside its bytes, not a page and a shared buffer handle.
  // They are its contents once installed (the buffer's mark: a loaded page
  // may hold no bytes at all, a read past the end of an empty file); I/O
  // borrows them through Page::lend_bytes.
  io::Buffer bytes;
  OverflowCells overflow_cells;

  bool has_bytes() const { return bytes.mark(); }
  void set_has_bytes(bool on) { bytes.set_mark(on); }

  // The page's bytes; stops the process with "buffer not loaded" when absent.
  std::span<uint8_t> as_mut_slice();
  std::span<const uint8_t> as_slice() const;
  // Big-endian u32 at an absolute offset of the page.
  uint32_t read_u32_no_offset(size_t pos) const;
  void write_u32_no_offset(size_t pos, uint32_t value);
};

class Page;
using PageRef = std::shared_ptr<Page>;

class Page {
 public:
  static constexpr size_t PAGE_LOCKED = 0x02;
  static constexpr size_t PAGE_DIRTY = 0x08;
  static constexpr size_t PAGE_LOADED = 0x10;
  static constexpr size_t PAGE_SPILLED = 0x20;
  // The page cache holds this very object under its number.
  static constexpr size_t PAGE_CACHED = 0x40;
  // Pagers of several connections (threads) may pin it at once.
  static constexpr size_t PAGE_SHARED = 0x80;
  // Its bytes were lent to I/O since they were installed (lend_bytes): a
  // holder of a lent handle keeps the page alive, and the cache then drops
  // such a page without freeing its bytes while anything else holds it.
  static constexpr size_t PAGE_LENT = 0x100;

  static constexpr uint64_t kNoWalTag = UINT64_MAX;
  static constexpr uint64_t kWritePendingTag = UINT64_MAX - 1;
  static constexpr int kWalTagFrameBits = 44;
  static constexpr uint64_t kWalTagFrameMask = (uint64_t{1} << kWalTagFrameBits) - 1;

  // `id` must not be negative.
  explicit Page(int64_t id);
  static std::shared_ptr<Page> new_(int64_t id) { return std::make_shared<Page>(id); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  size_t get_id() const { return id_.load(std::memory_order_acquire); }
  // Balancing renumbers a page in place.
  void set_id(size_t id) {
    free_hint_ = 0;
    id_.store(static_cast<uint32_t>(id), std::memory_order_release);
  }

  bool is_locked() const { return has_flag(PAGE_LOCKED); }
  void set_locked() { set_flag(PAGE_LOCKED); }
  void clear_locked() { clear_flag(PAGE_LOCKED); }
  bool is_dirty() const { return has_flag(PAGE_DIRTY); }
  // Dirty again: the WAL tag and the spilled mark are dropped.
  void set_dirty();
  void clear_dirty();
  bool is_loaded() const { return has_flag(PAGE_LOADED); }
  void set_loaded() {
    free_hint_ = 0;
    set_flag(PAGE_LOADED);
  }
  void clear_loaded() {
    free_hint_ = 0;
    clear_flag(PAGE_LOADED);
  }
  bool is_spilled() const { return has_flag(PAGE_SPILLED); }
  bool is_cached() const { return has_flag(PAGE_CACHED); }
  void set_cached(bool on) { on ? set_flag(PAGE_CACHED) : clear_flag(PAGE_CACHED); }
  void set_spilled();
  void clear_spilled() { clear_flag(PAGE_SPILLED); }
  // Before the page is handed to another pager; never cleared.
  void set_shared() { set_flag(PAGE_SHARED); }
  size_t flags() const { return flags_.load(std::memory_order_acquire); }

  // A load of the flags and a store of the count for a page of one pager;
  // an atomic step for a shared one.
  void pin() {
    if (flags_.load(std::memory_order_relaxed) & PAGE_SHARED) [[unlikely]] {
      pin_count_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    pin_count_.store(pin_count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Stops the process when the page was not pinned.
  void unpin() {
    if (flags_.load(std::memory_order_relaxed) & PAGE_SHARED) [[unlikely]] {
      if (pin_count_.fetch_sub(1, std::memory_order_acq_rel) == 0) unpin_unpinned();
      return;
    }
    const uint32_t n = pin_count_.load(std::memory_order_relaxed);
    if (n == 0) [[unlikely]] unpin_unpinned();
    pin_count_.store(n - 1, std::memory_order_relaxed);
  }
  bool is_pinned() const { return pin_count() > 0; }
  size_t pin_count() const { return pin_count_.load(std::memory_order_acquire); }

  // The frame holding this page's image: frame in the low 44 bits, the log's
  // checkpoint sequence in the high 20.
  static uint64_t make_wal_tag(uint64_t frame, uint32_t checkpoint_seq) {
    return (static_cast<uint64_t>(checkpoint_seq) << kWalTagFrameBits) | (frame & kWalTagFrameMask);
  }
  uint64_t wal_tag() const { return wal_tag_.load(std::memory_order_acquire); }
  void set_wal_tag(uint64_t frame, uint32_t checkpoint_seq) {
    wal_tag_.store(make_wal_tag(frame, checkpoint_seq), std::memory_order_release);
  }
  void set_wal_tag_raw(uint64_t tag) { wal_tag_.store(tag, std::memory_order_release); }
  void clear_wal_tag() { wal_tag_.store(kNoWalTag, std::memory_order_release); }
  void set_write_pending();
  // A real frame tag (neither "no tag" nor "write pending").
  bool has_wal_tag() const { return wal_tag() < kWritePendingTag; }
  static bool is_frame_tag(uint64_t tag) { return tag < kWritePendingTag; }
  uint64_t wal_tag_frame() const { return wal_tag() & kWalTagFrameMask; }
  uint32_t wal_tag_checkpoint_seq() const { return static_cast<uint32_t>(wal_tag() >> kWalTagFrameBits); }

  // The pager's dirty epoch in which this page last went through the whole
  // of marking it dirty (0: never). Only the writer reads and sets it.
  uint64_t dirty_stamp() const { return dirty_stamp_.load(std::memory_order_relaxed); }
  void set_dirty_stamp(uint64_t epoch) { dirty_stamp_.store(epoch, std::memory_order_relaxed); }

  // The contents; the bytes are installed by a completed read or page
  // creation, and dropped when the page is unloaded. Unlike the flags they
  // are not atomic: a read installs them before it clears the locked flag,
  // and nobody else touches a locked page's contents.
  PageInner& get() { return inner_; }
  const PageInner& get() const { return inner_; }
  bool has_buffer() const { return inner_.has_bytes(); }
  // Stops the process with "buffer not loaded" when the page has no buffer.
  // Whoever asks for the bytes to change them may change anything, so the
  // count of free bytes below is forgotten.
  std::span<uint8_t> get_contents() {
    free_hint_ = 0;
    return inner_.as_mut_slice();
  }

  // The free bytes of the B-tree page (as a cell's placement counts them)
  // while it holds `cells` cells, as the last delete from it left them;
  // nothing when not known. Only deletes keep the count: a run of them
  // from one page then asks whether to balance without walking its
  // freeblock chain each time. Every other way to the bytes (get_contents,
  // a load, new bytes, a renumbering) forgets it, and the cell count it
  // was taken with must still be the page's.
  std::optional<uint32_t> known_free(uint16_t cells) const {
    if ((free_hint_ >> 16) != uint32_t{cells} + 1) return std::nullopt;
    return free_hint_ & 0xFFFFu;
  }
  void set_known_free(uint16_t cells, size_t free) {
    free_hint_ = free <= 0xFFFF && cells < 0xFFFF ? ((uint32_t{cells} + 1) << 16) | static_cast<uint32_t>(free) : 0;
  }
  void forget_free() { free_hint_ = 0; }
  // The contents for reading; empty when the page has no buffer (bytes a
  // read is yet to fill are none). Readers call it on every step, so it is
  // a plain load, not a checked call.
  std::span<const uint8_t> read_bytes() const {
    return inner_.has_bytes() ? inner_.bytes.as_slice() : std::span<const uint8_t>{};
  }
  // Makes `bytes` the page's contents (the old ones, if any, are freed).
  void install_bytes(io::Buffer bytes) {
    free_hint_ = 0;
    inner_.bytes = std::move(bytes);
    inner_.set_has_bytes(true);
  }
  // The same from a shared handle: its bytes are taken over when nothing
  // else holds it, copied otherwise; the page's own lent handle
  // (lend_bytes) only marks them present.
  void install_bytes(const io::BufferRef& bytes);
  // A handle on the page's bytes for I/O, which keeps the page (and so the
  // bytes) alive while it is held; null when the page has none. The bytes
  // must not be replaced while the handle is out: pages are read into only
  // while no one else holds them, and the cache drops a page whose bytes
  // were lent without freeing them while anything holds it.
  static io::BufferRef lend_bytes(const PageRef& page);
  // Frees the bytes (the page is not loaded afterwards as far as its
  // contents go; the flags are the caller's).
  void drop_bytes();
  // Clears the loaded flag and drops the buffer.
  void unload();

  std::string debug() const;

 private:
  [[noreturn]] void unpin_unpinned();
  bool has_flag(size_t f) const { return (flags_.load(std::memory_order_acquire) & f) != 0; }
  void set_flag(size_t f) { flags_.fetch_or(static_cast<uint32_t>(f), std::memory_order_release); }
  void clear_flag(size_t f) { flags_.fetch_and(~static_cast<uint32_t>(f), std::memory_order_release); }

  // Page numbers of the file format fit 32 bits; the other half of the
  // word holds the free-byte count (known_free).
  std::atomic<uint32_t> id_;
  std::atomic<uint32_t> flags_{0};
  std::atomic<uint32_t> pin_count_{0};
  // (cell count + 1) << 16 | free bytes; 0 when unknown. Only the
  // connection's own thread writes a page's bytes, and this with them.
  uint32_t free_hint_ = 0;
  std::atomic<uint64_t> wal_tag_{kNoWalTag};
  std::atomic<uint64_t> dirty_stamp_{0};
  PageInner inner_;
};
// One heap block a cached page beside its bytes (the budget of a negative
// cache_size counts it, PageCache::pages_within_bytes): 72 bytes and the
// shared count's 16 fill a 96-byte block of glibc's allocator.
static_assert(sizeof(Page) <= 72, "a page and its shared count fill one 96-byte heap block");

// One reference to a page with one pin on it for the guard's lifetime.
class PinGuard {
 public:
  explicit PinGuard(PageRef page) : page_(std::move(page)) {
    if (page_) page_->pin();
  }
  PinGuard(PinGuard&& o) noexcept = default;
  PinGuard& operator=(PinGuard&& o) noexcept {
    if (this != &o) {
      release();
      page_ = std::move(o.page_);
    }
    return *this;
  }
  PinGuard(const PinGuard& o) : PinGuard(o.page_) {}  // pins once more
  PinGuard& operator=(const PinGuard&) = delete;
  ~PinGuard() { release(); }

  const PageRef& page() const { return page_; }
  Page* operator->() const { return page_.get(); }
  std::string debug() const;

 private:
  void release() {
    if (page_) page_->unpin();
    page_.reset();
  }
  PageRef page_;
};

}  // namespace quarn_core::storage

// Page allocation and the free list (trunk and leaf pages of the SQLite file
// format), the pointer map of auto-vacuum databases and new B-tree roots.
#include <fmt/format.h>

#include <cstring>

#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_internal.h"

namespace quarn_core::storage {


namespace {

// Hands out and takes back database pages as resumable steps. A call that has to wait for a read
// returns its completion and keeps its place in the pager's shared state (alloc_, free_ and
// vacuum_), so the caller repeats the same call with the same arguments until it is done.
// allocate_page prefers the free list and extends the file only when the list is empty, while
// free_page puts pages on that list. With full auto-vacuum, freeing a page and creating a B-tree
// root also record the page through ptrmap_put. Numbers read from the header or from a trunk page
// are checked before they are used as page numbers or offsets.
constexpr uint32_t kLockBytePageOffset = 1073741824;  // 2^30

// Bytes of a page open to content: the page size less the reserved tail. A 4096-byte page with 28
// reserved bytes leaves 4068, so a trunk page there holds 4068 / 4 - 2 = 1015 leaf numbers. The
// two words taken off are the next-trunk link and the leaf count.
uint32_t usable_of(const DatabaseHeader& h) { return h.page_size().get() - h.reserved_space(); }
// Entries a trunk page can hold.
uint32_t trunk_capacity(uint32_t usable) { return usable / 4 - 2; }

// The fewest usable bytes a page can have: a 512-byte page under the cipher
// with the largest reserve (48 bytes). Plain files are held to sqlite3's 480
// when they are opened.
constexpr uint32_t kMinUsableBytes = 512 - 48;

// The geometry the free list is laid out by comes from the header; a header
// that does not describe the pages in memory would place entries outside
// them.
Result<void> check_geometry(const DatabaseHeader& h, const PageRef& page) {
  // The page size is validated first, so the subtraction that follows only runs on a size known to
  // be legal. With 512-byte pages a reserve of 48 still passes (464 bytes left) and 49 is refused.
  const uint32_t ps = h.page_size().get();
  if (!pager_detail::valid_page_size(ps) || ps - h.reserved_space() < kMinUsableBytes)
    return Err(TolveError::corrupt(fmt::format("invalid page size {} or reserved space {} in the database header", ps,
                                               h.reserved_space())));
  // A null page checks the header alone, for callers that need only the geometry. A page without a
  // buffer is let through as well.
  if (page && page->has_buffer() && page->get().as_slice().size() != ps)
    return Err(TolveError::corrupt(fmt::format("page {} holds {} bytes, the header says {}", page->get_id(),
                                               page->get().as_slice().size(), ps)));
  return {};
}

// Puts one prefix on the corruption errors raised for a damaged list.
TolveError corrupt_free_list(const std::string& what) { return TolveError::corrupt("free list: " + what); }

// Checks a page number read from the free list against the database size.
Result<void> check_list_page(uint32_t page, uint32_t db_size, const char* what) {
  // Page 1 holds the database header and can't be on the list. Zero is the end-of-list mark, so
  // callers test a trunk link for zero first; a zero leaf number is refused here.
  if (page < 2 || page > db_size)
    return Err(corrupt_free_list(fmt::format("{} page {} is outside the database of {} pages", what, page, db_size)));
  return {};
}

// A read that already failed leaves the page unloaded: its error is the
// step's result, never a "not loaded" stop.
Result<bool> read_pending(const std::optional<io::Completion>& c) {
  // No completion, or an empty one, means there is nothing to wait for. True tells the caller to
  // return the completion and be called again, and false lets it go on with the page.
  if (!c || c->is_empty()) return false;
  if (!c->finished()) return true;
  if (!c->succeeded()) return Err(TolveError::completion(c->get_error().value_or(CompletionError::io_error(0, "read"))));
  return false;
}

}  // namespace

// Drops the pins held between calls and then the state itself. The unpinning must come first,
// because the assignment forgets the page references and the pins would stay behind.
void Pager::AllocatePageState::reset() {
  if (trunk && trunk->is_pinned()) trunk->unpin();
  if (leaf && leaf->is_pinned()) leaf->unpin();
  *this = AllocatePageState{};
}

// Releases the pinned page before forgetting it, for the same reason as AllocatePageState::reset.
// free_page also calls this midway, once the page is linked into the list, and then sets the one
// step that remains.
void Pager::FreePageState::reset() {
  if (page && page->is_pinned()) page->unpin();
  *this = FreePageState{};
}

AutoVacuumMode Pager::get_auto_vacuum_mode() const {
  // The acquire load pairs with the release store in persist_auto_vacuum_mode. The range check
  // comes before the cast, so no value outside the three modes reaches a switch.
  uint8_t v = auto_vacuum_mode_.load(std::memory_order_acquire);
  // Only set_auto_vacuum_mode stores it, from the enum.
  if (v > 2) invariant_broken(fmt::format("internal error: entered unreachable code: Invalid AutoVacuumMode value: {}", v));
  return static_cast<AutoVacuumMode>(v);
}

// A page that is added at the end of the file without being handed out: a
// pointer-map page or the page holding the lock byte. Its bytes come zeroed
// from the pool (a pointer-map page with stale bytes would map pages wrongly).
Result<void> Pager::allocate_lock_byte_or_ptrmap_page(uint32_t page_no) {
  // The page is made dirty and cached, but the header's database size is left alone. The size
  // moves past this page only when allocate_page stores the number of the page it hands out after
  // it.
  PageRef p = allocate_new_page(page_no, *pool_);
  QTRY_VOID(add_dirty(p));
  std::unique_lock g(cache_mu_);
  if (auto r = cache_->force_insert_page(PageCacheKey(page_no), p); !r) return Err(r.error().into_tolve());
  return {};
}

// Runs a small state machine: Start looks for a trunk, SearchAvailableFreeListLeaf picks a leaf or
// the trunk itself, ReuseFreelistLeaf unlinks that leaf, and AllocateNewPage extends the file.
// Either way the page comes back zeroed, dirty and in the cache. The step lives in alloc_, so a
// call repeated after a pending read goes on from there.
io::IOStep<PageRef> Pager::allocate_page() {
  // A page taken from the free list may still be on a path kept elsewhere.
  note_path_change();
  // The decision is copied out so that the shared cache lock is released before any spilling
  // starts. Spilling precedes every change to alloc_ in this call, so waiting for it loses no
  // progress.
  bool spill = false;
  {
    std::shared_lock g(cache_mu_);
    spill = cache_->check_spill(0).kind != SpillDecision::Kind::NoSpillNeeded;
  }
  if (spill) {
    auto s = QTRY(try_spill_dirty_pages());
    if (s.is_io()) return std::move(s.completions());
  }
  HeaderRefMut hm = QTRY_IO(header_mut());
  DatabaseHeader h = hm.borrow_mut();
  // Held for the rest of the call, since alloc_ is shared by the pager's callers and changes from
  // step to step.
  std::lock_guard g(alloc_mu_);
  using K = AllocatePageState::Kind;
  for (;;) {
    switch (alloc_.kind) {
      case K::Start: {
        uint32_t d = h.database_size();
        QTRACE("allocate_page(database_size={})", d);
        // In a full auto-vacuum file the next page may be due as a pointer-map page, which can't
        // be handed out. With d = 821 and page 822 a map page, 822 is added here and a new page
        // would be 823.
        if (get_auto_vacuum_mode() == AutoVacuumMode::Full && d > 0) {
          QTRY_VOID(check_geometry(h, nullptr));
          PtrmapGeometry geo{usable_of(h)};
          if (geo.is_ptrmap_page(d + 1)) {
            bool cached;
            {
              std::shared_lock cg(cache_mu_);
              cached = cache_->contains_key(PageCacheKey(d + 1));
            }
            // The stored database size has not moved yet, so a later call can arrive here with the
            // same d, after a pending trunk read or after an allocation served from the free list.
            // The cache test keeps the map page from being replaced by a blank one.
            if (!cached) QTRY_VOID(allocate_lock_byte_or_ptrmap_page(d + 1));
            d += 1;
          }
        }
        uint32_t t = h.freelist_trunk_page();
        if (t == 0) {
          // An empty free list leads straight to growing the file. The size is kept with any
          // pointer-map page added above already counted.
          alloc_.kind = K::AllocateNewPage;
          alloc_.current_db_size = d;
          break;
        }
        QTRY_VOID(check_list_page(t, h.database_size(), "trunk"));
        auto r = QTRY(read_page(t));
        if (r.is_io()) return std::move(r.completions());
        auto [trunk, c] = std::move(r).value();
        if (QTRY(read_pending(c))) {
          // Not pinned yet: the next call starts over and finds it cached.
          return io::IOResult<PageRef>::io(*c);
        }
        // The pin keeps the trunk in memory while later calls wait for a leaf to be read;
        // alloc_.reset() releases it.
        trunk->pin();
        alloc_.trunk = trunk;
        alloc_.kind = K::SearchAvailableFreeListLeaf;
        break;
      }
      case K::SearchAvailableFreeListLeaf: {
        PageRef trunk = alloc_.trunk;
        if (!trunk->is_loaded()) return Err(TolveError::internal(fmt::format("Freelist trunk page is not loaded | page_id={}", trunk->get_id())));
        auto b = trunk->get().as_slice();
        // A trunk page starts with the next trunk's number, then its leaf count, then the leaf
        // numbers from byte 8, each a 4-byte big-endian value.
        uint32_t next = read_be32(b.data());
        uint32_t k = read_be32(b.data() + 4);
        const uint32_t db_size = h.database_size();
        if (auto ok = check_geometry(h, trunk); !ok) {
          alloc_.reset();
          return Err(ok.error());
        }
        // The count comes from disk and later sets the length of a memmove, so it must fit the
        // page before it is used.
        if (k > trunk_capacity(usable_of(h))) {
          alloc_.reset();
          return Err(corrupt_free_list(fmt::format("trunk page {} claims {} leaves", trunk->get_id(), k)));
        }
        // Leaves are used up before their trunk. The first entry is taken, and if its page is
        // still being read the step stays the same, so the next call reads the trunk's fields
        // again and asks for the same leaf.
        if (k > 0) {
          uint32_t leaf_no = read_be32(b.data() + 8);
          if (auto ok = check_list_page(leaf_no, db_size, "leaf"); !ok) {
            alloc_.reset();
            return Err(ok.error());
          }
          auto r = QTRY(read_page(leaf_no));
          if (r.is_io()) return std::move(r.completions());
          auto [leaf, c] = std::move(r).value();
          if (QTRY(read_pending(c))) return io::IOResult<PageRef>::io(*c);
          leaf->pin();
          alloc_.leaf = leaf;
          alloc_.leaves = k;
          alloc_.kind = K::ReuseFreelistLeaf;
          break;
        }
        if (next != 0) {
          if (auto ok = check_list_page(next, db_size, "trunk"); !ok) {
            alloc_.reset();
            return Err(ok.error());
          }
        }
        // A count of zero would wrap around in the subtraction below, so a list that disagrees
        // with its own count is refused.
        if (h.freelist_pages() == 0) {
          alloc_.reset();
          return Err(corrupt_free_list("a trunk page exists but the free page count is 0"));
        }
        // A trunk without leaves is itself the free page. Its successor becomes the head of the
        // list, and the link was read into next before the page is zeroed below.
        h.set_freelist_trunk_page(next);
        h.set_freelist_pages(h.freelist_pages() - 1);
        QTRY_VOID(add_dirty(trunk));
        if (!trunk->get().overflow_cells.empty())
          return Err(TolveError::internal(fmt::format("Freelist trunk page has overflow cells | page_id={}", trunk->get_id())));
        std::memset(trunk->get_contents().data(), 0, trunk->get_contents().size());
        {
          std::shared_lock cg(cache_mu_);
          if (!cache_->contains_key(PageCacheKey(trunk->get_id())))
            return Err(TolveError::internal(fmt::format("page is not in cache | page_id={}", trunk->get_id())));
        }
        alloc_.reset();
        return io::IOResult<PageRef>::done(trunk);
      }
      case K::ReuseFreelistLeaf: {
        PageRef trunk = alloc_.trunk;
        PageRef leaf = alloc_.leaf;
        uint32_t k = alloc_.leaves;
        if (!leaf->is_loaded()) return Err(TolveError::internal(fmt::format("Leaf page is not loaded | page_id={}", leaf->get_id())));
        if (h.freelist_pages() == 0) {
          alloc_.reset();
          return Err(corrupt_free_list("leaves exist but the free page count is 0"));
        }
        // The leaf is dirtied and cleared before the trunk is touched, so an error in these checks
        // leaves the trunk's entries and the header's count as they were.
        QTRY_VOID(add_dirty(leaf));
        if (!leaf->get().overflow_cells.empty())
          return Err(TolveError::internal(fmt::format("Freelist leaf page has overflow cells | page_id={}", leaf->get_id())));
        std::memset(leaf->get_contents().data(), 0, leaf->get_contents().size());
        {
          std::shared_lock cg(cache_mu_);
          if (!cache_->contains_key(PageCacheKey(leaf->get_id())))
            return Err(TolveError::internal(fmt::format("page is not in cache | page_id={}", leaf->get_id())));
        }
        QTRY_VOID(add_dirty(trunk));
        auto tb = trunk->get_contents();
        // Closes the gap left by the first entry. With k = 3, the 8 bytes at offset 12 move to
        // offset 8 and the count becomes 2; with k = 1 nothing moves and the trunk stays as an
        // empty one, to be handed out by a later call.
        std::memmove(tb.data() + 8, tb.data() + 12, size_t{4} * (k - 1));
        write_be32(tb.data() + 4, k - 1);
        h.set_freelist_pages(h.freelist_pages() - 1);
        alloc_.reset();
        return io::IOResult<PageRef>::done(leaf);
      }
      case K::AllocateNewPage: {
        uint32_t c = alloc_.current_db_size;
        uint32_t fresh = c + 1;
        uint32_t ps = page_size_.load();
        // The page that contains byte 2^30 is never handed out. With 4096-byte pages 2^30 / 4096 =
        // 262144, so at that size page 262145 is added as a placeholder and the caller gets
        // 262146. The test for zero guards the division.
        if (ps != 0 && c == kLockBytePageOffset / ps) {
          QTRY_VOID(allocate_lock_byte_or_ptrmap_page(c + 1));
          fresh = c + 2;
        }
        if (fresh > max_page_count_.load())
          return Err(TolveError(TolveError::Kind::DatabaseFull, "database or disk is full"));
        {
          // A header whose size lags behind the pages in use would hand out
          // a page that exists: refuse instead of replacing it.
          std::shared_lock cg(cache_mu_);
          // A number below 2 means the header gave a size of 0, or that adding to it wrapped
          // around; page 1 is the header page and can't be handed out as new.
          if (fresh < 2 || cache_->contains_key(PageCacheKey(fresh)))
            return Err(TolveError::corrupt(fmt::format("database size {} in the header is behind the pages in use", c)));
        }
        // A full cache gives up a page for the new one, as a miss does: its
        // object, entry and bytes (zeroed here) serve the new page, instead
        // of a page and a slot made while another page and slot are freed.
        // Not while a read is pending (as for a miss); the fresh page is
        // past the file's end, so no read of it can be on its way.
        PageRef p;
        // A cache exactly full that had no victim to give has none for the
        // insertion either: the walk is not made twice.
        bool full = false;
        if (pending_read_count_.load(std::memory_order_acquire) == 0) {
          std::unique_lock cg(cache_mu_);
          full = cache_->capacity() != 0 && cache_->len() == cache_->capacity();
          p = cache_->refile_victim(fresh);
        }
        // The victim is already filed under the new number, so this branch does no insertion. It
        // has to clear what the object kept from its former page: the bytes, the WAL tag and the
        // lock flag.
        if (p) {
          io::Buffer& bytes = p->get().bytes;
          // The old buffer is cleared in place only if it has the pool's page size and is not of
          // the shared kind; otherwise the page gets another buffer from the pool.
          if (bytes.len() == pool_->page_size() && bytes.kind() != io::Buffer::Kind::Shared) {
            std::memset(bytes.as_mut_ptr(), 0, bytes.len());
            p->get().set_has_bytes(true);
          } else {
            p->install_bytes(pool_->get_page());
          }
          p->set_loaded();
          p->clear_wal_tag();
          p->clear_locked();
          if (auto d = add_dirty(p); !d) {
            // A clean page past the file's end must not stay cached: the
            // next allocation of its number would take it for a page in use.
            std::unique_lock cg(cache_mu_);
            (void)cache_->_delete(PageCacheKey(fresh), true);
            return Err(std::move(d).error());
          }
        } else {
          // Zeroed by the pool already: a second clearing was a page of
          // memset more on every page a write adds to the file.
          p = allocate_new_page(fresh, *pool_);
          QTRY_VOID(add_dirty(p));
          std::unique_lock cg(cache_mu_);
          // The cache lock was released after the victim search, so fullness is tested again. If
          // the cache has room by now, the ordinary insertion is used.
          auto r = full && cache_->len() == cache_->capacity() ? cache_->_insert(PageCacheKey(fresh), p, false, true)
                                                               : cache_->force_insert_page(PageCacheKey(fresh), p);
          if (!r) return Err(r.error().into_tolve());
        }
        // Stored last, once the page is dirty and cached, so a failure above leaves the header's
        // size unchanged. It also takes in any placeholder or map page skipped just before this
        // one.
        h.set_database_size(fresh);
        alloc_.reset();
        return io::IOResult<PageRef>::done(p);
      }
    }
  }
}

// Allocates a page and formats it as an empty B-tree page. The offset is where the B-tree header
// starts within the page, and the trace reads the type byte back from there.
io::IOStep<PageRef> Pager::do_allocate_page(PageType type, size_t offset) {
  PageRef page = QTRY_IO(allocate_page());
  size_t usable = QTRY(usable_space());
  btree_init_page(page, type, offset, usable);
  QTRACE("do_allocate_page(id={}, page_type={})", page->get_id(), page->get_contents()[offset]);
  return io::IOResult<PageRef>::done(page);
}

io::IOStep<PageRef> Pager::allocate_overflow_page() {
  PageRef page = QTRY_IO(allocate_page());
  // allocate_page hands out every page zeroed, new or reused.
  QTRACE("Pager::allocate_overflow_page(id={})", page->get_id());
  return io::IOResult<PageRef>::done(page);
}

// Start counts the page as free, AddToTrunk or NewTrunk links it into the list, and WritePtrmap
// follows in full auto-vacuum mode. The caller may pass the page it already holds, or null to have
// page n read here. Because free_ remembers the step, a repeated call doesn't count or link the
// page twice.
io::IOStep<io::Unit> Pager::free_page(PageRef given, uint32_t n) {
  QTRACE("free_page(page_id={})", n);
  note_path_change();
  HeaderRefMut hm = QTRY_IO(header_mut());
  DatabaseHeader h = hm.borrow_mut();
  std::unique_lock g(free_mu_);
  using K = FreePageState::Kind;
  for (;;) {
    switch (free_.kind) {
      case K::Start: {
        const uint32_t d = h.database_size();
        // Page 1 holds the header and can't be freed, and neither can a page past the end of the
        // database.
        if (n < 2 || n > d) return Err(TolveError::corrupt(fmt::format("Invalid page number {} for free operation", n)));
        PageRef page = given;
        std::optional<io::Completion> c;
        if (!page) {
          auto r = QTRY(read_page(n));
          if (r.is_io()) return std::move(r.completions());
          std::tie(page, c) = std::move(r).value();
          if (QTRY(read_pending(c))) return io::IOResult<io::Unit>::io(*c);
        } else if (page->get_id() != n) {
          return Err(TolveError::invalid_argument(fmt::format("free_page page id mismatch | expected={}, actual={}", n, page->get_id())));
        }
        // allocate_page refuses a free-list page that still has overflow cells, so they are
        // dropped before the page goes on the list.
        page->get().overflow_cells.clear();
        // The count goes up before the page is linked. The corruption exits in AddToTrunk take it
        // back down, so that a refused page is not left counted as free.
        h.set_freelist_pages(h.freelist_pages() + 1);
        page->pin();
        free_.page = page;
        // With no trunk in the header the page starts a list of its own; otherwise the head trunk
        // is tried first.
        free_.kind = h.freelist_trunk_page() == 0 ? K::NewTrunk : K::AddToTrunk;
        break;
      }
      case K::AddToTrunk: {
        uint32_t t = h.freelist_trunk_page();
        if (auto ok = check_list_page(t, h.database_size(), "trunk"); !ok) {
          h.set_freelist_pages(h.freelist_pages() - 1);
          free_.reset();
          return Err(ok.error());
        }
        auto r = QTRY(read_page(t));
        if (r.is_io()) return std::move(r.completions());
        auto [trunk, c] = std::move(r).value();
        if (QTRY(read_pending(c))) return io::IOResult<io::Unit>::io(*c);
        if (!trunk->is_loaded()) return Err(TolveError::internal("trunk_page should be loaded"));
        if (auto ok = check_geometry(h, trunk); !ok) {
          h.set_freelist_pages(h.freelist_pages() - 1);
          free_.reset();
          return Err(ok.error());
        }
        uint32_t k = read_be32(trunk->get().as_slice().data() + 4);
        uint32_t cap = trunk_capacity(usable_of(h));
        if (k > cap) {
          h.set_freelist_pages(h.freelist_pages() - 1);
          free_.reset();
          return Err(corrupt_free_list(fmt::format("trunk page {} claims {} leaves", t, k)));
        }
        // The number goes after the existing entries: with k = 2 it is written at byte 8 + 4 * 2 =
        // 16 and the count becomes 3. Only the trunk is dirtied, since nothing is written to the
        // freed page itself.
        if (k < cap) {
          if (trunk->get_id() != t) return Err(TolveError::internal("trunk page has unexpected id"));
          QTRY_VOID(add_dirty(trunk));
          auto b = trunk->get_contents();
          write_be32(b.data() + 4, k + 1);
          write_be32(b.data() + 8 + 4 * size_t{k}, n);
          // The page is on the list now, so its pin is dropped. The next step is set after the
          // reset, which would otherwise erase it; from then on a wait inside ptrmap_put resumes
          // at the map entry alone.
          free_.reset();
          if (get_auto_vacuum_mode() != AutoVacuumMode::Full) return io::io_done();
          free_.kind = K::WritePtrmap;
          break;
        }
        // The head trunk is full, so the freed page becomes a new trunk in front of it.
        free_.kind = K::NewTrunk;
        break;
      }
      case K::NewTrunk: {
        PageRef page = free_.page;
        if (!page->is_loaded()) return Err(TolveError::internal("page should be loaded"));
        if (page->get_id() != n) return Err(TolveError::internal("page has unexpected id"));
        QTRY_VOID(add_dirty(page));
        auto b = page->get_contents();
        // The link takes the old head, or 0 when the list was empty, which marks the end. The
        // header is pointed at page n only after both fields are written.
        write_be32(b.data(), h.freelist_trunk_page());
        write_be32(b.data() + 4, 0);
        h.set_freelist_trunk_page(n);
        free_.reset();
        if (get_auto_vacuum_mode() != AutoVacuumMode::Full) return io::io_done();
        free_.kind = K::WritePtrmap;
        break;
      }
      case K::WritePtrmap: {
        // An auto-vacuum file maps every free page as such; without the
        // entry the file fails an integrity check.
        QTRY_IO(ptrmap_put(n, PtrmapType::FreePage, 0));
        free_.reset();
        return io::io_done();
      }
    }
  }
}

// Returns the header's count of free pages; no trunk page is walked. It blocks until page 1 has
// been read.
Result<uint32_t> Pager::freepage_list() {
  PageRef p1 = QTRY(read_header_page_blocking());
  return HeaderRef(p1).borrow().freelist_pages();
}

// Writes the map entry of page p in two passes. The first finds the map page and the offset, reads
// the page and stores both in vacuum_; the second finds them there, writes the entry and clears
// the reference. A call that resumes after a wait goes straight to the second pass and uses the
// stored offset.
io::IOStep<io::Unit> Pager::ptrmap_put(uint32_t p, PtrmapType type, uint32_t parent) {
  QTRACE("ptrmap_put(page_idx = {}, entry_type = {}, parent_page_no = {})", p, ptrmap_type_name(type), parent);
  for (;;) {
    {
      std::lock_guard g(vacuum_mu_);
      if (PageRef m = vacuum_.ptrmap_page) {
        size_t off = vacuum_.ptrmap_offset;
        if (!m->is_loaded()) return Err(TolveError::internal("page should be loaded"));
        QTRY_VOID(add_dirty(m));
        auto b = m->get_contents();
        // The offset was worked out from the header's geometry in the first pass, so it is checked
        // here against the bytes really held before 5 of them are written.
        if (b.size() < off + 5)
          return Err(TolveError::internal(fmt::format(
              "Ptrmap offset {} + entry size {} out of bounds for page {} (actual data len {})", off, 5, m->get_id(),
              b.size())));
        b[off] = static_cast<uint8_t>(type);
        write_be32(b.data() + off + 1, parent);
        // Clearing the reference marks the work as finished. If it stayed, the next call would
        // write its entry at this page's old offset.
        vacuum_.ptrmap_page.reset();
        return io::io_done();
      }
    }
    PageRef p1 = QTRY_IO(read_header_page());
    const DatabaseHeader h = HeaderRef(p1).borrow();
    if (h.page_size().get() < kMinPageSize) return Err(TolveError::corrupt("assertion failed: page_size >= PageSize :: MIN as usize"));
    QTRY_VOID(check_geometry(h, nullptr));
    PtrmapGeometry geo{usable_of(h)};
    // Page 1 is the header and page 2 the first map page; neither these nor the later map pages
    // have entries of their own.
    if (p < 3 || geo.is_ptrmap_page(p))
      return Err(TolveError::internal(
          fmt::format("Cannot set ptrmap entry for page {}: it's a header/ptrmap page or invalid.", p)));
    uint32_t m = geo.map_page_of(p);
    if (p > m + geo.entries_per_page())
      return Err(TolveError::internal(fmt::format("Page {} is not mapped by the data page range [{}, {}] of ptrmap page {}",
                                                  p, m + 1, m + geo.entries_per_page(), m)));
    // An entry is one type byte and a 4-byte parent number, and the first entry belongs to the
    // page right after the map page. For map page 2 and p = 5 the offset is 5 * (5 - 2 - 1) = 10.
    size_t off = size_t{5} * (p - m - 1);
    QTRACE("ptrmap_put(page_idx = {}, entry_type = {}, parent_page_no = {}) = ptrmap_pg_no = {}, offset_in_ptrmap_page = {}",
           p, ptrmap_type_name(type), parent, m, off);
    auto r = QTRY(read_page(m));
    if (r.is_io()) return std::move(r.completions());
    auto [page, c] = std::move(r).value();
    bool pending = QTRY(read_pending(c));
    {
      // Stored even while the read is pending, so that the repeated call finds the page and
      // doesn't ask for it again.
      std::lock_guard g(vacuum_mu_);
      vacuum_.ptrmap_page = page;
      vacuum_.ptrmap_offset = off;
    }
    if (pending) return io::IOResult<io::Unit>::io(*c);
  }
}

// Without auto-vacuum a new root is just an allocated leaf page. In full mode the call goes
// through Start, Allocate and Write, kept in vacuum_.create, to keep the header's largest root and
// the pointer map in step with the new page. If both flag bits are set, the table bit wins.
io::IOStep<uint32_t> Pager::btree_create(CreateBTreeFlags flags) {
  PageType type;
  if (flags.bits & CreateBTreeFlags::kTable) {
    type = PageType::TableLeaf;
  } else if (flags.bits & CreateBTreeFlags::kIndex) {
    type = PageType::IndexLeaf;
  } else {
    return Err(TolveError::invalid_argument("internal error: entered unreachable code: Invalid flags state"));
  }
  switch (get_auto_vacuum_mode()) {
    case AutoVacuumMode::None: {
      PageRef p = QTRY_IO(do_allocate_page(type, 0));
      return io::IOResult<uint32_t>::done(static_cast<uint32_t>(p->get_id()));
    }
    case AutoVacuumMode::Incremental: return Err(TolveError::internal("Incremental auto-vacuum is not supported"));
    case AutoVacuumMode::Full: break;
  }
  using C = VacuumState::Create;
  for (;;) {
    C step;
    uint32_t root;
    {
      // The step and root are copied out and the lock released, because ptrmap_put takes the same
      // mutex while this loop is running.
      std::lock_guard g(vacuum_mu_);
      step = vacuum_.create;
      root = vacuum_.root;
    }
    switch (step) {
      case C::Start: {
        PageRef p1 = QTRY_IO(read_header_page());
        if (HeaderRef(p1).borrow().vacuum_mode_largest_root_page() == 0)
          return Err(TolveError::corrupt("Largest root page number cannot be 0 because that is set to 1 when creating the database with "
              "autovacuum enabled"));
        std::lock_guard g(vacuum_mu_);
        vacuum_.create = C::Allocate;
        break;
      }
      case C::Allocate: {
        PageRef p = QTRY_IO(do_allocate_page(type, 0));
        auto r = static_cast<uint32_t>(p->get_id());
        HeaderRefMut hm = QTRY_IO(header_mut());
        DatabaseHeader h = hm.borrow_mut();
        // A root reused from the free list can have a lower number than earlier roots, so the
        // header value is only ever raised here.
        if (h.vacuum_mode_largest_root_page() < r) {
          QTRACE("Updating largest root page in header from {} to {}", h.vacuum_mode_largest_root_page(), r);
          h.set_vacuum_mode_largest_root_page(r);
        }
        std::lock_guard g(vacuum_mu_);
        vacuum_.create = C::Write;
        // Remembered because ptrmap_put may have to wait; the repeated call then writes the entry
        // for this root instead of allocating another.
        vacuum_.root = r;
        break;
      }
      case C::Write: {
        QTRY_IO(ptrmap_put(root, PtrmapType::RootPage, 0));
        std::lock_guard g(vacuum_mu_);
        vacuum_.create = C::Start;
        vacuum_.root = 0;
        return io::IOResult<uint32_t>::done(root);
      }
    }
  }
}

// Writes the mode to the header as two fields: None gives 0 and 0, Full gives 1 and 0, Incremental
// gives 1 and 1. A nonzero largest root is what marks a file as auto-vacuum, and btree_create
// relies on it. The in-memory mode is stored only after the header fields are set.
Result<void> Pager::persist_auto_vacuum_mode(AutoVacuumMode mode) {
  const uint32_t largest = mode == AutoVacuumMode::None ? 0 : 1;
  const uint32_t incremental = mode == AutoVacuumMode::Incremental ? 1 : 0;
  if (!is_initialized()) {
    auto r = QTRY(header_mut());
    if (r.is_io()) return Err(TolveError::internal("fresh database auto-vacuum setup should not do any IO"));
    DatabaseHeader h = r.value().borrow_mut();
    h.set_vacuum_mode_largest_root_page(largest);
    h.set_incremental_vacuum_enabled(incremental);
    {
      // Before the database is initialized the header exists only in memory, so the dirty set is
      // emptied and this setup leaves no page waiting to be written.
      std::unique_lock g(dirty_mu_);
      dirty_.clear();
      note_dirty_reset();
    }
    auto_vacuum_mode_.store(static_cast<uint8_t>(mode), std::memory_order_release);
    return {};
  }
  for (;;) {
    auto r = QTRY(header_mut());
    // Unlike the step functions above, this one blocks: it waits for the header read and then
    // tries again.
    if (r.is_io()) {
      QTRY_VOID(io_->wait_for_completion(r.completions().single));
      continue;
    }
    DatabaseHeader h = r.value().borrow_mut();
    h.set_vacuum_mode_largest_root_page(largest);
    h.set_incremental_vacuum_enabled(incremental);
    auto_vacuum_mode_.store(static_cast<uint8_t>(mode), std::memory_order_release);
    return {};
  }
}

}  // namespace quarn_core::storage

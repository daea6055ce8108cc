#include "quarn_core/storage/pager.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quarn_core/invariant.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager_internal.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core::storage {

using pager_detail::valid_page_size;

namespace {

// An encrypted page's cipher works on pages of the database's size.
void cipher_follows_page_size(Pager& p, uint32_t size) {
  const IOContext ctx = p.io_context();
  if (ctx.kind() != IOContext::Kind::Encryption) return;
  const EncryptionContext& enc = *ctx.encryption_context();
  if (enc.page_size() != size) p.set_io_context(IOContext::encryption(enc.with_page_size(size)));
}

}  // namespace

// ---------------------------------------------------------------- small types

std::string CreateBTreeFlags::debug() const { return fmt::format("CreateBTreeFlags({})", bits); }

const char* ptrmap_type_name(PtrmapType t) {
  switch (t) {
    case PtrmapType::RootPage: return "RootPage";
    case PtrmapType::FreePage: return "FreePage";
    case PtrmapType::Overflow1: return "Overflow1";
    case PtrmapType::Overflow2: return "Overflow2";
    case PtrmapType::BTreeNode: return "BTreeNode";
  }
  return "?";
}

std::string CommitState::debug() const {
  static const char* names[] = {"PrepareWal",    "PrepareWalSync", "GetDbSize",     "ScanAndIssueReads",
                                "WaitBatchedReads", "PrepareFrames", "WaitWrites",   "WaitSync",
                                "WalCommitDone", "AutoCheckpoint"};
  const char* n = names[static_cast<size_t>(kind)];
  if (kind == CommitStateKind::ScanAndIssueReads || kind == CommitStateKind::WaitBatchedReads ||
      kind == CommitStateKind::PrepareFrames)
    return fmt::format("{} {{ db_size: {} }}", n, db_size);
  return n;
}

void btree_init_page(const PageRef& page, PageType type, size_t offset, size_t usable_space) {
  write_empty_btree_page(page->get_contents(), static_cast<uint8_t>(type), offset, static_cast<uint32_t>(usable_space));
}

// ---------------------------------------------------------------- construction

Pager::Pager(DatabaseStorageRef db_file, WalRef wal, std::shared_ptr<io::IO> io, std::unique_ptr<PageCache> cache,
             std::shared_ptr<BufferPool> pool, std::shared_ptr<std::mutex> page1_alloc_lock,
             std::shared_ptr<PendingPage1> pending_page1)
    : db_file_(std::move(db_file)),
      wal_(std::move(wal)),
      io_(std::move(io)),
      cache_(std::move(cache)),
      pool_(std::move(pool)),
      savepoints_(std::make_shared<SavepointList>()),
      page1_alloc_lock_(std::move(page1_alloc_lock)),
      pending_page1_(std::move(pending_page1)) {
  if (!cache_) cache_ = std::make_unique<PageCache>();
  {
    std::unique_lock g(cache_mu_);
    cache_->count_drops_in(&path_changes_);
  }
  if (!page1_alloc_lock_) page1_alloc_lock_ = std::make_shared<std::mutex>();
  if (!pending_page1_) pending_page1_ = std::make_shared<PendingPage1>();
  page1_state_ = pending_page1_->is_empty() ? Page1AllocState::Done : Page1AllocState::Start;
}

Pager::~Pager() = default;

void Pager::set_wal(WalRef wal) {
  {
    std::shared_lock g(ctx_mu_);
    if (wal) wal->set_io_context(io_ctx_);
  }
  wal_ = std::move(wal);
}

void Pager::set_io_context(IOContext ctx) {
  std::unique_lock g(ctx_mu_);
  io_ctx_ = std::move(ctx);
  io_ctx_plain_.store(io_ctx_.kind() == IOContext::Kind::None, std::memory_order_release);
  if (wal_) wal_->set_io_context(io_ctx_);
}

Result<void> Pager::set_encryption_context(CipherMode mode, const EncryptionKey& key) {
  if (!encryption_enabled_.load()) {
    return Err(TolveError::invalid_argument(
        "encryption is an opt in feature. enable it via passing `--experimental-encryption`"));
  }
  const uint32_t size = page_size_.load();
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return Err(TolveError::internal("invalid page size stored"));
  auto ctx = QTRY(EncryptionContext::create(mode, key, size));
  QTRY_VOID(clear_page_cache(false));
  set_io_context(IOContext::encryption(std::move(ctx)));
  // A database not made yet reserves the cipher's bytes in every page.
  if (!is_initialized()) reserved_space_.store(0xffff);
  forget_schema_cookie();
  return {};
}

IOContext Pager::io_context() const {
  std::shared_lock g(ctx_mu_);
  return io_ctx_;
}

io::FileSyncType Pager::get_sync_type() const {
  uint8_t v = sync_type_.load() & 0x7f;
  // Only set_sync_type stores it, from the enum.
  if (v > 1) invariant_broken(fmt::format("Invalid FileSyncType discriminant: {}", v));
  return static_cast<io::FileSyncType>(v);
}

// ---------------------------------------------------------------- log transactions

Result<void> Pager::begin_read_tx() {
  if (!wal_) return {};
  bool changed = QTRY(wal_->begin_read_tx());
  if (!changed) return {};
  forget_schema_cookie();
  adopt_page1_made_elsewhere();
  // Another connection committed: only the pages its frames name are stale.
  // Past half the cache, or when a page cannot go (pinned, dirty), the whole
  // cache goes instead.
  if (auto pages = wal_->take_changed_pages()) {
    invalidate_all_cursors();
    std::unique_lock c(cache_mu_);
    bool dropped = pages->size() <= cache_->capacity() / 2;
    for (size_t i = 0; dropped && i < pages->size(); ++i)
      dropped = cache_->delete_page(PageCacheKey((*pages)[i])).has_value();
    if (dropped) return {};
  }
  return clear_page_cache(false);
}

Result<void> Pager::begin_write_tx() {
  if (!wal_) return {};
  QTRY_VOID(wal_->begin_write_tx(WAL_WRITE_TX_RESTART));
  materialize_savepoint_wal_positions();
  return {};
}

void Pager::end_read_tx() {
  if (wal_) wal_->end_read_tx();
}

// ---------------------------------------------------------------- page reads

namespace {
// Turns a page the cache gave up (the caller's reference its only one, no
// pin, no lock) into an empty page `n` about to be read, its bytes kept for
// the read to fill: nothing else holds the page, so nothing borrows them.
void renumber_for_read(Page& page, size_t n) {
  page.clear_loaded();
  page.get().set_has_bytes(false);
  page.clear_dirty();
  page.clear_spilled();
  page.set_dirty_stamp(0);
  page.get().overflow_cells.clear();
  page.set_id(n);
}
}  // namespace


io::IOStep<std::pair<PageRef, std::optional<io::Completion>>> Pager::read_page(int64_t n) {
  using Out = std::pair<PageRef, std::optional<io::Completion>>;
  QTRACE("read_page_nonblock(page_idx = {})", n);
  if (n < 0) return Err(TolveError::internal(fmt::format("negative page number {}", n)));
  const PageCacheKey key(static_cast<size_t>(n));
  // The cache first: a page leaves the pending reads only once it is in
  // the cache, and a pending read whose insertion waits for a spill is not
  // in the cache, so the order changes no answer; a hit, the common case,
  // then takes one lock instead of two. A miss in a full cache takes its
  // victim in the same hold (below); should the page turn out to be on
  // its way already (a pending read, page 1 not yet written), the victim
  // is merely evicted early.
  PageRef victim;
  // A full cache that had no page to give up has none either when the read
  // is done (only a spill makes one): the insertion goes to the spill
  // without looking again.
  bool no_victim = false;
  // The victim already filed under `n` in the same hold, locked for the
  // read. Only while no read is pending (one could be this very page), and
  // never for page 1 (it may be the one not yet written).
  bool refiled = false;
  bool spill_first = false;
  {
    std::unique_lock g(cache_mu_);
    PageRef cached = QTRY(cache_->get(key));
    if (!cached && n != 1 && cache_->spill_due()) {
      // Dirty pages have crowded the clean ones down to the share the
      // spill threshold keeps: evicting on would take the last clean pages,
      // the interior ones every descent goes through among them, and read
      // them back on the next rows, while the dirty pages a scattered
      // write left behind wait for the commit untouched. A batch of them
      // goes to the log first, as an LRU cache would pass them on. A spill
      // that freed nothing (pinned pages, a count the commit made stale) is
      // not tried again for a while: it would walk the cache on every miss.
      // Page 1 is read under the header's lock, where no spill may start.
      if (spill_pause_ == 0) spill_first = true;
      else --spill_pause_;
    }
    if (spill_first) {
      // Spilled below, with the lock let go.
    } else if (!cached) {
      // A cache exactly full that gave refile_victim nothing has nothing for
      // evict_for_reuse either: the same walk would be made again.
      bool looked = false;
      if (n != 1 && pending_read_count_.load(std::memory_order_acquire) == 0) {
        looked = cache_->capacity() != 0 && cache_->len() == cache_->capacity();
        victim = cache_->refile_victim(key.pgno);
        refiled = victim != nullptr;
      }
      if (!refiled && !looked) victim = cache_->evict_for_reuse();
      no_victim = !victim && cache_->capacity() != 0 && cache_->len() >= cache_->capacity();
    } else {
      if (cached->get_id() != static_cast<size_t>(n))
        return Err(TolveError::internal(fmt::format("attempted to read page but got different page | expected_page={}, actual_page={}", n,
                        cached->get_id())));
      // Moved, not copied: a copy is one more pair of atomic count changes
      // on every page a walk enters.
      if (cached->is_loaded()) return io::IOResult<Out>::done(Out{std::move(cached), std::nullopt});
      return io::IOResult<Out>::io(io::Completion());
    }
  }
  if (spill_first) {
    auto spilled = QTRY(try_spill_dirty_pages());
    if (spilled.is_io()) return std::move(spilled.completions());
    {
      std::unique_lock g(cache_mu_);
      if (cache_->spill_due()) spill_pause_ = std::max<size_t>(cache_->capacity() / 8, 1);
    }
    return read_page(n);
  }
  // Until the first write puts page 1 in the file, the file is empty and
  // the page the database starts from (an empty schema table) is the one
  // every reader must see, as the header reads do.
  if (n == 1) {
    if (PageRef p = pending_page1_->load()) return io::IOResult<Out>::done(Out{std::move(p), std::nullopt});
  }
  if (refiled) {
    // The cache's reference keeps the page alive through a failed read.
    Page* const raw = victim.get();
    auto read = read_into(n, std::move(victim), std::nullopt, false);
    if (!read) {
      // Nothing came in: the entry goes rather than stay locked.
      raw->clear_locked();
      std::unique_lock g(cache_mu_);
      (void)cache_->_delete(key, true);
      return Err(std::move(read).error());
    }
    auto& [page, c] = *read;
    std::optional<io::Completion> completion;
    // A read done within the call leaves the empty completion.
    if (!c.is_empty() && !(c.finished() && c.succeeded())) completion = std::move(c);
    return io::IOResult<Out>::done(Out{std::move(page), std::move(completion)});
  }
  PageRef page;
  std::optional<io::Completion> completion;
  bool pending = false;
  if (pending_read_count_.load(std::memory_order_acquire) != 0) {
    std::shared_lock g(pending_mu_);
    if (auto it = pending_reads_.find(n); it != pending_reads_.end()) {
      page = it->second.page;
      completion = it->second.completion;
      pending = true;
    }
  }
  if (!pending) {
    QTRACE("read_page(page_idx = {}) = reading page from disk", n);
    // A full cache gave up a page for this one: the miss reads into its
    // object and buffer instead of making new ones and freeing the old.
    if (victim) {
      renumber_for_read(*victim, static_cast<size_t>(n));
    } else {
      victim = Page::new_(n);
    }
    auto [p, c] = QTRY(read_into(n, std::move(victim), std::nullopt, false));
    page = std::move(p);
    completion = std::move(c);
  }
  for (;;) {
    CacheResult r;
    if (no_victim) {
      no_victim = false;
      r = std::unexpected(CacheError::full());
    } else {
      std::unique_lock g(cache_mu_);
      r = cache_->_insert(key, page, false, false);
    }
    if (r) break;
    if (r.error().kind() == CacheError::Kind::KeyExists)
      return Err(TolveError::internal("internal error: entered unreachable code: Page should not exist in cache after get() miss"));
    if (r.error().kind() != CacheError::Kind::Full) return Err(r.error().into_tolve());
    // The cache must spill first, which may wait: the read is remembered
    // so that the call made again finds it instead of reading twice.
    if (!pending) {
      std::unique_lock g(pending_mu_);
      pending_reads_[n] = PendingRead{completion, page};
      pending_read_count_.store(pending_reads_.size(), std::memory_order_release);
      pending = true;
    }
    auto spilled = QTRY(try_spill_dirty_pages());
    if (spilled.is_io()) return std::move(spilled.completions());
    std::unique_lock g(cache_mu_);
    auto f = cache_->force_insert_page(key, page);
    if (!f && f.error().kind() != CacheError::Kind::KeyExists) return Err(f.error().into_tolve());
    break;
  }
  if (pending) {
    std::unique_lock g(pending_mu_);
    pending_reads_.erase(n);
    pending_read_count_.store(pending_reads_.size(), std::memory_order_release);
  }
  // A read that finished well leaves nothing to wait for or to check.
  if (completion && completion->finished() && completion->succeeded()) completion.reset();
  return io::IOResult<Out>::done(Out{std::move(page), std::move(completion)});
}

void Pager::LocalMutex::wait() {
  for (;;) {
    while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    if (!held_.exchange(true, std::memory_order_acquire)) return;
  }
}

// The hit path of a walk: the cache is read without its lock. Only the
// thread running this pager's connection ever changes the cache (the
// protocol in page_cache.h), so a look-up from that thread, the only one
// that calls these, meets no writer; the lock is for the holders that
// change the cache and for those that take several steps over it.
PageRef Pager::cached_page(size_t n) NO_THREAD_SAFETY_ANALYSIS { return cache_->get_loaded(n); }

bool Pager::pin_cached_page(size_t n, PageRef& slot) NO_THREAD_SAFETY_ANALYSIS {
  return cache_->pin_loaded(n, slot);
}

bool Pager::visit_cached_pages(std::span<const uint32_t> pgnos, bool (*visit)(void* ctx, const Page& page), void* ctx) {
  std::unique_lock g(cache_mu_);
  for (const uint32_t n : pgnos) {
    const Page* page = cache_->peek_loaded(n);
    if (!page || page->get_id() != n || !visit(ctx, *page)) return false;
  }
  return true;
}

Result<std::pair<PageRef, io::Completion>> Pager::read_page_no_cache(int64_t n, std::optional<uint64_t> watermark,
                                                                     bool allow_empty_read) {
  QTRACE("read_page_no_cache(page_idx = {})", n);
  if (n < 0) return Err(TolveError::internal("assertion failed: page_idx >= 0"));
  return read_into(n, Page::new_(n), watermark, allow_empty_read);
}

Result<std::pair<PageRef, io::Completion>> Pager::read_into(int64_t n, PageRef page, std::optional<uint64_t> watermark,
                                                            bool allow_empty_read) {
  if (wal_) {
    auto frame = QTRY(wal_->find_frame(static_cast<uint64_t>(n), watermark));
    if (frame) {
      auto c = QTRY(wal_->read_frame(*frame, page, *pool_));
      return std::pair{std::move(page), std::move(c)};
    }
  } else if (watermark && *watermark != 0) {
    return Err(TolveError::internal("frame_watermark must be either None or Some(0) because DB has no WAL and read with other watermark is "
        "invalid"));
  }
  page->set_locked();
  // A miss outside the log: the plain context, by far the common one, is
  // read in place instead of copied out under the lock.
  static const IOContext kPlain;
  const bool plain = io_ctx_plain_.load(std::memory_order_acquire);
  IOContext other;
  if (!plain) other = io_context();
  auto c = begin_read_page(*db_file_, *pool_, page, static_cast<size_t>(n), allow_empty_read, plain ? kPlain : other);
  if (!c) {
    page->clear_locked();
    return Err(c.error());
  }
  return std::pair{std::move(page), std::move(*c)};
}

Result<void> Pager::upsert_page_in_cache(size_t n, PageRef page, bool must_be_dirty) {
  std::unique_lock g(cache_mu_);
  if (must_be_dirty && !page->is_dirty()) return Err(TolveError::internal(fmt::format("page must be dirty for upsert | page_id={}", n)));
  auto r = cache_->force_upsert_page(PageCacheKey(n), page);
  if (!r) return Err(TolveError::internal(fmt::format("Failed to insert loaded page {} into cache: {}", n, r.error().debug())));
  page->set_loaded();
  page->clear_wal_tag();
  return {};
}

// The cache counts the entries eviction may take; a cached page that turns
// dirty (or stops being spilled) stops counting, a spilled one starts.
// Caller holds the cache lock.
void Pager::change_counted_page(const PageRef& page, const std::function<void()>& change) {
  cache_->change_counted(page->get_id(), page.get(), change);
}

namespace {
// The two low bits of a dirty epoch: add_dirty sets one of them once it has
// seen the savepoint list empty, or not, in that epoch.
constexpr uint64_t kNoSavepointBit = 1, kSavepointBit = 2;
}  // namespace

uint64_t Pager::next_dirty_epoch() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(4, std::memory_order_relaxed) + 4;
}

Result<void> Pager::add_dirty_slow(const PageRef& page) {
  if (!page->is_loaded())
    return Err(TolveError::internal(fmt::format("page must be loaded in add_dirty() so its contents can be subjournaled | page_id={}",
                    page->get_id())));
  note_write_to(*page);
  uint64_t epoch = dirty_epoch_.load(std::memory_order_acquire);
  // Most writes run with no savepoint open. Opening or ending one moves the
  // epoch, so once the list was seen empty in this epoch the first dirtying
  // of every further page skips the list's lock, and once it was seen
  // holding a savepoint the journaling is asked at once.
  if (epoch & kSavepointBit) {
    QTRY_VOID(subjournal_page_if_required(page));
  } else if (!(epoch & kNoSavepointBit)) {
    bool none;
    {
      std::shared_lock sp(savepoints_->mu);
      none = savepoints_->items.empty();
    }
    if (!none) QTRY_VOID(subjournal_page_if_required(page));
    // (Had the epoch moved meanwhile, the page keeps the old one's stamp.)
    const uint64_t mark = none ? kNoSavepointBit : kSavepointBit;
    if (uint64_t seen = epoch; dirty_epoch_.compare_exchange_strong(seen, epoch | mark, std::memory_order_acq_rel))
      epoch |= mark;
  }
  std::unique_lock g(dirty_mu_);
  page->set_dirty_stamp(epoch);
  dirty_.insert(static_cast<uint32_t>(page->get_id()));
  if (!page->is_dirty() || page->is_spilled()) {
    std::unique_lock c(cache_mu_);
    // Called here rather than through change_counted_page: a page's first
    // dirtying is on every write's path, and a std::function is a call and
    // an indirect jump more for it.
    cache_->change_counted(page->get_id(), page.get(), [&] { page->set_dirty(); });
  } else {
    page->set_dirty();
  }
  return {};
}

Result<void> Pager::clear_page_cache(bool clear_dirty, CursorPositions positions) {
  invalidate_all_cursors(positions);
  std::unique_lock d(dirty_mu_);
  std::unique_lock c(cache_mu_);
  for (uint32_t n : dirty_.to_vector()) {
    auto p = cache_->get(PageCacheKey(n));
    if (p && *p) (*p)->clear_dirty();
  }
  // Without clear_dirty a dirty page refuses the clear: the caller asked in
  // the middle of a write.
  if (auto r = cache_->clear(clear_dirty); !r)
    return Err(TolveError::internal("Failed to clear page cache: " + r.error().debug()));
  if (clear_dirty) dirty_.clear();
  note_dirty_reset();
  return {};
}

bool Pager::change_page_cache_size(size_t capacity) {
  std::unique_lock g(cache_mu_);
  if (capacity == cache_->capacity()) return false;
  return !cache_->resize(capacity).has_value();
}

void Pager::keep_clean_share(unsigned percent) {
  std::unique_lock g(cache_mu_);
  cache_->set_spill_percent(100 - std::min(percent, 99u));
}

std::vector<uint32_t> Pager::dirty_page_numbers() const {
  std::shared_lock g(dirty_mu_);
  return dirty_.to_vector();
}

size_t Pager::dirty_page_count() const {
  std::shared_lock g(dirty_mu_);
  return dirty_.size();
}

void Pager::with_cache(const std::function<void(PageCache&)>& f) {
  std::unique_lock g(cache_mu_);
  f(*cache_);
}

uint8_t Pager::reserved_space_from_context() const { return reserved_space_for(io_context()); }

Result<PageRef> Pager::read_header_page_blocking() {
  return io::block_on(*io_, [&] { return read_header_page(); });
}

Result<void> Pager::ensure_page_size_known() {
  if (valid_page_size(page_size_.load())) return {};
  PageRef p1 = QTRY(read_header_page_blocking());
  uint32_t ps = HeaderRef(p1).borrow().page_size().get();
  if (!valid_page_size(ps)) return Err(TolveError::corrupt(fmt::format("invalid page size in database header: {}", ps)));
  page_size_.store(ps);
  return {};
}

Result<size_t> Pager::learn_usable_space() {
  // A failed read is reported and nothing is cached, so that the next call
  // reads page 1 again instead of living with a guessed geometry.
  QTRY_VOID(ensure_page_size_known());
  uint16_t rs = reserved_space_.load();
  if (rs == 0xffff) {
    if (!is_initialized()) {
      rs = reserved_space_from_context();
    } else {
      PageRef p1 = QTRY(read_header_page_blocking());
      rs = HeaderRef(p1).borrow().reserved_space();
    }
    reserved_space_.store(rs);
  }
  return size_t{page_size_.load()} - rs;
}

io::IOStep<uint32_t> Pager::set_max_page_count(uint32_t requested) {
  PageRef p1 = QTRY_IO(read_header_page());
  uint32_t size = HeaderRef(p1).borrow().database_size();
  uint32_t m = std::max(requested, size);
  max_page_count_.store(m);
  return io::IOResult<uint32_t>::done(m);
}

// ---------------------------------------------------------------- cursor registry

namespace {
// Entries added to any pager's registry so far, each counted once it is in
// its list (under the registry's lock): a writer's list of peers filled when
// the count stood at c still names every peer while the count is c.
std::atomic<uint64_t> registry_additions{0};
// Calls taking an entry out, each counted under the registry's lock.
std::atomic<uint64_t> registry_removals{0};
}  // namespace

uint64_t cursor_registry_additions() { return registry_additions.load(std::memory_order_acquire); }
uint64_t cursor_registry_removals() { return registry_removals.load(std::memory_order_acquire); }

void Pager::register_cursor(int64_t root, const CursorRegistration& cursor) {
  std::lock_guard g(registry_mu_);
  registry_[root].push_back(cursor);
  registry_additions.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<PeerCursor> Pager::register_cursor_with_peers(int64_t root, const CursorRegistration& cursor) {
  std::lock_guard g(registry_mu_);
  std::vector<PeerCursor>& list = registry_[root];
  list.push_back(cursor);
  registry_additions.fetch_add(1, std::memory_order_acq_rel);
  std::vector<PeerCursor> out;
  if (list.size() < 2) return out;
  for (const auto& p : list) {
    auto live = p.lock();
    if (live && live.get() != cursor.get()) out.push_back(p);
  }
  return out;
}

void Pager::unregister_cursor(int64_t root, const RegisteredCursor* cursor) {
  std::lock_guard g(registry_mu_);
  auto it = registry_.find(root);
  if (it == registry_.end()) return;
  // Entries of cursors already gone go too. An emptied list stays, with its
  // room, for the next cursor on the tree: a statement run once per row
  // opens and closes its cursors once per row.
  std::erase_if(it->second, [&](const PeerCursor& p) {
    auto live = p.lock();
    return !live || live.get() == cursor;
  });
  registry_removals.fetch_add(1, std::memory_order_acq_rel);
}

void Pager::invalidate_all_cursors(CursorPositions positions) {
  std::vector<CursorRegistration> all;
  {
    std::lock_guard g(registry_mu_);
    for (const auto& [root, list] : registry_)
      for (const auto& p : list)
        if (auto live = p.lock()) all.push_back(std::move(live));
  }
  for (const auto& c : all) c->invalidate_btree_cache(positions);
}

std::vector<PeerCursor> Pager::snapshot_peers_for_root(int64_t root, const RegisteredCursor* cursor) {
  std::lock_guard g(registry_mu_);
  std::vector<PeerCursor> out;
  auto it = registry_.find(root);
  if (it == registry_.end() || it->second.size() < 2) return out;
  for (const auto& p : it->second) {
    auto live = p.lock();
    if (live && live.get() != cursor) out.push_back(p);
  }
  return out;
}

bool Pager::visit_peers_for_root(int64_t root, const RegisteredCursor* cursor,
                                 quarn_common::FunctionRef<void(RegisteredCursor&)> each) {
  std::lock_guard g(registry_mu_);
  auto it = registry_.find(root);
  if (it == registry_.end() || it->second.size() < 2) return false;
  bool any = false;
  for (const auto& p : it->second) {
    auto live = p.lock();
    if (!live || live.get() == cursor) continue;
    any = true;
    each(*live);
  }
  return any;
}

Result<void> Pager::begin_vacuum_blocking_tx() {
  if (!is_initialized())
    return Err(TolveError::internal(
        "begin_vacuum_blocking_tx can be done on an initialized database (page 1 must already be allocated)"));
  if (!wal_) return Err(TolveError::internal("begin_vacuum_blocking_tx requires WAL mode"));
  QTRY_VOID(wal_->begin_vacuum_blocking_tx());
  QTRY_VOID(clear_page_cache(false));
  forget_schema_cookie();
  return {};
}

// ---------------------------------------------------------------- header and page 1

io::IOStep<PageRef> Pager::read_header_page() {
  std::lock_guard g(header_mu_);
  if (!header_state_.reading) {
    if (PageRef p = pending_page1_->load()) return io::IOResult<PageRef>::done(p);
    auto r = QTRY(read_page(1));
    if (r.is_io()) return std::move(r.completions());
    auto [page, c] = std::move(r).value();
    // A hit (every allocation of a page asks for the header) or a read done
    // within the call: nothing to wait for, so no state to keep for the
    // next call.
    if (!c) {
      if (!page->is_loaded()) return Err(TolveError::internal("page should be loaded"));
      if (page->get_id() != 1) return Err(TolveError::internal("incorrect header page id"));
      return io::IOResult<PageRef>::done(std::move(page));
    }
    header_state_ = HeaderRefState{true, page, c};
    if (c && !c->finished()) return io::IOResult<PageRef>::io(*c);
  }
  auto& st = header_state_;
  if (st.completion) {
    if (!st.completion->finished()) return io::IOResult<PageRef>::io(*st.completion);
    if (!st.completion->succeeded()) {
      auto e = st.completion->get_error().value_or(CompletionError::io_error(0, "read"));
      header_state_ = HeaderRefState{};
      return Err(TolveError::completion(e));
    }
  }
  PageRef page = st.page;
  header_state_ = HeaderRefState{};
  if (!page->is_loaded()) return Err(TolveError::internal("page should be loaded"));
  if (page->get_id() != 1) return Err(TolveError::internal("incorrect header page id"));
  return io::IOResult<PageRef>::done(page);
}

io::IOStep<HeaderRefMut> Pager::header_mut() {
  PageRef p1 = QTRY_IO(read_header_page());
  QTRY_VOID(add_dirty(p1));
  return io::IOResult<HeaderRefMut>::done(HeaderRefMut(p1));
}

std::optional<uint32_t> Pager::cached_schema_cookie() const {
  uint64_t v = schema_cookie_.load();
  if (v == ~uint64_t{0}) return std::nullopt;
  return static_cast<uint32_t>(v);
}

io::IOStep<uint32_t> Pager::get_schema_cookie() {
  if (auto c = cached_schema_cookie()) return io::IOResult<uint32_t>::done(*c);
  PageRef p1 = QTRY_IO(read_header_page());
  uint32_t c = HeaderRef(p1).borrow().schema_cookie();
  schema_cookie_.store(c);
  return io::IOResult<uint32_t>::done(c);
}

io::IOStep<io::Unit> Pager::maybe_allocate_page1() {
  QTRACE("maybe_allocate_page1");
  if (is_initialized()) return io::io_done();
  std::unique_lock l(*page1_alloc_lock_, std::try_to_lock);
  if (!l.owns_lock()) return io::IOResult<io::Unit>::io(io::Completion());
  if (is_initialized()) return io::io_done();
  auto r = QTRY(allocate_page1());
  if (r.is_io()) return std::move(r.completions());
  return io::io_done();
}

io::IOStep<PageRef> Pager::allocate_page1() {
  std::lock_guard g(page1_mu_);
  switch (page1_state_) {
    case Page1AllocState::Start: {
      if (is_initialized()) return Err(TolveError::internal("page 1 is already allocated"));
      QTRACE("allocate_page1(Start)");
      PageRef pending = pending_page1_->load();
      if (!pending) return Err(TolveError::internal("DB should not be initialized and should not do any IO"));
      std::vector<uint8_t> hdr(pending->get().as_slice().begin(),
                               pending->get().as_slice().begin() + kDatabaseHeaderSize);
      DatabaseHeader h(hdr);
      schema_cookie_.store(h.schema_cookie());
      if (h.database_size() != 0) return Err(TolveError::internal("assertion failed: header.database_size == 0"));
      h.set_database_size(1);
      uint16_t rs = reserved_space_.load();
      if (rs == 0xffff) {
        rs = reserved_space_from_context();
        reserved_space_.store(rs);
      }
      h.set_reserved_space(static_cast<uint8_t>(rs));
      // The writer's own choice of page size holds; the others follow it
      // when they next read (adopt_page1_made_elsewhere).
      if (valid_page_size(page_size_.load())) h.set_page_size(PageSize::from_size(page_size_.load()));
      QTRACE("allocate_page1(Start) page_size = {}, reserved_space = {}", h.page_size().get(), rs);
      QTRY_VOID(pool_->finalize_with_page_size(h.page_size().get()));
      PageRef p1 = build_page1(h, *pool_);
      page_size_.store(h.page_size().get());
      auto c = QTRY(begin_write_btree_page(*db_file_, io_context(), p1));
      p1->pin();
      page1_writing_ = p1;
      page1_state_ = Page1AllocState::Writing;
      return io::IOResult<PageRef>::io(c);
    }
    case Page1AllocState::Writing: {
      PageRef p1 = page1_writing_;
      if (!p1->is_loaded()) return Err(TolveError::internal("page should be loaded"));
      QTRACE("allocate_page1(Writing done)");
      {
        std::unique_lock cg(cache_mu_);
        auto r = cache_->_insert(PageCacheKey(1), p1, false, false);
        if (!r) return Err(TolveError::internal(fmt::format("Failed to insert page 1 into cache: {}", r.error().debug())));
      }
      pending_page1_->take();
      p1->unpin();
      page1_writing_.reset();
      page1_state_ = Page1AllocState::Done;
      return io::IOResult<PageRef>::done(p1);
    }
    case Page1AllocState::Done: break;
  }
  return Err(TolveError::internal("page 1 cannot be allocated twice"));
}

Result<void> Pager::set_initial_page_size(PageSize size) {
  if (is_initialized()) return Err(TolveError::internal("the page size of a database that already has page 1 cannot change"));
  PageRef old = pending_page1_->load();
  if (!old) return Err(TolveError::internal("DB should not be initialized and should not do any IO"));
  // Buffers already cut for one size cannot hold pages of another.
  if (pool_->page_size_set() && pool_->page_size() != size.get())
    return Err(TolveError::internal(
        fmt::format("the page size cannot change to {}: pages of {} bytes are in use", size.get(), pool_->page_size())));
  cipher_follows_page_size(*this, size.get());
  schema_cookie_.store(HeaderRef(old).borrow().schema_cookie());
  pending_page1_->store(page1_with_page_size(*old, size));
  page_size_.store(size.get());
  std::unique_lock g(dirty_mu_);
  dirty_.clear();
  note_dirty_reset();
  return {};
}

// Another connection of the database wrote its page 1 since this pager last
// looked: the page size is the one it chose, fixed in the shared pool.
void Pager::adopt_page1_made_elsewhere() {
  std::lock_guard g(page1_mu_);
  if (page1_state_ != Page1AllocState::Start || !is_initialized() || !pool_->page_size_set()) return;
  page1_state_ = Page1AllocState::Done;
  const uint32_t size = static_cast<uint32_t>(pool_->page_size());
  if (page_size_.load() == size) return;
  page_size_.store(size);
  reserved_space_.store(0xffff);
  cipher_follows_page_size(*this, size);
}

Result<void> Pager::set_initial_journal_version(RawVersion version) {
  if (is_initialized()) return Err(TolveError::internal("the journal version of a database that already has page 1 cannot change"));
  auto r = QTRY(header_mut());
  if (r.is_io()) return Err(TolveError::internal("DB should not be initialized and should not do any IO"));
  DatabaseHeader h = r.value().borrow_mut();
  h.set_write_version(version);
  h.set_read_version(version);
  schema_cookie_.store(h.schema_cookie());
  std::unique_lock g(dirty_mu_);
  dirty_.clear();
  note_dirty_reset();
  return {};
}

}  // namespace quarn_core::storage

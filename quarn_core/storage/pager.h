#pragma once
// Pager: the page manager of one database file as one connection sees it.
// It hands pages to the B-tree by number (page cache, then the write-ahead
// log, then the database file), keeps the set of dirty pages, allocates and
// frees pages through the free list, commits write transactions as log
// frames, rolls them back, keeps savepoints in an in-memory sub-journal,
// spills dirty pages when the cache fills and drives checkpoints.
//
// Nothing here waits for I/O unless its comment says so: a step that must
// read returns I/O pending with the completion to wait for, keeps its
// progress in the pager, and continues when called again with the same
// arguments.
//
// Locks. Each lock guards the state declared right after it (GUARDED_BY),
// and a thread holding several takes them in this order, outermost first;
// Clang's thread-safety analysis checks both (the thread-safety step of
// scripts/test.sh):
//    1. checkpoint_mu_   the pager's part of a checkpoint
//    2. commit_mu_       the commit in progress
//    3. alloc_mu_, page1_mu_, free_mu_, vacuum_mu_, header_mu_: one state
//       machine each (allocate, page 1, free, auto-vacuum, header), in that
//       order
//    4. spill_mu_        a spill of dirty pages
//    5. the savepoint list's lock (SavepointList::mu)
//    6. subjournal_mu_   the savepoints' sub-journal
//    7. dirty_mu_        the set of dirty pages
//    8. pending_mu_      reads in flight
//    9. cache_mu_        the page cache (page_cache.h)
//   10. ctx_mu_, registry_mu_: leaves (the I/O context, the cursors)
//   followers_mu_ is a leaf too, and the followers are told of an event
//   with no lock of the pager held (a follower may call back in); a
//   savepoint's own locks (savepoint.h) come after the list's and the
//   sub-journal's.
// A state machine holds its lock for a whole step, and a step reads pages
// (a miss may spill, and a spill journals the pages it hands to the log)
// and marks pages dirty (which asks the list and journals into the
// sub-journal): so the spill, the list and the sub-journal come after every
// state machine, and nothing holding one of them steps a state machine or
// resets one (reset_internal_states; the savepoint rollbacks call it with
// the list's lock let go).
// So a commit walks commit -> dirty -> cache, an allocation alloc -> list
// -> sub-journal -> dirty -> cache, a rollback to a savepoint
// subjournal -> dirty -> cache.
// Between the pager and the log (wal.h): the pager calls the log under any
// of its locks before the page cache's (a commit appends frames under
// commit_mu_), never under cache_mu_; the log's checkpoint, holding its
// ongoing_mu_, reads the page cache and writes through the pager's I/O
// context (cache_get_for_checkpoint, write_pages_vectored), so cache_mu_
// and ctx_mu_ come after ongoing_mu_; and ctx_mu_ is held while the log's
// I/O context is set (io_ctx_mu_ after it). The two classes are separate
// objects behind an interface, where the analysis cannot follow: this part
// of the order is kept by hand.
// No lock is held while waiting for I/O: a step that must wait releases
// everything and returns the completion. page1_alloc_lock_, shared by the
// pagers of one database, is only ever tried (a busy one answers I/O
// pending), before page1_mu_.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QUARN_TSAN_LOCAL_MUTEX 1
#endif

#include "quarn_common/function_ref.h"
#include "quarn_common/mutex.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/checkpoint.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/dirty_pages.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/savepoint.h"
#include "quarn_core/transaction_state.h"

namespace quarn_core::io {
class IO;
}

namespace quarn_core::storage {

class BufferPool;
class PageCache;
class EncryptionKey;
class Wal;
class TransactionFollower;
struct PreparedFrames;
using WalRef = std::shared_ptr<Wal>;

// What an invalidation asks of a cursor's place. Drop: the pages changed
// under it, so its place names nothing any more. Keep: the pages are about
// to be dropped but will read back as they are now (a rolled-back write
// whose read transaction stays open for other statements), so the cursor
// first saves its key and finds its place again by it.
enum class CursorPositions : uint8_t { Drop, Keep };

// What the pager needs of an open B-tree cursor: invalidation. A cursor owns
// its registration through a shared handle; the pager's registry and every
// list of peers taken from it hold only weak references. A cursor closed
// while another cursor's write is suspended for I/O thus drops out of the
// list that write is working through: it is skipped, never reached.
class RegisteredCursor {
 public:
  virtual ~RegisteredCursor() = default;
  // The cursor's cached page stack no longer matches the pages.
  virtual void invalidate_btree_cache(CursorPositions positions) = 0;
};
using CursorRegistration = std::shared_ptr<RegisteredCursor>;
using PeerCursor = std::weak_ptr<RegisteredCursor>;

enum class PageType : uint8_t { IndexInterior = 2, TableInterior = 5, IndexLeaf = 10, TableLeaf = 13 };

// Writes the header of an empty B-tree page of `type` at `offset` (100 on
// page 1) whose cell content starts at `usable_space`.
void btree_init_page(const PageRef& page, PageType type, size_t offset, size_t usable_space);

enum class AutoVacuumMode : uint8_t { None = 0, Full = 1, Incremental = 2 };
enum class PtrmapType : uint8_t { RootPage = 1, FreePage = 2, Overflow1 = 3, Overflow2 = 4, BTreeNode = 5 };
const char* ptrmap_type_name(PtrmapType t);

struct CreateBTreeFlags {
  static constexpr uint8_t kTable = 0x01;
  static constexpr uint8_t kIndex = 0x02;
  uint8_t bits = 0;
  std::string debug() const;  // "CreateBTreeFlags(1)"
};

// Pointer-map geometry for `usable` bytes per page: page 2 and every J-th
// page after it map the U / 5 pages that follow them.
struct PtrmapGeometry {
  uint32_t usable = 0;
  uint32_t entries_per_page() const { return usable / 5; }
  uint32_t period() const { return usable / 5 + 1; }  // J
  bool is_ptrmap_page(uint32_t p) const { return p >= 2 && (p - 2) % period() == 0; }
  // The pointer-map page holding the entry of data page `p` (p >= 3).
  uint32_t map_page_of(uint32_t p) const { return p - (p - 2) % period(); }
};

enum class SyncMode : uint8_t { Off = 0, Normal = 1, Full = 2 };
using ::quarn_core::TransactionState;

// What a pager asks of the connection that owns it when a transaction
// ends: its state, its durability settings, and the hooks through which the
// connection's schema follows the outcome. The connection implements it.
class PagerConnection {
 public:
  virtual ~PagerConnection() = default;
  virtual TransactionState get_tx_state() const = 0;
  virtual void set_tx_state(TransactionState s) = 0;
  virtual SyncMode sync() const = 0;
  virtual bool retries_data_sync() const = 0;
  virtual bool checkpoints_automatically() const = 0;
  virtual bool uses_mvcc() const = 0;
  // A nested statement is running: commit and rollback belong to the outer one.
  virtual bool is_nested() const = 0;
  // The database's schema becomes the connection's (after a commit), or the
  // connection's the database's (after a rollback).
  virtual void schema_committed() = 0;
  virtual void schema_rolled_back() = 0;
};

enum class CommitStateKind : uint8_t {
  PrepareWal,
  PrepareWalSync,
  GetDbSize,
  ScanAndIssueReads,
  WaitBatchedReads,
  PrepareFrames,
  WaitWrites,
  WaitSync,
  WalCommitDone,
  AutoCheckpoint,
};
struct CommitState {
  CommitStateKind kind = CommitStateKind::PrepareWal;
  uint32_t db_size = 0;
  std::string debug() const;
};

enum class CheckpointPhaseKind : uint8_t {
  Idle,
  CheckpointWal,
  TruncateDbFile,
  SyncDbFile,
  ReadDbIdentity,
  AwaitBackfillProof,
  PublishBackfill,
  TruncateWalFile,
  Finish,
};

class Pager final : public CheckpointPager {
 public:
  static constexpr uint32_t kDefaultMaxPageCount = 4294967294u;
  static constexpr size_t kMaxBatchPages = 1024;
  // Frames a commit prepares and writes at a time: the frame images of one
  // batch are the only memory a commit adds to the dirty pages, so the
  // batch stays small (a 256 KiB write of 4 KiB pages).
  static constexpr size_t kCommitBatchPages = 64;

  Pager(DatabaseStorageRef db_file, WalRef wal, std::shared_ptr<io::IO> io, std::unique_ptr<PageCache> cache,
        std::shared_ptr<BufferPool> pool, std::shared_ptr<std::mutex> page1_alloc_lock,
        std::shared_ptr<PendingPage1> pending_page1);
  ~Pager() override;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // ---- setup
  void set_wal(WalRef wal);
  const WalRef& wal() const { return wal_; }
  void set_io_context(IOContext ctx);
  IOContext io_context() const;
  // Page encryption is opt-in per open database; without it a cipher set
  // later (PRAGMA cipher/hexkey) is refused.
  void set_encryption_enabled(bool on) { encryption_enabled_.store(on); }
  // Switches the pages to `mode` under `key`. Cached pages were read under
  // the old context, so they go (a dirty page refuses the switch).
  Result<void> set_encryption_context(CipherMode mode, const EncryptionKey& key);
  void set_sync_type(io::FileSyncType t) { sync_type_.store(static_cast<uint8_t>(t)); }
  io::FileSyncType get_sync_type() const;
  // The sync kind under `mode`: none when synchronous is off.
  std::optional<io::FileSyncType> sync_type_under(SyncMode mode) const {
    if (mode == SyncMode::Off) return std::nullopt;
    return get_sync_type();
  }
  bool is_initialized() const { return pending_page1_->is_empty(); }
  const std::shared_ptr<io::IO>& io() const { return io_; }
  const std::shared_ptr<BufferPool>& buffer_pool() const { return pool_; }
  // The geometry the database read from the file's header when it made this
  // pager; without them the pager reads the header itself when first asked.
  void set_page_size(uint32_t size) { page_size_.store(size); }
  void set_reserved_space(uint8_t bytes) { reserved_space_.store(bytes); }
  void set_auto_vacuum_mode(AutoVacuumMode m) { auto_vacuum_mode_.store(static_cast<uint8_t>(m)); }
  void set_cached_schema_cookie(uint32_t cookie) { schema_cookie_.store(cookie); }

  // ---- log transactions (the connection's side of the log)
  // Starts a read transaction; the cached pages are dropped when the log
  // moved since this pager's last one.
  Result<void> begin_read_tx();
  // Starts the write transaction (a read transaction must be open); also
  // gives the open savepoints their log position.
  Result<void> begin_write_tx();
  void end_read_tx();

  // ---- page reads and the dirty set
  io::IOStep<std::pair<PageRef, std::optional<io::Completion>>> read_page(int64_t page_no);
  // The page when the cache holds it loaded, as read_page answers a hit;
  // null otherwise (read_page answers then). A walk's descent asks this
  // first: a hit takes no lock (the connection's own thread asks; see
  // page_cache.h) and has nothing to unwrap.
  PageRef cached_page(size_t page_no);
  // The same for a slot that holds a page reference already (a cursor's
  // level, holding the page it last stood on there): when the cache holds
  // the page loaded, the slot is made to refer to it, left alone when it
  // does already, and the page is pinned, without the lock; true. False,
  // with the slot unchanged, otherwise.
  bool pin_cached_page(size_t page_no, PageRef& slot);
  // Shows `visit` each of the pages `pgnos` under one hold of the cache
  // lock, in order, while each is cached and loaded and `visit` accepts
  // it; true when every page was shown and accepted. For walks that only
  // look at many cached pages (no page may be kept past the call; one that
  // is not cached is left to read_page).
  bool visit_cached_pages(std::span<const uint32_t> pgnos, bool (*visit)(void* ctx, const Page& page), void* ctx);
  Result<std::pair<PageRef, io::Completion>> read_page_no_cache(int64_t page_no,
                                                                std::optional<uint64_t> frame_watermark,
                                                                bool allow_empty_read);
  Result<void> upsert_page_in_cache(size_t page_no, PageRef page, bool must_be_dirty);
  // A write changes the same few pages over and over (a row's table leaf
  // and its index leaves): once a page is in the dirty set and in the newest
  // savepoint's journal, nothing is left to do until the epoch moves but to
  // tell the paths of a write to a page that is no leaf. That much is
  // answered here, without a call.
  [[gnu::always_inline]] Result<void> add_dirty(const PageRef& page) {
    const Page& p = *page;
    const size_t f = p.flags();
    if ((f & (Page::PAGE_LOADED | Page::PAGE_DIRTY | Page::PAGE_SPILLED)) == (Page::PAGE_LOADED | Page::PAGE_DIRTY) &&
        p.dirty_stamp() == dirty_epoch_.load(std::memory_order_acquire) && p.wal_tag() == Page::kNoWalTag) [[likely]] {
      note_write_to(p);
      return {};
    }
    return add_dirty_slow(page);
  }
  // Moves whenever a cursor's path from a root to a leaf may have stopped
  // being one: a write to a page that is not a B-tree leaf, a balance, a
  // page allocated or freed, a cached page dropped, replaced or unloaded.
  // A write to a leaf's cells leaves it: a path names its leaf only by
  // number and type. While it stands still, a cursor trusts a path it found
  // sound without reading its pages again.
  uint64_t path_changes() const { return path_changes_.load(std::memory_order_acquire); }
  void note_path_change() { path_changes_.fetch_add(1, std::memory_order_acq_rel); }
  // Fails only without clear_dirty, when a page of an open write is dirty.
  // The registered cursors are invalidated first, as `positions` says.
  Result<void> clear_page_cache(bool clear_dirty, CursorPositions positions = CursorPositions::Drop);
  // True when the shrink stopped short (the old capacity stays).
  bool change_page_cache_size(size_t capacity);
  // Keeps `percent` of the cache clean: a miss spills dirty pages once
  // they crowd the clean ones below that share (the default leaves a
  // tenth), for a pager whose dirty pages wait for no commit (an ephemeral
  // tree's), so that its reads evict by age among clean pages instead of
  // cycling through the few a cache full of dirty ones leaves.
  void keep_clean_share(unsigned percent);
  // Bytes per page available to the B-tree. Blocks on I/O the first time;
  // a failed header read is returned, not replaced by a guess. Once both
  // are known, read without a call: a statement run again asks it for
  // every cursor it reopens.
  Result<size_t> usable_space() {
    const uint32_t ps = page_size_.load();
    const uint16_t rs = reserved_space_.load();
    if (ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0 && rs != 0xffff) [[likely]]
      return size_t{ps} - rs;
    return learn_usable_space();
  }
  // The page size in bytes (0 until known).
  uint32_t page_size() const { return page_size_.load(); }
  io::IOStep<uint32_t> set_max_page_count(uint32_t requested);
  uint32_t max_page_count() const { return max_page_count_.load(); }
  std::vector<uint32_t> dirty_page_numbers() const;
  size_t dirty_page_count() const;
  // Runs `f` with exclusive access to the page cache.
  void with_cache(const std::function<void(PageCache&)>& f);

  // ---- cursor registry
  void register_cursor(int64_t root_page, const CursorRegistration& cursor);
  // Registers `cursor` and returns the other live cursors on `root_page`
  // (as snapshot_peers_for_root), under one hold of the registry.
  std::vector<PeerCursor> register_cursor_with_peers(int64_t root_page, const CursorRegistration& cursor);
  void unregister_cursor(int64_t root_page, const RegisteredCursor* cursor);
  void invalidate_all_cursors(CursorPositions positions = CursorPositions::Drop);
  // The other live cursors on `root_page`, weakly: lock each when it is used.
  std::vector<PeerCursor> snapshot_peers_for_root(int64_t root_page, const RegisteredCursor* cursor);
  // Calls `each` on every other live cursor on `root_page` while the
  // registry is held, and tells whether there was any: for a look that
  // copies nothing (a cursor waking asks this once per statement run).
  // `each` must not use the registry.
  bool visit_peers_for_root(int64_t root_page, const RegisteredCursor* cursor,
                            quarn_common::FunctionRef<void(RegisteredCursor&)> each);
  Result<void> begin_vacuum_blocking_tx();

  // ---- header and page 1
  io::IOStep<PageRef> read_header_page();
  // Page 1 for writing: added to the dirty set first.
  io::IOStep<HeaderRefMut> header_mut();
  io::IOStep<uint32_t> get_schema_cookie();
  void forget_schema_cookie() { schema_cookie_.store(~uint64_t{0}); }
  std::optional<uint32_t> cached_schema_cookie() const;
  io::IOStep<io::Unit> maybe_allocate_page1();
  io::IOStep<PageRef> allocate_page1();
  Result<void> set_initial_page_size(PageSize size);
  Result<void> set_initial_journal_version(RawVersion version);

  // ---- allocation, free list, pointer map
  io::IOStep<PageRef> allocate_page();
  io::IOStep<PageRef> do_allocate_page(PageType type, size_t offset);
  io::IOStep<PageRef> allocate_overflow_page();
  io::IOStep<io::Unit> free_page(PageRef page, uint32_t page_no);
  // The header's free-list page count. Blocks on I/O; errors are returned.
  Result<uint32_t> freepage_list();
  io::IOStep<io::Unit> ptrmap_put(uint32_t page_no, PtrmapType type, uint32_t parent);
  io::IOStep<uint32_t> btree_create(CreateBTreeFlags flags);
  AutoVacuumMode get_auto_vacuum_mode() const;
  Result<void> persist_auto_vacuum_mode(AutoVacuumMode mode);

  // ---- commit and rollback
  io::IOStep<io::Unit> commit_tx(PagerConnection& conn, bool update_transaction_state);
  io::IOStep<io::Unit> commit_wal(bool allow_auto_checkpoint, SyncMode sync_mode, bool data_sync_retry);
  // The rollbacks always finish their cleanup (locks released, caches
  // dropped); a failure on the way is returned after it.
  Result<void> rollback_tx(PagerConnection& conn);
  // `positions`: what the registered cursors do with their places as the
  // transaction's pages are dropped (Keep when the read transaction stays).
  Result<void> rollback(bool schema_did_change, PagerConnection& conn, bool is_write, CursorPositions positions);
  Result<void> rollback_attached();
  void reset_internal_states() EXCLUDES(savepoints_->mu, subjournal_mu_, spill_mu_);
  CommitState commit_state() const;
  // After a temporary or attached database's log commit (commit_wal)
  // finished: the next transaction's commit starts afresh.
  void reset_commit_info();

  // ---- spilling
  io::IOStep<io::Unit> try_spill_dirty_pages();
  bool spill_idle() const;

  // ---- savepoints
  // Made once; `temp_store` (the connection's: 2 is memory), when given,
  // says whether the records past the sub-journal's memory part may go to a
  // temporary file from the next statement on.
  Result<void> open_subjournal(std::optional<uint8_t> temp_store = std::nullopt);
  Result<void> try_use_subjournal();
  void stop_use_subjournal();
  Result<void> open_savepoint_with_kind(SavepointKind kind, uint32_t db_size, int64_t deferred_fk_violations);
  Result<void> subjournal_page_if_required(const PageRef& page);
  Result<void> release_savepoint();
  Result<SavepointReleaseResult> release_named_savepoint(const std::string& name);
  Result<bool> rollback_to_newest_savepoint();
  Result<std::optional<int64_t>> rollback_to_named_savepoint(const std::string& name);
  Result<void> clear_savepoints();
  void materialize_savepoint_wal_positions();
  size_t savepoint_count() const;
  uint64_t subjournal_size() const;
  // The sub-journal's records, once made (tests watch where they are kept).
  std::shared_ptr<const SubjournalRecords> subjournal_records() const;

  // ---- transaction followers: work kept beside the write transaction
  // (see transaction_follower.h), told of its savepoints and its end.
  // The follower under `key`, if any.
  std::shared_ptr<TransactionFollower> transaction_follower(const std::string& key) const;
  // Registers `follower` (replacing the one under `key`) and tells it how
  // many savepoints are open.
  void add_transaction_follower(const std::string& key, std::shared_ptr<TransactionFollower> follower);
  void drop_transaction_follower(const std::string& key);
  // Every follower, in the order they joined.
  std::vector<std::shared_ptr<TransactionFollower>> transaction_followers() const;
  // The transaction ended (attached databases end theirs through their
  // connection): the followers go, told first when it rolled back.
  void end_transaction_followers(bool rolled_back);

  // ---- checkpoints
  io::IOStep<CheckpointResult> checkpoint(CheckpointMode mode, SyncMode sync_mode, bool clear_page_cache);
  io::IOStep<CheckpointResult> checkpoint_inner(CheckpointMode mode, SyncMode sync_mode, bool clear_page_cache,
                                                bool vacuum_lock_held);
  // Runs a whole checkpoint, waiting on the I/O back end.
  Result<CheckpointResult> blocking_checkpoint(CheckpointMode mode, SyncMode sync_mode);
  // Close: sync the log and, when asked, checkpoint it away (Truncate).
  Result<void> checkpoint_shutdown(bool checkpoint_now, SyncMode sync_mode);
  bool is_checkpointing() const;
  void clear_checkpoint_state();
  void cleanup_after_checkpoint_failure();

  // CheckpointPager
  Result<std::optional<io::BufferRef>> cache_get_for_checkpoint(uint64_t page, uint64_t frame, uint32_t epoch) override;
  Result<std::vector<io::Completion>> write_pages_vectored(const BackfillBatch& batch,
                                                           std::shared_ptr<InflightBackfill::State> state) override;
  bool writes_pages_now() override;
  Result<void> write_pages_now(uint64_t first_page, std::span<const std::span<const uint8_t>> images) override;

 private:
  struct PendingRead {
    std::optional<io::Completion> completion;
    PageRef page;
  };
  struct HeaderRefState {
    bool reading = false;
    PageRef page;
    std::optional<io::Completion> completion;
  };
  enum class Page1AllocState : uint8_t { Start, Writing, Done };
  struct AllocatePageState {
    enum class Kind : uint8_t { Start, SearchAvailableFreeListLeaf, ReuseFreelistLeaf, AllocateNewPage };
    Kind kind = Kind::Start;
    PageRef trunk;
    PageRef leaf;
    uint32_t leaves = 0;
    uint32_t current_db_size = 0;
    void reset();
  };
  struct FreePageState {
    enum class Kind : uint8_t { Start, AddToTrunk, NewTrunk, WritePtrmap };
    Kind kind = Kind::Start;
    PageRef page;
    void reset();
  };
  struct VacuumState {
    enum class Create : uint8_t { Start, Allocate, Write };
    Create create = Create::Start;
    uint32_t root = 0;
    PageRef ptrmap_page;
    size_t ptrmap_offset = 0;
  };
  enum class SpillKind : uint8_t { Idle, PreparingWalStart, PreparingWalFinish, WaitWalWrites, WaitDbWrites };
  struct SpillState {
    SpillKind kind = SpillKind::Idle;
    std::optional<io::Completion> completion;
    std::vector<PinGuard> pages;
    std::vector<io::Completion> completions;
  };
  // A dirty page to commit: in the cache, or read back from the log a batch
  // at a time, just before its batch is written (only when every dirty page
  // was spilled: the commit frame needs one page).
  struct PageSource {
    uint32_t no = 0;
    bool cached = false;
    PageRef read;
  };
  struct CommitInfo {
    CommitState state;
    std::optional<io::Completion> group_completion;
    std::vector<io::Completion> completions;
    std::vector<PageSource> page_sources;
    size_t next_source = 0;
    std::vector<PageRef> batch;
    // The pages of the batch in flight that were read back from the log:
    // their contents are dropped once written.
    std::vector<PageRef> read_back;
    std::vector<PreparedFrames> prepared_frames;
    // Cached pages whose image the log holds already (spilled, unchanged
    // since): not written again, and clean once the commit lands.
    std::vector<PageRef> logged;
    void reset();
  };
  struct IdentityRead {
    io::BufferRef buffer;
    std::shared_ptr<std::atomic<int64_t>> bytes_read;
    uint64_t backfill_frame = 0;
    bool read_issued = false;
  };
  struct CheckpointPhase {
    CheckpointPhaseKind kind = CheckpointPhaseKind::Idle;
    SyncMode sync_mode = SyncMode::Full;
    bool clear_page_cache = false;
    bool page1_evicted = false;
    uint64_t backfill_frame = 0;
    std::shared_ptr<IdentityRead> identity{};
  };
  struct PagerCheckpointState {
    std::optional<CheckpointResult> result;
    std::optional<CheckpointMode> mode;
    CheckpointPhase phase;
    bool vacuum_lock_held = false;
  };

  // helpers
  uint8_t reserved_space_from_context() const;
  uint32_t encoded_page_size_or_default() const;
  Result<void> ensure_page_size_known();
  // usable_space() until the page size and reserved bytes are known.
  Result<size_t> learn_usable_space();
  void adopt_page1_made_elsewhere();
  Result<PageRef> read_header_page_blocking();
  // Issues the read of page `n` into `page` (a new page, or one the cache
  // let go of, renumbered, whose bytes the read fills when their size fits).
  Result<std::pair<PageRef, io::Completion>> read_into(int64_t n, PageRef page,
                                                       std::optional<uint64_t> frame_watermark,
                                                       bool allow_empty_read);
  io::IOStep<io::Unit> commit_wal_inner(bool allow_auto_checkpoint, SyncMode sync_mode, bool data_sync_retry);
  io::IOStep<io::Unit> spill_append_frames_to_wal(std::vector<PinGuard> pages);
  size_t mark_spilled(const std::vector<PinGuard>& pages);
  void change_counted_page(const PageRef& page, const std::function<void()>& change) REQUIRES(cache_mu_);
  void finish_ephemeral_spill(const std::vector<PinGuard>& pages);
  // Resets the state machines: never under the list's lock (the order above).
  Result<void> rollback_to_snapshot(const SavepointSnapshot& snapshot, uint64_t journal_end)
      EXCLUDES(savepoints_->mu);
  io::Completion commit_completion();
  io::IOStep<io::Unit> settle_commit_completions();
  Result<void> allocate_lock_byte_or_ptrmap_page(uint32_t page_no);
  bool identity_header_ok(std::span<const uint8_t> bytes) const;
  Result<void> release_checkpoint_result(CheckpointResult& r);

  DatabaseStorageRef db_file_;
  WalRef wal_;
  std::shared_ptr<io::IO> io_;
  // The lock of the page cache and the one of the dirty set. No holder
  // keeps either for longer than a cache call, a short loop over pages or
  // a change of the set, nor waits while holding it, nor takes it again;
  // a cursor's hit (cached_page, pin_cached_page) does not take the
  // cache's at all (page_cache.h). Only the thread running the pager's
  // connection takes them in practice, so they are never found held but
  // by a pager handed between threads: one atomic exchange to take one and
  // a plain release store to give it back, in line, instead of a call into
  // the thread library each way (a page's first dirtying takes both, on
  // every write's path). A holder that finds one taken yields until it is
  // free. Shared holders (the spill check, ptrmap look-ups, the commit's
  // scan of the dirty set) take it whole too: none of them takes it again
  // while holding it. In a ThreadSanitizer build each one tells the
  // sanitizer when it is taken and given back, as a mutex of the thread
  // library would: its deadlock detector then checks their place in the
  // order too (other builds compile none of it).
  class CAPABILITY("mutex") LocalMutex {
   public:
    using checked_lock = void;
#if defined(QUARN_TSAN_LOCAL_MUTEX)
    LocalMutex() = default;
    LocalMutex(const LocalMutex&) = delete;
    LocalMutex& operator=(const LocalMutex&) = delete;
    // A lock made later at the same address is another lock.
    ~LocalMutex() { __tsan_mutex_destroy(this, 0); }
#endif
    void lock() ACQUIRE() {
      tell_before_lock(false);
      if (held_.exchange(true, std::memory_order_acquire)) [[unlikely]]
        wait();
      tell_after_lock(false, true);
    }
    void unlock() RELEASE() {
      tell_before_unlock();
      held_.store(false, std::memory_order_release);
      tell_after_unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
      tell_before_lock(true);
      const bool got = !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
      tell_after_lock(true, got);
      return got;
    }
    void lock_shared() ACQUIRE_SHARED() { lock(); }
    void unlock_shared() RELEASE_SHARED() { unlock(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return try_lock(); }

   private:
    // Until the holder gives it back.
    [[gnu::cold, gnu::noinline]] void wait() NO_THREAD_SAFETY_ANALYSIS;
#if defined(QUARN_TSAN_LOCAL_MUTEX)
    void tell_before_lock(bool trying) { __tsan_mutex_pre_lock(this, trying ? __tsan_mutex_try_lock : 0); }
    void tell_after_lock(bool trying, bool got) {
      __tsan_mutex_post_lock(
          this, trying ? (got ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed) : 0, 0);
    }
    void tell_before_unlock() { (void)__tsan_mutex_pre_unlock(this, 0); }
    void tell_after_unlock() { __tsan_mutex_post_unlock(this, 0); }
#else
    static void tell_before_lock(bool) {}
    static void tell_after_lock(bool, bool) {}
    static void tell_before_unlock() {}
    static void tell_after_unlock() {}
#endif
    std::atomic<bool> held_{false};
  };
  mutable LocalMutex cache_mu_ ACQUIRED_AFTER(pending_mu_);
  std::unique_ptr<PageCache> cache_ PT_GUARDED_BY(cache_mu_);
  // Misses left before read_page tries again a spill ahead of eviction
  // after one that left the cache as short of clean pages as before.
  size_t spill_pause_ GUARDED_BY(cache_mu_) = 0;
  std::atomic<uint64_t> path_changes_{1};
  std::shared_ptr<BufferPool> pool_;
  mutable quarn_common::SharedMutex pending_mu_ ACQUIRED_AFTER(dirty_mu_);
  std::unordered_map<int64_t, PendingRead> pending_reads_ GUARDED_BY(pending_mu_);
  // pending_reads_.size(), changed under pending_mu_: a miss, which mostly
  // finds no read pending, asks it without taking the lock.
  std::atomic<size_t> pending_read_count_{0};
  mutable LocalMutex dirty_mu_ ACQUIRED_AFTER(subjournal_mu_);
  DirtyPages dirty_ GUARDED_BY(dirty_mu_);
  // After the savepoint list's lock: a page is journaled for the newest
  // savepoint, found under the list's lock.
  mutable quarn_common::SharedMutex subjournal_mu_ ACQUIRED_AFTER(savepoints_->mu);
  std::optional<Subjournal> subjournal_ GUARDED_BY(subjournal_mu_);
  // Set, under subjournal_mu_, once subjournal_ is made (it stays): a
  // commit's clearing of the savepoints asks it without the lock.
  std::atomic<bool> subjournal_made_{false};
  // Raised whenever a savepoint opens or ends or the dirty set shrinks:
  // until then, marking a page dirty again that add_dirty went all the way
  // for in this epoch (its dirty stamp) changes nothing. Epochs come from one
  // process-wide counter, so a stamp never matches another pager's epoch.
  std::atomic<uint64_t> dirty_epoch_{next_dirty_epoch()};
  static uint64_t next_dirty_epoch();
  void note_dirty_reset() { dirty_epoch_.store(next_dirty_epoch(), std::memory_order_release); }
  // A leaf keeps its number and type through a write to its cells: the
  // paths through it stay.
  void note_write_to(const Page& p) {
    const std::span<const uint8_t> b = p.read_bytes();
    const size_t off = btree_header_offset(p.get_id());
    if (off >= b.size() || (b[off] != kTableLeafType && b[off] != kIndexLeafType)) note_path_change();
  }
  Result<void> add_dirty_slow(const PageRef& page);
  std::shared_ptr<SavepointList> savepoints_;
  mutable quarn_common::SharedMutex commit_mu_ ACQUIRED_AFTER(checkpoint_mu_);
  CommitInfo commit_ GUARDED_BY(commit_mu_);
  mutable quarn_common::SharedMutex checkpoint_mu_;
  PagerCheckpointState checkpoint_state_ GUARDED_BY(checkpoint_mu_);
  std::shared_ptr<std::atomic<bool>> syncing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> page1_alloc_lock_;
  quarn_common::Mutex alloc_mu_ ACQUIRED_AFTER(commit_mu_);
  AllocatePageState alloc_ GUARDED_BY(alloc_mu_);
  quarn_common::Mutex page1_mu_ ACQUIRED_AFTER(alloc_mu_);
  Page1AllocState page1_state_ GUARDED_BY(page1_mu_);
  PageRef page1_writing_ GUARDED_BY(page1_mu_);
  quarn_common::Mutex free_mu_ ACQUIRED_AFTER(page1_mu_);
  FreePageState free_ GUARDED_BY(free_mu_);
  mutable quarn_common::SharedMutex spill_mu_ ACQUIRED_AFTER(header_mu_) ACQUIRED_BEFORE(savepoints_->mu);
  SpillState spill_ GUARDED_BY(spill_mu_);
  quarn_common::Mutex header_mu_ ACQUIRED_AFTER(vacuum_mu_);
  HeaderRefState header_state_ GUARDED_BY(header_mu_);
  quarn_common::Mutex vacuum_mu_ ACQUIRED_AFTER(free_mu_);
  VacuumState vacuum_ GUARDED_BY(vacuum_mu_);
  mutable quarn_common::SharedMutex ctx_mu_ ACQUIRED_AFTER(cache_mu_);
  IOContext io_ctx_ GUARDED_BY(ctx_mu_);
  // Whether io_ctx_ is the plain context, stored with it under ctx_mu_: a
  // miss in the cache asks only this, without the lock.
  std::atomic<bool> io_ctx_plain_{true};
  std::shared_ptr<PendingPage1> pending_page1_;
  quarn_common::Mutex registry_mu_ ACQUIRED_AFTER(ctx_mu_);
  std::unordered_map<int64_t, std::vector<PeerCursor>> registry_ GUARDED_BY(registry_mu_);
  // Followers are told of an event with followers_mu_ released (a follower
  // may call back into the pager); the flag spares a pager without any the
  // lock on every savepoint.
  void notify_transaction_followers(const std::function<void(TransactionFollower&)>& event);
  mutable quarn_common::Mutex followers_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<TransactionFollower>>> followers_ GUARDED_BY(followers_mu_);
  std::atomic<bool> has_followers_{false};

  std::atomic<uint64_t> schema_cookie_{~uint64_t{0}};
  std::atomic<bool> encryption_enabled_{false};
  std::atomic<uint32_t> page_size_{0};
  std::atomic<uint32_t> max_page_count_{kDefaultMaxPageCount};
  std::atomic<uint16_t> reserved_space_{0xffff};
  std::atomic<uint8_t> auto_vacuum_mode_{0};
  std::atomic<uint8_t> sync_type_{0};
};

}  // namespace quarn_core::storage

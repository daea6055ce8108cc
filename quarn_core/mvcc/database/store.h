#pragma once
// MvStore: the multi-version store of one database, shared by reference
// counting among the database and its connections. This is the store's
// state as it stands at open; the operations that use it (beginning and
// committing transactions, row operations, garbage collection, the
// checkpoint) build on these fields. (quarn_core::mvcc::MvStore, one folder
// up, is the interface through which the rest of the engine reaches a
// store.)
//
// Threads: every map is a lock-free SkipMap; every other field is an atomic
// or sits under the lock named beside it. Lock order: a transaction's
// write-set mutex before a version chain's lock; the clock's mutex before a
// chain's lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>
#include <utility>

#include "quarn_core/mvcc/database/durable_storage.h"
#include "quarn_core/mvcc/database/root_page_map.h"
#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/database/row_filter.h"
#include "quarn_core/mvcc/database/rowid_allocator.h"
#include "quarn_core/mvcc/database/transaction.h"
#include "quarn_core/mvcc/database/tx_state.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/mvcc/spare_block.h"
#include "quarn_core/skiplist/map.h"
#include "quarn_core/storage/wal_lock.h"

namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::mvcc::database {



// How long an automatic checkpoint waits for the open transactions to end
// (and a new transaction for it), and how long after a wait that ran out
// none is tried again.
inline constexpr std::chrono::microseconds kCheckpointDrain{2000};
inline constexpr std::chrono::milliseconds kCheckpointDrainBackoff{100};
// That pause while the store holds more versions than its budget: writers
// that keep going through the long one grew the store by every row they
// changed meanwhile. Eight writers commit some 100,000 small transactions
// a second: a pause of 10 ms after a drain ran out let the store reach
// 2,000 to 3,400 versions against a budget of 1,024; at 2 ms it reached
// 1,500 to 1,800, and the drains that ran out stayed one or two a run.
inline constexpr std::chrono::milliseconds kCheckpointDrainBackoffOverBudget{2};
// How long a new transaction waits for a running automatic checkpoint to
// give the blocking lock back before it reports Busy: the run copies a
// budget of versions and ends; a busy handler's first sleep (a millisecond,
// then two, then five) outlasted most runs, and every writer slept it.
inline constexpr std::chrono::milliseconds kCheckpointRunWait{20};
// A drain whose open transactions keep ending goes on past kCheckpointDrain
// (each one that ends gives it that long again, and so does one that is in
// its commit when the wait runs out), up to this: on a busy
// machine a writer's thread may lose its processor for longer than the
// first wait, and each drain that ran out let the store grow past its
// budget by the rows written meanwhile (thousands with eight writers).
inline constexpr std::chrono::milliseconds kCheckpointDrainMax{20};
// The versions past which a commit checkpoints whatever the log's size
// (a row's first version with its chain takes about 116 bytes: some 15 KB
// here), as the page cache keeps to its budget; the log's threshold alone
// (some 60000 small commits) let writers that change many rows a little
// keep every one of them until the log reached it. That is the budget of a
// lone writer, whose checkpoint waits for no one: each transaction open
// beside the commit adds as much again, up to kCheckpointVersionBudgetMost,
// since a checkpoint among writers stops every one of them for its drain
// (with eight writers a budget of 256 cost them 20 to 40% of their commits
// and, with four times the drains, more of the runs that outgrew the
// budget while a drain waited). A lone writer that stops with a full
// budget leaves it beside the page cache its next reader fills: at 1,024
// versions that was a quarter more than SQLite holds for the same work,
// at 256 some 7% more, at 128 some 5% (its commits as fast: a checkpoint
// of a lone writer costs about what copying its versions costs; 64 took
// no more off the peak and cost a tenth of the commits).
inline constexpr size_t kCheckpointVersionBudget = 128;
inline constexpr size_t kCheckpointVersionBudgetMost = 1024;

struct CommitCoordinator {
  // Serialises commits and exclusive transactions against the pager.
  std::shared_ptr<storage::QuarnRwLock> pager_commit_lock = std::make_shared<storage::QuarnRwLock>();
};

using IndexMap = skiplist::SkipMap<SharedIndexKey, ChainSlot, IndexKeyComparator>;
using RowsMap = skiplist::SkipMap<TableRowKey, ChainSlot, RowIdComparator>;
// A node's bytes past its chain keep what frees the block once the node is
// gone and a handle still holds the chain.
static_assert(IndexMap::NodeT::block_size(1) >= sizeof(ChainSlot) + ChainSlot::kKeptBytes);
static_assert(RowsMap::NodeT::block_size(1) >= sizeof(ChainSlot) + ChainSlot::kKeptBytes);

struct GlobalHeader {
  mutable std::shared_mutex lock;
  std::optional<HeaderBytes> header;  // under lock; none until first needed
  // While a commit that published its header has not reached its commit
  // point (it may still fail and put the older one back): that older
  // header and the publication mark it carried, under lock. A checkpoint
  // writes page 1 from these, never from a header whose commit may fail.
  std::optional<HeaderBytes> before_uncommitted;
  uint64_t before_uncommitted_ts = 0;
  // Set once a begin saw the header there: no writer ever takes it away
  // again, so later begins skip the lock for that look.
  std::atomic<bool> known{false};
};
struct BackfillFloor {
  mutable std::shared_mutex lock;
  WalPos pos;  // under lock
};

class MvStore {
 public:
  // An empty store over `storage`; OutOfMemory when the first root-page
  // entry (the schema table, -1 -> page 1) cannot be allocated.
  static Result<std::shared_ptr<MvStore>> create(skiplist::NodeAllocator alloc,
                                                 std::shared_ptr<DurableStorage> storage, bool passive_checkpoint);

  explicit MvStore(skiplist::NodeAllocator alloc, std::shared_ptr<DurableStorage> storage, bool passive_checkpoint);
  MvStore(const MvStore&) = delete;
  MvStore& operator=(const MvStore&) = delete;

  // MvStore { rows: SkipMap { .. }, ... }: the fields by name, in order.
  std::string debug() const;

  // ---- beginning transactions (begin.cpp)
  // A new transaction, Active, with its own copy of the committed header.
  // Busy at once while a blocking checkpoint holds the store (never in
  // passive-checkpoint mode); SchemaUpdated when an expected generation is
  // given and the committed schema's differs, the id and timestamp spent.
  // `schema_cookie`, when given, receives the cookie of the header the new
  // transaction copied.
  Result<uint64_t> begin_tx_with_schema_generation(storage::Pager& pager, std::optional<uint64_t> expected_generation,
                                                   uint32_t* schema_cookie = nullptr);
  // A new transaction, or `existing`, made the store's one exclusive writer
  // holding the commit lock. Every Busy gives back what this call took.
  // `schema_cookie` as for the plain begin, for a new transaction only.
  Result<uint64_t> begin_exclusive_tx(storage::Pager& pager, std::optional<uint64_t> existing,
                                      std::optional<uint64_t> expected_generation,
                                      uint32_t* schema_cookie = nullptr);
  // The committed header, read from page 1 (made first in an empty file) on
  // first use. Waits for its I/O in place.
  Result<HeaderBytes> get_new_transaction_database_header(storage::Pager& pager);
  bool has_preparing_tx_other_than(uint64_t tx_id) const;
  // The newest timestamp a checkpoint may copy: below every preparing
  // commit, at most the last commit.
  uint64_t checkpoint_snapshot_ts();
  // Gives back the commit lock when `tx` holds it.
  Result<void> unlock_commit_lock_if_held(const Transaction& tx);
  // Empties the exclusive slot; only its holder may.
  Result<void> release_exclusive_tx(uint64_t holder);
  // Drops a finished transaction: its sequence allocations, its entry in
  // txs and its checkpoint read hold. A committed writer's final state
  // stays in finalized_tx_states for the versions that still name its id.
  Result<void> remove_tx(uint64_t tx_id);
  // The same for the entry its caller holds: no look-up in txs. Nothing
  // when another removal came first. `finished_commit`: the caller's commit
  // put its timestamp in every version of the write set, so no chain of it
  // can name the id any more, and told its dependents after it became
  // Committed, so none can have registered since (a reader registers only
  // with a Preparing writer, under the same mutex).
  Result<void> remove_tx(const TxMap::Entry& entry, bool finished_commit = false);
  // Stops every later begin (Busy) for a switch out of the mode, which must
  // find each commit in the B-trees: false, and nothing changed, while a
  // transaction is active. Checked and set under the clock's lock, where
  // each begin publishes itself, so no begin slips between.
  bool close_to_new_transactions();
  void reopen_to_new_transactions() { closed_to_new_transactions.store(false, std::memory_order_release); }

  // ---- table ids and root pages (table_ids.cpp)
  // A fresh id for a table or index created in this mode, below every
  // mapped one.
  MVTableId allocate_table_id() { return MVTableId{next_table_id.fetch_sub(1, std::memory_order_acq_rel)}; }
  // Registers a table id that has no B-tree yet; later ids go below it.
  Result<void> insert_table_id_to_rootpage(MVTableId id);
  std::optional<uint64_t> current_root_page(MVTableId id) const;
  // The table whose B-tree had root page `root` at timestamp `ts`; a
  // negative root page already is a table id.
  std::optional<MVTableId> try_get_table_id_from_root_page_at(int64_t root, uint64_t ts) const;
  // The same, and whether the answer holds at every ts (a negative root is
  // its own id; see RootPageMap::find_by_root_at).
  std::optional<MVTableId> try_get_table_id_from_root_page_at(int64_t root, uint64_t ts, bool& every_ts) const;
  Result<MVTableId> get_table_id_from_root_page(int64_t root) const;
  // The name in the newest live schema row (of the store's own versions)
  // whose root page is `root` or -`root`.
  std::optional<std::string> table_name_for_rootpage_in_mvcc_schema(int64_t root) const;

  // ---- row and index versions (row_ops.cpp)
  using IndexRowsEntry = skiplist::SkipMap<MVTableId, IndexMap>::Entry;
  using RowsEntry = RowsMap::Entry;
  // A restartable walk over rows, as a cursor keeps it between calls.
  struct RowsCursor {
    RowsMap::Range<RowID> range;
    bool backward = false;
    // A cursor makes one per statement: the thread's spare block serves it.
    static void* operator new(size_t size) { return SpareBlock<RowsCursor>::take(size); }
    static void operator delete(void* block, size_t size) { SpareBlock<RowsCursor>::give(block, size); }
    std::optional<RowsEntry> step() { return backward ? range.next_back() : range.next(); }
    // Puts a new walk in `slot`, in the block of the walk it replaces when
    // there is one: a cursor seeks once per statement row, and the walk's
    // block would otherwise be freed and asked for again each time. Throws
    // bad_alloc only when `slot` was empty.
    static void replace(std::unique_ptr<RowsCursor>& slot, RowsMap::Range<RowID>&& range, bool backward) {
      if (!slot) {
        slot.reset(new RowsCursor{std::move(range), backward});
        return;
      }
      static_assert(std::is_nothrow_move_constructible_v<RowsMap::Range<RowID>>);
      slot->~RowsCursor();
      ::new (slot.get()) RowsCursor{std::move(range), backward};
    }
  };

  // The newest version of the row (or index entry `id`) visible to the
  // transaction.
  Result<std::optional<Row>> read_from_table_or_index(uint64_t tx_id, const RowID& id, bool is_index,
                                                      MVTableId index_id);
  // Adds a version of the transaction; no conflict test here, the commit
  // validates every written chain.
  Result<void> insert_to_table_or_index(uint64_t tx_id, Row row, bool is_index, MVTableId index_id);
  // Ends the newest version visible to the transaction: false when none is;
  // WriteWriteConflict at once (nothing changed) when another transaction
  // ended it or a committed one did.
  Result<bool> delete_from_table_or_index(uint64_t tx_id, const RowID& id, bool is_index, MVTableId index_id);
  // An update: the newest version of `row`'s row (or index entry) visible
  // to the transaction is ended and `row` put in as its successor, under
  // one hold of the chain. False, `row` untouched and nothing changed, when
  // the transaction sees no version of it; WriteWriteConflict (nothing
  // changed) as for a delete. A table row's `known_chain` (the chain a
  // cursor found the row in) and `known_tx` (the transaction's entry, which
  // the caller holds) spare the searches of their maps; a known chain that
  // shows the transaction nothing is searched for again.
  Result<bool> update_visible_version(uint64_t tx_id, Row& row, bool is_index, MVTableId index_id,
                                      const SharedVersionChain& known_chain = nullptr,
                                      const Transaction* known_tx = nullptr);
  // Marks a row that lives only in the B-tree as deleted by the transaction.
  Result<void> insert_tombstone_to_table_or_index(uint64_t tx_id, const RowID& id, Row row, bool is_index,
                                                  MVTableId index_id);
  // A chain the store's map holds, with its lock held exclusively.
  struct LockedChain {
    SharedVersionChain chain;
    std::unique_lock<ChainLock> lock;
  };
  // The chain of a table row (an integer key, in `rows`) or of an index
  // entry (a record key, in index `table_or_index` of `index_rows`), made
  // when the map has none, locked while the map still holds it. Garbage
  // collection takes an emptied chain out of its map only under the chain's
  // lock: a chain found just before that is no longer where readers and the
  // checkpoint look, and a version put into it would be lost, so such a
  // find starts over. OutOfMemory when the chain or its entry cannot be had.
  Result<LockedChain> lock_chain_for_insert(MVTableId table_or_index, const RowKey& key);
  // The chain the version went into; none when memory ran out.
  SharedVersionChain insert_version(const RowID& id, RowVersion version);
  Result<SharedVersionChain> insert_index_version(MVTableId index_id, const SharedIndexKey& key, RowVersion version);
  // Puts the version in order of effective begin time into a chain whose
  // lock the caller holds exclusively.
  Result<void> insert_version_raw(VersionList& versions, RowVersion version);
  SharedVersionChain get_or_create_table_row_versions(const RowID& id);
  std::optional<IndexRowsEntry> get_or_create_index_rows(MVTableId index_id);
  Result<std::optional<std::pair<RowID, SharedVersionChain>>> find_last_visible_version(const Transaction& tx,
                                                                                        const RowsEntry& entry);
  // The first row from `start` on (or back) with a version visible to the
  // transaction, within start's table; `slot` keeps the walk, and `chain`,
  // when given, receives the row's chain.
  Result<std::optional<RowID>> seek_rowid(const RowID& start, bool inclusive, bool exact, bool backward,
                                          uint64_t tx_id, std::unique_ptr<RowsCursor>& slot,
                                          SharedVersionChain* chain = nullptr);
  // The key of the next entry of the walk (from its back end when
  // `backward`) with a version visible to the transaction.
  Result<std::optional<SharedIndexKey>> find_next_visible_index_row(const Transaction& tx, IndexMap::Iter& it,
                                                                    bool backward = false);
  // Whether a row read from the B-tree may be returned to the transaction:
  // false when a version of the store shadows or deletes it for it.
  Result<bool> query_btree_version_is_valid(MVTableId id, bool is_index, const RowKey& key, uint64_t tx_id);
  Result<bool> query_btree_version_is_valid(const Transaction& tx, MVTableId id, bool is_index, const RowKey& key,
                                            bool own_versions_only = false);
  // The same rule on the chain of the row's key, already found. With
  // `own_versions_only` a version that another transaction wrote does not
  // shadow the B-tree row: the merged cursor's rule (it shows the key once,
  // from the store while the version is there).
  Result<bool> btree_row_valid_against_chain(const Transaction& tx, const VersionChain& chain,
                                             bool own_versions_only = false);

  // ---- commit-time validation and dependencies (conflicts.cpp)
  // Fails with WriteWriteConflict when a concurrent writer touched the
  // entry's row (for a unique index: any row of the same key value).
  Result<void> validate_write_set_entry(uint64_t end_ts, const Transaction& tx, const RowID& entry) const;
  // Every entry of the transaction's write set, in order; on the
  // transaction's own thread only (it reads the set without its mutex).
  Result<void> validate_write_set(uint64_t end_ts, const Transaction& tx) const;
  // After `tx` committed (or aborted): every transaction that read from it
  // stops waiting for it (and must abort).
  void resolve_commit_dependents(const Transaction& tx, bool aborted);

  // ---- whole-transaction rollback (rollback.cpp)
  // The store's part of a rollback: the transaction is aborted, its
  // dependents told, its holds given back, every version it created made
  // invisible to all and every version it ended live again; then it is
  // removed. (The connection's binding and schema copy are its caller's.)
  Result<void> rollback_tx_versions(uint64_t tx_id);
  // The transaction exists and is Active or Preparing.
  bool is_tx_rollbackable(uint64_t tx_id) const;

  // ---- savepoints (savepoint.cpp)
  // The statement's anonymous savepoint, and the named one of SAVEPOINT;
  // each copies the transaction's header and its dirty flag.
  Result<void> begin_savepoint(uint64_t tx_id);
  Result<void> begin_named_savepoint(uint64_t tx_id, std::string name, bool starts_transaction,
                                     int64_t deferred_fk_violations);
  // Pops the innermost savepoint when it is anonymous, its changes passing
  // to the one below (or becoming plain changes of the transaction).
  // Nothing for an unknown transaction or a named innermost savepoint.
  Result<void> release_savepoint(uint64_t tx_id);
  // Undoes and pops the innermost savepoint when it is anonymous; false
  // (nothing undone) when the stack is empty or its top is named.
  Result<bool> rollback_first_savepoint(uint64_t tx_id);
  // RELEASE name: the innermost savepoint of that name (byte for byte) and
  // every newer one leave the stack, their changes passing down.
  Result<NamedSavepointRelease> release_named_savepoint(uint64_t tx_id, std::string_view name);
  // ROLLBACK TO name: undoes that savepoint and every newer one, newest
  // first, and leaves it open and empty; its deferred foreign-key counter,
  // or none when no savepoint has that name.
  Result<std::optional<int64_t>> rollback_to_named_savepoint(uint64_t tx_id, std::string_view name);
  // Undoes what a savepoint (already off the stack) recorded, and puts the
  // transaction's header back as the savepoint found it.
  Result<void> rollback_savepoint_changes(uint64_t tx_id, Savepoint savepoint);

  // ---- rowid draws (rowid_draws.cpp)
  // Notes that transaction `tx_id` moved the counter of `table` from
  // `before` to `after`.
  Result<void> record_rowid_draw(uint64_t tx_id, MVTableId table, int64_t before, int64_t after);
  // Gives back, newest first, the draws made since the transaction had made
  // `mark` of them, as far as no other transaction drew above them and no
  // live row holds one of those rowids.
  void give_back_rowid_draws(const Transaction& tx, size_t mark);

  // ---- garbage collection of versions (gc.cpp)
  // The oldest snapshot of an Active or Preparing transaction; all ones
  // with none.
  Result<uint64_t> compute_lwm() const;
  // The oldest log position such a transaction began at; all ones with none.
  Result<WalPos> compute_min_reader_mark() const;
  // What a version must be materialized at or before to be collectable, and
  // what a table's root entry must not be after.
  Result<WalPos> compute_reader_floor() const;
  // A table or index whose B-tree appeared after the reader floor: its
  // chains wait for a later pass.
  bool gc_deferred(MVTableId id, WalPos reader_floor) const;
  // One bounded slice of the sweep over all chains, resuming where the last
  // one stopped. Does nothing while a blocking checkpoint holds the store,
  // another pass runs, or nothing changed since a finished sweep.
  Result<void> gc_incremental();
  // Every chain at once; `remove_empty_chains` also drops emptied chains
  // from the maps. Forgets the final states no version names any more.
  Result<void> drop_unused_row_versions_inner(bool remove_empty_chains);
  // Whether enough versions were added since the last pass for a commit to
  // start one: never with a negative threshold, always with 0.
  bool gc_due() const;
  // The collection rule on the chains a commit (at `end_ts`) just stamped,
  // run by its
  // writer after it gave the commit lock back and before its checkpoint
  // read hold goes (so no blocking checkpoint rewrites them meanwhile):
  // the versions it superseded go at once when no snapshot still sees
  // them, instead of staying until a sweep that a few thousand changed rows
  // never start. A long write set is left to the sweep; nothing with a
  // negative threshold or in the passive-checkpoint mode (whose rule needs
  // the clock held per chain). A version an older snapshot still saw is
  // tried again by the thread's next commits: with other writers running
  // that is most of them, and a row changed again only much later held it
  // (its slot and its record) all that time.
  // On the committing thread only (it reads the write set without its
  // mutex).
  void collect_written_chains(const Transaction& tx, uint64_t end_ts);
  // After a commit was removed: the incremental pass when it is due and the
  // durable storage does not want a checkpoint (which collects instead).
  Result<void> gc_after_commit(bool checkpoint_requested);

  // ---- rowids and sequences (sequences.cpp)
  // The table's allocator, made on first request.
  Result<std::shared_ptr<RowidAllocator>> get_rowid_allocator(MVTableId id);
  Result<void> set_sequence_watermark(std::string_view name, int64_t value);
  // Keeps the smallest value each transaction drew from a sequence.
  Result<void> register_sequence_allocation(uint64_t tx_id, std::string_view name, int64_t value);
  std::optional<int64_t> sequence_watermark(std::string_view name) const;
  // The recorded watermark, lowered to the least value a still active or
  // preparing transaction drew; the allocations of finished transactions
  // are dropped on the way. None when neither exists.
  Result<std::optional<int64_t>> live_sequence_watermark(std::string_view name);
  std::optional<int64_t> sequence_allocation(std::string_view name, uint64_t tx_id) const;

  RowsMap rows;
  // Which table rows ever had a chain in `rows` (see row_filter.h).
  RowFilter row_filter;
  void note_row_chain(MVTableId table, int64_t rowid) { row_filter.note(table, rowid); }
  bool may_have_row_chain(MVTableId table, int64_t rowid) const { return row_filter.may_have(table, rowid); }
  RootPageMap table_id_to_rootpage;
  skiplist::SkipMap<MVTableId, IndexMap> index_rows;
  std::atomic<uint64_t> index_rows_epoch{0};
  // Counts the chains added to `rows`: a forward walk that remembers its
  // place among them knows when one may have appeared behind it.
  std::atomic<uint64_t> rows_epoch{0};
  TxMap txs;
  FinalizedTxMap finalized_tx_states;
  skiplist::NodeAllocator alloc;
  std::atomic<uint64_t> tx_ids{1};
  std::atomic<uint64_t> version_id_counter{1};
  // Moves whenever a transaction's header copy changes after its begin (a
  // cookie set, VACUUM's build, an upgrade to the exclusive writer, a
  // savepoint's header put back): a connection that remembered the schema
  // cookie of its transaction's copy reads it again.
  // (Written through a const store, as the header copies are.)
  mutable std::atomic<uint64_t> tx_header_writes{0};
  void note_tx_header_write() const { tx_header_writes.fetch_add(1, std::memory_order_acq_rel); }
  std::atomic<uint64_t> next_rowid{0};
  std::atomic<int64_t> next_table_id{-2};
  MvccClock clock;
  std::shared_ptr<DurableStorage> storage;
  std::atomic<uint64_t> exclusive_tx{0};
  std::shared_ptr<CommitCoordinator> commit_coordinator;
  std::shared_ptr<GlobalHeader> global_header;
  std::shared_ptr<storage::QuarnRwLock> blocking_checkpoint_lock;
  std::atomic<bool> checkpoint_publish_in_progress{false};
  std::atomic<uint64_t> schema_generation{0};
  std::atomic<bool> checkpoint_in_progress{false};
  // An automatic checkpoint waits for the transactions that were open when
  // it came due (the blocking lock needs every one of them ended), one at a
  // time: meanwhile a new transaction waits too, a bounded while, before it
  // takes its hold. Writers that keep one transaction open or another
  // otherwise never leave the lock free, and every commit past the
  // threshold failed its checkpoint while the store and the log grew.
  std::atomic<bool> checkpoint_draining{false};
  // Steady-clock nanoseconds until which the drain under way waits: a new
  // transaction waits that long (at least kCheckpointDrain from its own
  // arrival) while the drain lasts.
  std::atomic<int64_t> checkpoint_drain_deadline{0};
  // Steady-clock nanoseconds before which no automatic checkpoint waits
  // again, after one whose wait ran out (a transaction held open long).
  std::atomic<int64_t> checkpoint_drain_not_before{0};
  // A new transaction's wait while an automatic checkpoint drains (until
  // it stops or kCheckpointDrain has passed) or runs holding the blocking
  // lock (until it gives the lock back or kCheckpointRunWait has passed).
  void wait_for_checkpoint_drain() const;
  // That wait, for a transaction about to begin, where its begin would
  // take it: a caller that then takes the WAL's read lock waits here
  // first, since a waiter holding that lock kept the drained
  // checkpoint's copy of the WAL from the file.
  void wait_out_checkpoint_drain() const {
    if (!experimental_mvcc_passive_checkpoint && (checkpoint_draining.load(std::memory_order_acquire) ||
                                                  auto_checkpoints_running.load(std::memory_order_acquire) != 0))
      wait_for_checkpoint_drain();
  }
  // The commits whose automatic checkpoint is under way (made and not yet
  // ended): while one holds the blocking lock, a new transaction waits for
  // it (a bounded while, kCheckpointRunWait) rather than fail at once.
  std::atomic<uint32_t> auto_checkpoints_running{0};
  std::atomic<bool> closed_to_new_transactions{false};
  std::atomic<uint64_t> durable_txid_max{0};
  std::shared_ptr<BackfillFloor> backfill_floor;
  std::atomic<uint64_t> last_committed_schema_change_ts{0};
  std::atomic<uint64_t> last_committed_tx_ts{0};
  std::atomic<uint64_t> last_global_header_ts{0};
  mutable std::shared_mutex table_id_to_last_rowid_lock;
  std::unordered_map<int64_t, std::shared_ptr<RowidAllocator>> table_id_to_last_rowid;  // under its lock
  mutable std::mutex sequence_watermarks_mutex;
  std::unordered_map<std::string, int64_t> sequence_watermarks;  // under its mutex
  mutable std::mutex sequence_allocations_mutex;
  // Sequence name -> transaction id -> value; under its mutex.
  std::unordered_map<std::string, std::unordered_map<uint64_t, int64_t>> sequence_allocations;
  // Whether that map holds anything, stored under its mutex after each
  // change: every removal of a transaction forgets its allocations, and
  // almost none has any. A thread that registered one reads true here
  // until that entry is gone.
  std::atomic<bool> sequence_allocations_held{false};
  std::atomic<size_t> live_version_count_approx{0};
  std::atomic<size_t> live_versions_at_last_gc{0};
  std::atomic<int64_t> gc_version_threshold{16384};
  // A lone writer's budget (see kCheckpointVersionBudget); one at or past
  // kCheckpointVersionBudgetMost is the budget whatever is open.
  std::atomic<size_t> checkpoint_version_budget{kCheckpointVersionBudget};
  size_t version_budget() const {
    const size_t lone = checkpoint_version_budget.load(std::memory_order_relaxed);
    // None stays none (every commit checkpoints), however many are open.
    if (lone == 0 || lone >= kCheckpointVersionBudgetMost) return lone;
    const size_t open = blocking_checkpoint_lock->shared_count();
    return open >= kCheckpointVersionBudgetMost / std::max<size_t>(lone, 1)
               ? kCheckpointVersionBudgetMost
               : std::min(lone * (open + 1), kCheckpointVersionBudgetMost);
  }
  bool over_version_budget() const {
    return live_version_count_approx.load(std::memory_order_relaxed) > version_budget();
  }
  // Whether a commit's automatic checkpoint is due: the log past its
  // threshold, or the store past its budget (never with a negative
  // threshold, which turns automatic checkpoints off; not in the passive
  // mode, whose runs beside open snapshots may leave the store past it).
  bool checkpoint_due() const {
    return storage->should_checkpoint() || (!experimental_mvcc_passive_checkpoint &&
                                            storage->checkpoint_threshold() >= 0 && over_version_budget());
  }
  mutable std::mutex gc_table_cursor_mutex;
  std::optional<RowID> gc_table_cursor;  // under its mutex
  mutable std::mutex gc_index_cursor_mutex;
  std::optional<std::pair<MVTableId, SharedIndexKey>> gc_index_cursor;  // under its mutex
  std::atomic<bool> gc_in_progress{false};
  std::atomic<uint64_t> gc_last_lwm{kAllOnes};
  const bool experimental_mvcc_passive_checkpoint;
  // Tells this store's chains from another's in a thread's list of chains
  // to collect again (an address may be reused by a later store).
  const uint64_t instance_id = next_instance_id();

 private:
  static uint64_t next_instance_id();
  Result<uint64_t> publish_new_tx(storage::Pager& pager, std::optional<uint64_t> expected_generation, bool read_hold,
                                  uint32_t* schema_cookie);
};

// The chain rule of garbage collection, on the versions of one chain whose
// lock the caller holds exclusively: drops rolled-back versions, versions
// ended at or before the low-water mark that are no longer needed (durable,
// or shadowed by a current version; in passive mode, materialized at or
// before the reader floor) and a sole current version the B-tree file
// holds; shrinks a mostly empty chain's storage; keeps the chain's note of
// a B-tree row under what is left. The number removed. `table`: the
// chain's table or index.
size_t gc_version_chain(VersionChain& chain, MVTableId table, uint64_t lwm, uint64_t durable_txid_max, bool passive,
                        WalPos reader_floor);

// Whether ending `version` would overwrite another writer's decision.
Result<bool> is_write_write_conflict(const TxMap& txs, const FinalizedTxMap& finalized, const Transaction& tx,
                                     const RowVersion& version);
// The versions of one chain (newest last) against the committing
// transaction; the caller holds the chain's shared lock.
Result<void> check_version_conflicts(uint64_t end_ts, const Transaction& tx, const TxMap& txs,
                                     const FinalizedTxMap& finalized, std::span<const RowVersion> versions);

// The name of the table whose root page is `root` (or -`root`, a table
// created in this mode) in a schema's map from root page to name: any
// map with find, as this layer sits below the catalog's own types.
template <class Names>
std::optional<std::string> table_name_for_rootpage_in_schema(const Names& names_by_root_page, int64_t root) {
  if (root == 0 || names_by_root_page.empty()) return std::nullopt;
  if (auto it = names_by_root_page.find(root); it != names_by_root_page.end()) return it->second;
  if (auto it = names_by_root_page.find(-root); it != names_by_root_page.end()) return it->second;
  return std::nullopt;
}

// The same for a connection: its own schema copy first, then the
// database's published schema. (A template so that this layer needs no
// connection: any type with schema() and database()->schema() serves.)
template <class Conn>
std::optional<std::string> table_name_for_rootpage(const Conn& conn, int64_t root) {
  if (auto own = conn.schema()) {
    if (auto name = table_name_for_rootpage_in_schema(own->table_names_by_root_page, root)) return name;
  }
  if (auto db = conn.database()) {
    if (auto published = db->schema()) return table_name_for_rootpage_in_schema(published->table_names_by_root_page, root);
  }
  return std::nullopt;
}

}  // namespace quarn_core::mvcc::database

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
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "quarn_core/mvcc/database/row.h"
#include "quarn_core/mvcc/database/transaction.h"
#include "quarn_core/mvcc/database/tx_state.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/skiplist/map.h"
#include "quarn_core/storage/wal_lock.h"

namespace quarn_core::mvcc::database {

// The logical log behind the store.
class DurableStorage;
// A table's shared rowid counter in this mode.
class RowidAllocator;

inline constexpr uint64_t kAllOnes = ~uint64_t{0};

// Where a table id's B-tree lives, and from when to when that holds.
struct RootEntry {
  std::optional<uint64_t> root_page;
  uint64_t valid_from = 0;
  uint64_t valid_until = kAllOnes;  // all ones: still in force
  uint64_t frame = 0;
  uint32_t checkpoint_seq = 0;
  friend bool operator==(const RootEntry&, const RootEntry&) = default;
};

struct CommitCoordinator {
  // Serialises commits and exclusive transactions against the pager.
  std::shared_ptr<storage::QuarnRwLock> pager_commit_lock = std::make_shared<storage::QuarnRwLock>();
};

using IndexMap = skiplist::SkipMap<SharedIndexKey, SharedVersionChain, IndexKeyComparator>;
using RowsMap = skiplist::SkipMap<RowID, SharedVersionChain, RowIdComparator>;

struct GlobalHeader {
  mutable std::shared_mutex lock;
  std::optional<HeaderBytes> header;  // under lock; none until first needed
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

  RowsMap rows;
  skiplist::SkipMap<MVTableId, RootEntry> table_id_to_rootpage;
  skiplist::SkipMap<MVTableId, IndexMap> index_rows;
  std::atomic<uint64_t> index_rows_epoch{0};
  TxMap txs;
  FinalizedTxMap finalized_tx_states;
  skiplist::NodeAllocator alloc;
  std::atomic<uint64_t> tx_ids{1};
  std::atomic<uint64_t> version_id_counter{1};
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
  std::atomic<size_t> live_version_count_approx{0};
  std::atomic<size_t> live_versions_at_last_gc{0};
  std::atomic<int64_t> gc_version_threshold{16384};
  mutable std::mutex gc_table_cursor_mutex;
  std::optional<RowID> gc_table_cursor;  // under its mutex
  mutable std::mutex gc_index_cursor_mutex;
  std::optional<std::pair<MVTableId, SharedIndexKey>> gc_index_cursor;  // under its mutex
  std::atomic<bool> gc_in_progress{false};
  std::atomic<uint64_t> gc_last_lwm{kAllOnes};
  const bool experimental_mvcc_passive_checkpoint;
};

}  // namespace quarn_core::mvcc::database

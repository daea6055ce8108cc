/*
 * Builds an empty multi-version store and prints its state for diagnosis. Construction has two
 * steps: the constructor sets up the maps and shared helper objects, then the factory adds the
 * schema table's root-page entry, without which the store is not ready for use. Running out of
 * memory in either step comes back as an error result, and the half-built store is freed with its
 * last reference.
 */
#include "quarn_core/mvcc/database/store.h"

#include "quarn_core/mvcc/database/node_pool.h"

#include <new>
#include <sstream>

namespace quarn_core::mvcc::database {

namespace {

// Freed transaction nodes kept per size for the next transactions: most of
// what the writers' epochs free together, for a few kilobytes held.
constexpr uint32_t kKeptTxNodes = 8;

}  // namespace

// The allocator handle goes to several members, so it is copied and not moved. The transaction map
// alone gets it wrapped in a node pool. Counters and flags take their starting values from the
// class definition. The make_shared calls may throw bad_alloc, which create() catches.
MvStore::MvStore(skiplist::NodeAllocator alloc_handle, std::shared_ptr<DurableStorage> durable, bool passive)
    : rows(alloc_handle),
      table_id_to_rootpage(alloc_handle),
      index_rows(alloc_handle),
      txs(std::make_shared<NodePool>(alloc_handle, kKeptTxNodes)),
      finalized_tx_states(alloc_handle),
      alloc(alloc_handle),
      storage(std::move(durable)),
      commit_coordinator(std::make_shared<CommitCoordinator>()),
      global_header(std::make_shared<GlobalHeader>()),
      blocking_checkpoint_lock(std::make_shared<storage::QuarnRwLock>()),
      backfill_floor(std::make_shared<BackfillFloor>()),
      experimental_mvcc_passive_checkpoint(passive) {}

Result<std::shared_ptr<MvStore>> MvStore::create(skiplist::NodeAllocator alloc, std::shared_ptr<DurableStorage> storage,
                                                 bool passive_checkpoint) {
  std::shared_ptr<MvStore> store;
  try {
    store = std::make_shared<MvStore>(std::move(alloc), std::move(storage), passive_checkpoint);
  } catch (const std::bad_alloc&) {
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  }
  // The map is new, so the key cannot be there already and a failed insert means memory ran out.
  // Fresh table ids start at -2 and count down, so none collides with this -1.
  if (!store->table_id_to_rootpage.try_insert(MVTableId{-1}, RootEntry{1, 0, kAllOnes, 0, 0}))
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  return store;
}

// Each counter is loaded on its own with relaxed order, so values printed together need not belong
// to one moment. Some fields, such as rows_epoch and the drain fields, are not printed; the rowid
// and sequence maps appear only as {..}, without their locks being taken.
std::string MvStore::debug() const {
  std::ostringstream os;
  auto atomic = [](const auto& a) { return std::to_string(a.load(std::memory_order_relaxed)); };
  // Booleans need their own helper, as to_string would print them as 0 or 1.
  auto flag = [](const std::atomic<bool>& a) { return a.load(std::memory_order_relaxed) ? "true" : "false"; };
  os << "MvStore { rows: " << rows << ", table_id_to_rootpage: " << table_id_to_rootpage
     << ", index_rows: " << index_rows << ", index_rows_epoch: " << atomic(index_rows_epoch) << ", txs: " << txs
     << ", finalized_tx_states: " << finalized_tx_states << ", alloc: Allocator"
     << ", tx_ids: " << atomic(tx_ids) << ", version_id_counter: " << atomic(version_id_counter)
     << ", next_rowid: " << atomic(next_rowid) << ", next_table_id: " << atomic(next_table_id)
     << ", clock: MvccClock(" << clock.peek() << "), storage: DurableStorage"
     << ", exclusive_tx: " << atomic(exclusive_tx)
     << ", commit_coordinator: CommitCoordinator(" << commit_coordinator->pager_commit_lock->raw() << ")"
     << ", global_header: " << (global_header->header ? "Some(..)" : "None")
     << ", blocking_checkpoint_lock: " << blocking_checkpoint_lock->raw()
     << ", checkpoint_publish_in_progress: " << flag(checkpoint_publish_in_progress)
     << ", schema_generation: " << atomic(schema_generation)
     << ", checkpoint_in_progress: " << flag(checkpoint_in_progress)
     << ", durable_txid_max: " << atomic(durable_txid_max) << ", backfill_floor: WalPos"
     << ", last_committed_schema_change_ts: " << atomic(last_committed_schema_change_ts)
     << ", last_committed_tx_ts: " << atomic(last_committed_tx_ts)
     << ", last_global_header_ts: " << atomic(last_global_header_ts)
     << ", table_id_to_last_rowid: {..}, sequence_watermarks: {..}, sequence_allocations: {..}"
     << ", live_version_count_approx: " << atomic(live_version_count_approx)
     << ", live_versions_at_last_gc: " << atomic(live_versions_at_last_gc)
     << ", gc_version_threshold: " << atomic(gc_version_threshold) << ", gc_table_cursor: ..,"
     << " gc_index_cursor: .., gc_in_progress: " << flag(gc_in_progress)
     << ", gc_last_lwm: " << atomic(gc_last_lwm)
     << ", experimental_mvcc_passive_checkpoint: " << (experimental_mvcc_passive_checkpoint ? "true" : "false")
     << " }";
  return os.str();
}

}  // namespace quarn_core::mvcc::database

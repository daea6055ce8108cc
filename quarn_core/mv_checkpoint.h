#pragma once
// The checkpoint of a version store into the database's B-trees.
//
// Every commit in the multi-version mode lives as versions in the store and
// as one frame of the logical log. The checkpoint copies the versions
// committed up to a snapshot into the table and index B-trees in one pager
// write transaction, which also carries the new persistent_tx_ts_max (the
// newest commit the B-trees then hold) and the database header; it commits
// that transaction into the WAL, installs the new root pages in the store
// and the catalog, copies the WAL into the database file and empties it,
// empties the logical log, and finally drops the versions the B-trees now
// hold.
//
//   Begin -> AcquireLock -> (CollectTableRows -> table rows)*
//     -> (CollectIndexRows -> index rows)* -> StageMetadata (-> its row)
//     -> [something written: CompactSequences -> CommitPagerTxn (with the
//         publication)]
//     -> RunWalCheckpoint -> TruncateLogicalLog -> FsyncLogicalLog
//     -> FinishWal -> GcTableRows -> GcIndexRows -> Complete
//
// Each batch collected is written before the next is collected, in the
// pager write transaction begun before the first write; garbage collection
// then walks the store's chains.
//
// Beside transactions (the store's passive-checkpoint option) Begin goes to
// BuildSnapshotSchema instead of AcquireLock: the catalog is read as the
// snapshot saw it, a Truncate run takes the blocking lock only for its
// commit and what follows, and a Passive run never takes it.
//
// A crash at any point leaves a database the next open completes: before
// the pager commit nothing durable changed; after it the WAL holds the
// whole copy, which the open checkpoints, and every log frame it still
// finds is at or below persistent_tx_ts_max, which replay skips.
#include <memory>

#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/checkpoint.h"

namespace quarn_core {

class Connection;
namespace mvcc::database {
class MvStore;
}

// The points of a checkpoint at which one more durable step is done, in
// order. A crash after any of them leaves a file the next open completes.
enum class CheckpointPoint : uint8_t { PagerCommitted, WalCheckpointed, LogTruncated, LogSynced };
// Called at each point reached (null: nothing); tests stop the process
// there. Returns the hook it replaces.
using CheckpointPointHook = void (*)(CheckpointPoint);
CheckpointPointHook set_checkpoint_point_hook(CheckpointPointHook hook);

// A checkpoint of database `db` of `conn` (see mvcc::MvStore::new_checkpoint).
// Passive only with the store's passive-checkpoint option: InternalError
// "passive checkpoint mode requires experimental_mvcc_passive_checkpoint".
Result<std::unique_ptr<mvcc::CheckpointStateMachine>> new_mv_checkpoint(
    const std::shared_ptr<mvcc::database::MvStore>& store, const std::shared_ptr<storage::Pager>& pager,
    const std::shared_ptr<Connection>& conn, bool update_connection_state, storage::SyncMode sync, size_t db,
    storage::CheckpointMode mode);

}  // namespace quarn_core

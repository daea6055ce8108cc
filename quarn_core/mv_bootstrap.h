#pragma once
// Bringing a newly opened version store to the database's last durable
// state, on the connection the open (or the journal-mode switch) made for
// it. One resumable operation; each call goes on from the step it stopped
// at and returns done, I/O pending (call again with the same state) or an
// error (the caller abandons the open).
//
//   Start -> CompleteCheckpoint -> CheckMetadataTable
//     -> [table absent: ResetLogicalLog -> InitMetadataTable
//         -> CompleteCheckpointAfterInit] -> RecoverLogicalLog -> Finish
//
// CompleteCheckpoint finishes a store checkpoint a crash interrupted: a WAL
// that holds committed frames is checkpointed into the database file, and
// the log header is rewritten and read back. The catalog the open read
// already saw those frames, so it is not read again.
// The metadata table __quarn_internal_mvcc_meta holds, in rowid 1, the key
// persistent_tx_ts_max: the newest commit whose effects are in the B-trees.
// Replay (mv_replay.h) skips every frame at or below it; the clock starts
// one past the newest commit seen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quarn_core/io/io_result.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/result.h"

namespace quarn_core {

class Connection;
namespace mvcc::database {
class MvStore;
}

inline constexpr std::string_view kMvccMetaTable = "__quarn_internal_mvcc_meta";
inline constexpr std::string_view kPersistentTxTsMax = "persistent_tx_ts_max";

// See the top of this file. `conn` has its is_mvcc_bootstrap_connection
// flag set; the bootstrap clears it once the log is replayed.
io::IOStep<io::Unit> bootstrap_mv_store_nonblock(const std::shared_ptr<mvcc::database::MvStore>& store,
                                                 const std::shared_ptr<Connection>& conn, mvcc::BootstrapState& state);

// The store opener whose stores bootstrap as above: the one to install with
// mvcc::install_mv_store_opener.
Result<std::shared_ptr<mvcc::MvStore>> open_bootstrapping_mv_store(const mvcc::MvStoreOpenArgs& args);

}  // namespace quarn_core

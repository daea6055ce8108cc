#pragma once
// Opening a version store: the store over the database's logical log (or
// the embedder's own durable storage), and the opener through which the
// engine's interface (quarn_core::mvcc::MvStore) reaches it.
#include <memory>

#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

// An empty store with every value at open; nothing is read from the log.
// `own_storage` is the embedder's durable back end in place of the log
// file: InvalidArgument when the database is encrypted and it is not.
// `alloc` serves the store's maps (the process's heap when null). The back
// end's error when the log file cannot be opened.
Result<std::shared_ptr<MvStore>> open_version_store(const MvStoreOpenArgs& args,
                                                    std::shared_ptr<DurableStorage> own_storage = nullptr,
                                                    skiplist::NodeAllocator alloc = nullptr);

// Brings an opened store to the database's last durable state; it runs
// statements, so it is built above this library and handed in by its opener.
using BootstrapFn = io::IOStep<io::Unit> (*)(const std::shared_ptr<MvStore>& store,
                                             const std::shared_ptr<Connection>& conn, BootstrapState& state);

// The checkpoint of an opened store into the B-trees; built above this
// library for the same reason.
using CheckpointFn = Result<std::unique_ptr<CheckpointStateMachine>> (*)(
    const std::shared_ptr<MvStore>& store, const std::shared_ptr<storage::Pager>& pager,
    const std::shared_ptr<Connection>& conn, bool update_connection_state, storage::SyncMode sync, size_t db,
    storage::CheckpointMode mode);

// The same behind the engine's interface: the opener to install with
// install_mv_store_opener, after which mvcc::open_mv_store opens these.
// Without `bootstrap` the store cannot be bootstrapped (callers map its
// B-trees themselves); without `checkpoint` a checkpoint is refused.
Result<std::shared_ptr<mvcc::MvStore>> open_mv_store_interface(const MvStoreOpenArgs& args, BootstrapFn bootstrap,
                                                               CheckpointFn checkpoint = nullptr);
Result<std::shared_ptr<mvcc::MvStore>> open_mv_store_interface(const MvStoreOpenArgs& args);

}  // namespace quarn_core::mvcc::database

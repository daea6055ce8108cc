/*
 * Builds a version store over a log file named after the database, or over storage the embedder
 * supplies, and wraps it in an adapter that serves the engine's interface. The opener makes the
 * store first, then gives the adapter a shared pointer to it and two function pointers.
 * Transaction calls are forwarded to that store, while header reads copy or decode its state.
 * Bootstrap and checkpoint run through the function pointers; a null one does not stop the open,
 * it makes the later call return an internal error.
 */
#include "quarn_core/mvcc/database/open.h"

#include <memory_resource>

#include "quarn_core/mvcc/persistent_storage/storage.h"

namespace quarn_core::mvcc::database {

// The suffix goes after the whole path, extension included: "data.db" gives "data.db-log".
std::string log_path_for(const std::string& db_path) { return db_path + "-log"; }

Result<std::shared_ptr<MvStore>> open_version_store(const MvStoreOpenArgs& args,
                                                    std::shared_ptr<DurableStorage> own_storage,
                                                    skiplist::NodeAllocator alloc) {
  // Used on both paths below: to vet the embedder's storage, and to decide whether the log gets an
  // encryption context.
  const bool encrypted = args.encryption.kind() == storage::IOContext::Kind::Encryption;
  std::shared_ptr<DurableStorage> durable = std::move(own_storage);
  if (durable) {
    // Frames of an encrypted database written in clear would leak what the
    // pages hide.
    if (encrypted && !durable->encryption_ctx())
      return Err(TolveError::invalid_argument(
          "encrypted MVCC requires the custom DurableStorage to be configured with encryption"));
  } else {
    // Checked only on this branch, so args.io may be null when the embedder brings its own
    // storage.
    if (!args.io) return Err(TolveError::internal("opening a version store without an I/O back end"));
    // A failed open returns here, before any store exists.
    auto file = QTRY(args.io->open_file(log_path_for(args.path), args.flags, false));
    durable = std::make_shared<persistent_storage::Storage>(std::move(file), args.io,
                                                           encrypted ? args.encryption.encryption_context() : nullptr);
  }
  // The empty shared_ptr keeps nothing alive, and nothing needs it to: the new/delete resource has
  // static storage duration.
  if (!alloc) alloc = skiplist::NodeAllocator(std::shared_ptr<void>(), std::pmr::new_delete_resource());
  return MvStore::create(std::move(alloc), std::move(durable), args.passive_checkpoint);
}

namespace {

// Reads bytes 40 to 43 as a big-endian number, whatever the host's byte order: 00 00 01 02 gives 1
// * 256 + 2 = 258. Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or
// more does not shift into the sign of an int.
uint32_t cookie_at_40(const HeaderBytes& h) {
  return uint32_t{h[40]} << 24 | uint32_t{h[41]} << 16 | uint32_t{h[42]} << 8 | uint32_t{h[43]};
}

TolveError not_built(const char* what) {
  return TolveError::internal(std::string(what) + " of the version store is not supported by this build");
}

// The engine's view of a version store.
class VersionStoreInterface final : public mvcc::MvStore {
 public:
  // Either function pointer may be null; each is tested when its operation is called, not here.
  VersionStoreInterface(std::shared_ptr<database::MvStore> store, BootstrapFn bootstrap, CheckpointFn checkpoint)
      : store_(std::move(store)), bootstrap_(bootstrap), checkpoint_(checkpoint) {}

  Result<uint64_t> begin_tx_with_schema_generation(storage::Pager& pager,
                                                   std::optional<uint64_t> expected_generation) override {
    return store_->begin_tx_with_schema_generation(pager, expected_generation);
  }
  Result<uint64_t> begin_exclusive_tx(storage::Pager& pager, std::optional<uint64_t> existing,
                                      std::optional<uint64_t> expected_generation) override {
    return store_->begin_exclusive_tx(pager, existing, expected_generation);
  }
  Result<BegunTx> begin_new_tx(storage::Pager& pager, bool exclusive,
                               std::optional<uint64_t> expected_generation) override {
    // Filled in by whichever begin call runs, so the id and the cookie come out of one call. The
    // nullopt passed for the existing transaction asks for a new exclusive one.
    uint32_t cookie = 0;
    const uint64_t id = QTRY(exclusive ? store_->begin_exclusive_tx(pager, std::nullopt, expected_generation, &cookie)
                                       : store_->begin_tx_with_schema_generation(pager, expected_generation, &cookie));
    return BegunTx{id, cookie};
  }
  uint64_t schema_generation() const override { return store_->schema_generation.load(std::memory_order_acquire); }
  std::optional<uint64_t> exclusive_tx() const override {
    const uint64_t id = store_->exclusive_tx.load(std::memory_order_acquire);
    // Id 0 means no exclusive transaction, and becomes nullopt so that callers never take it for
    // an id.
    if (id == 0) return std::nullopt;
    return id;
  }
  Result<std::unique_ptr<MvCommit>> commit_tx(uint64_t, Connection&) override { return Err(not_built("Commit")); }
  bool is_tx_rollbackable(uint64_t tx) const override { return store_->is_tx_rollbackable(tx); }
  // The connection clears its own binding; what the store holds of the
  // transaction goes here.
  void rollback_tx(uint64_t tx, Connection&) override {
    // An id the map no longer holds is a no-op.
    if (store_->txs.get(tx)) (void)store_->rollback_tx_versions(tx);
  }
  Result<void> rollback_first_savepoint(uint64_t tx) override {
    // The success value is dropped; the caller learns only whether the rollback failed.
    QTRY(store_->rollback_first_savepoint(tx));
    return {};
  }
  void set_sequence_watermark(std::string_view name, int64_t value) override {
    (void)store_->set_sequence_watermark(name, value);
  }
  Result<void> register_sequence_allocation(uint64_t tx, std::string_view name, int64_t value) override {
    return store_->register_sequence_allocation(tx, name, value);
  }
  std::optional<HeaderBytes> global_header() const override {
    // The header is copied out under the lock, so the caller's copy stays valid and unchanged
    // after a later write.
    std::shared_lock lock(store_->global_header->lock);
    return store_->global_header->header;
  }
  std::optional<HeaderBytes> transaction_header(uint64_t tx_id) const override {
    auto e = store_->txs.get(tx_id);
    if (!e) return std::nullopt;
    // Declared after the entry handle, so it is released first: the lock lives inside the entry
    // and must not outlast the hold on it.
    std::shared_lock lock(e->value().header_lock);
    return e->value().header;
  }
  std::optional<uint32_t> global_schema_cookie() const override {
    std::shared_lock lock(store_->global_header->lock);
    // Tested under the same lock as the decode, so the header cannot change between the two. An
    // absent header gives nullopt, which stays distinct from a cookie of 0.
    if (!store_->global_header->header) return std::nullopt;
    return cookie_at_40(*store_->global_header->header);
  }
  // Asked by the transaction's own connection, on the thread running its
  // statement, which is the only one that ever writes the header copy
  // (SetCookie, savepoint rollback, the upgrade to exclusive writer): the
  // read takes neither its lock nor a count of the map's node.
  std::optional<uint32_t> transaction_schema_cookie(uint64_t tx_id) const override {
    // Decodes the four bytes in place rather than copying the whole header out, as
    // transaction_header does.
    return store_->txs.read(tx_id, [](const database::Transaction& tx) { return cookie_at_40(tx.header); });
  }
  const std::shared_ptr<database::MvStore>& versions() const override { return store_; }
  io::IOStep<io::Unit> bootstrap_nonblock(const std::shared_ptr<Connection>& conn, BootstrapState& state) override {
    if (!bootstrap_) return Err(not_built("Bootstrap"));
    return bootstrap_(store_, conn, state);
  }
  Result<std::unique_ptr<CheckpointStateMachine>> new_checkpoint(const std::shared_ptr<storage::Pager>& pager,
                                                                 const std::shared_ptr<Connection>& conn,
                                                                 bool update_connection_state, storage::SyncMode sync,
                                                                 size_t db, storage::CheckpointMode mode) override {
    if (!checkpoint_) return Err(not_built("Checkpoint"));
    return checkpoint_(store_, pager, conn, update_connection_state, sync, db, mode);
  }

 private:
  // Shared with whoever copies the pointer from versions(), so the store can outlive this adapter.
  std::shared_ptr<database::MvStore> store_;
  BootstrapFn bootstrap_;
  CheckpointFn checkpoint_;
};

}  // namespace

Result<std::shared_ptr<mvcc::MvStore>> open_mv_store_interface(const MvStoreOpenArgs& args, BootstrapFn bootstrap,
                                                               CheckpointFn checkpoint) {
  // Leaves the other two arguments at their defaults, so this path uses the log file and the
  // process heap, and needs args.io. An error returns before the adapter is made.
  auto store = QTRY(open_version_store(args));
  return std::shared_ptr<mvcc::MvStore>(
      std::make_shared<VersionStoreInterface>(std::move(store), bootstrap, checkpoint));
}

Result<std::shared_ptr<mvcc::MvStore>> open_mv_store_interface(const MvStoreOpenArgs& args) {
  // Two arguments select the overload above, not this one again. Its checkpoint defaults to null
  // too, so a store opened this way refuses both bootstrap and checkpoint.
  return open_mv_store_interface(args, nullptr);
}

}  // namespace quarn_core::mvcc::database

#pragma once
// MvStore: what the rest of the engine asks of a database's multi-version
// store, as an interface. The store's maps, versions and transactions sit in
// this library (mvcc/database/), below the VM, whose cursors work on them
// (versions()); only what runs statements (the bootstrap, the checkpoint
// into the B-trees) is built above the statement layer, and reaches the
// engine through the opener installed here at start-up. Until one is
// installed, opening a store is refused and no database enters the
// multi-version mode.
//
// The operations follow the engine's I/O contract (io/io_result.h): the
// bootstrap and the checkpoint are resumable; their progress lives in the
// caller's BootstrapState and in the checkpoint machine.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/io/completion.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/storage/checkpoint.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::storage {
class Pager;
enum class SyncMode : uint8_t;
}  // namespace quarn_core::storage

namespace quarn_core::mvcc::database {
class MvStore;
}

namespace quarn_core::mvcc {

// A copy of the 100-byte database header.
using HeaderBytes = std::array<uint8_t, storage::kDatabaseHeaderSize>;

// One step of a multi-version checkpoint: go on at once, wait for the
// completion (an already finished one is a yield) and step again, or done.
struct CheckpointStep {
  enum class Kind : uint8_t { Continue, Io, Done };
  Kind kind = Kind::Continue;
  std::optional<io::Completion> completion;
  std::optional<storage::CheckpointResult> result;

  static CheckpointStep cont() { return {}; }
  static CheckpointStep io(io::Completion c) { return {Kind::Io, std::move(c), std::nullopt}; }
  static CheckpointStep done(storage::CheckpointResult r) { return {Kind::Done, std::nullopt, std::move(r)}; }
};

// The checkpoint of the store's committed versions into the B-trees, which
// then empties the logical log and truncates the write-ahead log.
class CheckpointStateMachine {
 public:
  virtual ~CheckpointStateMachine() = default;
  virtual Result<CheckpointStep> step() = 0;
  // True once a step returned Done.
  virtual bool is_finalized() const = 0;
  // Releases what the checkpoint holds after a wait for its I/O failed;
  // the error a caller should report instead, if the release failed.
  virtual Result<void> cleanup_after_external_io_error(const TolveError& error) = 0;
};

// The caller-owned progress of a store's bootstrap; starts empty.
struct BootstrapProgress {
  virtual ~BootstrapProgress() = default;
};
struct BootstrapState {
  std::unique_ptr<BootstrapProgress> progress;
};

// One commit of a store transaction in progress: stepped until it is done;
// a step may wait for I/O and is then called again. A conflict with a
// concurrent transaction is the error kinds BusySnapshot, Conflict or
// WriteWriteConflict.
class MvCommit {
 public:
  virtual ~MvCommit() = default;
  // true: committed (the machine is finished); false: call again.
  virtual io::IOStep<bool> step() = 0;
};

class MvStore {
 public:
  virtual ~MvStore() = default;

  // ---- transactions, as the transaction and sequence instructions use them
  // A new optimistic transaction; Busy while a blocking checkpoint holds the
  // store. With an expected generation, SchemaUpdated when the committed
  // schema's generation differs (the id and timestamp are spent anyway).
  virtual Result<uint64_t> begin_tx_with_schema_generation(storage::Pager& pager,
                                                           std::optional<uint64_t> expected_generation) = 0;
  Result<uint64_t> begin_tx(storage::Pager& pager) { return begin_tx_with_schema_generation(pager, std::nullopt); }
  // A new transaction that is the store's one exclusive writer, or the
  // transaction `existing` upgraded to it. Busy (with everything this call
  // took given back) while another transaction holds the slot or prepares a
  // commit, when a commit happened since the transaction began, or while
  // the commit lock is held; NoSuchTransactionID for an unknown `existing`.
  virtual Result<uint64_t> begin_exclusive_tx(storage::Pager& pager, std::optional<uint64_t> existing,
                                              std::optional<uint64_t> expected_generation) = 0;
  // A new transaction as begin_tx_with_schema_generation makes it (or, when
  // `exclusive`, begin_exclusive_tx), with the schema cookie of the header
  // it copied when the store knows it without a search: the statement that
  // begins a transaction checks that cookie at once. None here; the caller
  // then asks transaction_schema_cookie.
  struct BegunTx {
    uint64_t id = 0;
    std::optional<uint32_t> schema_cookie;
  };
  virtual Result<BegunTx> begin_new_tx(storage::Pager& pager, bool exclusive,
                                       std::optional<uint64_t> expected_generation);
  // The generation of the committed schema, which a caller captures before
  // a begin that must see that schema.
  virtual uint64_t schema_generation() const = 0;
  // The transaction that holds the store's exclusive-writer slot.
  virtual std::optional<uint64_t> exclusive_tx() const = 0;
  virtual Result<std::unique_ptr<MvCommit>> commit_tx(uint64_t tx, Connection& conn) = 0;
  // The transaction exists and is active or preparing its commit.
  virtual bool is_tx_rollbackable(uint64_t tx) const = 0;
  virtual void rollback_tx(uint64_t tx, Connection& conn) = 0;
  // Undoes the transaction's changes back to its first savepoint.
  virtual Result<void> rollback_first_savepoint(uint64_t tx) = 0;
  // The highest value handed out for a sequence, for the store's checkpoint.
  virtual void set_sequence_watermark(std::string_view name, int64_t value) = 0;
  // Records in the transaction that it allocated that value.
  virtual Result<void> register_sequence_allocation(uint64_t tx, std::string_view name, int64_t value) = 0;

  // The committed database header; none until the store was bootstrapped.
  virtual std::optional<HeaderBytes> global_header() const = 0;
  // The private header copy of transaction `tx_id`; none when the store
  // has no such transaction.
  virtual std::optional<HeaderBytes> transaction_header(uint64_t tx_id) const = 0;
  // Only the schema cookie of those headers (big-endian at byte 40), which
  // every statement checks: no copy of the whole header to read four bytes.
  virtual std::optional<uint32_t> global_schema_cookie() const;
  // The transaction's, asked only by the connection that holds it.
  virtual std::optional<uint32_t> transaction_schema_cookie(uint64_t tx_id) const;

  // The version store behind this interface (its maps and records, which
  // the cursors work on); null for a store that has none. A reference, so
  // that asking whether there is one writes no count the threads share.
  virtual const std::shared_ptr<database::MvStore>& versions() const;

  // Brings a newly installed store to the database's last durable state on
  // `conn`, whose is_mvcc_bootstrap_connection flag is set meanwhile. Call
  // again with the same state after I/O.
  virtual io::IOStep<io::Unit> bootstrap_nonblock(const std::shared_ptr<Connection>& conn, BootstrapState& state) = 0;

  // A checkpoint of database `db` of `conn`. Full and Restart run as
  // Truncate without a bound; Passive only when the database allows
  // passive multi-version checkpoints.
  virtual Result<std::unique_ptr<CheckpointStateMachine>> new_checkpoint(
      const std::shared_ptr<storage::Pager>& pager, const std::shared_ptr<Connection>& conn,
      bool update_connection_state, storage::SyncMode sync, size_t db, storage::CheckpointMode mode) = 0;
};

// What a store is opened with: its logical log is `path` followed by
// "-log".
struct MvStoreOpenArgs {
  std::shared_ptr<io::IO> io;
  std::string path;
  io::OpenFlags flags;
  // The page encryption of the database, which the log's frames take too.
  storage::IOContext encryption;
  bool passive_checkpoint = false;
};

using MvStoreOpener = Result<std::shared_ptr<MvStore>> (*)(const MvStoreOpenArgs& args);

// Installs the process's store opener (null removes it) and returns the one
// it replaces.
MvStoreOpener install_mv_store_opener(MvStoreOpener opener);
// Installs `opener` only while none is installed; true when it did.
bool install_mv_store_opener_if_none(MvStoreOpener opener);
bool has_mv_store_opener();
// A new, empty store through the installed opener; InvalidArgument
// "multi-version concurrency is not supported by this build" without one.
Result<std::shared_ptr<MvStore>> open_mv_store(const MvStoreOpenArgs& args);

}  // namespace quarn_core::mvcc

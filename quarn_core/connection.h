#pragma once
// Connection: one connection to a database, as far as running programs need
// it so far: the flags and counters the interpreter reads and writes, the
// pagers of its databases, its settings, custom collations and the list of
// triggers being executed. Opening databases, preparing SQL and the
// transaction statements build on this.
//
// The pager reads the transaction state, the durability settings and the
// nesting depth through the PagerConnection interface this class implements.
// Flags that another thread may set (interrupt) and counters that nested
// statements share are atomics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/busy_handler.h"
#include "quarn_core/capture_settings.h"
#include "quarn_core/collation.h"
#include "quarn_core/ext/shared_symbols.h"
#include "quarn_core/incremental/view_tx_state.h"
#include "quarn_core/result.h"
#include "quarn_core/sequence.h"
#include "quarn_core/storage/btree_cursor_spares.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

class Database;
struct AttachDatabaseState;
struct VirtualTable;
namespace io {
class TempDir;
}
namespace mvcc {
class MvStore;
}
namespace schema {
class Schema;
class ConnectionSchema;
struct Trigger;
class InternalStatement;
}  // namespace schema
using Trigger = schema::Trigger;
class Connection;

// Prepares `sql` on `conn` as a statement nested in the program running
// there: it joins that program's transaction instead of beginning its own.
// The statement layer, which compiles SQL, installs the one preparer.
using NestedStatementPreparer = Result<std::unique_ptr<schema::InternalStatement>> (*)(
    const std::shared_ptr<Connection>& conn, std::string_view sql);
void install_nested_statement_preparer(NestedStatementPreparer p);
// InternalError "nested statements are not available" until one is
// installed.
Result<std::unique_ptr<schema::InternalStatement>> prepare_nested_statement(const std::shared_ptr<Connection>& conn,
                                                                            std::string_view sql);

// One open named savepoint (SAVEPOINT name): what ROLLBACK TO puts back
// besides the pages, which the pagers keep.
struct NamedSavepointFrame {
  std::string name;
  // The connection's schema at the SAVEPOINT.
  std::shared_ptr<schema::Schema> schema{};
  int64_t deferred_fk_at_savepoint = 0;
  // The connection was in autocommit mode: this savepoint began the
  // transaction and its RELEASE commits.
  bool starts_transaction = false;
  // The catalogs of the temporary and attached databases at the SAVEPOINT,
  // by database index; a database without one did not exist yet.
  std::vector<std::pair<size_t, std::shared_ptr<schema::Schema>>> other_schemas{};
  // Where the materialized views' recorded changes stood at the SAVEPOINT.
  incremental::AllViewsTxState::Mark view_changes{};
};

// A collation registered on the connection: the sign of the result orders
// two texts.
using CollationFunction = std::function<int(std::string_view, std::string_view)>;

class Connection : public storage::PagerConnection {
 public:
  static constexpr size_t kMainDb = 0;
  static constexpr size_t kTempDb = 1;

  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection dropped without close releases its log locks, so that
  // other connections are not blocked, and leaves its database's count.
  ~Connection();

  // ---- the database and its schema (made by Database::connect)
  const std::shared_ptr<Database>& database() const { return db_; }
  // The main database's pager.
  std::shared_ptr<storage::Pager> pager() const;
  std::shared_ptr<schema::Schema> schema() const;
  // Installs the connection's working catalog: a statement that changes the
  // schema works on its own copy until its commit publishes it.
  void set_schema(std::shared_ptr<schema::Schema> s);
  // Adopts the database's published schema when no transaction is open and
  // its version differs from this connection's (either way).
  void maybe_update_schema();
  // The connection's own catalog of the main database, with its lock and
  // generation; a re-read of the schema installs into it.
  schema::ConnectionSchema& catalog() { return *catalog_; }
  // Moves exactly when the connection's main catalog changes.
  uint64_t catalog_generation() const;
  // What a prepared program records: it moves with every change of a
  // setting and of the connection's catalog, and a program recorded under
  // another value is prepared again.
  uint64_t prepare_generation() const {
    return schema_change_counter.load(std::memory_order_acquire) + catalog_generation();
  }
  bool is_db_initialized() const;

  // Rolls back what is open; the last connection of a writable file
  // database then checkpoints the log into the file (TRUNCATE). Idempotent.
  Result<void> close();

  // The symbols statements resolve against: the database's built-ins plus
  // what this connection registered (shared with the database until then).
  mutable std::shared_mutex syms_lock;
  ext::ConnectionSymbols syms;

  // Two bits; close checkpoints when the low bit is set.
  std::atomic<uint8_t> checkpoint_setting{3};
  std::atomic<bool> is_mvcc_bootstrap_connection{false};
  // The page size of the main database, 65536 stored as 1.
  std::atomic<uint16_t> page_size{0};
  std::atomic<uint8_t> cipher_mode{0};
  // Whether the planner may join tables through hash tables, and how many
  // bytes one such table holds in memory before it spills to disk. Not
  // reachable from SQL: tests and benchmarks set them to compare plans.
  std::atomic<bool> hash_joins_enabled{true};
  std::atomic<uint64_t> hash_join_mem_budget{64 * 1024 * 1024};
  // Advanced by every change of a setting: statements prepared before it
  // prepare again.
  std::atomic<uint64_t> schema_change_counter{0};

  // ---- databases
  // The identity of the shared database object programs are prepared
  // against.
  const void* database_identity() const { return database_identity_; }
  void set_database_identity(const void* id) { database_identity_ = id; }
  // 0 main, 1 temporary, 2 and above attached.
  void set_pager(size_t db, std::shared_ptr<storage::Pager> pager, bool readonly = false);
  Result<std::shared_ptr<storage::Pager>> get_pager_from_database_index(size_t db) const;
  // The temporary and attached databases that have a pager: (index, pager),
  // the temporary database first.
  std::vector<std::pair<size_t, std::shared_ptr<storage::Pager>>> non_main_pagers() const;
  bool is_readonly(size_t db) const;
  // Registers the temporary database (1) or an attached one (2 and up,
  // under `name`) with its pager and its catalog as this connection sees it.
  void set_database(size_t db, std::string name, std::shared_ptr<storage::Pager> pager,
                    std::shared_ptr<schema::Schema> catalog, bool readonly = false);
  // "main", "temp" or the attach name; none for an index naming no
  // database.
  std::optional<std::string> get_database_name_by_index(size_t db) const;
  // The index of "main", "temp" (ASCII case ignored) or an attach name.
  std::optional<size_t> get_database_id_by_name(std::string_view name) const;
  // Whether the temporary database exists (has a catalog).
  bool has_temp_database() const;
  // The temporary database, made on first use: in memory for temp_store 2,
  // otherwise a file in a fresh private directory that goes with it.
  Result<void> ensure_temp_database();
  // A new mode drops the temporary database and its TEMP objects.
  void set_temp_store(uint8_t mode);
  // One step of ATTACH of `file_name` (a path, a memory name or a "file:"
  // URI) under `alias`; call again with the same state after I/O.
  io::IOStep<io::Unit> attach_database_with_config(std::string_view file_name, std::string_view alias,
                                           AttachDatabaseState& state);
  // The whole attach, waiting on the I/O back end.
  Result<void> attach_database(std::string_view file_name, std::string_view alias);
  Result<void> detach_database(std::string_view alias);
  // The database behind index `db`: main's for 0 and for a temporary
  // database that does not exist; null for an index naming nothing.
  std::shared_ptr<Database> get_source_database(size_t db) const;
  // (index, name, file path) of every database, by index: main, temp when it
  // exists, then the attachments.
  struct DatabaseListEntry {
    size_t index;
    std::string name;
    std::string path;
  };
  std::vector<DatabaseListEntry> list_all_databases() const;
  // The indexes of the attached databases, ascending.
  std::vector<size_t> attached_indexes() const;
  // Whether the connection was given a page-encryption key (the key itself
  // never leaves the connection).
  bool has_encryption_key() const;

  // ---- the multi-version mode
  // The store of database `db`; null when that database is not in the
  // multi-version mode (the temporary database never is). Main's comes
  // without a count of its own: the connection keeps every main store it
  // handed out until it goes, so the pointer stays good while the caller
  // uses the connection.
  std::shared_ptr<mvcc::MvStore> mv_store_for_db(size_t db) const;
  // The multi-version transaction this connection holds on database `db`:
  // its id in the store and its TransactionMode.
  struct MvTx {
    uint64_t id = 0;
    uint8_t mode = 0;
  };
  // Main's binding as main_mv_tx_ packs it when it is held in mv_txs_
  // instead (an id that does not fit beside the mode).
  static constexpr uint64_t kMainTxInMap = ~uint64_t{0};
  // Main's binding is read here, in the caller: a statement asks a dozen
  // times a transaction, and the call cost more than the load.
  std::optional<MvTx> get_mv_tx_for_db(size_t db) const {
    if (db == kMainDb) {
      const uint64_t packed = main_mv_tx_.load(std::memory_order_acquire);
      if (packed == 0) return std::nullopt;
      if (packed != kMainTxInMap) return MvTx{packed >> 8, static_cast<uint8_t>(packed & 0xff)};
    }
    return mv_tx_in_map(db);
  }
  std::optional<uint64_t> get_mv_tx_id_for_db(size_t db) const {
    auto tx = get_mv_tx_for_db(db);
    if (!tx) return std::nullopt;
    return tx->id;
  }
  void set_mv_tx_for_db(size_t db, std::optional<MvTx> tx);
  // Whether the connection holds a store transaction on any database.
  bool has_any_mv_tx() const {
    return main_mv_tx_.load(std::memory_order_acquire) != 0 || any_mv_tx_.load(std::memory_order_acquire);
  }
  // Rolls back every store transaction the connection holds and unbinds
  // them: the versions they wrote become invisible to all.
  void rollback_mv_txs();
  // Commits of sequences' inner transactions lost to a concurrent one.
  std::atomic<uint64_t> mv_conflicts{0};

  // ---- catalogs of every database, as this connection sees them
  // The catalog of database `db`; null for a temporary or attached database
  // that does not exist.
  std::shared_ptr<schema::Schema> schema_of(size_t db) const;
  // The catalog database `db` publishes: main's for 0 and for an index
  // naming no attached database.
  std::shared_ptr<schema::Schema> clone_shared_schema(size_t db) const;
  // The catalog this connection uses for the temporary database (1) or an
  // attached one (2 and up): the working copy when a transaction changed
  // it, else the published one. Before the temporary database exists, a
  // fresh empty catalog (nothing is made or stored). Null for an index
  // naming nothing.
  std::shared_ptr<schema::Schema> cached_non_main_schema(size_t db) const;
  // Publishes the working copy of attached database `db` after its write
  // transaction committed, whatever its version; the change counter moves.
  // Nothing for the temporary database or without a working copy.
  void publish_database_schema(size_t db);
  // Installs `s` as the catalog of `db`; a temporary or attached database
  // that does not exist is left alone (false).
  bool install_schema(size_t db, std::shared_ptr<schema::Schema> s);
  // The one way a schema change reaches a catalog: this connection's
  // reference is made unique (copied when shared, so running statements and
  // the published catalog keep theirs), `change` runs on it, and for the
  // temporary and attached databases the change counter moves afterwards,
  // also when `change` failed. OutOfMemory when no copy could be made
  // (nothing changed, the counter stays). Internal errors for a missing
  // temporary ("temp database should be initialized before schema
  // mutation") or attached ("Database ID should be valid") database.
  Result<void> change_schema(size_t db, const std::function<Result<void>(schema::Schema&)>& change);

  // ---- what the pager reads (PagerConnection)
  // 0 off, 1 normal, 2 full.
  std::atomic<uint8_t> sync_mode{static_cast<uint8_t>(storage::SyncMode::Full)};
  std::atomic<bool> data_sync_retry{false};
  std::atomic<bool> auto_checkpoint{true};
  std::atomic<bool> has_mvcc{false};
  // Statements the engine prepared for itself that are alive: a program
  // running while one lives runs nested in another statement's work.
  std::atomic<int32_t> nesting_depth{0};
  // The row changes of the open transaction that its materialized views
  // have yet to take: merged into them at commit, dropped at rollback.
  incremental::AllViewsTxState view_tx_states;
  // Drops them, and any commit of them a view had begun.
  void discard_view_changes();

  TransactionState get_tx_state() const override;
  void set_tx_state(TransactionState s) override;
  // A write transaction that changed the schema: its end publishes or drops
  // the connection's schema. Nothing outside a write transaction.
  void mark_schema_changed();
  // No transaction on any database: the state is None and no store
  // transaction is bound.
  bool has_no_open_transaction_state() const { return get_tx_state().is_none() && !has_any_mv_tx(); }
  storage::SyncMode sync() const override;
  bool retries_data_sync() const override { return data_sync_retry.load(std::memory_order_acquire); }
  bool checkpoints_automatically() const override { return auto_checkpoint.load(std::memory_order_acquire); }
  bool uses_mvcc() const override { return has_mvcc.load(std::memory_order_acquire); }
  bool is_nested() const override { return nesting_depth.load(std::memory_order_acquire) > 0; }
  void schema_committed() override;
  // The temporary catalog goes back to its state at the last commit (empty
  // when nothing was committed); the change counter moves when it changed.
  void rollback_temp_schema();
  // The temporary catalog as it is now becomes what rollbacks return to.
  void temp_schema_committed();
  void schema_rolled_back() override;

  // ---- flags and counters of running programs
  std::atomic<bool> closed{false};
  std::atomic<bool> interrupt_requested{false};
  // The register-change trace on standard error.
  std::atomic<bool> vdbe_trace{false};
  std::atomic<bool> auto_commit{true};
  // Statements currently writing: 0 or 1.
  std::atomic<int32_t> n_active_writes{0};
  // Statements currently being stepped; the last one to finish clears
  // interrupt_requested.
  std::atomic<int32_t> n_active_statements{0};
  // The default time limit of a statement's run, in milliseconds; 0 none.
  std::atomic<uint64_t> query_timeout_ms{0};
  // COMMIT then fails with "cannot commit - an unfinished write statement
  // was abandoned".
  std::atomic<bool> abandoned_write_statement{false};
  std::atomic<bool> foreign_keys_enabled{false};
  std::atomic<int64_t> deferred_fk_violations{0};
  std::atomic<int64_t> last_insert_rowid{0};
  std::atomic<int64_t> last_change_count{0};
  std::atomic<int64_t> total_change_count{0};
  // The change-capture id of the open transaction: -1 until conn_txn_id()
  // fixes one; the halt step resets it after a commit.
  std::atomic<int64_t> cdc_txn_id{-1};
  // load_extension() stays refused until the host turns this on.
  std::atomic<bool> load_extension_enabled{false};
  // The value each sequence last produced on this connection (currval).
  schema::SequenceCurrvals sequence_currvals;

  // ---- settings
  // Read by the statement compiler for the next compilation (PRAGMA
  // query_only, require_where and its alias, full_ and short_column_names).
  std::atomic<bool> query_only{false};
  std::atomic<bool> require_where{false};
  // CHECK constraints are left out of the statements compiled while set.
  std::atomic<bool> ignore_check_constraints{false};
  std::atomic<bool> full_column_names{false};
  std::atomic<bool> short_column_names{true};
  // 0 default, 1 file, 2 memory.
  std::atomic<uint8_t> temp_store{0};
  // Negative: that many KiB; otherwise pages. Starts as the header's
  // default cache size.
  std::atomic<int32_t> cache_size{-2000};
  // A text-to-text map that close empties.
  void set_data(std::string key, std::string value);
  std::optional<std::string> data(const std::string& key) const;

  // ---- change capture; none when off
  void set_capture_data_changes_info(std::optional<CaptureDataChangesInfo> info);
  std::optional<CaptureDataChangesInfo> capture_data_changes_info() const;
  // A setting changed inside an explicit transaction goes back to what it
  // was when the transaction rolls back: the capture table it made is gone.
  void capture_changed_in_transaction();
  void capture_transaction_ended(bool rolled_back);

  // ---- busy handler
  // A zero duration reports busy at once; any other waits on the timeout
  // schedule. Statements prepared before prepare again.
  void set_busy_timeout(uint64_t secs, uint32_t nanos);

  // ---- page encryption and the page size of a database not made yet
  // Cipher and key may come in either order; the pages are encrypted once
  // both are there. Refused once the main pager already encrypts.
  Result<void> set_encryption_cipher(storage::CipherMode mode);
  Result<void> set_encryption_key(storage::EncryptionKey key);
  Result<void> set_encryption_context();
  // Only while the main database has no page 1 and only for a valid size;
  // anything else is ignored.
  Result<void> reset_page_size(uint32_t size);
  void set_busy_handler(BusyHandler h);
  // Runs f on the handler under its read lock.
  template <class F>
  auto with_busy_handler(F&& f) const {
    std::shared_lock g(busy_handler_lock_);
    return f(busy_handler_);
  }

  // ---- progress handler
  // Every `period` instructions the handler is asked; true interrupts.
  void set_progress_handler(uint64_t period, std::function<bool()> handler);
  bool should_interrupt_for_progress(uint64_t instruction_count) const;
  // 0 when no progress handler is set.
  uint64_t progress_period() const { return progress_period_.load(std::memory_order_relaxed); }

  // ---- collations
  // A host collation under `name` (ASCII case ignored), replacing one of
  // the same name; statements compiled from then on can name it in COLLATE.
  // Returns the id under which CollationSeq::custom() finds it.
  uint32_t register_external_collation(std::string name, CollationFunction f);
  // Nothing when no such collation is registered.
  void unregister_external_collation(std::string_view name);
  // ParseError "no such collation sequence: {}" for an unknown id.
  Result<std::shared_ptr<const CollationFunction>> get_external_collation(CollationSeq c) const;

  // ---- ending transactions
  // Rolls back the main database's transaction and the temporary and
  // attached ones; autocommit on, state None, the abandoned-write flag
  // cleared. Failures of the pagers are logged, not returned: the locks
  // are released whatever happens.
  void rollback_current_txn_state(storage::Pager& main);
  // Rolls back the write transactions of the temporary and attached
  // databases and ends their read transactions.
  void rollback_attached_wal_txns();
  // After ROLLBACK, or a COMMIT refused for an abandoned write: everything
  // the transaction left on the connection goes as well (named savepoints,
  // the deferred foreign-key count).
  void rollback_manual_txn_cleanup(storage::Pager& main);

  // ---- named savepoints (oldest first)
  void push_named_savepoint(NamedSavepointFrame f);
  bool has_named_savepoints() const;
  std::vector<NamedSavepointFrame> named_savepoints() const;
  // RELEASE: drops the newest frame of that name and every newer one, unless
  // it is the oldest frame and began the transaction (its RELEASE commits;
  // the commit clears the frames).
  void release_named_savepoint_frame(const std::string& name);
  // ROLLBACK TO: the newest frame of that name (kept), every newer one
  // dropped; none when no frame carries the name.
  std::optional<NamedSavepointFrame> rollback_to_named_savepoint_frame(const std::string& name);
  void clear_named_savepoints();
  // The catalogs of the temporary and attached databases, for a frame.
  std::vector<std::pair<size_t, std::shared_ptr<schema::Schema>>> other_schemas() const;
  // ROLLBACK TO: every catalog back to what `frame` saw; a temporary
  // database made after the savepoint gets an empty catalog, as its file
  // went back to empty. Moves the change counter.
  Result<void> restore_savepoint_catalogs(const NamedSavepointFrame& frame);

  // ---- module tables taking part in the open transaction
  // Enters a module's table once per transaction: only the first entry calls
  // the module's begin ("Begin failed" when it refuses; the table stays
  // entered, so a refused begin is not asked again in that transaction).
  Result<void> vtab_begin(const std::shared_ptr<const VirtualTable>& table);
  // The end of the transaction for every entered table, in entry order; the
  // set is emptied first. "Commit failed" / "Rollback failed" at the first
  // module that refuses.
  Result<void> vtab_commit_all();
  Result<void> vtab_rollback_all();

  // ---- the B-tree cursors its statements gave up at the end of their runs,
  // for the next open in any of them; close frees them.
  storage::BTreeCursorSpares& cursor_spares() { return cursor_spares_; }

  // ---- triggers being executed (innermost last)
  void start_trigger_execution(std::shared_ptr<const Trigger> t);
  void end_trigger_execution();
  size_t executing_trigger_count() const;

  // ---- triggers whose body is being compiled: a statement of a body that
  // fires the trigger again does not compile it a second time.
  bool trigger_is_compiling(const Trigger* t) const;
  void start_trigger_compilation(const Trigger* t);
  void end_trigger_compilation(const Trigger* t);

 private:
  friend class Database;
  Result<void> vtab_end_all(bool commit);
  std::mutex vtab_txn_mu_;
  std::vector<std::shared_ptr<const VirtualTable>> vtab_txn_;
  // Each of these says, without the lock, that the container beside it
  // (under its lock) may hold something: the end of every transaction asks
  // and a connection that uses none of them must not pay a lock for the
  // answer. Written under the container's lock.
  std::atomic<bool> vtab_txn_any_{false};
  void teardown_without_close();
  // A catalog with only the built-in objects, for a new or rolled-back
  // temporary database.
  Result<std::shared_ptr<schema::Schema>> empty_temp_schema() const;

  struct DbSlot {
    std::shared_ptr<storage::Pager> pager;
    // Attached databases only: the file's shared database, kept open while
    // attached.
    std::shared_ptr<Database> database;
    bool readonly = false;
    // Temporary and attached databases only (main's is catalog_). For an
    // attached database, another object than the database's published
    // catalog is this connection's working copy, changed by a transaction
    // that has not committed yet.
    std::string name;
    std::shared_ptr<schema::Schema> schema;
  };
  std::shared_ptr<io::TempDir> temp_dir_;
  std::optional<CaptureDataChangesInfo> cdc_;
  std::optional<std::optional<CaptureDataChangesInfo>> cdc_before_txn_;
  std::atomic<bool> cdc_before_txn_any_{false};
  // The temporary catalog as of the last commit; rollback returns to it.
  std::shared_ptr<schema::Schema> committed_temp_schema_;
  const void* database_identity_ = nullptr;
  std::shared_ptr<Database> db_;
  std::unique_ptr<schema::ConnectionSchema> catalog_;
  std::optional<storage::EncryptionKey> encryption_key_;
  std::map<std::string, std::string> data_;
  mutable std::shared_mutex mu_;
  std::vector<DbSlot> dbs_;
  // dbs_.size() again, read without the lock: a connection with only main
  // (the usual one) answers that it has no other database at no lock's
  // cost. Stored under mu_ after every change of the size.
  std::atomic<size_t> n_slots_{0};
  void slots_changed() { n_slots_.store(dbs_.size(), std::memory_order_release); }
  mutable std::shared_mutex busy_handler_lock_;
  BusyHandler busy_handler_;
  std::atomic<uint64_t> progress_period_{0};
  std::function<bool()> progress_handler_;
  std::vector<std::shared_ptr<const Trigger>> executing_triggers_;
  std::vector<const Trigger*> compiling_triggers_;
  mutable std::shared_mutex savepoints_mu_;
  std::vector<NamedSavepointFrame> savepoint_frames_;
  std::atomic<bool> savepoint_frames_any_{false};
  void savepoint_frames_changed() {
    savepoint_frames_any_.store(!savepoint_frames_.empty(), std::memory_order_release);
  }
  mutable std::shared_mutex mv_txs_mu_;
  std::map<size_t, MvTx> mv_txs_;
  // Whether mv_txs_ holds any: every cursor open asks, and a connection
  // without a store must not pay a lock for the answer.
  std::atomic<bool> any_mv_tx_{false};
  // Main's binding as one word, read and written without the lock: every
  // statement asks for it several times and every transaction binds and
  // unbinds it. 0 for none, else the id above the mode's byte; all ones for
  // an id that does not fit, which mv_txs_ then holds (the only case in
  // which it holds main's).
  std::atomic<uint64_t> main_mv_tx_{0};
  // The binding of a database other than main, or of main's id too large
  // for main_mv_tx_.
  std::optional<MvTx> mv_tx_in_map(size_t db) const;
  // Main's store as last read from the database, and the generation of its
  // slot it was read at: while the slot's generation stays, the pointer
  // answers with no lock and no shared count written. The stores ever
  // cached stay held here until the connection goes, since another thread
  // of the connection may still use the one a refresh replaced.
  std::shared_ptr<mvcc::MvStore> main_store_refresh() const;
  mutable std::atomic<uint64_t> main_store_generation_{~uint64_t{0}};
  mutable std::atomic<mvcc::MvStore*> main_store_{nullptr};
  mutable std::mutex main_stores_mu_;
  mutable std::vector<std::shared_ptr<mvcc::MvStore>> main_stores_held_;  // under main_stores_mu_
  // The packed TransactionState; written only through set_tx_state, so it
  // always decodes.
  std::atomic<uint8_t> transaction_state_{TransactionState::none().pack()};
  // Last, so that it goes first: its cursors unregister from pagers the
  // members above still hold.
  storage::BTreeCursorSpares cursor_spares_;
};

}  // namespace quarn_core

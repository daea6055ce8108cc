#pragma once
// CommitStateMachine: one commit of a version-store transaction, stepped
// until it is done. A step never blocks on another transaction: waits for
// the commit lock, for the transactions it read speculatively and between
// batches of work are reported as I/O pending with a completion that has
// already finished (the caller steps again). Such waits give up with Busy
// after the connection's busy timeout.
//
// Road of a writer: Initial (commit timestamp, Preparing) -> Commit
// (validation) -> WaitForDependencies -> BuildLogRecord -> BeginCommitLogicalLog
// (commit lock) -> UpgradeLogicalLogHeader -> WriteLogicalLog ->
// FinishLogicalLogWrite (passed by when the storage settled the write as it
// made it) -> SyncLogicalLog (FULL only) -> EndCommitLogicalLog
// (header and schema published) -> CommitEnd (the commit point) ->
// RewriteLiveVersions (1,024 entries a step) -> FinalizeCommit -> done, or
// -> Checkpoint when the log asks for one. A read-only transaction ends in
// Initial (or WaitForDependencies) without the log or the commit lock.
//
// An unfinished machine that is dropped rolls its transaction back while it
// has not reached the commit point, and completes the commit after it.
//
// Group commit (synchronous FULL, on a storage that groups_commits): the
// commit lock orders the appends and nothing else. SyncLogicalLog confirms
// the append, lets the lock go (unless the transaction is the exclusive
// writer, or publishes a header or a schema, whose publication the lock
// keeps in log order) and waits in make_durable: the first waiter syncs the
// log for every append confirmed by then, and the others sleep until a sync
// covered theirs; commits appended meanwhile gather for the next sync. That
// wait is for the disk alone, so it is taken within the step: the syncing
// thread holds no lock and waits on nothing but the file, and a machine
// never stops between its append and its outcome, so none is dropped with
// its record's fate unknown.
//
// Why no commit is seen or depended on before its record is durable: the
// transaction stays Preparing until CommitEnd, which follows the wait. A
// Preparing transaction's rows are visible only speculatively, through a
// commit dependency (visibility.cpp), and a dependent waits in
// WaitForDependencies, before it builds or appends its own record, until
// FinalizeCommit resolves it. So a dependent's record always follows a
// durable one in the log and is appended after that record's sync; a crash
// leaves no durable dependent of a lost commit. Rows are Committed, the
// header and schema published and the dependents released only after the
// sync, as with the lock held across it. Checkpoints cannot cut a waiting
// record either: a blocking one waits for every transaction to end, and a
// passive one truncates only when the log holds no commit past its
// snapshot, which stays below every Preparing timestamp.
//
// A failed sync fails every commit whose record was confirmed after the
// last durable one, the commits it covered and those appended while it
// ran: the log is cut back to the last durable record (their bytes may
// have reached the disk and must not be replayed), so none of them stands.
// None of them was reported, and none has a dependent that went past
// WaitForDependencies, whom their rollback aborts instead. An unsynced
// commit (synchronous OFF) confirmed behind waiting synced ones waits for
// their sync with them, so that a cut never takes a commit that was
// reported. Neither the log's format nor its recovery changes: frames are
// written and chained as before, only confirmed earlier.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "quarn_core/io/io_result.h"
#include "quarn_core/mvcc/database/commit_host.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/mvcc/persistent_storage/log_record.h"

namespace quarn_core::mvcc::database {

// The record itself is the machine's (see record_).
struct BuildLogRecordCtx {
  uint64_t end_ts = 0;
  size_t cursor = 0;          // next write-set entry to examine
  bool schema_process = true; // first pass: schema-table rows only
  // The transaction set a header field: its header (the machine's copy)
  // goes into the record after the rows.
  bool pending_header = false;
  std::string debug() const;
};

struct RewriteLiveVersionsCtx {
  uint64_t end_ts = 0;
  size_t cursor = 0;  // next write-set entry to rewrite
  std::string debug() const;
};

namespace commit_state {
struct Initial {};
struct Commit {
  uint64_t end_ts = 0;
};
struct WaitForDependencies {
  uint64_t end_ts = 0;
};
struct BeginCommitLogicalLog {
  uint64_t end_ts = 0;
};
struct UpgradeLogicalLogHeader {
  uint64_t end_ts = 0;
};
struct WriteLogicalLog {
  uint64_t end_ts = 0;
};
struct FinishLogicalLogWrite {
  uint64_t end_ts = 0;
};
struct SyncLogicalLog {
  uint64_t end_ts = 0;
};
struct EndCommitLogicalLog {
  uint64_t end_ts = 0;
};
// The checkpoint itself lives in the machine (under its own mutex).
struct Checkpoint {};
struct CommitEnd {
  uint64_t end_ts = 0;
};
struct FinalizeCommit {
  uint64_t end_ts = 0;
};
}  // namespace commit_state

// Tags in this order (0 Initial ... 13 FinalizeCommit).
using CommitState =
    std::variant<commit_state::Initial, commit_state::Commit, commit_state::WaitForDependencies, BuildLogRecordCtx,
                 commit_state::BeginCommitLogicalLog, commit_state::UpgradeLogicalLogHeader,
                 commit_state::WriteLogicalLog, commit_state::FinishLogicalLogWrite, commit_state::SyncLogicalLog,
                 commit_state::EndCommitLogicalLog, commit_state::Checkpoint, commit_state::CommitEnd,
                 RewriteLiveVersionsCtx, commit_state::FinalizeCommit>;

// "Initial", "Commit { end_ts: 5 }", "BuildLogRecord(BuildLogRecordCtx { .. })", ...
std::string commit_state_debug(const CommitState& s);

inline constexpr size_t kRewriteBatch = 1024;
inline constexpr size_t kLogRecordBatch = 1024;
// Bytes reserved past the prefix of a new log record.
inline constexpr size_t kSmallLogRecordRoom = 384;

class CommitStateMachine final : public MvCommit {
 public:
  CommitStateMachine(std::shared_ptr<MvStore> store, uint64_t tx_id, std::shared_ptr<CommitHost> host, size_t db_id);
  ~CommitStateMachine() override;
  CommitStateMachine(const CommitStateMachine&) = delete;
  CommitStateMachine& operator=(const CommitStateMachine&) = delete;

  // The driver: steps while a state goes on at once; true once committed.
  // Stepping a finished machine is an internal error.
  io::IOStep<bool> step() override;

  // Releases an automatic checkpoint's holds after the enclosing work
  // failed; nothing in any other state.
  void cleanup_mvcc_checkpoint_state();

  // What dropping an unfinished machine does, for callers that want its
  // outcome: the rollback or the completion of the commit, then the checks
  // that the transaction is gone, holds no exclusive slot and is no longer
  // bound to the connection. Runs once; the destructor logs what it finds.
  Result<void> dispose();

  const CommitState& state() const { return state_; }
  bool is_finalized() const { return is_finalized_; }
  uint64_t tx_id() const { return tx_id_; }
  // The commit timestamp, once Initial took it.
  std::optional<uint64_t> end_ts() const { return end_ts_; }
  // CommitStateMachine { state: .., is_finalized: .. }
  std::string debug() const;

 private:
  // One state's work: done(false) to step again at once, done(true) when
  // the commit is complete, or I/O pending.
  using Step = io::IOStep<bool>;
  static Step cont_step() { return io::IOResult<bool>(false); }

  Step step_once();
  // The state just set goes on in the same call: most of a commit's states
  // need no yield between them, and a trip through the driver for each
  // costs more than some of the states. Not into a checkpoint, for which
  // the driver lets its pin go.
  Step go_on() { return step_once(); }
  Step step_initial();
  Step step_commit(uint64_t end_ts);
  Step step_wait_for_dependencies(uint64_t end_ts);
  Step step_build_log_record();
  Step step_begin_commit_logical_log();
  Step step_upgrade_logical_log_header();
  Step step_write_logical_log();
  Step step_finish_logical_log_write(uint64_t end_ts);
  Step step_sync_logical_log(uint64_t end_ts);
  // SyncLogicalLog with a storage that groups commits (see the top).
  Step sync_in_group(uint64_t end_ts, io::FileSyncType type);
  Step step_end_commit_logical_log(uint64_t end_ts);
  Step step_commit_end(uint64_t end_ts);
  Step step_rewrite_live_versions();
  Step step_finalize_commit(uint64_t end_ts);
  Step step_checkpoint();

  // A wait for something other than I/O: a yield or a sleep (pause_,
  // which the driver takes once it let go of its pin), or Busy once the
  // busy timeout has passed since the wait began.
  Step wait();
  void pause();
  void wait_over() {
    wait_since_.reset();
    wait_rounds_ = 0;
  }
  // Goes on at once when `c` is absent or has succeeded, fails with its
  // error, else reports it pending.
  Step completion_rule(std::optional<io::Completion> c);
  // The committing transaction's entry, kept between steps (found again
  // only once it left the map): one search per commit, not one per step.
  Result<const TxMap::Entry*> lookup(bool terminated_error) const {
    // Inline: nearly every state asks, and nearly always the kept entry
    // answers.
    if (tx_entry_ && !tx_entry_->is_removed()) [[likely]]
      return &*tx_entry_;
    return find_tx(terminated_error);
  }
  Result<const TxMap::Entry*> find_tx(bool terminated_error) const;
  Result<void> finish_read_only(const Transaction& tx, uint64_t end_ts);
  Result<void> dispose_inner();
  // Puts back a header this commit published when it never reached its
  // commit point.
  void unpublish();

  CommitState state_;
  bool is_finalized_ = false;
  bool disposed_ = false;
  std::shared_ptr<MvStore> store_;
  std::shared_ptr<CommitHost> host_;
  // The store's own, made with it and never replaced: held through store_,
  // without copies of counts every committing thread would write.
  CommitCoordinator* commit_coordinator_;
  GlobalHeader* global_header_;
  std::shared_ptr<storage::Pager> pager_;
  uint64_t tx_id_;
  size_t db_id_;
  bool did_commit_schema_change_;
  storage::SyncMode sync_mode_;
  // Asked of the host on the first wait only: most commits never wait, and
  // the host reads it under a lock.
  std::optional<std::chrono::nanoseconds> busy_timeout_;
  // The transaction's header and whether it wrote, as Initial found them:
  // only the transaction's own statements change either, and none runs
  // while it commits, so the later states need no lock to read them again.
  HeaderBytes header_{};
  bool wrote_ = false;
  bool header_dirty_ = false;  // the transaction set a header field
  // The record BuildLogRecord fills and WriteLogicalLog hands to the log,
  // held here rather than in the states between: each change of state
  // moved it twice.
  std::optional<LogRecord> record_;
  std::optional<uint64_t> pending_log_write_;
  // The confirmed append a grouped commit waits to see durable.
  uint64_t durable_seq_ = 0;
  // From SyncLogicalLog of a grouped commit on: the driver steps without
  // its pin.
  bool unpinned_wait_ = false;
  std::optional<uint64_t> end_ts_;
  mutable std::optional<TxMap::Entry> tx_entry_;
  // The completion last reported pending: its failure fails the next step.
  std::optional<io::Completion> awaited_;
  std::optional<std::chrono::steady_clock::time_point> wait_since_;
  uint32_t wait_rounds_ = 0;  // waits since wait_since_, for the backoff
  std::optional<std::chrono::nanoseconds> pause_;  // the last wait's, not taken yet
  // This commit's automatic checkpoint asks new transactions to wait
  // (MvStore::checkpoint_draining) until `drain_until_`, for the open ones
  // to end; given back once, at the latest with the machine.
  struct CheckpointDrain {
    MvStore* store = nullptr;
    // False while another commit drains.
    bool claim(MvStore& s) {
      bool idle = false;
      if (!s.checkpoint_draining.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
      store = &s;
      return true;
    }
    void release() {
      if (store == nullptr) return;
      store->checkpoint_draining.store(false, std::memory_order_release);
      store = nullptr;
    }
    CheckpointDrain() = default;
    CheckpointDrain(const CheckpointDrain&) = delete;
    CheckpointDrain& operator=(const CheckpointDrain&) = delete;
    ~CheckpointDrain() { release(); }
  };
  CheckpointDrain drain_;
  std::chrono::steady_clock::time_point drain_until_;
  std::chrono::steady_clock::time_point drain_started_;
  // The transactions holding the blocking lock when the drain last saw one
  // end: fewer since then is progress, which extends the drain.
  uint32_t drain_open_ = 0;
  // This commit's automatic checkpoint counted in
  // MvStore::auto_checkpoints_running from its making to its end, so that a
  // new transaction refused for the blocking lock meanwhile waits for it
  // instead of sleeping a busy handler's millisecond; given back once.
  struct CheckpointRun {
    MvStore* store = nullptr;
    void start(MvStore& s) {
      if (store != nullptr) return;
      s.auto_checkpoints_running.fetch_add(1, std::memory_order_acq_rel);
      store = &s;
    }
    void end() {
      if (store == nullptr) return;
      store->auto_checkpoints_running.fetch_sub(1, std::memory_order_acq_rel);
      store = nullptr;
    }
    CheckpointRun() = default;
    CheckpointRun(const CheckpointRun&) = delete;
    CheckpointRun& operator=(const CheckpointRun&) = delete;
    ~CheckpointRun() { end(); }
  };
  CheckpointRun run_;
  // Whether a checkpoint refused for the blocking lock may wait for it: not
  // while another commit drains or a drain that ran out for an open
  // transaction is recent (one running out records that).
  bool may_drain();
  // Whether drains pause now, after one that ran out (shorter past the
  // store's budget).
  bool drain_paused(std::chrono::steady_clock::time_point now) const;
  // Whether some transaction is past its commit's start: a drain waits for
  // it longer than for one that may be held open.
  bool preparing_tx_open() const;
  // What EndCommitLogicalLog replaced, until the commit point.
  struct Published {
    // Declared, so that the optional below sees a default constructor before
    // this class is complete.
    Published() {}
    uint64_t end_ts = 0;
    uint64_t previous_header_ts = 0;
    std::optional<HeaderBytes> previous_header;
    bool header_stored = false;
    bool schema = false;
  };
  std::optional<Published> published_;
  std::mutex checkpoint_mutex_;
  std::unique_ptr<CheckpointStateMachine> checkpoint_;  // under checkpoint_mutex_
};

// A new commit of transaction `tx_id` of `store` for database `db_id` of the
// connection behind `host`, in state Initial.
std::unique_ptr<CommitStateMachine> commit_tx(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                              std::shared_ptr<CommitHost> host, size_t db_id);

// The big-endian schema cookie at byte 40 of a database header.
uint32_t schema_cookie(const HeaderBytes& header);

// Puts the header fields a transaction sets (the eight words from the
// schema cookie to the application id, bytes 40 to 71) from `from` into
// the committed header `committed`, whose other fields are page 1's as the
// last checkpoint published it; all of `from` when there is none yet.
void put_transaction_fields(std::optional<HeaderBytes>& committed, const HeaderBytes& from);

}  // namespace quarn_core::mvcc::database

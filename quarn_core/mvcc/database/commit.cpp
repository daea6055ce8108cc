// The commit protocol of the version store: the states of a commit, the
// driver that steps them, and what dropping an unfinished commit does.
#include "quarn_core/mvcc/database/commit.h"

#include <algorithm>
#include <thread>

#include "quarn_core/log.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core::mvcc::database {

namespace {

using Kind = TransactionState::Kind;

TolveError no_such_tx(uint64_t id) { return TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(id)); }

io::IOStep<bool> cont() { return io::IOResult<bool>(false); }
io::IOStep<bool> done() { return io::IOResult<bool>(true); }

void raise_to(std::atomic<uint64_t>& a, uint64_t v, uint64_t& previous) {
  previous = a.load(std::memory_order_acquire);
  while (previous < v && !a.compare_exchange_weak(previous, v, std::memory_order_acq_rel)) {
  }
}

}  // namespace

uint32_t schema_cookie(const HeaderBytes& h) {
  return static_cast<uint32_t>(h[40]) << 24 | static_cast<uint32_t>(h[41]) << 16 | static_cast<uint32_t>(h[42]) << 8 |
         static_cast<uint32_t>(h[43]);
}

// A transaction's copy is from its begin and may predate a checkpoint's
// page 1: put back whole, it took the page count back to before that
// checkpoint.
void put_transaction_fields(std::optional<HeaderBytes>& committed, const HeaderBytes& from) {
  constexpr size_t kFirst = 40;
  constexpr size_t kEnd = 72;
  if (!committed) {
    committed = from;
    return;
  }
  std::copy(from.begin() + kFirst, from.begin() + kEnd, committed->begin() + kFirst);
}

std::string BuildLogRecordCtx::debug() const {
  return "BuildLogRecordCtx { end_ts: " + std::to_string(end_ts) + ", cursor: " + std::to_string(cursor) +
         ", schema_process: " + (schema_process ? "true" : "false") +
         ", pending_header: " + (pending_header ? "Some(..)" : "None") + " }";
}

std::string RewriteLiveVersionsCtx::debug() const {
  return "RewriteLiveVersionsCtx { end_ts: " + std::to_string(end_ts) + ", cursor: " + std::to_string(cursor) + " }";
}

std::string commit_state_debug(const CommitState& s) {
  auto ts = [](const char* name, uint64_t end_ts) { return std::string(name) + " { end_ts: " + std::to_string(end_ts) + " }"; };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, commit_state::Initial>) return "Initial";
        else if constexpr (std::is_same_v<T, commit_state::Commit>) return ts("Commit", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::WaitForDependencies>) return ts("WaitForDependencies", v.end_ts);
        else if constexpr (std::is_same_v<T, BuildLogRecordCtx>) return "BuildLogRecord(" + v.debug() + ")";
        else if constexpr (std::is_same_v<T, commit_state::BeginCommitLogicalLog>) return ts("BeginCommitLogicalLog", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::UpgradeLogicalLogHeader>) return ts("UpgradeLogicalLogHeader", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::WriteLogicalLog>) return ts("WriteLogicalLog", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::FinishLogicalLogWrite>) return ts("FinishLogicalLogWrite", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::SyncLogicalLog>) return ts("SyncLogicalLog", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::EndCommitLogicalLog>) return ts("EndCommitLogicalLog", v.end_ts);
        else if constexpr (std::is_same_v<T, commit_state::Checkpoint>) return "Checkpoint";
        else if constexpr (std::is_same_v<T, commit_state::CommitEnd>) return ts("CommitEnd", v.end_ts);
        else if constexpr (std::is_same_v<T, RewriteLiveVersionsCtx>) return "RewriteLiveVersions(" + v.debug() + ")";
        else return ts("FinalizeCommit", v.end_ts);
      },
      s);
}

std::unique_ptr<CommitStateMachine> commit_tx(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                              std::shared_ptr<CommitHost> host, size_t db_id) {
  return std::make_unique<CommitStateMachine>(std::move(store), tx_id, std::move(host), db_id);
}

CommitStateMachine::CommitStateMachine(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                       std::shared_ptr<CommitHost> host, size_t db_id)
    : store_(std::move(store)),
      host_(std::move(host)),
      commit_coordinator_(store_->commit_coordinator.get()),
      global_header_(store_->global_header.get()),
      pager_(host_->pager(db_id)),
      tx_id_(tx_id),
      db_id_(db_id),
      did_commit_schema_change_(host_->schema_changed()),
      sync_mode_(host_->sync_mode()) {}

CommitStateMachine::~CommitStateMachine() {
  if (auto r = dispose(); !r) QERROR("{}", r.error().to_string());
}

std::string CommitStateMachine::debug() const {
  return "CommitStateMachine { state: " + commit_state_debug(state_) +
         ", is_finalized: " + (is_finalized_ ? "true" : "false") + " }";
}

// ---- the driver

io::IOStep<bool> CommitStateMachine::step() {
  if (is_finalized_) return Err(TolveError::internal("StateMachine::transition: state machine is finalized"));
  if (awaited_) {
    // The write or sync reported pending must have reached the file before
    // the commit goes on; its failure fails the commit.
    if (!awaited_->finished()) return io::IOResult<bool>::io(*awaited_);
    const io::Completion c = std::move(*awaited_);
    awaited_.reset();
    if (!c.succeeded()) {
      if (auto e = c.get_error()) return Err(TolveError::completion(*e));
    }
  }
  // One pin over the states' reads of the store's maps: a pin nested in it
  // skips the fence the outermost one takes (a commit reads the maps about
  // a dozen times). Not over a checkpoint, whose long walk would hold every
  // thread's retired nodes back.
  std::optional<skiplist::Guard> pin;
  for (;;) {
    QTRACE("step(state={})", commit_state_debug(state_));
    // Nor over a grouped commit's wait for the disk, which takes a sync or
    // two (the states after it pin for each read), nor over Initial, which
    // takes the clock's mutex that every begin and commit takes: a
    // committer asleep on it pinned held back every thread's retired nodes
    // (Initial goes on through the driver, which then pins).
    if (std::holds_alternative<commit_state::Checkpoint>(state_) ||
        std::holds_alternative<commit_state::Initial>(state_) || unpinned_wait_)
      pin.reset();
    else if (!pin) pin.emplace(skiplist::Collector::global().pin());
    auto r = step_once();
    if (!r) return r;
    if (r->is_io()) {
      // A wait's pause comes after the pin: every retired node (a finished
      // transaction's entry each commit) waits for all pinned threads, and
      // a committer that slept pinned for the commit lock held them back
      // for as long, over a thousand entries at eight writers.
      pin.reset();
      pause();
      return r;
    }
    if (r->value()) {
      if (!is_finalized_) return Err(TolveError::internal("assertion failed: self.is_finalized()"));
      // The transaction's node is let go with the commit, not with the
      // state machine, which its statement may keep a while.
      tx_entry_.reset();
      return r;
    }
  }
}

CommitStateMachine::Step CommitStateMachine::step_once() {
  switch (state_.index()) {
    case 0: return step_initial();
    case 1: return step_commit(std::get<1>(state_).end_ts);
    case 2: return step_wait_for_dependencies(std::get<2>(state_).end_ts);
    case 3: return step_build_log_record();
    case 4: return step_begin_commit_logical_log();
    case 5: return step_upgrade_logical_log_header();
    case 6: return step_write_logical_log();
    case 7: return step_finish_logical_log_write(std::get<7>(state_).end_ts);
    case 8: return step_sync_logical_log(std::get<8>(state_).end_ts);
    case 9: return step_end_commit_logical_log(std::get<9>(state_).end_ts);
    case 10: return step_checkpoint();
    case 11: return step_commit_end(std::get<11>(state_).end_ts);
    case 12: return step_rewrite_live_versions();
    default: return step_finalize_commit(std::get<13>(state_).end_ts);
  }
}

CommitStateMachine::Step CommitStateMachine::wait() {
  const auto now = std::chrono::steady_clock::now();
  if (!wait_since_) wait_since_ = now;
  if (!busy_timeout_) busy_timeout_ = host_->busy_timeout();
  if (now - *wait_since_ >= *busy_timeout_) {
    wait_since_.reset();
    wait_rounds_ = 0;
    return Err(TolveError::busy());
  }
  // The holder of what is waited for runs on another thread (the commit
  // lock is held across the log's sync by an exclusive writer, by a commit
  // that publishes a header or a schema, and on a storage that does not
  // group commits; otherwise only across the append). A few yields cover a short hold; a
  // longer one is slept out in growing steps, since waiters that kept
  // yielding would hold cores the holder and every other thread need.
  constexpr uint32_t kYieldRounds = 4;
  constexpr uint32_t kLongestStep = 5;  // 20 us doubled up to 640 us
  // The pause itself is the driver's, once it let its pin go.
  if (wait_rounds_ < kYieldRounds) {
    pause_ = std::chrono::nanoseconds{0};
  } else {
    const uint32_t step = std::min(wait_rounds_ - kYieldRounds, kLongestStep);
    const auto left = *busy_timeout_ - (now - *wait_since_);
    const std::chrono::nanoseconds pause = std::chrono::microseconds(int64_t{20} << step);
    pause_ = std::min(pause, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  ++wait_rounds_;
  return io::IOResult<bool>::io(io::Completion::new_yield());
}

void CommitStateMachine::pause() {
  if (!pause_) return;
  const std::chrono::nanoseconds p = *pause_;
  pause_.reset();
  if (p.count() <= 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(p);
  }
}

CommitStateMachine::Step CommitStateMachine::completion_rule(std::optional<io::Completion> c) {
  if (!c || c->is_empty()) return go_on();
  if (c->finished()) {
    if (c->succeeded()) return go_on();
    if (auto e = c->get_error()) return Err(TolveError::completion(*e));
    return go_on();
  }
  awaited_ = *c;
  return io::IOResult<bool>::io(std::move(*c));
}

Result<const TxMap::Entry*> CommitStateMachine::find_tx(bool terminated_error) const {
  tx_entry_.reset();
  auto e = store_->txs.get(tx_id_);
  if (!e) return Err(terminated_error ? TolveError(TolveError::Kind::TxTerminated) : no_such_tx(tx_id_));
  tx_entry_.emplace(std::move(*e));
  return &*tx_entry_;
}

// ---- the states

CommitStateMachine::Step CommitStateMachine::step_initial() {
  const auto entry = QTRY(lookup(true));
  const Transaction& tx = entry->value();
  const TransactionState s = QTRY(tx.state.load());
  if (s.kind == Kind::Terminated) return Err(TolveError(TolveError::Kind::TxTerminated));
  if (s.kind != Kind::Active)
    return Err(TolveError::internal("assertion failed: a committing transaction is Active, found " + s.text()));
  // The committing connection's thread is the only writer of its
  // transaction's write set and header copy: no lock to read them.
  wrote_ = !tx.write_set.chains.empty();
  header_ = tx.header;
  header_dirty_ = tx.header_dirty.load(std::memory_order_acquire);
  const bool read_only = !wrote_ && !header_dirty_;

  struct Prepared {
    uint64_t end_ts = 0;
    bool other_exclusive = false;
    bool schema_conflict = false;
  };
  auto prepared = store_->clock.locked([&](uint64_t& counter) -> Result<Prepared> {
    Prepared p;
    p.end_ts = counter++;
    if (p.end_ts <= tx.begin_ts) return Err(TolveError::internal("end_ts must be strictly greater than begin_ts"));
    const uint64_t exclusive = store_->exclusive_tx.load(std::memory_order_acquire);
    p.other_exclusive = exclusive != 0 && exclusive != tx_id_;
    const uint64_t schema_ts = store_->last_committed_schema_change_ts.load(std::memory_order_acquire);
    const uint32_t tx_cookie = schema_cookie(header_);
    std::optional<uint32_t> global_cookie;
    {
      std::shared_lock lock(global_header_->lock);
      if (global_header_->header) global_cookie = schema_cookie(*global_header_->header);
    }
    if (!global_cookie) return Err(TolveError::internal("global_header should be initialized"));
    if (tx.header_dirty.load(std::memory_order_acquire)) {
      if (exclusive != tx_id_) return Err(TolveError::internal("header_dirty=true implies that tx is exclusive"));
    } else if (tx_cookie != *global_cookie) {
      QDEBUG("cookie mismatch in CommitState::Initial tx({}) != global({})", tx_cookie, *global_cookie);
      p.schema_conflict = true;
    }
    if (schema_ts > tx.begin_ts) {
      QDEBUG("schema ts is older than our ts");
      p.schema_conflict = true;
    }
    if (read_only || (!p.other_exclusive && !p.schema_conflict))
      QTRY_VOID(tx.state.store(TransactionState::preparing(p.end_ts)));
    return p;
  });
  if (!prepared) return Err(std::move(prepared).error());
  const uint64_t end_ts = prepared->end_ts;
  end_ts_ = end_ts;
  if (!read_only) {
    if (prepared->other_exclusive) return Err(TolveError(TolveError::Kind::WriteWriteConflict));
    if (prepared->schema_conflict) return Err(TolveError(TolveError::Kind::SchemaConflict));
  }
  QTRACE("prepare_tx(tx_id={}, end_ts={})", tx_id_, end_ts);
  QTRACE("commit_tx(tx_id={})", tx_id_);
  if (!read_only) {
    state_ = commit_state::Commit{end_ts};
    return cont_step();
  }
  {
    std::lock_guard lock(tx.commit_dep_mutex);
    if (!tx.commit_dep_set.empty())
      return Err(TolveError::internal("MVCC read only transaction should not have commit dependencies on other txns"));
  }
  if (tx.abort_now.load(std::memory_order_acquire)) return Err(TolveError(TolveError::Kind::CommitDependencyAborted));
  if (tx.commit_dep_counter.load(std::memory_order_acquire) != 0) {
    state_ = commit_state::WaitForDependencies{end_ts};
    return go_on();
  }
  QTRY_VOID(finish_read_only(tx, end_ts));
  return done();
}

Result<void> CommitStateMachine::finish_read_only(const Transaction& tx, uint64_t end_ts) {
  if (tx.abort_now.load(std::memory_order_acquire)) return Err(TolveError(TolveError::Kind::CommitDependencyAborted));
  QTRY_VOID(tx.state.store(TransactionState::committed(end_ts)));
  if (store_->exclusive_tx.load(std::memory_order_acquire) == tx_id_) QTRY_VOID(store_->release_exclusive_tx(tx_id_));
  QTRY_VOID(store_->unlock_commit_lock_if_held(tx));
  host_->clear_mv_tx(db_id_);
  QTRY_VOID(tx_entry_ ? store_->remove_tx(*tx_entry_) : store_->remove_tx(tx_id_));
  is_finalized_ = true;
  return {};
}

CommitStateMachine::Step CommitStateMachine::step_commit(uint64_t end_ts) {
  const auto entry = QTRY(lookup(true));
  const Transaction& tx = entry->value();
  QTRY_VOID(store_->validate_write_set(end_ts, tx));
  state_ = commit_state::WaitForDependencies{end_ts};
  return go_on();
}

CommitStateMachine::Step CommitStateMachine::step_wait_for_dependencies(uint64_t end_ts) {
  const auto entry = QTRY(lookup(true));
  const Transaction& tx = entry->value();
  if (tx.abort_now.load(std::memory_order_acquire)) return Err(TolveError(TolveError::Kind::CommitDependencyAborted));
  if (tx.commit_dep_counter.load(std::memory_order_acquire) != 0) return wait();
  wait_over();
  if (tx.abort_now.load(std::memory_order_acquire)) return Err(TolveError(TolveError::Kind::CommitDependencyAborted));
  const bool dirty = header_dirty_;
  if (!wrote_ && !dirty) {
    {
      std::lock_guard lock(tx.commit_dep_mutex);
      if (!tx.commit_dep_set.empty())
        return Err(TolveError::internal(
            "MVCC read-only transaction should not have other transactions depending on it"));
    }
    QTRY_VOID(finish_read_only(tx, end_ts));
    return done();
  }
  // Room for a small transaction's operations and the frame's trailer, so
  // that the buffer is not moved while they are appended.
  record_.emplace(LogRecord::with_room(kSmallLogRecordRoom));
  record_->tx_timestamp = end_ts;
  state_.emplace<BuildLogRecordCtx>(BuildLogRecordCtx{end_ts, 0, true, dirty});
  return go_on();
}

CommitStateMachine::Step CommitStateMachine::step_begin_commit_logical_log() {
  auto& st = std::get<commit_state::BeginCommitLogicalLog>(state_);
  if (store_->exclusive_tx.load(std::memory_order_acquire) != tx_id_) {
    const auto entry = QTRY(lookup(false));
    const Transaction& tx = entry->value();
    if (!commit_coordinator_->pager_commit_lock->try_exclusive()) return wait();
    tx.holds_commit_lock.store(true, std::memory_order_release);
  }
  wait_over();
  state_ = commit_state::UpgradeLogicalLogHeader{st.end_ts};
  return go_on();
}

CommitStateMachine::Step CommitStateMachine::step_upgrade_logical_log_header() {
  auto& st = std::get<commit_state::UpgradeLogicalLogHeader>(state_);
  if (!record_) return Err(TolveError::internal("UpgradeLogicalLogHeader without a log record"));
  auto c = QTRY(store_->storage->upgrade_header_for_log_tx(*record_));
  if (c && !c->is_empty() && !(c->finished() && c->succeeded())) {
    if (c->finished()) {
      if (auto e = c->get_error()) return Err(TolveError::completion(*e));
    }
    // Stepped again, the log writes its header again unless this write
    // got through.
    return io::IOResult<bool>::io(std::move(*c));
  }
  state_ = commit_state::WriteLogicalLog{st.end_ts};
  return go_on();
}

CommitStateMachine::Step CommitStateMachine::step_write_logical_log() {
  auto& st = std::get<commit_state::WriteLogicalLog>(state_);
  if (!record_) return Err(TolveError::internal("WriteLogicalLog without a log record"));
  const uint64_t end_ts = st.end_ts;
  state_ = commit_state::FinishLogicalLogWrite{end_ts};
  LogRecord record = std::move(*record_);
  record_.reset();
  auto logged = QTRY(store_->storage->log_tx_settled(std::move(record)));
  pending_log_write_ = logged.bytes;
  // A write the storage settled in the same call leaves FinishLogicalLogWrite
  // nothing to do.
  if (logged.settled) {
    state_ = commit_state::SyncLogicalLog{end_ts};
    return go_on();
  }
  return completion_rule(std::move(logged.completion));
}

CommitStateMachine::Step CommitStateMachine::step_finish_logical_log_write(uint64_t end_ts) {
  auto c = QTRY(store_->storage->on_log_write_complete());
  state_ = commit_state::SyncLogicalLog{end_ts};
  return completion_rule(std::move(c));
}

CommitStateMachine::Step CommitStateMachine::step_sync_logical_log(uint64_t end_ts) {
  if (sync_mode_ != storage::SyncMode::Full) {
    QDEBUG("Skipping fsync of logical log (synchronous!=full)");
    state_ = commit_state::EndCommitLogicalLog{end_ts};
    return go_on();
  }
  const io::FileSyncType type = pager_ ? pager_->get_sync_type() : io::FileSyncType::Fsync;
  if (store_->storage->groups_commits()) return sync_in_group(end_ts, type);
  auto c = QTRY(store_->storage->sync(type));
  state_ = commit_state::EndCommitLogicalLog{end_ts};
  return completion_rule(std::move(c));
}

CommitStateMachine::Step CommitStateMachine::sync_in_group(uint64_t end_ts, io::FileSyncType type) {
  if (!unpinned_wait_) {
    // Back through the driver, which lets its pin go for the wait.
    unpinned_wait_ = true;
    return cont_step();
  }
  if (pending_log_write_) {
    // Confirmed here, the next commit appends behind this record; no
    // discard can take it back from now on, only a failed sync.
    durable_seq_ = QTRY(store_->storage->confirm_append(*pending_log_write_, true));
    pending_log_write_.reset();
  }
  if (!header_dirty_ && !did_commit_schema_change_ &&
      store_->exclusive_tx.load(std::memory_order_acquire) != tx_id_) {
    // Nothing after the append needs the commit lock (see commit.h): the
    // next committer appends while this one waits for the disk.
    const auto entry = QTRY(lookup(false));
    QTRY_VOID(store_->unlock_commit_lock_if_held(entry->value()));
  }
  if (durable_seq_ != 0) QTRY_VOID(store_->storage->make_durable(durable_seq_, type));
  state_ = commit_state::EndCommitLogicalLog{end_ts};
  return go_on();
}

CommitStateMachine::Step CommitStateMachine::step_end_commit_logical_log(uint64_t end_ts) {
  QTRY_VOID(lookup(false));
  if (!header_dirty_ && !did_commit_schema_change_) {
    // Nothing to publish, and no lock to take: a transaction that set no
    // header field carries the committed cookie (its prepare compared
    // them, and only an exclusive transaction sets one), and the look
    // below could only find a cookie that moved past it, over which its
    // connection's older schema must not go out.
    published_.emplace().end_ts = end_ts;
    state_ = commit_state::CommitEnd{end_ts};
    return go_on();
  }
  Published published;
  published.end_ts = end_ts;
  // One hold of the header's lock for the cookie's look, the schema's
  // publication and the header's. The schema goes out before the header
  // that names it, and under the lock a new transaction copies the header
  // in: a connection that adopted the new schema then begins with the new
  // cookie. With the lock let go in between, every transaction begun there
  // found the old cookie against statements prepared for the new schema,
  // and prepared them again until it gave up. (The publication takes the
  // connection's and the database's schema locks, never this one.)
  std::unique_lock lock(global_header_->lock);
  if (!did_commit_schema_change_)
    did_commit_schema_change_ =
        !global_header_->header || schema_cookie(*global_header_->header) != schema_cookie(header_);
  if (did_commit_schema_change_) {
    host_->publish_schema();
    published.schema = true;
  }
  // A transaction that set no header field has nothing to put there: its
  // copy is from its begin, and a transaction that set a field and
  // committed since (an exclusive one may begin beside a concurrent one)
  // would lose it.
  if (header_dirty_) raise_to(store_->last_global_header_ts, end_ts, published.previous_header_ts);
  if (header_dirty_ && published.previous_header_ts <= end_ts) {
    published.previous_header = global_header_->header;
    published.header_stored = true;
    global_header_->before_uncommitted = published.previous_header;
    global_header_->before_uncommitted_ts = published.previous_header_ts;
    put_transaction_fields(global_header_->header, header_);
  }
  lock.unlock();
  published_ = std::move(published);
  QTRACE("end_commit_logical_log(tx_id={})", tx_id_);
  state_ = commit_state::CommitEnd{end_ts};
  return go_on();
}

void CommitStateMachine::unpublish() {
  if (!published_) return;
  Published p = std::move(*published_);
  published_.reset();
  // Both go back in one hold of the header's lock, as they went out.
  std::unique_lock lock(global_header_->lock);
  if (p.header_stored) {
    global_header_->before_uncommitted.reset();
    // Only while no later commit published its own header over this one.
    uint64_t expected = p.end_ts;
    if (store_->last_global_header_ts.compare_exchange_strong(expected, p.previous_header_ts,
                                                              std::memory_order_acq_rel)) {
      if (p.previous_header) {
        put_transaction_fields(global_header_->header, *p.previous_header);
      } else {
        global_header_->header.reset();
      }
    }
  }
  if (p.schema) host_->unpublish_schema();
}

CommitStateMachine::Step CommitStateMachine::step_commit_end(uint64_t end_ts) {
  const auto entry = QTRY(lookup(false));
  const Transaction& tx = entry->value();
  if (pending_log_write_) {
    const uint64_t n = *pending_log_write_;
    // Not 0 only for an unsynced commit behind synced ones still waiting
    // for their sync: it is made durable with them, or fails with them,
    // since a failed sync cuts the log back over it.
    const uint64_t seq = QTRY(store_->storage->confirm_append(n, sync_mode_ == storage::SyncMode::Full));
    pending_log_write_.reset();
    if (seq != 0) {
      const io::FileSyncType type = pager_ ? pager_->get_sync_type() : io::FileSyncType::Fsync;
      QTRY_VOID(store_->storage->make_durable(seq, type));
    }
  }
  QTRY_VOID(tx.state.store(TransactionState::committed(end_ts)));
  if (published_ && published_->header_stored) {
    // Past the commit point the published header stands.
    std::unique_lock lock(global_header_->lock);
    global_header_->before_uncommitted.reset();
  }
  published_.reset();
  state_ = RewriteLiveVersionsCtx{end_ts, 0};
  return go_on();
}

namespace {

// Replaces the transaction's id in the chain's versions by `end_ts`.
void rewrite_chain(VersionChain& chain, PackedTs mine, PackedTs stamp) {
  std::unique_lock lock(chain.lock);
  for (RowVersion& v : chain.versions) {
    bool rewritten = false;
    if (v.begin == mine) {
      v.begin = stamp;
      rewritten = true;
    }
    if (v.end == mine) {
      v.end = stamp;
      rewritten = true;
    }
    if (rewritten) v.materialized_at = WalPos{};
  }
}

}  // namespace

CommitStateMachine::Step CommitStateMachine::step_rewrite_live_versions() {
  const auto entry = QTRY(lookup(false));
  const Transaction& tx = entry->value();
  auto& ctx = std::get<RewriteLiveVersionsCtx>(state_);
  // The write set is read on its connection's thread, its only writer: no
  // lock (see Transaction).
  if (ctx.cursor == 0) {
    const TransactionState s = QTRY(tx.state.load());
    if (s != TransactionState::committed(ctx.end_ts))
      return Err(TolveError::internal("RewriteLiveVersions requires a committed transaction state"));
  }
  const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id_)));
  const PackedTs stamp = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(ctx.end_ts)));
  const auto& chains = tx.write_set.chains;
  const size_t stop = std::min(chains.size(), ctx.cursor + kRewriteBatch);
  for (; ctx.cursor < stop; ++ctx.cursor) rewrite_chain(*chains[ctx.cursor].second, mine, stamp);
  if (ctx.cursor < chains.size()) {
    // A long write set gives the thread back between batches.
    return io::IOResult<bool>::io(io::Completion::new_yield());
  }
  state_ = commit_state::FinalizeCommit{ctx.end_ts};
  return go_on();
}

CommitStateMachine::Step CommitStateMachine::step_finalize_commit(uint64_t end_ts) {
  const auto entry = QTRY(lookup(false));
  const Transaction& tx = entry->value();
  store_->resolve_commit_dependents(tx, false);
  QTRY_VOID(store_->unlock_commit_lock_if_held(tx));
  store_->collect_written_chains(tx, end_ts);
  {
    // A header this commit set went into the committed header at
    // EndCommitLogicalLog and stands since its commit point: nothing to put
    // there a second time, and no hold of the header's lock. Only the
    // exclusive writer sets a header field, and it keeps the slot until the
    // end of this state, so no other header's commit can have come between.
    // (A second put after the commit lock was gone had to look that no
    // later header went out meanwhile, and could only write the same bytes.)
    uint64_t previous = 0;
    raise_to(store_->last_committed_tx_ts, end_ts, previous);
  }
  if (did_commit_schema_change_) {
    uint64_t previous = 0;
    raise_to(store_->last_committed_schema_change_ts, end_ts, previous);
    // Statements prepared against the old schema see that it moved on.
    store_->schema_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  if (store_->exclusive_tx.load(std::memory_order_acquire) == tx_id_) QTRY_VOID(store_->release_exclusive_tx(tx_id_));
  host_->clear_mv_tx(db_id_);
  QTRY_VOID(store_->remove_tx(*entry, true));
  // Not while another commit's checkpoint drains or runs, which this one's
  // could only find holding the blocking lock; nor while drains pause and
  // other transactions are open, which would refuse it at once (with eight
  // writers past the budget, nearly every commit made a machine for that).
  if (store_->checkpoint_due() && !store_->checkpoint_draining.load(std::memory_order_acquire) &&
      !store_->blocking_checkpoint_lock->held_exclusive() &&
      !(store_->blocking_checkpoint_lock->shared_count() != 0 && !host_->passive_checkpoint() &&
        drain_paused(std::chrono::steady_clock::now()))) {
    const storage::CheckpointMode mode =
        host_->passive_checkpoint() ? storage::CheckpointMode::passive() : storage::CheckpointMode::truncate();
    auto machine = host_->new_auto_checkpoint(db_id_, mode);
    if (!machine) {
      QINFO("MVCC auto-checkpoint failed: {}", machine.error().to_string());
      is_finalized_ = true;
      return done();
    }
    {
      std::lock_guard lock(checkpoint_mutex_);
      checkpoint_ = std::move(*machine);
    }
    run_.start(*store_);
    state_ = commit_state::Checkpoint{};
    return cont();
  }
  if (store_->gc_due()) QTRY_VOID(store_->gc_incremental());
  QTRACE("logged(tx_id={}, end_ts={})", tx_id_, end_ts);
  is_finalized_ = true;
  return done();
}

bool CommitStateMachine::drain_paused(std::chrono::steady_clock::time_point now) const {
  const auto shortened = store_->over_version_budget() ? kCheckpointDrainBackoff - kCheckpointDrainBackoffOverBudget
                                                        : std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>((now + shortened).time_since_epoch()).count() <
         store_->checkpoint_drain_not_before.load(std::memory_order_acquire);
}

bool CommitStateMachine::preparing_tx_open() const {
  auto it = store_->txs.iter();
  while (auto e = it.next()) {
    const auto s = e->value().state.load();
    if (s && s->kind == Kind::Preparing) return true;
  }
  return false;
}

bool CommitStateMachine::may_drain() {
  if (host_->passive_checkpoint()) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const auto publish_until = [&] {
    store_->checkpoint_drain_deadline.store(ns(drain_until_), std::memory_order_release);
  };
  if (drain_.store != nullptr) {
    // Every transaction that ended since the last look gives the others
    // kCheckpointDrain again: the drain waits for writers that are slow to
    // finish, not only for quick ones, but not for one held open.
    // A transaction in its commit ends by itself too, however long its
    // thread waits for a processor; one held open does not.
    if (now < drain_started_ + kCheckpointDrainMax) {
      const uint32_t open = store_->blocking_checkpoint_lock->shared_count();
      const bool ended = open < drain_open_;
      if (ended) drain_open_ = open;
      if (ended || (now >= drain_until_ && preparing_tx_open())) {
        drain_until_ = std::min(now + kCheckpointDrain, drain_started_ + kCheckpointDrainMax);
        publish_until();
      }
    }
    if (now < drain_until_) return true;
    // The wait ran out. Against a transaction held open, commits go on
    // without waiting for a while, failing their checkpoint at once as
    // before; against another checkpoint's run, nothing is learnt.
    if (!store_->blocking_checkpoint_lock->held_exclusive())
      store_->checkpoint_drain_not_before.store(ns(now + kCheckpointDrainBackoff), std::memory_order_release);
    drain_.release();
    return false;
  }
  if (drain_paused(now)) return false;
  if (!drain_.claim(*store_)) return false;
  drain_started_ = now;
  drain_until_ = now + kCheckpointDrain;
  drain_open_ = store_->blocking_checkpoint_lock->shared_count();
  publish_until();
  return true;
}

CommitStateMachine::Step CommitStateMachine::step_checkpoint() {
  // Draining: the machine runs again once the open transactions ended
  // (new ones wait meanwhile), or fails as it did when the wait runs out.
  if (drain_.store != nullptr && store_->blocking_checkpoint_lock->shared_count() != 0 && may_drain()) {
    pause_ = std::chrono::nanoseconds{0};
    return io::IOResult<bool>::io(io::Completion::new_yield());
  }
  Result<CheckpointStep> r = [&]() -> Result<CheckpointStep> {
    std::lock_guard lock(checkpoint_mutex_);
    if (!checkpoint_) return Err(TolveError::internal("Checkpoint state without a checkpoint"));
    return checkpoint_->step();
  }();
  if (!r && r.error().is(TolveError::Kind::Busy) && may_drain()) {
    // Refused for the blocking lock, which the open transactions hold: the
    // refused machine gave everything back, and a fresh one runs once they
    // ended.
    auto machine = host_->new_auto_checkpoint(db_id_, storage::CheckpointMode::truncate());
    if (machine) {
      std::lock_guard lock(checkpoint_mutex_);
      checkpoint_ = std::move(*machine);
      pause_ = std::chrono::nanoseconds{0};
      return io::IOResult<bool>::io(io::Completion::new_yield());
    }
  }
  if (!r || r->kind == CheckpointStep::Kind::Done) {
    drain_.release();
    run_.end();
  }
  if (!r) {
    QINFO("MVCC auto-checkpoint failed: {}", r.error().to_string());
    cleanup_mvcc_checkpoint_state();
    is_finalized_ = true;
    return done();
  }
  switch (r->kind) {
    case CheckpointStep::Kind::Io:
      return io::IOResult<bool>::io(r->completion ? std::move(*r->completion) : io::Completion::new_yield());
    case CheckpointStep::Kind::Continue:
      return cont();
    case CheckpointStep::Kind::Done:
      break;
  }
  is_finalized_ = true;
  return done();
}

void CommitStateMachine::cleanup_mvcc_checkpoint_state() {
  drain_.release();
  run_.end();
  if (!std::holds_alternative<commit_state::Checkpoint>(state_)) return;
  std::lock_guard lock(checkpoint_mutex_);
  if (!checkpoint_ || checkpoint_->is_finalized()) return;
  auto r = checkpoint_->cleanup_after_external_io_error(TolveError::internal("mvcc: cleanup_unfinished_commit"));
  if (!r) QERROR("cleanup_after_external_io_error failed: {}", r.error().to_string());
}

// ---- disposal

Result<void> CommitStateMachine::dispose() {
  if (disposed_) return {};
  disposed_ = true;
  tx_entry_.reset();
  Result<void> inner = is_finalized_ ? Result<void>{} : dispose_inner();
  // Finished or not, the commit must leave nothing behind. A finished one
  // removed its transaction itself: no look-up to tell.
  if (!is_finalized_ && store_->txs.get(tx_id_))
    return Err(TolveError::internal("MVCC tx should be removed from txs after a successful commit | tx_id=" +
                                    std::to_string(tx_id_)));
  if (store_->exclusive_tx.load(std::memory_order_acquire) == tx_id_)
    return Err(TolveError::internal(
        "MVCC tx should not still hold the exclusive slot after a successful commit | tx_id=" + std::to_string(tx_id_)));
  if (host_->mv_tx_id(db_id_) == tx_id_)
    return Err(TolveError::internal(
        "Connection should not still reference an MVCC tx after a successful commit | tx_id=" +
        std::to_string(tx_id_) + ", db_id=" + std::to_string(db_id_)));
  return inner;
}

Result<void> CommitStateMachine::dispose_inner() {
  cleanup_mvcc_checkpoint_state();
  if (pending_log_write_) {
    pending_log_write_.reset();
    if (auto r = store_->storage->discard_pending_log_write(); !r)
      QERROR("failed to discard pending MVCC logical-log write: {}", r.error().to_string());
  }
  if (std::holds_alternative<commit_state::Checkpoint>(state_)) return {};
  Result<void> outcome;
  auto entry = store_->txs.get(tx_id_);
  std::optional<TransactionState> s;
  if (entry) {
    auto loaded = entry->value().state.load();
    if (!loaded) return Err(loaded.error());
    s = *loaded;
  }
  if (s && (s->kind == Kind::Active || s->kind == Kind::Preparing)) {
    // Never reached the commit point: whatever it published goes back.
    unpublish();
    outcome = store_->rollback_tx_versions(tx_id_);
    host_->clear_mv_tx(db_id_);
  } else if (s && s->kind == Kind::Committed) {
    const Transaction& tx = entry->value();
    {
      std::lock_guard ws(tx.write_set_mutex);
      const PackedTs mine = QTRY(PackedTs::pack(TxTimestampOrID::tx_id(tx_id_)));
      const PackedTs stamp = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(s->ts)));
      for (auto& [id, chain] : tx.write_set.chains) rewrite_chain(*chain, mine, stamp);
    }
    store_->resolve_commit_dependents(tx, false);
    QTRY_VOID(store_->unlock_commit_lock_if_held(tx));
    if (store_->exclusive_tx.load(std::memory_order_acquire) == tx_id_) QTRY_VOID(store_->release_exclusive_tx(tx_id_));
    host_->clear_mv_tx(db_id_);
    outcome = store_->remove_tx(tx_id_);
  } else {
    if (host_->mv_tx_id(db_id_) == tx_id_) host_->clear_mv_tx(db_id_);
    if (store_->exclusive_tx.load(std::memory_order_acquire) == tx_id_) QTRY_VOID(store_->release_exclusive_tx(tx_id_));
  }
  host_->end_read_tx(db_id_);
  return outcome;
}

}  // namespace quarn_core::mvcc::database

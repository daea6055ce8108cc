// The commit protocol of the version store: read-only commits, refusals,
// validation, waits, the commit lock, the log write and sync, header
// publication, rewriting in batches, the automatic checkpoint and
// collection, and what dropping an unfinished commit does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quarn_core/log.h"
#include "quarn_core/skiplist/epoch.h"
#include "tests/quarn_core/mvcc/commit_test_util.h"

namespace mvcc_commit_test {
namespace {

using Kind = TransactionState::Kind;

bool is_yield(const io::IOStep<bool>& r) { return r && r->is_io() && r->completions().single.finished(); }

template <class S>
bool in_state(const CommitStateMachine& m) {
  return std::holds_alternative<S>(m.state());
}

TEST(Commit, ReadOnlyCommitIsOneStepWithoutLogOrLock) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  const uint64_t clock_before = db.store->clock.peek();
  auto m = db.machine(tx);
  auto r = m->step();
  ASSERT_TRUE(r && r->is_done() && r->value()) << (r ? "" : r.error().to_string());
  EXPECT_TRUE(m->is_finalized());
  EXPECT_EQ(db.store->clock.peek(), clock_before + 1);
  EXPECT_FALSE(db.store->txs.get(tx));
  EXPECT_FALSE(db.store->finalized_tx_states.get(tx));
  EXPECT_FALSE(db.host->mv_tx_id(0));
  EXPECT_EQ(db.probe->writes, 0);
  EXPECT_TRUE(db.log_bytes().empty());
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
  EXPECT_EQ(m->step().error().to_string(), "Internal error: StateMachine::transition: state machine is finalized");
}

TEST(Commit, ReadOnlyWaitsForItsDependencyThenCommitsOrAborts) {
  for (const bool aborts : {false, true}) {
    CommitDb db;
    const uint64_t tx = db.begin_bound();
    db.tx(tx).commit_dep_counter.store(1);
    auto m = db.machine(tx);
    EXPECT_TRUE(is_yield(m->step()));
    EXPECT_TRUE(in_state<commit_state::WaitForDependencies>(*m));
    EXPECT_EQ(db.tx(tx).state.load()->kind, Kind::Preparing);
    if (aborts) db.tx(tx).abort_now.store(true);
    db.tx(tx).commit_dep_counter.store(0);
    auto r = m->step();
    if (aborts) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Commit dependency aborted");
      m.reset();  // disposal rolls it back
      EXPECT_FALSE(db.store->txs.get(tx));
    } else {
      ASSERT_TRUE(r && r->is_done() && r->value());
      EXPECT_FALSE(db.store->txs.get(tx));
    }
    EXPECT_FALSE(db.host->mv_tx_id(0));
  }
}

// A writer refused in Initial stays Active, and only the clock moved on.
TEST(Commit, WriterRefusedByExclusivityOrSchemaChangeStaysActive) {
  struct Case {
    const char* name;
    std::function<void(CommitDb&, uint64_t)> arrange;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another exclusive", [](CommitDb& db, uint64_t) { db.store->exclusive_tx.store(999999); }, "Write-write conflict"},
      {"schema change committed after begin",
       [](CommitDb& db, uint64_t tx) { db.store->last_committed_schema_change_ts.store(db.tx(tx).begin_ts + 1); },
       "Database schema conflict"},
      {"cookie moved",
       [](CommitDb& db, uint64_t) {
         std::unique_lock l(db.store->global_header->lock);
         (*db.store->global_header->header)[43] ^= 1;
       },
       "Database schema conflict"},
  };
  for (const auto& c : cases) {
    CommitDb db;
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
    c.arrange(db, tx);
    const uint64_t clock_before = db.store->clock.peek();
    auto m = db.machine(tx);
    auto r = m->step();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(db.tx(tx).state.load()->kind, Kind::Active) << c.name;
    EXPECT_EQ(db.store->clock.peek(), clock_before + 1) << c.name;
    db.store->exclusive_tx.store(0);
    m.reset();
    EXPECT_FALSE(db.store->txs.get(tx)) << c.name;
  }
}

TEST(Commit, ReadOnlyIgnoresASchemaChangeAfterItsBegin) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  db.store->last_committed_schema_change_ts.store(db.tx(tx).begin_ts + 1);
  EXPECT_TRUE(db.commit_now(tx));
}

TEST(Commit, ExclusiveHeaderWriterCommitsDespiteItsOwnCookie) {
  CommitDb db;
  auto id = db.store->begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  db.host->bind(0, *id);
  {
    std::unique_lock l(db.tx(*id).header_lock);
    db.tx(*id).header[43] ^= 1;
  }
  db.tx(*id).header_dirty.store(true);
  const HeaderBytes written = db.tx(*id).header;
  ASSERT_TRUE(db.commit_now(*id));
  const auto img = db.image();
  ASSERT_EQ(img.frames.size(), 1u);
  ASSERT_EQ(img.frames[0].ops.size(), 1u);
  EXPECT_EQ(img.frames[0].ops[0].tag(), persistent_storage::LogOpTag::UpdateHeader);
  EXPECT_EQ(db.host->published, 1);  // the cookie changed: the schema is published
  EXPECT_EQ(*db.store->global_header->header, written);
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
  EXPECT_EQ(db.store->exclusive_tx.load(), 0u);
}

TEST(Commit, WriterCommitsOneFrameAndLeavesNothingBehind) {
  for (const auto sync : {storage::SyncMode::Normal, storage::SyncMode::Full}) {
    CommitDb db;
    db.host->sync = sync;
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 1, {Value::integer(10)}));
    db.insert(tx, row_of(-2, 2, {Value::integer(20)}));
    auto m = db.machine(tx);
    ASSERT_TRUE(db.run(*m));
    EXPECT_EQ(db.probe->syncs, sync == storage::SyncMode::Full ? 1 : 0);
    EXPECT_EQ(db.probe->advances, 1);
    const auto img = db.image();
    ASSERT_EQ(img.frames.size(), 1u) << img.end_reason;
    EXPECT_EQ(img.frames[0].ops.size(), 2u);
    const uint64_t end_ts = img.frames[0].header.commit_ts;
    // Every version carries the timestamp, so no final state is kept.
    EXPECT_FALSE(db.store->finalized_tx_states.get(tx));
    EXPECT_EQ(db.store->last_committed_tx_ts.load(), end_ts);
    EXPECT_EQ(db.store->storage->logical_log_offset(), db.log_bytes().size());
    // The versions carry the commit timestamp.
    auto chain = db.store->rows.get(RowID{MVTableId{-2}, int64_t{1}});
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->value()->versions[0].begin, *PackedTs::pack(TxTimestampOrID::timestamp(end_ts)));
    EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
    EXPECT_FALSE(db.host->mv_tx_id(0));
    // A later reader sees the rows.
    const uint64_t reader = db.begin();
    auto row = db.store->read_from_table_or_index(reader, RowID{MVTableId{-2}, int64_t{2}}, false, MVTableId{});
    ASSERT_TRUE(row && *row);
  }
}

TEST(Commit, AWriteSettledWithinTheCallLogsWhatTheStepAfterItLogs) {
  // The log's own storage settles a write the file took at once; the probe
  // around it leaves that to FinishLogicalLogWrite. Both logs must hold the
  // same frames, and each must know where its log ends.
  auto commits = [](CommitDb& db) {
    const uint64_t a = db.begin_bound();
    db.insert(a, row_of(-2, 1, {Value::integer(10)}));
    db.insert(a, row_of(-2, 2, {Value::text("two")}));
    ASSERT_TRUE(db.commit_now(a));
    const uint64_t b = db.begin_bound();
    db.remove(b, -2, 1);
    db.insert(b, row_of(-2, 3, {Value::integer(30)}));
    ASSERT_TRUE(db.commit_now(b));
  };
  CommitDb stepped;
  commits(stepped);
  CommitDb settled;
  settled.store->storage = settled.probe->inner;
  commits(settled);
  EXPECT_EQ(stepped.probe->writes, 2);
  EXPECT_EQ(settled.probe->writes, 0);
  const auto want = stepped.image();
  const auto got = settled.image();
  ASSERT_EQ(got.frames.size(), 2u) << got.end_reason;
  ASSERT_EQ(want.frames.size(), 2u) << want.end_reason;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got.frames[i].header.commit_ts, want.frames[i].header.commit_ts);
    EXPECT_EQ(got.frames[i].ops.size(), want.frames[i].ops.size());
    EXPECT_EQ(got.frames[i].size, want.frames[i].size);
  }
  // (Each log has a salt of its own, so the bytes differ.)
  EXPECT_EQ(settled.log_bytes().size(), stepped.log_bytes().size());
  EXPECT_EQ(settled.store->storage->logical_log_offset(), settled.log_bytes().size());
  EXPECT_TRUE(settled.store->commit_coordinator->pager_commit_lock->is_free());
}

TEST(Commit, WriterCommittingBesideACheckpointKeepsItsFinalState) {
  // A checkpoint may hold copies of versions taken before the commit
  // stamped them: the id must still resolve once the transaction left txs.
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(10)}));
  db.store->checkpoint_in_progress.store(true);
  auto m = db.machine(tx);
  ASSERT_TRUE(db.run(*m));
  db.store->checkpoint_in_progress.store(false);
  EXPECT_FALSE(db.store->txs.get(tx));
  auto kept = db.store->finalized_tx_states.get(tx);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value().kind, Kind::Committed);
}

TEST(Commit, FirstCommitterWinsAndTheLoserRollsBack) {
  CommitDb db;
  const uint64_t a = db.begin_bound();
  const uint64_t b = db.begin();
  db.insert(a, row_of(-2, 1, {Value::integer(1)}));
  db.insert(b, row_of(-2, 1, {Value::integer(2)}));
  ASSERT_TRUE(db.commit_now(a));
  auto m = db.machine(b);
  auto r = db.run(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Write-write conflict");
  EXPECT_EQ(db.tx(b).state.load()->kind, Kind::Preparing);
  m.reset();
  EXPECT_FALSE(db.store->txs.get(b));
  EXPECT_EQ(db.image().frames.size(), 1u);
}

TEST(Commit, WaitsForTheCommitLockAndGivesUpAfterTheBusyTimeout) {
  CommitDb db;
  db.host->timeout = std::chrono::milliseconds(50);
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->try_exclusive());
  auto m = db.machine(tx);
  EXPECT_TRUE(is_yield(m->step()));
  EXPECT_TRUE(in_state<commit_state::BeginCommitLogicalLog>(*m));
  EXPECT_TRUE(is_yield(m->step()));
  // Released: the commit goes on.
  ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->unlock());
  ASSERT_TRUE(db.run(*m));

  const uint64_t late = db.begin_bound();
  db.insert(late, row_of(-2, 2, {Value::integer(2)}));
  ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->try_exclusive());
  auto stuck = db.machine(late);
  auto r = db.run(*stuck);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database is busy");
  stuck.reset();
  EXPECT_FALSE(db.store->txs.get(late));
  EXPECT_EQ(db.image().frames.size(), 1u);
  ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->unlock());
}

// A commit waiting for the commit lock pauses without a pin: every node
// retired meanwhile (a transaction's entry at each commit, on every
// thread) waits for the epoch to pass the pinned threads, and a waiter
// that slept pinned kept it standing for the whole wait. Here the epoch
// is advanced over and over while the waiter sleeps in its longest steps.
TEST(Commit, AWaitForTheCommitLockLetsTheEpochAdvance) {
  CommitDb db;
  db.host->timeout = std::chrono::seconds(30);
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->try_exclusive());
  auto m = db.machine(tx);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(is_yield(m->step()));  // past the yields, into the sleeps
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop.load()) EXPECT_TRUE(is_yield(m->step()));
  });
  skiplist::Collector& collector = skiplist::Collector::global();
  int advanced = 0;
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    const uint64_t before = collector.epoch();
    collector.collect();
    if (collector.epoch() > before) ++advanced;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  stop.store(true);
  waiter.join();
  // Pinned through its sleeps, the waiter let about one advance through
  // per step (a pin at the current epoch does not stop the next one): a
  // quarter of the tries.
  EXPECT_GE(advanced, kTries * 3 / 4) << "the waiter's pin held the epoch back";
  ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->unlock());
  ASSERT_TRUE(db.run(*m));
  EXPECT_EQ(db.image().frames.size(), 1u);
}

TEST(Commit, DependencyThatNeverFinishesEndsInBusy) {
  CommitDb db;
  db.host->timeout = std::chrono::milliseconds(20);
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  db.tx(tx).commit_dep_counter.store(1);
  auto m = db.machine(tx);
  auto r = db.run(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database is busy");
  m.reset();
  EXPECT_FALSE(db.store->txs.get(tx));
  EXPECT_TRUE(db.log_bytes().empty());
}

TEST(Commit, AnOlderCommitNeverOverwritesANewerHeader) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  HeaderBytes newer = *db.store->global_header->header;
  newer[60] = 0x77;
  {
    std::unique_lock l(db.store->global_header->lock);
    db.store->global_header->header = newer;
  }
  db.store->last_global_header_ts.store(1u << 30);
  db.store->last_committed_tx_ts.store(1u << 30);
  ASSERT_TRUE(db.commit_now(tx));
  EXPECT_EQ(*db.store->global_header->header, newer);
}

TEST(Commit, RewritesALargeWriteSetInBatches) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  for (int64_t i = 1; i <= 2500; ++i) db.insert(tx, row_of(-2, i, {Value::integer(i)}));
  auto m = db.machine(tx);
  std::vector<size_t> cursors;
  for (;;) {
    auto r = m->step();
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->is_done()) break;
    if (const auto* ctx = std::get_if<RewriteLiveVersionsCtx>(&m->state())) cursors.push_back(ctx->cursor);
  }
  EXPECT_EQ(cursors, (std::vector<size_t>{1024, 2048}));
  EXPECT_TRUE(m->is_finalized());
  const auto img = db.image();
  ASSERT_EQ(img.frames.size(), 1u);
  EXPECT_EQ(img.frames[0].ops.size(), 2500u);
}

TEST(Commit, VersionMadeAndUnmadeGetsBothEndsStamped) {
  CommitDb db;
  const uint64_t pre = db.begin();
  db.insert(pre, row_of(-2, 7, {Value::integer(0)}));
  ASSERT_TRUE(db.commit_now(pre));
  const uint64_t tx = db.begin_bound();
  db.remove(tx, -2, 7);
  db.insert(tx, row_of(-2, 7, {Value::integer(1)}));
  db.remove(tx, -2, 7);
  ASSERT_TRUE(db.commit_now(tx));
  auto chain = db.store->rows.get(RowID{MVTableId{-2}, int64_t{7}});
  ASSERT_TRUE(chain);
  const auto& vs = chain->value()->versions;
  ASSERT_EQ(vs.size(), 2u);
  const PackedTs stamp = vs[0].end;
  EXPECT_EQ(vs[1].begin, stamp);
  EXPECT_EQ(vs[1].end, stamp);
  EXPECT_EQ(stamp.get()->kind, TxTimestampOrID::Kind::Timestamp);
}

struct StandInCheckpoint final : mvcc::CheckpointStateMachine {
  std::vector<mvcc::CheckpointStep::Kind> script;
  bool fail = false;
  size_t at = 0;
  bool finalized = false;
  int* cleanups = nullptr;
  Result<mvcc::CheckpointStep> step() override {
    if (fail) return Err(TolveError::internal("stand-in checkpoint failed"));
    const auto k = at < script.size() ? script[at++] : mvcc::CheckpointStep::Kind::Done;
    if (k == mvcc::CheckpointStep::Kind::Io) return mvcc::CheckpointStep::io(io::Completion::new_yield());
    if (k == mvcc::CheckpointStep::Kind::Continue) return mvcc::CheckpointStep::cont();
    finalized = true;
    return mvcc::CheckpointStep::done(storage::CheckpointResult{});
  }
  bool is_finalized() const override { return finalized; }
  Result<void> cleanup_after_external_io_error(const TolveError&) override {
    if (cleanups) ++*cleanups;
    return {};
  }
};

TEST(Commit, AutomaticCheckpointRunsAsPartOfTheCommitAndItsFailureIsOnlyLogged) {
  for (const bool fail : {false, true}) {
    CommitDb db;
    db.store->storage->set_checkpoint_threshold(0);
    db.host->passive = fail;  // the mode follows the database's setting
    int steps_seen = 0;
    db.host->checkpoints_of<StandInCheckpoint>([&](StandInCheckpoint& c) {
      c.script = {mvcc::CheckpointStep::Kind::Continue, mvcc::CheckpointStep::Kind::Io};
      c.fail = fail;
      ++steps_seen;
    });
    std::vector<std::string> infos;
    auto previous = log::set_subscriber([&](log::Level l, std::string_view msg) {
      if (l == log::Level::Info) infos.emplace_back(msg);
    });
    const auto level = log::level();
    log::set_level(log::Level::Info);
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
    auto m = db.machine(tx);
    int steps = 0;
    auto r = db.run(*m, &steps);
    log::set_level(level);
    log::set_subscriber(std::move(previous));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(steps_seen, 1);
    ASSERT_EQ(db.host->checkpoint_modes.size(), 1u);
    EXPECT_EQ(db.host->checkpoint_modes[0].kind,
              fail ? storage::CheckpointMode::Kind::Passive : storage::CheckpointMode::Kind::Truncate);
    if (fail) {
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0], "MVCC auto-checkpoint failed: Internal error: stand-in checkpoint failed");
    } else {
      EXPECT_EQ(steps, 2);  // one wait for the checkpoint's I/O
      EXPECT_TRUE(infos.empty());
    }
    EXPECT_FALSE(db.store->txs.get(tx));
  }
}

// The blocking checkpoint's first step as a stand-in: refused while any
// transaction holds the lock, done once it is free.
struct LockingCheckpoint final : mvcc::CheckpointStateMachine {
  std::shared_ptr<storage::QuarnRwLock> lock;
  int* runs = nullptr;
  bool finalized = false;
  Result<mvcc::CheckpointStep> step() override {
    if (!lock->try_exclusive()) return Err(TolveError::busy());
    EXPECT_TRUE(lock->unlock());
    ++*runs;
    finalized = true;
    return mvcc::CheckpointStep::done(storage::CheckpointResult{});
  }
  bool is_finalized() const override { return finalized; }
  Result<void> cleanup_after_external_io_error(const TolveError&) override { return {}; }
};

// Writers that keep some transaction open at every moment never leave the
// blocking lock free: an automatic checkpoint refused for it asks new
// transactions to wait and runs once the open ones ended. One whose wait
// runs out (a transaction held open) gives up, and for a while commits do
// not wait again.
TEST(Commit, AnAutomaticCheckpointWaitsForTheOpenTransactionsToEnd) {
  CommitDb db;
  db.store->storage->set_checkpoint_threshold(0);
  int runs = 0;
  db.host->checkpoints_of<LockingCheckpoint>([&](LockingCheckpoint& c) {
    c.lock = db.store->blocking_checkpoint_lock;
    c.runs = &runs;
  });
  {
    const uint64_t open = db.begin();
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
    auto m = db.machine(tx);
    EXPECT_TRUE(is_yield(m->step()));
    EXPECT_TRUE(in_state<commit_state::Checkpoint>(*m));
    EXPECT_TRUE(db.store->checkpoint_draining.load());
    ASSERT_TRUE(db.store->rollback_tx_versions(open));
    ASSERT_TRUE(db.run(*m));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(db.store->checkpoint_draining.load());
  }
  {
    const uint64_t open = db.begin();
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 2, {Value::integer(2)}));
    auto m = db.machine(tx);
    EXPECT_TRUE(is_yield(m->step()));
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t late = db.begin();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kCheckpointDrain) << "a new transaction waits out the drain";
    ASSERT_TRUE(db.run(*m)) << "the commit stands, its checkpoint failed";
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(db.store->checkpoint_draining.load());
    const uint64_t next = db.begin_bound();
    db.insert(next, row_of(-2, 3, {Value::integer(3)}));
    auto again = db.machine(next);
    auto r = again->step();
    ASSERT_TRUE(r && r->is_done() && r->value()) << "no wait right after one ran out";
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(db.store->rollback_tx_versions(open));
    ASSERT_TRUE(db.store->rollback_tx_versions(late));
  }
}

// A stand-in that holds the blocking lock over several steps, as a real
// run holds it over its batches: refused while a transaction holds the
// lock, then one wait per batch, and the lock given back with the last.
struct HoldingCheckpoint final : mvcc::CheckpointStateMachine {
  std::shared_ptr<storage::QuarnRwLock> lock;
  int batches = 3;
  int* steps_held = nullptr;
  bool held = false;
  bool finalized = false;
  Result<mvcc::CheckpointStep> step() override {
    if (!held) {
      if (!lock->try_exclusive()) return Err(TolveError::busy());
      held = true;
    }
    if (++*steps_held < batches) return mvcc::CheckpointStep::io(io::Completion::new_yield());
    EXPECT_TRUE(lock->unlock());
    held = false;
    finalized = true;
    return mvcc::CheckpointStep::done(storage::CheckpointResult{});
  }
  bool is_finalized() const override { return finalized; }
  Result<void> cleanup_after_external_io_error(const TolveError&) override {
    if (held) {
      EXPECT_TRUE(lock->unlock());
    }
    held = false;
    return {};
  }
};

// Once the open transactions ended, a drained checkpoint goes on at every
// step: the lock it holds itself is no open transaction to wait for (it
// idled out the rest of the drain, and every writer with it). Meanwhile a
// new transaction waits for the run to give the lock back instead of
// failing at once; a lock held by anything else still refuses it at once.
TEST(Commit, ADrainedCheckpointRunsAtOnceAndNewTransactionsWaitForIt) {
  CommitDb db;
  db.store->storage->set_checkpoint_threshold(0);
  int steps_held = 0;
  db.host->checkpoints_of<HoldingCheckpoint>([&](HoldingCheckpoint& c) {
    c.lock = db.store->blocking_checkpoint_lock;
    c.steps_held = &steps_held;
  });
  const uint64_t open = db.begin();
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  auto m = db.machine(tx);
  EXPECT_TRUE(is_yield(m->step()));
  EXPECT_TRUE(db.store->checkpoint_draining.load());
  ASSERT_TRUE(db.store->rollback_tx_versions(open));
  EXPECT_TRUE(is_yield(m->step()));
  ASSERT_EQ(steps_held, 1);
  EXPECT_TRUE(is_yield(m->step()));
  EXPECT_EQ(steps_held, 2) << "the run goes on within the drain's time";
  ASSERT_TRUE(db.store->blocking_checkpoint_lock->held_exclusive());
  EXPECT_EQ(db.store->auto_checkpoints_running.load(), 1u);
  // A begin on another thread waits while the run holds the lock.
  std::atomic<bool> waited{false};
  std::thread beginner([&] {
    db.store->wait_out_checkpoint_drain();
    waited.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_FALSE(waited.load()) << "the new transaction waits for the run";
  auto last = m->step();
  ASSERT_TRUE(last && last->is_done() && last->value());
  beginner.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(steps_held, 3);
  EXPECT_FALSE(db.store->checkpoint_draining.load());
  EXPECT_EQ(db.store->auto_checkpoints_running.load(), 0u);
  // Held by no automatic checkpoint: Busy at once, as before.
  ASSERT_TRUE(db.store->blocking_checkpoint_lock->try_exclusive());
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = db.store->begin_tx_with_schema_generation(*db.pager, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kCheckpointRunWait);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(TolveError::Kind::Busy));
  ASSERT_TRUE(db.store->blocking_checkpoint_lock->unlock());
}

// A store past its budget of versions checkpoints whatever the log's size
// (never with automatic checkpoints turned off), and past it a drain that
// ran out pauses the next ones for the short while only.
TEST(Commit, TheStoresVersionBudgetBringsTheCheckpointForward) {
  struct Case {
    int64_t threshold;
    size_t budget;
    bool asked;
  };
  for (const Case c : {Case{int64_t{1} << 40, 0, true}, Case{int64_t{1} << 40, 1000, false}, Case{-1, 0, false},
                       Case{0, 1000, true}}) {
    CommitDb db;
    db.store->storage->set_checkpoint_threshold(c.threshold);
    db.store->checkpoint_version_budget.store(c.budget);
    db.host->checkpoints_of<StandInCheckpoint>([](StandInCheckpoint&) {});
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
    auto m = db.machine(tx);
    ASSERT_TRUE(db.run(*m));
    EXPECT_EQ(db.host->checkpoint_modes.size(), c.asked ? 1u : 0u) << c.threshold << " " << c.budget;
  }
  // The budget is a lone writer's: each transaction open beside adds as
  // much, up to the most, and a budget past the most (or none) stays.
  {
    struct Scaled {
      size_t lone;
      int open;
      size_t budget;
    };
    for (const Scaled c : {Scaled{256, 0, 256}, Scaled{256, 1, 512}, Scaled{256, 5, kCheckpointVersionBudgetMost},
                           Scaled{0, 3, 0}, Scaled{1000, 5, kCheckpointVersionBudgetMost},
                           Scaled{SIZE_MAX, 2, SIZE_MAX}}) {
      CommitDb db;
      db.store->checkpoint_version_budget.store(c.lone);
      std::vector<uint64_t> open;
      for (int i = 0; i < c.open; ++i) open.push_back(db.begin());
      EXPECT_EQ(db.store->version_budget(), c.budget) << c.lone << " with " << c.open << " open";
      for (const uint64_t tx : open) ASSERT_TRUE(db.store->rollback_tx_versions(tx));
    }
  }
  // A drain ran out 50 ms ago: past the budget the next commit drains again
  // (and its checkpoint runs once the open transaction ended), within it
  // the commit fails its checkpoint at once.
  for (const bool over : {true, false}) {
    CommitDb db;
    db.store->storage->set_checkpoint_threshold(0);
    db.store->checkpoint_version_budget.store(over ? 0 : 1000);
    int runs = 0;
    db.host->checkpoints_of<LockingCheckpoint>([&](LockingCheckpoint& l) {
      l.lock = db.store->blocking_checkpoint_lock;
      l.runs = &runs;
    });
    const auto now = std::chrono::steady_clock::now() + kCheckpointDrainBackoff - std::chrono::milliseconds(50);
    db.store->checkpoint_drain_not_before.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    const uint64_t open = db.begin();
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
    auto m = db.machine(tx);
    auto r = m->step();
    ASSERT_TRUE(r);
    EXPECT_EQ(db.store->checkpoint_draining.load(), over) << over;
    if (over) {
      EXPECT_TRUE(is_yield(r));
      ASSERT_TRUE(db.store->rollback_tx_versions(open));
      ASSERT_TRUE(db.run(*m));
      EXPECT_EQ(runs, 1);
    } else {
      EXPECT_TRUE(r->is_done() && r->value()) << "no wait within the long pause";
      EXPECT_EQ(runs, 0);
      ASSERT_TRUE(db.store->rollback_tx_versions(open));
    }
  }
}

TEST(Commit, DroppedDuringTheCheckpointOnlyCleansTheCheckpointUp) {
  CommitDb db;
  db.store->storage->set_checkpoint_threshold(0);
  int cleanups = 0;
  db.host->checkpoints_of<StandInCheckpoint>([&](StandInCheckpoint& c) {
    c.script = {mvcc::CheckpointStep::Kind::Io};
    c.cleanups = &cleanups;
  });
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  auto m = db.machine(tx);
  auto r = m->step();
  ASSERT_TRUE(r && r->is_io());
  EXPECT_TRUE(in_state<commit_state::Checkpoint>(*m));
  EXPECT_TRUE(m->dispose());
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(db.host->read_tx_ended, 0);
  EXPECT_EQ(db.image().frames.size(), 1u);
}

TEST(Commit, IncrementalCollectionFollowsTheThreshold) {
  for (const int64_t threshold : {int64_t{-1}, int64_t{0}}) {
    CommitDb db;
    const uint64_t first = db.begin_bound();
    db.insert(first, row_of(-2, 1, {Value::integer(1)}));
    ASSERT_TRUE(db.commit_now(first));
    db.store->gc_version_threshold.store(threshold);
    const uint64_t update = db.begin_bound();
    db.remove(update, -2, 1);
    db.insert(update, row_of(-2, 1, {Value::integer(2)}));
    ASSERT_TRUE(db.commit_now(update));
    // Nobody can see the replaced version any more: a pass drops it.
    auto chain = db.store->rows.get(RowID{MVTableId{-2}, int64_t{1}});
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->value()->versions.size(), threshold == 0 ? 1u : 2u) << threshold;
  }
}

// A commit drops the versions it superseded itself, below any threshold,
// unless an older snapshot still reads them; then the first commit on the
// row after that snapshot ended takes them. A table whose B-tree appeared
// after the reader floor keeps them as the sweep does.
TEST(Commit, SupersededVersionsGoWithTheirCommitOnceNoSnapshotSeesThem) {
  for (const WalPos floor : {WalPos{1, 4}, WalPos{1, 5}}) {
    CommitDb db;
    ASSERT_TRUE(db.store->table_id_to_rootpage.insert(MVTableId{-2}, RootEntry{2, 0, kAllOnes, 5, 1}));
    db.store->backfill_floor->pos = floor;
    for (int64_t v : {1, 2}) {
      const uint64_t tx = db.begin_bound();
      if (v > 1) db.remove(tx, -2, 1);
      db.insert(tx, row_of(-2, 1, {Value::integer(v)}));
      ASSERT_TRUE(db.commit_now(tx));
    }
    EXPECT_EQ(db.store->rows.get(RowID{MVTableId{-2}, int64_t{1}})->value()->versions.size(),
              floor.frame < 5 ? 2u : 1u);
  }

  const RowID id{MVTableId{-2}, int64_t{1}};
  const auto value_for = [](CommitDb& db, uint64_t tx) {
    auto row = db.store->read_from_table_or_index(tx, RowID{MVTableId{-2}, int64_t{1}}, false, MVTableId{});
    EXPECT_TRUE(row && *row);
    return (row && *row) ? std::vector<uint8_t>((*row)->data->begin(), (*row)->data->end()) : std::vector<uint8_t>{};
  };
  const auto update = [](CommitDb& db, int64_t v) {
    const uint64_t tx = db.begin_bound();
    db.remove(tx, -2, 1);
    db.insert(tx, row_of(-2, 1, {Value::integer(v)}));
    EXPECT_TRUE(db.commit_now(tx));
  };
  // With an older reader the superseded version stays; once the reader
  // ended, the thread's next commit takes it, on this row or another.
  struct Case {
    bool older_reader, next_on_this_row;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
    CommitDb db;
    const uint64_t first = db.begin_bound();
    db.insert(first, row_of(-2, 1, {Value::integer(1)}));
    ASSERT_TRUE(db.commit_now(first));
    std::optional<uint64_t> reader;
    if (c.older_reader) reader = db.begin();
    update(db, 2);
    const auto& versions = db.store->rows.get(id)->value()->versions;
    ASSERT_EQ(versions.size(), c.older_reader ? 2u : 1u) << c.older_reader;
    EXPECT_EQ(db.store->live_version_count_approx.load(), versions.size());
    if (!reader) continue;
    EXPECT_EQ(value_for(db, *reader), record_of({Value::integer(1)}));
    ASSERT_TRUE(db.commit_now(*reader));
    if (c.next_on_this_row) {
      update(db, 3);
    } else {
      const uint64_t other = db.begin_bound();
      db.insert(other, row_of(-2, 2, {Value::integer(9)}));
      ASSERT_TRUE(db.commit_now(other));
    }
    EXPECT_EQ(versions.size(), 1u) << c.next_on_this_row;
    const uint64_t later = db.begin();
    EXPECT_EQ(value_for(db, later), record_of({Value::integer(c.next_on_this_row ? 3 : 2)}));
  }
}

// Under a long snapshot every commit leaves the version it superseded, on
// many more rows than one commit writes: each goes with the first commit
// after the last snapshot that reads it, and not before.
TEST(Commit, VersionsSupersededUnderOlderSnapshotsGoOnceTheLastOfThemEnds) {
  constexpr int64_t kRows = 300;
  CommitDb db;
  const uint64_t first = db.begin_bound();
  for (int64_t r = 1; r <= 2 * kRows; ++r) db.insert(first, row_of(-2, r, {Value::integer(0)}));
  ASSERT_TRUE(db.commit_now(first));
  const auto update = [&](int64_t r) {
    const uint64_t tx = db.begin_bound();
    db.remove(tx, -2, r);
    db.insert(tx, row_of(-2, r, {Value::integer(r)}));
    ASSERT_TRUE(db.commit_now(tx));
  };
  const auto versions_of = [&](int64_t r) {
    return db.store->rows.get(RowID{MVTableId{-2}, r})->value()->versions.size();
  };
  int64_t other_rows = 0;
  const auto another_commit = [&] {
    const uint64_t tx = db.begin_bound();
    db.insert(tx, row_of(-3, ++other_rows, {Value::integer(1)}));
    ASSERT_TRUE(db.commit_now(tx));
  };
  // The older reader sees rows 1..kRows as they were, the younger one the
  // rest.
  const uint64_t older = db.begin();
  for (int64_t r = 1; r <= kRows; ++r) update(r);
  const uint64_t younger = db.begin();
  for (int64_t r = kRows + 1; r <= 2 * kRows; ++r) update(r);
  for (int64_t r : {int64_t{1}, kRows, kRows + 1, 2 * kRows}) EXPECT_EQ(versions_of(r), 2u) << r;

  ASSERT_TRUE(db.commit_now(older));
  another_commit();
  for (int64_t r : {int64_t{1}, kRows}) EXPECT_EQ(versions_of(r), 1u) << r;
  for (int64_t r : {kRows + 1, 2 * kRows}) EXPECT_EQ(versions_of(r), 2u) << r;
  auto seen = db.store->read_from_table_or_index(younger, RowID{MVTableId{-2}, 2 * kRows}, false, MVTableId{});
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(std::vector<uint8_t>((*seen)->data->begin(), (*seen)->data->end()), record_of({Value::integer(0)}));

  ASSERT_TRUE(db.commit_now(younger));
  another_commit();
  for (int64_t r = 1; r <= 2 * kRows; ++r) ASSERT_EQ(versions_of(r), 1u) << r;
  EXPECT_EQ(db.store->live_version_count_approx.load(), size_t{2 * kRows + 2});
}

TEST(Commit, DroppedBeforeTheCommitPointRollsBackAndPutsThePublicationBack) {
  CommitDb db;
  // A header writer is exclusive, as the statements that set a field make it.
  auto id = db.store->begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  const uint64_t tx = *id;
  db.host->bind(0, tx);
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  db.host->schema_did_change = true;
  const HeaderBytes before = *db.store->global_header->header;
  {
    std::unique_lock l(db.tx(tx).header_lock);
    db.tx(tx).header[60] = 0x42;
  }
  db.tx(tx).header_dirty.store(true);
  db.probe->fail_advance = true;
  auto m = db.machine(tx);
  auto r = db.run(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: injected advance failure");
  EXPECT_TRUE(in_state<commit_state::CommitEnd>(*m));
  EXPECT_EQ((*db.store->global_header->header)[60], 0x42);  // published meanwhile
  EXPECT_EQ(db.host->published, 1);
  ASSERT_TRUE(m->dispose());
  EXPECT_EQ(*db.store->global_header->header, before);
  EXPECT_EQ(db.host->unpublished, 1);
  EXPECT_EQ(db.probe->discards, 1);
  EXPECT_EQ(db.host->read_tx_ended, 1);
  EXPECT_FALSE(db.store->txs.get(tx));
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
  // The discarded frame is not in the log, and the row is nobody's.
  EXPECT_TRUE(db.image().frames.empty());
  const uint64_t reader = db.begin();
  auto row = db.store->read_from_table_or_index(reader, RowID{MVTableId{-2}, int64_t{1}}, false, MVTableId{});
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(Commit, DroppedAfterTheCommitPointCompletesTheCommit) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  for (int64_t i = 1; i <= 1500; ++i) db.insert(tx, row_of(-2, i, {Value::integer(i)}));
  const uint64_t reader = db.begin();
  db.store->txs.get(tx)->value().commit_dep_set.insert(reader);
  db.tx(reader).commit_dep_counter.store(1);
  auto m = db.machine(tx);
  for (;;) {
    auto r = m->step();
    ASSERT_TRUE(r) << r.error().to_string();
    if (std::holds_alternative<RewriteLiveVersionsCtx>(m->state())) break;
  }
  ASSERT_TRUE(m->dispose());
  EXPECT_FALSE(db.store->txs.get(tx));
  EXPECT_EQ(db.tx(reader).commit_dep_counter.load(), 0u);
  EXPECT_FALSE(db.tx(reader).abort_now.load());
  auto chain = db.store->rows.get(RowID{MVTableId{-2}, int64_t{1500}});
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->value()->versions[0].begin.get()->kind, TxTimestampOrID::Kind::Timestamp);
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
  EXPECT_FALSE(db.host->mv_tx_id(0));
}

TEST(Commit, WrittenFrameOfAFailedCommitIsDiscarded) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  db.insert(tx, row_of(-2, 1, {Value::integer(1)}));
  db.probe->fail_write = true;
  auto m = db.machine(tx);
  auto r = db.run(*m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(in_state<commit_state::FinishLogicalLogWrite>(*m));
  m.reset();
  EXPECT_EQ(db.probe->discards, 0);  // nothing was written
  EXPECT_FALSE(db.store->txs.get(tx));
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
}

TEST(Commit, DisposalReportsATransactionLeftBound) {
  CommitDb db;
  const uint64_t tx = db.begin_bound();
  auto m = db.machine(tx);
  ASSERT_TRUE(db.run(*m));
  db.host->bind(0, tx);  // a broken caller put it back
  auto r = m->dispose();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Internal error: Connection should not still reference an MVCC tx after a successful commit | tx_id=" +
                std::to_string(tx) + ", db_id=0");
  db.host->clear_mv_tx(0);
}

TEST(Commit, StateNamesForDiagnostics) {
  EXPECT_EQ(commit_state_debug(commit_state::Initial{}), "Initial");
  EXPECT_EQ(commit_state_debug(commit_state::CommitEnd{5}), "CommitEnd { end_ts: 5 }");
  EXPECT_EQ(commit_state_debug(RewriteLiveVersionsCtx{5, 3}),
            "RewriteLiveVersions(RewriteLiveVersionsCtx { end_ts: 5, cursor: 3 })");
  EXPECT_EQ(commit_state_debug(commit_state::Checkpoint{}), "Checkpoint");
  EXPECT_EQ(CommitState(commit_state::FinalizeCommit{1}).index(), 13u);
}

}  // namespace
}  // namespace mvcc_commit_test

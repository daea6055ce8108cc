// Opening the store, beginning plain and exclusive transactions, and the
// services around the exclusive slot and the commit lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/storage/encryption.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"
#include "tests/temp_dir.h"

namespace {
using namespace mvcc_test;
using mvcc::database::TransactionState;
namespace fs = std::filesystem;

using quarn_test::TempDir;

// A storage of the embedder's own, encrypting or not.
class OwnStorage final : public DurableStorage {
 public:
  // A null context makes this a storage that does not encrypt; this is the one property the tests
  // vary.
  explicit OwnStorage(std::shared_ptr<const storage::EncryptionContext> enc) : enc_(std::move(enc)) {}
  std::shared_ptr<const storage::EncryptionContext> encryption_ctx() const override { return enc_; }
  // Opening the store asks for nothing else.
  Result<void> serialize_row_version(LogRecord&, const RowID&, const RowVersion&, bool,
                                     std::span<const uint8_t>) override {
    // Operations that return a Result fail here, so a call the tests do not expect shows up as an
    // internal error and not as a silent success.
    return no();
  }
  Result<void> serialize_database_header(LogRecord&, std::span<const uint8_t, 100>) override { return no(); }
  Result<std::pair<io::Completion, uint64_t>> log_tx(LogRecord) override { return no(); }
  Result<std::optional<io::Completion>> upgrade_header_for_log_tx(const LogRecord&) override { return no(); }
  Result<io::Completion> sync(io::FileSyncType) override { return no(); }
  Result<std::optional<io::Completion>> on_log_write_complete() override { return no(); }
  Result<io::Completion> update_header() override { return no(); }
  Result<io::Completion> truncate(uint64_t) override { return no(); }
  Result<io::Completion> reset_to_fresh_header() override { return no(); }
  io::FileRef get_logical_log_file() const override { return nullptr; }
  uint64_t logical_log_offset() const override { return 0; }
  bool should_checkpoint() const override { return false; }
  void set_checkpoint_threshold(int64_t) override {}
  int64_t checkpoint_threshold() const override { return -1; }
  Result<void> advance_logical_log_offset_after_success(uint64_t) override { return no(); }
  Result<std::optional<io::Completion>> discard_pending_log_write() override { return no(); }
  void restore_logical_log_state_after_recovery(uint64_t, uint32_t) override {}
  void set_header(const LogHeader&) override {}
  Result<void> on_checkpoint_start() override { return no(); }
  Result<void> on_checkpoint_end(const Result<void>&) override { return no(); }
  std::string debug() const override { return "OwnStorage"; }

 private:
  // std::unexpected converts to a Result of whatever value type, so one helper serves all the
  // refusing methods.
  static std::unexpected<TolveError> no() { return Err(TolveError::internal("not used by these tests")); }
  std::shared_ptr<const storage::EncryptionContext> enc_;
};

storage::EncryptionContext test_cipher() {
  // AES-256 takes a 256-bit key, hence 32 bytes. The key is the same on each call, so contexts
  // built separately within one test agree with each other.
  std::vector<uint8_t> key(32, 7);
  return *storage::EncryptionContext::create(storage::CipherMode::Aes256Gcm, *storage::EncryptionKey::from_bytes(key),
                                             4096);
}

TEST(OpenMvStore, EachDatabaseLogsToItsOwnFile) {
  TempDir dir;
  auto io = io::UnixIO::new_();
  // The names share a stem and a directory. A log name made by replacing the extension would give
  // the first two databases the same file, so the suffix has to follow the whole name.
  for (const char* name : {"data.db", "data.sqlite", "data"}) {
    auto store = open_version_store(open_args(io, dir / name));
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_TRUE(fs::exists(dir / (std::string(name) + "-log"))) << name;
    EXPECT_FALSE((*store)->experimental_mvcc_passive_checkpoint);
    // Opening already registers table id -1, with root page 1. The counter checked next therefore
    // starts at -2, and a new table cannot take over that entry.
    EXPECT_EQ((*store)->table_id_to_rootpage.get(MVTableId{-1})->value(), (RootEntry{1, 0, kAllOnes, 0, 0}));
    EXPECT_EQ((*store)->next_table_id.load(), -2);
    EXPECT_EQ((*store)->gc_version_threshold.load(), 16384);
  }
  EXPECT_EQ(log_path_for("/a/data.db"), "/a/data.db-log");
  EXPECT_EQ(log_path_for("/a/data.sqlite"), "/a/data.sqlite-log");
}

TEST(OpenMvStore, TheLogFilesOpenErrorIsReturned) {
  TempDir dir;
  // The parent directory does not exist, so the log file cannot be created. The error has to reach
  // the caller as the I/O layer reported it, not rewrapped as an internal one.
  auto store = open_version_store(open_args(io::UnixIO::new_(), dir / "missing/x.db"));
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().is(TolveError::Kind::InternalError)) << store.error().to_string();
}

TEST(OpenMvStore, EncryptedDatabaseNeedsAnEncryptingOwnStorage) {
  auto io = io::MemoryIO::new_();
  const auto enc = std::make_shared<const storage::EncryptionContext>(test_cipher());
  mvcc::MvStoreOpenArgs args = open_args(io, "e.db", true);
  args.encryption = storage::IOContext::encryption(test_cipher());
  // The database is encrypted but the supplied storage has no context, and the open refuses this
  // mix before a store exists. The same class with a context is accepted below, so the context
  // alone decides.
  auto refused = open_version_store(args, std::make_shared<OwnStorage>(nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid argument supplied: encrypted MVCC requires the custom DurableStorage to be configured with "
            "encryption");

  auto own = std::make_shared<OwnStorage>(enc);
  auto store = open_version_store(args, own);
  ASSERT_TRUE(store) << store.error().to_string();
  // The store keeps the very object it was given and does not build a log storage of its own
  // beside it.
  EXPECT_EQ((*store)->storage, own);
  EXPECT_TRUE((*store)->experimental_mvcc_passive_checkpoint);

  // The database's own log file takes the page cipher; a clear database
  // with a storage of its own needs nothing more.
  auto own_log = open_version_store(args);
  ASSERT_TRUE(own_log);
  EXPECT_TRUE((*own_log)->storage->encryption_ctx());
  // From here the same arguments describe a clear database. Neither the unencrypted storage nor
  // the default log may now ask for a cipher.
  args.encryption = storage::IOContext::none();
  EXPECT_TRUE(open_version_store(args, std::make_shared<OwnStorage>(nullptr)));
  auto clear_log = open_version_store(args);
  ASSERT_TRUE(clear_log);
  EXPECT_FALSE((*clear_log)->storage->encryption_ctx());
}

TEST(OpenMvStore, TheInstalledOpenerServesTheEngine) {
  auto io = io::MemoryIO::new_();
  auto args = open_args(io, "o.db");
  // Installing returns the opener that was in place, which has to be kept so that it can be
  // restored.
  auto previous = mvcc::install_mv_store_opener(&open_mv_store_interface);
  auto store = mvcc::open_mv_store(args);
  (void)mvcc::install_mv_store_opener(previous);
  // The old opener is already back at this point. A failed ASSERT leaves the test at once, and
  // restoring only afterwards would leave this opener in place for the tests that follow.
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->versions());
  // The interface reports a free slot as nullopt, while the store's own field holds 0 for it.
  EXPECT_EQ((*store)->exclusive_tx(), std::nullopt);
  EXPECT_EQ((*store)->schema_generation(), 0u);
  // Opening does not read the database header; the first begin loads it.
  EXPECT_FALSE((*store)->global_header());
}

TEST(BeginTx, CopiesTheCommittedHeaderFromPageOneOfAnEmptyFile) {
  StoreDb db;
  // The file is empty and its first page does not exist yet. The begin below has to initialise the
  // pager before there is a header to copy.
  EXPECT_FALSE(db.pager->is_initialized());
  const uint64_t id = db.begin();
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(db.pager->is_initialized());
  const Transaction& tx = db.tx(id);
  EXPECT_EQ(tx.state.load()->kind, TransactionState::Kind::Active);
  EXPECT_EQ(tx.begin_ts, 0u);
  EXPECT_EQ(tx.begin_wal_pos, (WalPos{~uint32_t{0}, kAllOnes}));
  EXPECT_TRUE(tx.holds_checkpoint_read_lock.load());
  // The transaction holds the checkpoint lock shared for as long as it lives, which keeps a
  // blocking checkpoint, an exclusive holder, out.
  EXPECT_EQ(db.store->blocking_checkpoint_lock->shared_count(), 1u);
  ASSERT_TRUE(db.store->global_header->header);
  EXPECT_EQ(tx.header, *db.store->global_header->header);
  // The magic string of an SQLite file is 16 bytes with its closing NUL; comparing 15 leaves the
  // NUL out, as the literal does.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tx.header.data()), 15), "SQLite format 3");

  // Later transactions copy the committed header, not the file.
  db.store->global_header->header->at(60) = 0x5a;
  const uint64_t second = db.begin();
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(db.tx(second).begin_ts, 1u);
  EXPECT_EQ(db.tx(second).header.at(60), 0x5a);
  EXPECT_EQ(db.tx(id).header.at(60), tx.header.at(60));
  EXPECT_EQ(db.store->blocking_checkpoint_lock->shared_count(), 2u);
}

TEST(BeginTx, BusyAtOnceWhileABlockingCheckpointHoldsTheStore) {
  StoreDb db;
  // The test takes the lock itself, in the place of a running checkpoint.
  ASSERT_TRUE(db.store->blocking_checkpoint_lock->try_exclusive());
  for (bool exclusive : {false, true}) {
    auto r = exclusive ? db.store->begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt)
                       : db.store->begin_tx_with_schema_generation(*db.pager, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Database is busy");
  }
  // The lock is tried before anything is drawn: the next id is still 1 and the clock still 0. A
  // refusal for a stale schema, by contrast, comes after both were spent.
  EXPECT_EQ(db.store->tx_ids.load(), 1u);
  EXPECT_EQ(db.store->txs.len(), 0u);
  EXPECT_EQ(db.store->clock.peek(), 0u);

  // Passive checkpoints never hold transactions off, and transactions take
  // no hold on the lock.
  StoreDb passive(true);
  ASSERT_TRUE(passive.store->blocking_checkpoint_lock->try_exclusive());
  const uint64_t id = passive.begin();
  EXPECT_FALSE(passive.tx(id).holds_checkpoint_read_lock.load());
  // The raw value 1 is the test's own exclusive hold; a shared hold taken by the begin would have
  // changed it.
  EXPECT_EQ(passive.store->blocking_checkpoint_lock->raw(), 1u);
}

TEST(BeginTx, StaleSchemaGenerationSpendsTheIdAndTimestamp) {
  StoreDb db;
  // The store is at generation 3 while the callers below still expect 2, as a statement prepared
  // before a schema change would.
  db.store->schema_generation.store(3);
  for (bool exclusive : {false, true}) {
    const uint64_t ids_before = db.store->tx_ids.load();
    const uint64_t clock_before = db.store->clock.peek();
    auto r = exclusive ? db.store->begin_exclusive_tx(*db.pager, std::nullopt, 2)
                       : db.store->begin_tx_with_schema_generation(*db.pager, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Database schema changed");
    // The generation is compared only after the id and the timestamp were drawn, and neither is
    // given back. Gaps in both sequences are therefore normal.
    EXPECT_EQ(db.store->tx_ids.load(), ids_before + 1);
    EXPECT_EQ(db.store->clock.peek(), clock_before + 1);
    EXPECT_EQ(db.store->txs.len(), 0u);
    // The shared hold was taken before the comparison too, so the refusal has to release it. A
    // leaked hold would keep blocking checkpoints out for good.
    EXPECT_TRUE(db.store->blocking_checkpoint_lock->is_free());
    EXPECT_EQ(db.store->exclusive_tx.load(), 0u);
  }
  auto ok = db.store->begin_tx_with_schema_generation(*db.pager, 3);
  ASSERT_TRUE(ok);
  // The two refused begins used up ids 1 and 2 and timestamps 0 and 1, so this one gets id 3 and
  // timestamp 2.
  EXPECT_EQ(*ok, 3u);
  EXPECT_EQ(db.tx(*ok).begin_ts, 2u);
  EXPECT_EQ(db.tx(*ok).begin_schema_generation, 3u);
}

TEST(BeginExclusiveTx, TakesTheSlotAndTheCommitLock) {
  StoreDb db;
  // Without an id in the second argument the call begins a new transaction; with one it upgrades
  // the transaction of that id.
  auto id = db.store->begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(db.store->exclusive_tx.load(), *id);
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->held_exclusive());
  EXPECT_TRUE(db.tx(*id).holds_commit_lock.load());
  // Asking again for the holder changes nothing.
  EXPECT_EQ(db.store->begin_exclusive_tx(*db.pager, *id, std::nullopt).value_or(0), *id);
  // The lock is not taken a second time, so a single unlock is enough to free it.
  EXPECT_EQ(db.store->commit_coordinator->pager_commit_lock->raw(), 1u);

  // The commit lock and the exclusive slot are released separately. After this call the slot still
  // names the transaction, and it takes release_exclusive_tx to clear it.
  ASSERT_TRUE(db.store->unlock_commit_lock_if_held(db.tx(*id)));
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());
  EXPECT_FALSE(db.tx(*id).holds_commit_lock.load());
  ASSERT_TRUE(db.store->unlock_commit_lock_if_held(db.tx(*id)));  // not held: nothing
  // The holder has id 1 and the caller passes 2. The refusal must leave the slot alone, or one
  // transaction could end the exclusivity of another.
  auto wrong = db.store->release_exclusive_tx(*id + 1);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("exclusive lock released by wrong tx | expected_tx_id=2, actual_tx_id=1"),
            std::string::npos);
  EXPECT_EQ(db.store->exclusive_tx.load(), *id);
  ASSERT_TRUE(db.store->release_exclusive_tx(*id));
  EXPECT_EQ(db.store->exclusive_tx.load(), 0u);
}

// Every way an exclusive begin can be busy leaves the store as it was:
// no new transaction, the slot and the locks as before.
TEST(BeginExclusiveTx, EachBusyUndoesWhatTheCallTook) {
  enum class Why { OtherExclusive, OtherPreparing, CommitLockTaken };
  for (Why why : {Why::OtherExclusive, Why::OtherPreparing, Why::CommitLockTaken}) {
    StoreDb db;
    const uint64_t other = db.begin();
    switch (why) {
      // Each reason is set up by hand and alone: the slot is filled without the commit lock, and
      // the lock is taken without the slot. A begin that checked only one of them would get
      // through in another round.
      case Why::OtherExclusive: db.store->exclusive_tx.store(other); break;
      case Why::OtherPreparing: db.set_state(other, TransactionState::preparing(50)); break;
      case Why::CommitLockTaken: ASSERT_TRUE(db.store->commit_coordinator->pager_commit_lock->try_exclusive()); break;
    }
    // The baselines are read after the setup, because the setup itself may hold the slot or the
    // lock. The refused call has to restore these values, not zero.
    const uint64_t slot = db.store->exclusive_tx.load();
    const uint64_t commit_lock = db.store->commit_coordinator->pager_commit_lock->raw();
    auto r = db.store->begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << static_cast<int>(why);
    EXPECT_TRUE(r.error().is(TolveError::Kind::Busy));
    EXPECT_EQ(db.store->txs.len(), 1u);
    EXPECT_EQ(db.store->exclusive_tx.load(), slot);
    EXPECT_EQ(db.store->commit_coordinator->pager_commit_lock->raw(), commit_lock);
    EXPECT_EQ(db.store->blocking_checkpoint_lock->shared_count(), 1u);  // the other's only

    // Upgrading a transaction is busy for the same reasons, and leaves it
    // as it was.
    if (why != Why::OtherExclusive) {
      const uint64_t mine = db.begin();
      // This upgrade works on a transaction that already exists, so undoing it must not remove
      // that transaction: it stays Active, without the commit lock, and the store still counts
      // two.
      auto up = db.store->begin_exclusive_tx(*db.pager, mine, std::nullopt);
      ASSERT_FALSE(up);
      EXPECT_TRUE(up.error().is(TolveError::Kind::Busy));
      EXPECT_EQ(db.tx(mine).state.load()->kind, TransactionState::Kind::Active);
      EXPECT_FALSE(db.tx(mine).holds_commit_lock.load());
      EXPECT_EQ(db.store->exclusive_tx.load(), slot);
      EXPECT_EQ(db.store->txs.len(), 2u);
    }
  }
}

TEST(BeginExclusiveTx, UpgradeOfASnapshotOlderThanTheLastCommitIsBusy) {
  StoreDb db;
  const uint64_t id = db.begin();
  // The transaction began at 0 and the last commit is now at 5, so its snapshot misses a commit
  // that an exclusive writer would have to see. Waiting cannot cure this; the caller needs a new
  // snapshot.
  db.store->last_committed_tx_ts.store(db.tx(id).begin_ts + 5);
  auto up = db.store->begin_exclusive_tx(*db.pager, id, std::nullopt);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(TolveError::Kind::Busy));
  EXPECT_EQ(db.tx(id).state.load()->kind, TransactionState::Kind::Active);
  // Whatever the upgrade took on its way is given back, so other transactions can still become
  // exclusive.
  EXPECT_EQ(db.store->exclusive_tx.load(), 0u);
  EXPECT_TRUE(db.store->commit_coordinator->pager_commit_lock->is_free());

  auto missing = db.store->begin_exclusive_tx(*db.pager, 42, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such transaction ID: 42");
}

TEST(BeginExclusiveTx, UpgradeTakesAFreshHeaderCopy) {
  StoreDb db;
  const uint64_t id = db.begin();
  // The committed header changes after the begin, as it would through another transaction's
  // commit. The transaction keeps its own old copy until the upgrade replaces it.
  db.store->global_header->header->at(70) = 0x33;
  EXPECT_NE(db.tx(id).header.at(70), 0x33);
  auto up = db.store->begin_exclusive_tx(*db.pager, id, std::nullopt);
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_EQ(*up, id);
  EXPECT_EQ(db.tx(id).header.at(70), 0x33);
  EXPECT_EQ(db.store->exclusive_tx.load(), id);
  EXPECT_TRUE(db.tx(id).holds_commit_lock.load());
  EXPECT_EQ(db.store->blocking_checkpoint_lock->shared_count(), 1u);  // no second hold for an upgrade
}

TEST(CheckpointSnapshotTs, StaysBelowEveryPreparingCommit) {
  StoreDb db;
  const uint64_t a = db.begin();
  const uint64_t b = db.begin();
  db.store->last_committed_tx_ts.store(60);
  // With nothing preparing, the snapshot is the last committed timestamp.
  EXPECT_EQ(db.store->checkpoint_snapshot_ts(), 60u);
  EXPECT_FALSE(db.store->has_preparing_tx_other_than(a));
  db.set_state(b, TransactionState::preparing(50));
  // A transaction preparing at 50 may not have finished, so the snapshot ends just before it, at
  // 50 - 1 = 49, even though 60 is already committed.
  EXPECT_EQ(db.store->checkpoint_snapshot_ts(), 49u);
  EXPECT_TRUE(db.store->has_preparing_tx_other_than(a));
  // b is the only one preparing and is left out of its own question, so it does not block itself.
  EXPECT_FALSE(db.store->has_preparing_tx_other_than(b));
  // The lowest preparing timestamp counts. One less than 0 would wrap to the largest unsigned
  // value and let everything in, so the result has to stop at 0.
  db.set_state(a, TransactionState::preparing(0));
  EXPECT_EQ(db.store->checkpoint_snapshot_ts(), 0u);
  // Each call advances the clock.
  const uint64_t before = db.store->clock.peek();
  (void)db.store->checkpoint_snapshot_ts();
  EXPECT_EQ(db.store->clock.peek(), before + 1);
}

// Begins from many threads: ids and timestamps are never handed out twice,
// and at most one transaction ever holds the exclusive slot.
TEST(BeginTx, ConcurrentBeginsGetDistinctIdsAndTimestamps) {
  StoreDb db;
  // The threads stand for connections but share one pager, which is no
  // thread's to share: the committed header is loaded before they start,
  // so that none of them reads page 1 through it.
  ASSERT_TRUE(db.store->get_new_transaction_database_header(*db.pager));
  constexpr int kThreads = 6;
  constexpr int kPerThread = 60;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> got(kThreads);
  std::atomic<int> exclusive_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every tenth turn asks for the exclusive slot, starting with the first: six tries per
        // thread and 36 in all, mixed with 54 plain begins per thread.
        if (i % 10 == 0) {
          auto r = db.store->begin_exclusive_tx(*db.pager, std::nullopt, std::nullopt);
          // A refused try is expected and records nothing, so the totals below count only
          // transactions that exist.
          if (r) {
            exclusive_wins.fetch_add(1);
            got[t].emplace_back(*r, db.tx(*r).begin_ts);
          }
          continue;
        }
        auto r = db.store->begin_tx_with_schema_generation(*db.pager, std::nullopt);
        // Inside the lambda a failed ASSERT returns from this thread's function only; the other
        // threads go on and are still joined.
        ASSERT_TRUE(r);
        // Each thread appends only to its own inner vector, and the outer one was sized before the
        // start, so no lock is needed.
        got[t].emplace_back(*r, db.tx(*r).begin_ts);
      }
    });
  }
  // The results may be read only once all threads have ended.
  for (auto& th : threads) th.join();
  std::set<uint64_t> ids;
  std::set<uint64_t> stamps;
  size_t n = 0;
  for (const auto& g : got) {
    for (auto [id, ts] : g) {
      ids.insert(id);
      stamps.insert(ts);
      ++n;
    }
  }
  // A set drops duplicates, so its size equals the number of begins only if no value was handed
  // out twice.
  EXPECT_EQ(ids.size(), n);
  EXPECT_EQ(stamps.size(), n);
  // The winner never releases the slot, so each later try finds it taken. That leaves n = 6 * 54 +
  // 1 = 325 transactions.
  EXPECT_EQ(exclusive_wins.load(), 1);
  EXPECT_EQ(db.store->txs.len(), n);
  // No transaction has ended, and each holds the checkpoint lock once, the exclusive one included.
  EXPECT_EQ(db.store->blocking_checkpoint_lock->shared_count(), n);
}

}  // namespace

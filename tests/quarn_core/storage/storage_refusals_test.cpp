// Input that must come back as an error, never stop the process: calls in
// the wrong order or with bad arguments, failures while undoing a
// transaction, and writers working on damaged files.
#include <gtest/gtest.h>

#include <random>

#include "btree_write_test_harness.h"
#include "quarn_core/storage/btree_integrity.h"

namespace btree_write_test {
namespace {

// The empty commit is what gives the database its first page. From then on both setters must
// answer with InternalError, and the transaction at the end shows that the pager still allocates
// and commits after refusing.
TEST(StorageRefusals, HeaderSettersAfterPageOneExists) {
  TempDir dir;
  Db db(dir / "h.db");
  db.begin();
  ASSERT_TRUE(db.commit());
  // 8192 is a legal page size that differs from the 4096 in use, so the refusal comes from the
  // moment of the call and not from the value.
  auto size = db.pager->set_initial_page_size(PageSize::from_size(8192));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind(), TolveError::Kind::InternalError);
  // InternalError is a broad kind, so the message is checked too, to tie the error to the page
  // size.
  EXPECT_NE(size.error().to_string().find("page size"), std::string::npos) << size.error().to_string();
  auto version = db.pager->set_initial_journal_version(RawVersion{2});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind(), TolveError::Kind::InternalError);
  // The refused calls changed nothing.
  EXPECT_EQ(db.header().page_size().get(), 4096u);
  db.begin();
  EXPECT_TRUE(db.allocate());
  EXPECT_TRUE(db.commit());
}

// The lengths sit on both sides of the two accepted ones: 15 and 17 around 16, 31 and 33 around
// 32, with 0, 1 and 64 further out. The bytes are all 7, so only the length can decide the
// outcome.
TEST(StorageRefusals, EncryptionKeyOfAWrongLength) {
  for (size_t n : {0, 1, 15, 17, 31, 33, 64}) {
    std::vector<uint8_t> bytes(n, 7);
    auto k = EncryptionKey::from_bytes(bytes);
    ASSERT_FALSE(k) << n;
    EXPECT_EQ(k.error().kind(), TolveError::Kind::InvalidArgument);
  }
  for (size_t n : {16, 32}) EXPECT_TRUE(EncryptionKey::from_bytes(std::vector<uint8_t>(n, 7))) << n;
}

// A log whose rollback fails; everything else is the real log.
class RollbackFailingWal : public Wal {
 public:
  // Takes a reference to a log that the test goes on using through its own handle. Locks taken
  // through this wrapper can therefore be checked on the inner log.
  explicit RollbackFailingWal(WalRef inner) : w_(std::move(inner)) {}
  std::string debug() const override { return w_->debug(); }
  Result<bool> begin_read_tx() override { return w_->begin_read_tx(); }
  bool mvcc_refresh_if_db_changed() override { return w_->mvcc_refresh_if_db_changed(); }
  Result<void> begin_write_tx(uint32_t f) override { return w_->begin_write_tx(f); }
  void end_read_tx() override { w_->end_read_tx(); }
  Result<void> end_write_tx() override { return w_->end_write_tx(); }
  bool holds_read_lock() const override { return w_->holds_read_lock(); }
  bool holds_write_lock() const override { return w_->holds_write_lock(); }
  bool should_checkpoint_on_close() const override { return w_->should_checkpoint_on_close(); }
  Result<std::optional<uint64_t>> find_frame(uint64_t p, std::optional<uint64_t> w) override {
    return w_->find_frame(p, w);
  }
  Result<io::Completion> read_frame(uint64_t f, const PageRef& p, const BufferPool& b) override {
    return w_->read_frame(f, p, b);
  }
  Result<io::Completion> read_frames_batch(uint64_t f, std::span<const PageRef> p, const BufferPool& b,
                                           io::BufferRef s) override {
    return w_->read_frames_batch(f, p, b, std::move(s));
  }
  Result<io::Completion> read_frame_raw(uint64_t f, io::BufferRef d) override { return w_->read_frame_raw(f, std::move(d)); }
  Result<void> write_frame_raw(const BufferPool& b, uint64_t f, uint64_t p, uint64_t s, std::span<const uint8_t> pg,
                               io::FileSyncType t) override {
    return w_->write_frame_raw(b, f, p, s, pg, t);
  }
  Result<std::optional<io::Completion>> prepare_wal_start(uint32_t ps) override { return w_->prepare_wal_start(ps); }
  Result<io::Completion> prepare_wal_finish(std::optional<io::FileSyncType> t) override { return w_->prepare_wal_finish(t); }
  Result<PreparedFrames> prepare_frames(std::span<const PageRef> p, uint32_t ps, std::optional<uint32_t> s,
                                        const PreparedFrames* prev) override {
    return w_->prepare_frames(p, ps, s, prev);
  }
  void commit_prepared_frames(std::span<const PreparedFrames> b) override { w_->commit_prepared_frames(b); }
  void finalize_committed_pages(std::span<const PreparedFrames> b) override { w_->finalize_committed_pages(b); }
  Result<std::shared_ptr<io::File>> wal_file() const override { return w_->wal_file(); }
  Result<io::Completion> append_frames_vectored(std::span<const PageRef> p, uint32_t ps) override {
    return w_->append_frames_vectored(p, ps);
  }
  Result<void> finish_append_frames_commit() override { return w_->finish_append_frames_commit(); }
  Result<void> discard_failed_commit(std::optional<io::FileSyncType> t) override { return w_->discard_failed_commit(t); }
  bool should_checkpoint() const override { return w_->should_checkpoint(); }
  io::IOStep<CheckpointResult> checkpoint(CheckpointPager& p, CheckpointMode m) override { return w_->checkpoint(p, m); }
  Result<void> install_durable_backfill_proof(uint64_t n, uint32_t p, uint32_t c, io::FileSyncType t) override {
    return w_->install_durable_backfill_proof(n, p, c, t);
  }
  Result<void> publish_backfill(uint64_t n) override { return w_->publish_backfill(n); }
  Result<io::Completion> sync(io::FileSyncType t) override { return w_->sync(t); }
  bool is_syncing() const override { return w_->is_syncing(); }
  bool is_dirty() const override { return w_->is_dirty(); }
  uint64_t get_max_frame_in_wal() const override { return w_->get_max_frame_in_wal(); }
  uint32_t get_checkpoint_seq() const override { return w_->get_checkpoint_seq(); }
  uint64_t get_max_frame() const override { return w_->get_max_frame(); }
  WalPos connection_wal_pos() const override { return w_->connection_wal_pos(); }
  std::optional<uint64_t> min_pinned_read_frame() const override { return w_->min_pinned_read_frame(); }
  uint64_t get_min_frame() const override { return w_->get_min_frame(); }
  uint64_t backfill_frame() const override { return w_->backfill_frame(); }
  // The inner rollback runs first and its result is dropped, so the real log is undone and only
  // the answer is a failure. Returning EIO without that call would leave the inner log's
  // transaction open and make the lock checks after a rollback meaningless.
  Result<void> rollback(std::optional<WalSavepoint> sp) override {
    (void)w_->rollback(sp);
    return Err(TolveError::completion(CompletionError::errno_io(EIO)));
  }
  void abort_checkpoint() override { w_->abort_checkpoint(); }
  WalChecksum get_last_checksum() const override { return w_->get_last_checksum(); }
  Result<std::vector<uint32_t>> changed_pages_after(uint64_t w) override { return w_->changed_pages_after(w); }
  void set_io_context(IOContext c) override { w_->set_io_context(std::move(c)); }
  void update_max_frame() override { w_->update_max_frame(); }
  io::IOStep<io::Unit> truncate_wal(CheckpointResult& r, std::optional<io::FileSyncType> t) override {
    return w_->truncate_wal(r, t);
  }
  Result<void> try_begin_vacuum_checkpoint_lock() override { return w_->try_begin_vacuum_checkpoint_lock(); }
  void release_vacuum_checkpoint_lock() override { w_->release_vacuum_checkpoint_lock(); }
  Result<void> begin_vacuum_blocking_tx() override { return w_->begin_vacuum_blocking_tx(); }
  io::IOStep<CheckpointResult> vacuum_checkpoint_with_held_lock(CheckpointPager& p) override {
    return w_->vacuum_checkpoint_with_held_lock(p);
  }
  Result<void> release_vacuum_lock() override { return w_->release_vacuum_lock(); }

 private:
  WalRef w_;
};

// Checks that rollback_tx passes on the log's error and still finishes its own cleanup, then that
// the same database can run another transaction.
TEST(StorageRefusals, FailedLogRollbackReachesTheCaller) {
  TempDir dir;
  Db db(dir / "r.db");
  // Installed before begin, so the whole transaction runs through the wrapper and rollback_tx
  // meets the failing rollback.
  db.pager->set_wal(std::make_shared<RollbackFailingWal>(db.wal));
  db.begin();
  // Gives the rollback a changed page to throw away; without it the dirty page count below would
  // prove little.
  db.allocate();
  auto r = db.pager->rollback_tx(db.conn);
  ASSERT_FALSE(r);
  // Comparing the full text with a freshly built EIO error shows that the error arrives unaltered,
  // not wrapped or replaced by another one.
  EXPECT_EQ(r.error().to_string(), TolveError::completion(CompletionError::errno_io(EIO)).to_string());
  // The locks and the changes are gone all the same.
  EXPECT_FALSE(db.wal->holds_write_lock());
  // Both locks are read from the inner log, where the wrapper's calls took them.
  EXPECT_FALSE(db.wal->holds_read_lock());
  EXPECT_EQ(db.pager->dirty_page_count(), 0u);
  // The connection's state is put back by hand and the real log is reinstalled, so the next
  // transaction starts from none and meets no injected failure.
  db.conn.set_tx_state(TransactionState::none());
  db.pager->set_wal(db.wal);
  db.begin();
  EXPECT_TRUE(db.allocate());
  EXPECT_TRUE(db.commit());
}

// Builds a state that normal use should not reach: a dirty page while the connection is only
// reading. rollback_tx must report it as InternalError and yet drop the dirty page and the read
// lock.
TEST(StorageRefusals, DirtyPagesInAReadTransactionAreRefusedAtRollback) {
  TempDir dir;
  Db db(dir / "d.db");
  db.begin();
  ASSERT_TRUE(db.commit());
  ASSERT_TRUE(db.pager->begin_read_tx());
  // begin_read_tx was called on the pager without the connection, so the connection's state is set
  // here to match. rollback_tx is given the connection and finds a reader with changes.
  db.conn.set_tx_state(TransactionState::read());
  ASSERT_TRUE(db.pager->add_dirty(db.read(1)));
  auto r = db.pager->rollback_tx(db.conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError);
  EXPECT_EQ(db.pager->dirty_page_count(), 0u);
  EXPECT_FALSE(db.wal->holds_read_lock());
  db.conn.set_tx_state(TransactionState::none());
}

class CursorRefusals : public ::testing::Test {
 protected:
  // SQLite builds the file first and the database under test opens it afterwards. The transaction
  // begun here spans the whole test body and is undone in TearDown.
  void SetUp() override {
    path = dir / "c.db";
    ASSERT_EQ(sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX tb ON t(b);"
                           "INSERT INTO t VALUES (1, 'x');"),
              "wal");
    auto r = roots(path);
    db = std::make_unique<Db>(path);
    db->begin();
    table = *BTreeCursor::new_(db->pager, r.at("t"));
    std::vector<IndexColumnKey> cols{IndexColumnKey{}};
    index = *BTreeCursor::new_index(db->pager, r.at("tb"),
                                    std::make_shared<IndexInfo>(IndexInfo::from_columns(cols, true, false)));
  }
  void TearDown() override { db->rollback(); }
  // Members are destroyed in reverse order: the cursors go before the database they work on, and
  // the directory outlasts both. Keep this order when adding members.
  TempDir dir;
  fs::path path;
  std::unique_ptr<Db> db;
  std::unique_ptr<BTreeCursor> table, index;
};

TEST_F(CursorRefusals, CallsThatDoNotFitTheTree) {
  auto rec = row_record(5, "y");
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
  };
  // The lambdas below capture by reference and run only in the later loop, so the record, the key
  // and its references have to live in the test's own scope.
  std::vector<Value> key{Value::text("x")};
  std::vector<ValueRef> key_refs{key[0].as_ref()};
  std::vector<Case> cases = {
      {"index key into a table", [&]() -> Result<void> {
         // QTRY returns the error from the lambda early, and a success is reduced to an empty
         // result. That lets calls with different value types share one case table.
         QTRY(run(*db->io, [&] { return table->insert(BTreeKey::index(index_record("y", 5))); }));
         return {};
       }},
      {"table key into an index", [&]() -> Result<void> {
         QTRY(run(*db->io, [&] { return index->insert(BTreeKey::table(5, rec)); }));
         return {};
       }},
      {"value seek on a table", [&]() -> Result<void> {
         QTRY(run(*db->io, [&] { return table->seek_values(key_refs, SeekOp::ge(true)); }));
         return {};
       }},
  };
  for (auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), TolveError::Kind::InvalidArgument) << c.what << ": " << r.error().to_string();
  }
  // A fresh cursor answers "no row" before it is positioned.
  auto fresh = *BTreeCursor::new_(db->pager, roots(path).at("t"));
  // Two layers are checked here: the call itself succeeds, and the value inside it is null. The
  // rowid below is tested the same way, with an empty value.
  auto rec_read = run(*db->io, [&] { return fresh->record(); });
  ASSERT_TRUE(rec_read);
  EXPECT_EQ(rec_read->value(), nullptr);
  auto rowid = run(*db->io, [&] { return fresh->rowid(); });
  ASSERT_TRUE(rowid);
  EXPECT_FALSE(rowid->value());
  // With no entry under the cursor, deleting has to succeed instead of reporting an error.
  EXPECT_TRUE(run(*db->io, [&] { return fresh->delete_entry(); }));
}

// Writers on damaged trees: any byte of the b-tree pages may be wrong. Each
// run either finishes or stops at an error; the process goes on.
TEST(StorageRefusals, WritersOnDamagedTrees) {
  TempDir dir;
  const fs::path clean = dir / "clean.db";
  // The page size is set before WAL mode and the first table, since SQLite cannot change it in WAL
  // mode. Texts vary in length: row 600 gets 20 + 600 % 90 = 80 letters and then its number, 83
  // characters. The TRUNCATE checkpoint moves everything into the database file and empties the
  // log, so copying that one file is enough.
  ASSERT_EQ(sqlite(clean, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                          "CREATE INDEX tb ON t(b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                          "WHERE i<600) INSERT INTO t SELECT i, printf('%.*c', 20 + i % 90, 'k') || i FROM n;"
                          "PRAGMA wal_checkpoint(TRUNCATE);"),
            "wal\n0|0|0");
  const auto r = roots(clean);
  const uint32_t pages = static_cast<uint32_t>(fs::file_size(clean) / 1024);
  int refused = 0;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    const fs::path path = dir / fmt::format("d{}.db", seed);
    fs::copy_file(clean, path);
    // Damage, operations and texts all draw from this generator, so the seed in the trace is
    // enough to repeat a failing run.
    std::mt19937_64 rng(seed);
    {
      // The inner block closes the stream, which flushes the damaged bytes before the database is
      // opened.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      // One to four bytes are written: seed 6 gives 1 + 6 % 4 = 3.
      for (int k = 0; k < 1 + static_cast<int>(seed % 4); ++k) {
        // The result runs from 2 to the last page, so page one, with the file header and the
        // schema, stays intact.
        const uint32_t page = 2 + static_cast<uint32_t>(rng() % (pages - 1));
        // Every third seed aims at the first 24 bytes, where the b-tree page header and the first
        // cell pointers lie. The others may hit any byte of the page.
        const uint32_t at = static_cast<uint32_t>(rng() % (seed % 3 == 0 ? 24 : 1024));
        // Pages count from 1, so page 3 at byte 10 is file offset 2 * 1024 + 10 = 2058.
        f.seekp(static_cast<std::streamoff>(page - 1) * 1024 + at);
        f.put(static_cast<char>(rng()));
      }
    }
    Db db(path);
    db.begin();
    // The root pages were read from the undamaged file and still hold, since page one is never
    // touched.
    Writer w(db, r.at("t"), r.at("tb"));
    Result<void> out;
    for (int op = 0; op < 80 && out; ++op) {
      // Rowids reach 700 while the table starts with 600 rows, so operations meet both existing
      // and missing rows.
      const int64_t rowid = 1 + static_cast<int64_t>(rng() % 700);
      if (rng() % 3) {
        out = [&]() -> Result<void> {
          auto rec = row_record(rowid, make_text(rng, 10 + rng() % 200));
          QTRY(run(*db.io, [&] { return w.table->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
          QTRY(run(*db.io, [&] { return w.table->insert(BTreeKey::table(rowid, rec)); }));
          // The index entry gets a text of its own, not the one stored in the row, so table and
          // index drift apart even without damage.
          auto ik = index_record(make_text(rng, 5 + rng() % 100), rowid);
          QTRY(run(*db.io, [&] { return w.index->seek(SeekKey::index_key(ik), SeekOp::ge(true)); }));
          QTRY(run(*db.io, [&] { return w.index->insert(BTreeKey::index(ik)); }));
          return {};
        }();
      } else {
        out = [&]() -> Result<void> {
          auto s = QTRY(run(*db.io, [&] { return w.table->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
          // The seek may stop at a later row when the wanted one is missing; only an exact match
          // is deleted.
          if (s.value() == SeekResult::Found) QTRY(run(*db.io, [&] { return w.table->delete_entry(); }));
          // Removes the first index entry whichever row it belongs to; the check after it covers
          // an index with no entries.
          QTRY(run(*db.io, [&] { return w.index->rewind(); }));
          if (w.index->has_record()) QTRY(run(*db.io, [&] { return w.index->delete_entry(); }));
          return {};
        }();
      }
    }
    // A run ends at its first error, so each seed counts at most once.
    if (!out) ++refused;
    (void)integrity_check(*db.pager, {static_cast<int64_t>(r.at("t")), static_cast<int64_t>(r.at("tb"))}, 50);
    // Runs after failed operations as well, so undoing a half-finished change is exercised too.
    db.rollback();
  }
  EXPECT_GT(refused, 0) << "no damage was noticed: the test damages nothing";
}

}  // namespace
}  // namespace btree_write_test

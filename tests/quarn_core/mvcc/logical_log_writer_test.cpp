// The logical log's writer and the storage over it: where each commit's
// bytes go, what waits for confirmation, emptying and resetting the log,
// the version-3 upgrade, sealed frames under every cipher, row versions
// encoded into records, and I/O that finishes later than it starts.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "quarn_core/coding.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"
#include "quarn_core/mvcc/persistent_storage/log_frame_decoder.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/mvcc/persistent_storage/storage.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"

namespace {

using namespace logical_log_test;
using Bytes = std::vector<uint8_t>;
using quarn_core::mvcc::database::MVTableId;
using quarn_core::mvcc::database::PackedTs;
using quarn_core::mvcc::database::Row;
using quarn_core::mvcc::database::RowID;
using quarn_core::mvcc::database::RowVersion;
using quarn_core::mvcc::database::TxTimestampOrID;

// A log file over memory that records where each write went, and can hold
// writes, syncs and truncations pending until run(), or fail syncs.
class TestFile final : public io::File {
 public:
  explicit TestFile(io::FileRef inner) : inner_(std::move(inner)) {}
  bool hold = false;
  bool fail_sync = false;
  bool fail_write = false;
  int syncs = 0;
  std::vector<std::pair<uint64_t, size_t>> writes;

  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override { return inner_->pread(pos, std::move(c)); }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef b, io::Completion c) override {
    writes.emplace_back(pos, b->len());
    if (fail_write) return later(c, [c] { c.error(CompletionError::io_error(5, "write")); });
    return later(c, [=, this] { (void)inner_->pwrite(pos, b, c); });
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override {
    ++syncs;
    if (fail_sync) return later(c, [c] { c.error(CompletionError::io_error(5, "sync")); });
    return later(c, [=, this] { (void)inner_->sync(c, t); });
  }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> bs, io::Completion c) override {
    return inner_->pwritev(pos, std::move(bs), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override {
    return later(c, [=, this] { (void)inner_->truncate(len, c); });
  }
  // Finishes everything held, in the order it was started.
  size_t run() {
    size_t n = 0;
    while (!queue_.empty()) {
      auto f = std::move(queue_.front());
      queue_.pop_front();
      f();
      ++n;
    }
    return n;
  }
  Bytes contents() const {
    const size_t n = *inner_->size();
    auto buf = std::make_shared<io::Buffer>(io::Buffer::new_temporary(n));
    Bytes out;
    auto c = io::Completion::new_read(buf, [&](io::ReadOutcome r) -> std::optional<CompletionError> {
      if (r) out.assign(r->first->data(), r->first->data() + r->second);
      return std::nullopt;
    });
    if (n) (void)inner_->pread(0, c);
    return out;
  }

 private:
  Result<io::Completion> later(io::Completion c, std::function<void()> f) {
    if (hold) queue_.push_back(std::move(f));
    else f();
    return c;
  }
  io::FileRef inner_;
  std::deque<std::function<void()>> queue_;
};

// Salts from a counter, so that two runs write the same bytes.
class CountingIO final : public io::IO {
 public:
  Result<io::FileRef> open_file(std::string_view p, io::OpenFlags f, bool d) override { return mem_->open_file(p, f, d); }
  Result<void> remove_file(std::string_view p) override { return mem_->remove_file(p); }
  bool supports_shared_wal_coordination() const override { return false; }
  int64_t generate_random_number() override { return next_++; }

 private:
  std::shared_ptr<io::MemoryIO> mem_ = io::MemoryIO::new_();
  int64_t next_ = 0x1000;
};

struct Fixture {
  std::shared_ptr<CountingIO> io = std::make_shared<CountingIO>();
  std::shared_ptr<TestFile> file;
  std::shared_ptr<const storage::EncryptionContext> enc;
  std::unique_ptr<persistent_storage::Storage> storage;

  explicit Fixture(std::optional<storage::CipherMode> mode = std::nullopt) {
    file = std::make_shared<TestFile>(*io->open_file("t.db-log", io::OpenFlags::Create(), false));
    if (mode) enc = std::make_shared<const storage::EncryptionContext>(context_for(*mode));
    storage = std::make_unique<persistent_storage::Storage>(file, io, enc);
  }
  static bool ok(const io::Completion& c) { return c.finished() && c.succeeded(); }
  // One commit as the commit path runs it: upgrade, write, sync, confirm.
  uint64_t commit(LogRecord r) {
    auto up = storage->upgrade_header_for_log_tx(r);
    EXPECT_TRUE(up) << up.error().to_string();
    if (up && *up) {
      file->run();
      EXPECT_TRUE(ok(**up));
    }
    auto w = storage->log_tx(std::move(r));
    EXPECT_TRUE(w) << w.error().to_string();
    if (!w) return 0;
    file->run();
    EXPECT_TRUE(ok(w->first));
    auto s = storage->sync(io::FileSyncType::Fsync);
    EXPECT_TRUE(s);
    file->run();
    EXPECT_TRUE(s && ok(*s));
    EXPECT_TRUE(storage->advance_logical_log_offset_after_success(w->second));
    return w->second;
  }
  LogImage image() const { return read_log_image(file->contents(), enc.get()); }
};

LogRecord record_of_tx(const GeneratedTx& tx, bool portable = false) {
  LogRecord r;
  r.buf.insert(r.buf.end(), tx.ops.begin(), tx.ops.end());
  r.op_count = tx.op_count;
  r.tx_timestamp = tx.commit_ts;
  if (portable) {
    r.portable_changes = generated_portable_changes(tx);
    r.portable_changes_enabled = true;
  }
  return r;
}

TEST(LogicalLogWriter, FirstCommitCarriesTheHeaderLaterOnesTheirFrameAlone) {
  Fixture f;
  std::mt19937_64 rng(1);
  const auto t1 = generated_tx(rng, 5, 3, false), t2 = generated_tx(rng, 6, 2, false);
  const uint64_t first = f.commit(record_of_tx(t1));
  EXPECT_EQ(first, 56 + 24 + t1.ops.size() + 8);
  ASSERT_EQ(f.file->writes.size(), 1u);
  EXPECT_EQ(f.file->writes[0], (std::pair<uint64_t, size_t>{0, first}));
  EXPECT_EQ(f.storage->logical_log_offset(), first);
  const uint64_t second = f.commit(record_of_tx(t2));
  EXPECT_EQ(f.file->writes.back(), (std::pair<uint64_t, size_t>{first, second}));
  EXPECT_EQ(second, 24 + t2.ops.size() + 8);
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), 2u);
  EXPECT_EQ(img.frames[0].ops, t1.expected);
  EXPECT_EQ(img.frames[1].ops, t2.expected);
  EXPECT_EQ(img.header.salt, 0x1000u);
}

// Records built as the commit path builds them reuse the block of the
// frame before (written, then handed back): each frame carries its own
// operations only, a small one after a large one too.
TEST(LogicalLogWriter, ARecordInAFormerFramesBlockCarriesOnlyItsOwnOperations) {
  Fixture f;
  std::mt19937_64 rng(3);
  std::vector<GeneratedTx> txs;
  for (uint64_t ts = 1; ts <= 4; ++ts) txs.push_back(generated_tx(rng, ts, ts % 2 == 1 ? 6 : 1, false));
  const uint8_t* first_block = nullptr;
  for (size_t i = 0; i < txs.size(); ++i) {
    LogRecord r = LogRecord::with_room(384);
    if (i == 0) first_block = r.buf.data();
    if (i == 2) {
      EXPECT_EQ(r.buf.data(), first_block);  // the block came back
    }
    r.buf.insert(r.buf.end(), txs[i].ops.begin(), txs[i].ops.end());
    r.op_count = txs[i].op_count;
    r.tx_timestamp = txs[i].commit_ts;
    f.commit(std::move(r));
    ASSERT_TRUE(f.storage->on_log_write_complete());
  }
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), txs.size());
  for (size_t i = 0; i < txs.size(); ++i) EXPECT_EQ(img.frames[i].ops, txs[i].expected) << i;
}

TEST(LogicalLogWriter, NothingAdvancesBeforeConfirmation) {
  Fixture f;
  std::mt19937_64 rng(2);
  auto a = f.storage->log_tx(record_of_tx(generated_tx(rng, 1, 1, false)));
  auto b = f.storage->log_tx(record_of_tx(generated_tx(rng, 2, 1, false)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.file->writes[0].first, 0u);
  EXPECT_EQ(f.file->writes[1].first, 0u);
  EXPECT_EQ(f.storage->logical_log_offset(), 0u);
  ASSERT_TRUE(f.storage->advance_logical_log_offset_after_success(b->second));
  // The second write is the one on disk and the one confirmed.
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), 1u);
  EXPECT_EQ(img.frames[0].header.commit_ts, 2u);
  EXPECT_EQ(f.storage->logical_log_offset(), b->second);
  EXPECT_FALSE(f.storage->advance_logical_log_offset_after_success(1));  // nothing pending
}

TEST(LogicalLogWriter, TruncateEmptiesUnlessNewerCommitsAreLogged) {
  Fixture f;
  std::mt19937_64 rng(3);
  f.commit(record_of_tx(generated_tx(rng, 10, 2, false)));
  const uint64_t size = f.file->contents().size();
  auto kept = f.storage->truncate(9);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(Fixture::ok(*kept));
  EXPECT_EQ(f.file->contents().size(), size);
  EXPECT_EQ(f.storage->logical_log_offset(), size);

  auto emptied = f.storage->truncate(10);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(Fixture::ok(*emptied));
  EXPECT_EQ(f.file->contents().size(), 0u);
  EXPECT_EQ(f.storage->logical_log_offset(), 0u);
  f.commit(record_of_tx(generated_tx(rng, 11, 1, false)));
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), 1u);
  EXPECT_NE(img.header.salt, 0x1000u);  // a new salt
  EXPECT_EQ(f.file->writes.back().first, 0u);
}

TEST(LogicalLogWriter, ResetToFreshHeader) {
  Fixture f;
  std::mt19937_64 rng(4);
  f.commit(record_of_tx(generated_tx(rng, 1, 2, false)));
  auto c = f.storage->reset_to_fresh_header();
  ASSERT_TRUE(c);
  EXPECT_TRUE(Fixture::ok(*c));
  const Bytes after = f.file->contents();
  ASSERT_EQ(after.size(), 56u);
  const auto h = decode_log_header(after);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->salt, 0x1001u);
  EXPECT_EQ(f.storage->logical_log_offset(), 0u);
  // The next append rewrites the 56 bytes with its frame.
  const auto t = generated_tx(rng, 2, 1, false);
  const uint64_t n = f.commit(record_of_tx(t));
  EXPECT_EQ(f.file->writes.back(), (std::pair<uint64_t, size_t>{0, n}));
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), 1u);
  EXPECT_EQ(img.header.salt, 0x1001u);
}

// Whatever of a reset's I/O fails, no frame is appended behind a header
// whose salt differs from the one the frames are chained from.
TEST(LogicalLogWriter, FailedResetNeverChainsFromAnUnwrittenSalt) {
  Fixture f;
  std::mt19937_64 rng(9);
  f.commit(record_of_tx(generated_tx(rng, 1, 2, false)));
  f.file->fail_write = true;
  auto c = f.storage->reset_to_fresh_header();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->succeeded());
  EXPECT_EQ(decode_log_header(f.file->contents())->salt, 0x1000u);  // the old header stayed
  EXPECT_EQ(f.storage->logical_log_offset(), 0u);
  f.file->fail_write = false;
  const auto t = generated_tx(rng, 2, 2, false);
  const uint64_t n = f.commit(record_of_tx(t));
  EXPECT_EQ(f.file->writes.back(), (std::pair<uint64_t, size_t>{0, n}));
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), 1u) << img.end_reason;
  EXPECT_EQ(img.header.salt, 0x1001u);
  EXPECT_EQ(img.frames[0].ops, t.expected);
}

TEST(LogicalLogWriter, PortableChangesNeedVersion3) {
  std::mt19937_64 rng(5);
  // Into an empty log the version-3 header goes out with the first frame.
  {
    Fixture f;
    const auto t = generated_tx(rng, 1, 2, false);
    auto up = f.storage->upgrade_header_for_log_tx(record_of_tx(t, true));
    ASSERT_TRUE(up);
    EXPECT_FALSE(*up);
    f.commit(record_of_tx(t, true));
    EXPECT_EQ(f.file->writes.size(), 1u);
    EXPECT_EQ(f.file->contents()[4], 3);
    EXPECT_EQ(f.image().frames.at(0).header.extended, true);
  }
  Fixture f;
  f.commit(record_of_tx(generated_tx(rng, 1, 2, false)));
  EXPECT_EQ(f.file->contents()[4], 2);
  const auto t = generated_tx(rng, 2, 2, false);
  auto refused = f.storage->log_tx(record_of_tx(t, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "portable logical changes require logical log header upgrade before append");

  // An upgrade whose write fails leaves the header at 2; the next upgrade
  // writes it again.
  f.file->hold = true;
  f.file->fail_write = true;
  auto up = f.storage->upgrade_header_for_log_tx(record_of_tx(t, true));
  ASSERT_TRUE(up && *up);
  EXPECT_FALSE((*up)->finished());
  // Not yet version 3 while the write is in flight, nor after it failed.
  EXPECT_EQ(f.storage->log_for_tests().header()->version, 2);
  f.file->run();
  EXPECT_FALSE((*up)->succeeded());
  EXPECT_EQ(f.storage->log_for_tests().header()->version, 2);
  EXPECT_FALSE(f.storage->log_tx(record_of_tx(t, true)));
  f.file->hold = false;
  f.file->fail_write = false;
  f.commit(record_of_tx(t, true));
  const Bytes file = f.file->contents();
  EXPECT_EQ(file[4], 3);
  const auto img = f.image();
  ASSERT_EQ(img.frames.size(), 2u);
  EXPECT_FALSE(img.frames[0].header.extended);
  EXPECT_TRUE(img.frames[1].header.extended);
  EXPECT_EQ(img.frames[1].ops, t.expected);
}

// Sealed frames under every cipher read back with the key, and the chunk
// count follows the payload.
TEST(LogicalLogWriter, SealedFramesForEveryCipher) {
  using storage::CipherMode;
  for (CipherMode mode : {CipherMode::Aes128Gcm, CipherMode::Aes256Gcm, CipherMode::Aegis256, CipherMode::Aegis128L,
                          CipherMode::Aegis128X2, CipherMode::Aegis128X4, CipherMode::Aegis256X2,
                          CipherMode::Aegis256X4}) {
    Fixture f(mode);
    std::mt19937_64 rng(static_cast<uint64_t>(mode));
    std::vector<GeneratedTx> txs;
    for (uint64_t ts = 1; ts <= 4; ++ts) {
      txs.push_back(generated_tx(rng, ts, ts == 3 ? 700 : 2, ts == 2));
      f.commit(record_of_tx(txs.back(), ts == 4));
    }
    const auto img = f.image();
    ASSERT_EQ(img.frames.size(), 4u) << storage::cipher_mode_name(mode) << ": " << img.end_reason;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(img.frames[i].ops, txs[i].expected);
    EXPECT_GT(txs[2].ops.size(), kEncryptedChunkSize);
    // The plaintext never appears in the file.
    const Bytes file = f.file->contents();
    const Bytes& ops = txs[2].ops;
    EXPECT_EQ(std::search(file.begin(), file.end(), ops.begin(), ops.begin() + 64), file.end());
  }
}

// A version and the key of its chain.
struct KeyedVersion {
  RowID id;
  RowVersion v;
};
KeyedVersion version(int64_t table_id, std::variant<int64_t, Bytes> key, Bytes record, bool deleted, bool resident) {
  KeyedVersion k;
  RowVersion& v = k.v;
  v.set_btree_resident(resident);
  v.begin = *PackedTs::pack(TxTimestampOrID::timestamp(3));
  if (deleted) v.end = *PackedTs::pack(TxTimestampOrID::timestamp(4));
  if (auto* rowid = std::get_if<int64_t>(&key)) {
    k.id = RowID{MVTableId{table_id}, *rowid};
    v.row = *Row::new_table_row_in(k.id, record, 1);
  } else {
    auto key_record =
        quarn_core::mvcc::database::SharedIndexKey::make(ImmutableRecord::from_payload(std::get<Bytes>(key)), nullptr);
    k.id = RowID{MVTableId{table_id}, key_record};
    v.row.set_key(key_record);
  }
  return k;
}

TEST(LogicalLogStorage, RowVersionsIntoRecords) {
  Fixture f;
  const Bytes rec10 = {3, 1, 21, 7, 'h', 'e', 'l', 'l', 'o', '!'};
  auto encoded = [&](const KeyedVersion& k, Bytes ext = {}) {
    LogRecord r;
    EXPECT_TRUE(f.storage->serialize_row_version(r, k.id, k.v, !k.v.end.is_none(), ext));
    EXPECT_EQ(r.op_count, 1u);
    return Bytes(r.buf.begin() + kLogRecordPrefix, r.buf.end());
  };
  const Bytes minus2 = {0xFE, 0xFF, 0xFF, 0xFF};
  auto with = [](std::initializer_list<Bytes> parts) {
    Bytes o;
    for (const auto& p : parts) o.insert(o.end(), p.begin(), p.end());
    return o;
  };
  EXPECT_EQ(encoded(version(-2, int64_t{5}, rec10, true, false)), with({{1, 0}, minus2, {1, 5}}));
  EXPECT_EQ(encoded(version(-2, int64_t{300}, rec10, false, false)), with({{0, 0}, minus2, {12, 0x82, 0x2C}, rec10}));
  EXPECT_EQ(encoded(version(-2, int64_t{5}, rec10, true, true), {0x18, 0x0A}),
            with({{1, 3}, minus2, {1, 5}, {2, 0x18, 0x0A}}));
  EXPECT_EQ(encoded(version(-2, rec10, {}, true, false)), with({{3, 0}, minus2, {10}, rec10}));

  LogRecord r;
  const KeyedVersion wide = version(-2147483649LL, int64_t{1}, rec10, false, false);
  auto far = f.storage->serialize_row_version(r, wide.id, wide.v, !wide.v.end.is_none(), {});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "table_id_i64 out of i32 range: -2147483649");
  const auto h = header_image(1);
  ASSERT_TRUE(f.storage->serialize_database_header(r, h));
  EXPECT_FALSE(f.storage->serialize_database_header(r, h));
  EXPECT_TRUE(r.has_header);
}

TEST(LogicalLogStorage, CheckpointThresholdAndRecovery) {
  Fixture f;
  EXPECT_EQ(f.storage->checkpoint_threshold(), 4120000);
  f.storage->restore_logical_log_state_after_recovery(4119999, 0);
  EXPECT_FALSE(f.storage->should_checkpoint());
  f.storage->restore_logical_log_state_after_recovery(4120000, 0);
  EXPECT_TRUE(f.storage->should_checkpoint());
  f.storage->set_checkpoint_threshold(-1);
  f.storage->restore_logical_log_state_after_recovery(UINT64_MAX, 0);
  EXPECT_FALSE(f.storage->should_checkpoint());

  // A log holding its header alone, as recovery finds it: the next commit
  // goes to 56 without the header and chains from the salt.
  Fixture g;
  auto hc = g.storage->update_header();
  ASSERT_TRUE(hc);
  const auto header = *decode_log_header(g.file->contents());
  g.storage->set_header(header);
  g.storage->restore_logical_log_state_after_recovery(56, header.chain_seed());
  std::mt19937_64 rng(6);
  const auto t = generated_tx(rng, 1, 2, false);
  const uint64_t n = g.commit(record_of_tx(t));
  EXPECT_EQ(g.file->writes.back(), (std::pair<uint64_t, size_t>{56, n}));
  EXPECT_EQ(g.storage->logical_log_offset(), 56 + n);
  const auto img = g.image();
  ASSERT_EQ(img.frames.size(), 1u);
  EXPECT_EQ(img.frames[0].ops, t.expected);
}

// Every write, sync and truncation left pending until the caller runs the
// I/O gives the same bytes as a back end that finishes at once.
TEST(LogicalLogStorage, PendingIOWritesTheSameBytes) {
  auto run = [](bool hold, std::optional<storage::CipherMode> mode) {
    Fixture f(mode);
    f.file->hold = hold;
    std::mt19937_64 rng(7);
    for (uint64_t ts = 1; ts <= 6; ++ts) {
      if (ts == 4) {
        auto c = f.storage->truncate(3);
        EXPECT_TRUE(c);
        if (hold) {
          EXPECT_FALSE(c->finished());
        }
        f.file->run();
        EXPECT_TRUE(Fixture::ok(*c));
      }
      f.commit(record_of_tx(generated_tx(rng, ts, 3, ts == 2), ts == 5));
    }
    return std::pair{f.file->contents(), f.image()};
  };
  const auto direct = run(false, std::nullopt);
  const auto pending = run(true, std::nullopt);
  EXPECT_EQ(direct.first, pending.first);
  EXPECT_EQ(direct.second.frames.size(), 3u);
  // Sealed, the nonces differ; sizes and contents do not.
  const auto sealed_direct = run(false, storage::CipherMode::Aegis128L);
  const auto sealed_pending = run(true, storage::CipherMode::Aegis128L);
  EXPECT_EQ(sealed_direct.first.size(), sealed_pending.first.size());
  ASSERT_EQ(sealed_pending.second.frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sealed_direct.second.frames[i].ops, sealed_pending.second.frames[i].ops);
}

// A commit whose frame reached the file but whose sync failed is reported
// as failed; discarding its write cuts the log back, so it cannot come back.
TEST(LogicalLogStorage, DiscardedWriteIsCutFromTheLog) {
  Fixture f;
  std::mt19937_64 rng(8);
  f.commit(record_of_tx(generated_tx(rng, 1, 2, false)));
  const Bytes before = f.file->contents();
  auto w = f.storage->log_tx(record_of_tx(generated_tx(rng, 2, 2, false)));
  ASSERT_TRUE(w && Fixture::ok(w->first));
  f.file->fail_sync = true;
  auto s = f.storage->sync(io::FileSyncType::Fsync);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->succeeded());
  EXPECT_GT(f.file->contents().size(), before.size());
  auto cut = f.storage->discard_pending_log_write();
  ASSERT_TRUE(cut && *cut);
  EXPECT_TRUE(Fixture::ok(**cut));
  EXPECT_EQ(f.file->contents(), before);
  EXPECT_EQ(f.image().frames.size(), 1u);
  // Nothing pending: nothing to cut.
  auto none = f.storage->discard_pending_log_write();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The next commit goes where the discarded one went.
  f.file->fail_sync = false;
  f.commit(record_of_tx(generated_tx(rng, 3, 1, false)));
  EXPECT_EQ(f.file->writes.back().first, before.size());
  EXPECT_EQ(f.image().frames.size(), 2u);
}

// Grouped commits: appends confirmed before any sync, one sync for all of
// them, and a failed sync cutting the log back to the last settled append,
// taking with it an unsynced append that had queued behind the synced ones.
TEST(LogicalLogStorage, GroupedAppendsShareASyncAndAFailedOneCutsThemAll) {
  Fixture f;
  std::mt19937_64 rng(9);
  uint64_t ts = 1;
  // Written and confirmed; the number make_durable takes (0: stands as is).
  auto append = [&](bool synced) -> uint64_t {
    auto w = f.storage->log_tx(record_of_tx(generated_tx(rng, ts++, 2, false)));
    EXPECT_TRUE(w && Fixture::ok(w->first));
    if (!w) return 0;
    auto seq = f.storage->confirm_append(w->second, synced);
    EXPECT_TRUE(seq) << seq.error().to_string();
    return seq ? *seq : 0;
  };
  ASSERT_TRUE(f.storage->groups_commits());
  f.commit(record_of_tx(generated_tx(rng, ts++, 2, false)));
  const Bytes settled = f.file->contents();

  // Two synced appends and one sync.
  const uint64_t a = append(true);
  const uint64_t b = append(true);
  ASSERT_NE(a, 0u);
  ASSERT_LT(a, b);
  const int syncs = f.file->syncs;
  ASSERT_TRUE(f.storage->make_durable(b, io::FileSyncType::Fsync));
  ASSERT_TRUE(f.storage->make_durable(a, io::FileSyncType::Fsync));
  EXPECT_EQ(f.file->syncs, syncs + 1);
  const Bytes durable = f.file->contents();
  EXPECT_GT(durable.size(), settled.size());

  // An unsynced append alone stands at once; behind a waiting synced one
  // it waits too, and a failed sync takes both.
  EXPECT_EQ(append(false), 0u);
  const Bytes unsynced = f.file->contents();
  const uint64_t c = append(true);
  const uint64_t d = append(false);
  ASSERT_NE(c, 0u);
  ASSERT_NE(d, 0u);
  f.file->fail_sync = true;
  auto failed = f.storage->make_durable(d, io::FileSyncType::Fsync);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("sync"), std::string::npos) << failed.error().to_string();
  auto also = f.storage->make_durable(c, io::FileSyncType::Fsync);
  ASSERT_FALSE(also);
  EXPECT_EQ(also.error().to_string(), failed.error().to_string());
  EXPECT_EQ(f.file->contents(), unsynced);
  EXPECT_EQ(f.storage->logical_log_offset(), unsynced.size());
  // Earlier appends stay durable.
  EXPECT_TRUE(f.storage->make_durable(b, io::FileSyncType::Fsync));

  // The log goes on from the cut, chained from the frame before it.
  f.file->fail_sync = false;
  const uint64_t e = append(true);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(f.file->writes.back().first, unsynced.size());
  ASSERT_TRUE(f.storage->make_durable(e, io::FileSyncType::Fsync));
  EXPECT_EQ(f.image().frames.size(), 5u);
}

// The store opens its log through this storage, sealed with the database's
// page encryption.
TEST(LogicalLogStorage, TheStoreLogsThroughItWithThePagesCipher) {
  auto io = io::MemoryIO::new_();
  mvcc::MvStoreOpenArgs args;
  args.io = io;
  args.path = "s.db";
  args.flags = io::OpenFlags::Create();
  args.encryption = storage::IOContext::encryption(context_for(storage::CipherMode::Aegis256X4));
  auto store = quarn_core::mvcc::database::open_version_store(args);
  ASSERT_TRUE(store) << store.error().to_string();
  auto& durable = *(*store)->storage;
  ASSERT_NE(dynamic_cast<persistent_storage::Storage*>(&durable), nullptr);
  ASSERT_TRUE(durable.encryption_ctx());
  EXPECT_EQ(durable.debug(), "LogicalLog { logical_log }");
  std::mt19937_64 rng(10);
  const auto t = generated_tx(rng, 4, 3, false);
  auto w = durable.log_tx(record_of_tx(t));
  ASSERT_TRUE(w && Fixture::ok(w->first));
  ASSERT_TRUE(durable.advance_logical_log_offset_after_success(w->second));
  const auto file = durable.get_logical_log_file();
  const size_t n = *file->size();
  auto buf = std::make_shared<io::Buffer>(io::Buffer::new_temporary(n));
  Bytes bytes;
  (void)file->pread(0, io::Completion::new_read(buf, [&](io::ReadOutcome r) -> std::optional<CompletionError> {
    if (r) bytes.assign(r->first->data(), r->first->data() + r->second);
    return std::nullopt;
  }));
  const auto img = read_log_image(bytes, durable.encryption_ctx().get());
  ASSERT_EQ(img.frames.size(), 1u) << img.end_reason;
  EXPECT_EQ(img.frames[0].ops, t.expected);
  EXPECT_TRUE(read_log_image(bytes, nullptr).frames.empty());
}

}  // namespace

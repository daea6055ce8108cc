// The log against sqlite3 as the reference: its logs scan and checkpoint
// here into exactly the committed data, and logs written here recover there.
#include "wal_test_harness.h"

using namespace wal_test;

namespace {

const char* kQuery = "SELECT count(*), sum(a), total(length(b)), max(b) FROM t;\nPRAGMA integrity_check;\n";

std::string make_rows(int from, int to) {
  return "WITH RECURSIVE r(x) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT x+1 FROM r WHERE x<" +
         std::to_string(to) + ") INSERT INTO t(a,b) SELECT x, hex(randomblob(150)) || x FROM r;\n";
}

// A sqlite3 database whose -wal holds several committed transactions
// (autocheckpoint off), captured while the writer still has it open.
void make_sqlite_wal(const TempDir& dir, uint32_t ps = 4096) {
  std::string sql = "PRAGMA page_size=" + std::to_string(ps) + ";\nPRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n"
                    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);\n" +
                    make_rows(1, 200) + make_rows(201, 400) + "UPDATE t SET b = 'u' || a WHERE a % 7 = 0;\n" +
                    make_rows(401, 500) + ".shell cp '" + (dir / "src.db").string() + "' '" +
                    (dir / "cap.db").string() + "' && cp '" + (dir / "src.db-wal").string() + "' '" +
                    (dir / "cap.db-wal").string() + "'\n";
  sqlite(dir / "src.db", sql);
  ASSERT_TRUE(fs::exists(dir / "cap.db-wal"));
}

// Scans `name`-wal here, checkpoints it into `name` in Truncate mode and
// returns the shared state the scan built.
WalFileSharedRef checkpoint_here(Env& env, const fs::path& db_path) {
  fs::path wal_path = db_path.string() + "-wal";
  auto shared = env.scan(wal_path);
  auto db = env.open(db_path);
  auto wal = WalFile::new_(env.io, shared, env.pool);
  FilePager pager(db, env.page_size);
  auto r = run_checkpoint(env, *wal, pager, db, CheckpointMode::truncate());
  EXPECT_TRUE(r) << r.error().to_string();
  return shared;
}

TEST(WalInterop, SqliteLogScansAndCheckpointsToItsCommittedData) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  TempDir dir;
  make_sqlite_wal(dir);
  auto wal_bytes = read_all(dir / "cap.db-wal");
  const uint32_t ps = quarn_core::read_be32(wal_bytes.data() + 8);
  ASSERT_EQ(ps, 4096u);
  const size_t frame = ps + 24;
  const size_t nframes = (wal_bytes.size() - 32) / frame;
  ASSERT_GT(nframes, 6u);
  // Commit frames of the sqlite log, to place damage inside the last transaction.
  std::vector<size_t> commits;
  for (size_t i = 0; i < nframes; ++i)
    if (quarn_core::read_be32(wal_bytes.data() + 32 + i * frame + 4) != 0) commits.push_back(i + 1);
  ASSERT_GE(commits.size(), 3u);
  const size_t last_commit = commits.back();
  const size_t prev_commit = commits[commits.size() - 2];
  ASSERT_GT(last_commit, prev_commit + 1) << "the last transaction spans several frames";
  const size_t inside_last = prev_commit + 1;  // first frame of the last transaction

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t expect_max_frame;
  };
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, last_commit},
      {"torn tail", [&](std::vector<uint8_t>& b) { b.resize(32 + (last_commit - 1) * frame + 100); }, prev_commit},
      {"bad checksum", [&](std::vector<uint8_t>& b) { b[32 + (inside_last - 1) * frame + 24 + 50] ^= 0x5a; },
       prev_commit},
      {"salt mismatch", [&](std::vector<uint8_t>& b) { b[32 + (inside_last - 1) * frame + 8] ^= 1; }, prev_commit},
      {"page number 0",
       [&](std::vector<uint8_t>& b) { quarn_core::write_be32(b.data() + 32 + (inside_last - 1) * frame, 0); }, prev_commit},
      {"bad header", [](std::vector<uint8_t>& b) { b[12] ^= 1; }, 0},
  };
  Env env;
  std::string full_result;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = wal_bytes;
    c.damage(bytes);
    // Reference: sqlite3 recovering the damaged log itself.
    fs::copy_file(dir / "cap.db", dir / "ref.db", fs::copy_options::overwrite_existing);
    write_all(dir / "ref.db-wal", bytes);
    fs::remove(dir / "ref.db-shm");
    std::string expected = sqlite(dir / "ref.db", kQuery);
    fs::remove(dir / "ref.db-wal");
    if (full_result.empty()) full_result = expected;
    ASSERT_NE(expected.find("ok"), std::string::npos) << expected;
    // Here: scan, checkpoint into the database file, truncate the log.
    fs::copy_file(dir / "cap.db", dir / "ours.db", fs::copy_options::overwrite_existing);
    write_all(dir / "ours.db-wal", bytes);
    fs::remove(dir / "ours.db-shm");
    auto shared = checkpoint_here(env, dir / "ours.db");
    // The checkpoint restarted the log: what the scan found is in the epoch
    // and generation, and the log file is empty.
    EXPECT_EQ(fs::file_size(dir / "ours.db-wal"), 0u);
    std::string got = sqlite(dir / "ours.db", kQuery);
    EXPECT_EQ(got, expected);
    if (c.expect_max_frame != last_commit) {
      EXPECT_NE(got, full_result);
    }
  }
}

TEST(WalInterop, ScanBuildsTheFrameIndexOfCommittedFrames) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  TempDir dir;
  make_sqlite_wal(dir);
  auto bytes = read_all(dir / "cap.db-wal");
  const size_t frame = 4096 + 24;
  const size_t nframes = (bytes.size() - 32) / frame;
  // Frames after the last commit (as a writer mid-transaction leaves them)
  // stay out: append a copy of frame 1 re-chained as a non-commit frame.
  WalHeader h = decode_wal_header(bytes);
  WalChecksum last{quarn_core::read_be32(bytes.data() + 32 + (nframes - 1) * frame + 16),
                   quarn_core::read_be32(bytes.data() + 32 + (nframes - 1) * frame + 20)};
  std::vector<uint8_t> extra(frame);
  encode_wal_frame(extra, h, last, 1, 0, std::span<const uint8_t>(bytes.data() + 32 + 24, 4096));
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  write_all(dir / "cap.db-wal", bytes);

  Env env;
  auto shared = env.scan(dir / "cap.db-wal");
  EXPECT_EQ(shared->max_frame.load(), nframes);
  EXPECT_TRUE(shared->initialized.load());
  EXPECT_EQ(shared->header_copy().salt_1, h.salt_1);
  // Every committed frame is indexed under its page, ascending; the
  // trailing uncommitted frame is not.
  std::map<uint64_t, std::vector<uint64_t>> expect;
  for (size_t i = 0; i < nframes; ++i) expect[quarn_core::read_be32(bytes.data() + 32 + i * frame)].push_back(i + 1);
  std::map<uint64_t, std::vector<uint64_t>> got;
  shared->frame_cache.for_each_page(UINT64_MAX, [&](uint64_t page, uint64_t) { got[page] = shared->frame_cache.at(page); });
  EXPECT_EQ(got, expect);
  EXPECT_EQ(shared->max_cached_frame.load(), nframes);
  EXPECT_TRUE(shared->coverage_copy().valid);
  EXPECT_EQ(shared->coverage_copy().max_frame, nframes);
}

// A base database and a target state built from it by sqlite3; the frames
// written here carry the target's pages over the base file.
struct TwoStates {
  std::vector<uint8_t> base, target, third;
  uint32_t target_pages = 0;
};

TwoStates make_states(const TempDir& dir, uint32_t ps = 4096) {
  TwoStates s;
  sqlite(dir / "base.db", "PRAGMA page_size=" + std::to_string(ps) + ";\nPRAGMA journal_mode=WAL;\nCREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);\n" +
                              make_rows(1, 150));
  fs::copy_file(dir / "base.db", dir / "target.db");
  sqlite(dir / "target.db", make_rows(151, 600) + "DELETE FROM t WHERE a % 5 = 0;\n");
  fs::copy_file(dir / "target.db", dir / "third.db");
  sqlite(dir / "third.db", "DELETE FROM t WHERE a > 100;\nUPDATE t SET b='x';\n");
  s.base = read_all(dir / "base.db");
  s.target = read_all(dir / "target.db");
  s.third = read_all(dir / "third.db");
  s.target_pages = static_cast<uint32_t>(s.target.size() / ps);
  return s;
}

std::map<uint64_t, std::vector<uint8_t>> changed_pages(const std::vector<uint8_t>& from,
                                                       const std::vector<uint8_t>& to, int parity = -1,
                                                       size_t ps = 4096) {
  std::map<uint64_t, std::vector<uint8_t>> out;
  for (size_t p = 0; p * ps < to.size(); ++p) {
    if (parity >= 0 && static_cast<int>((p + 1) % 2) != parity) continue;
    bool same = (p + 1) * ps <= from.size() &&
                std::equal(to.begin() + p * ps, to.begin() + (p + 1) * ps, from.begin() + p * ps);
    if (!same) out[p + 1] = std::vector<uint8_t>(to.begin() + p * ps, to.begin() + (p + 1) * ps);
  }
  return out;
}

TEST(WalInterop, LogWrittenHereRecoversInSqliteWithOnlyCommittedData) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  for (uint32_t ps : {4096u, 512u, 65536u}) {
    SCOPED_TRACE(ps);
    TempDir dir;
    TwoStates st = make_states(dir, ps);
    const std::string expected = sqlite(dir / "target.db", kQuery);
    const std::string base_result = sqlite(dir / "base.db", kQuery);
    ASSERT_NE(expected, base_result);

    Env env(ps);
    auto shared = env.scan(dir / "base.db-wal");  // created, empty
    EXPECT_FALSE(shared->initialized.load());
    auto writer = WalFile::new_(env.io, shared, env.pool);
    // The target in two commits (odd pages, then even ones), so that the
    // checksum chain runs across transactions.
    ASSERT_TRUE(commit(env, *writer, changed_pages(st.base, st.target, 1, ps), st.target_pages));
    ASSERT_TRUE(commit(env, *writer, changed_pages(st.base, st.target, 0, ps), st.target_pages));
    EXPECT_EQ(shared->header_copy().page_size, ps);
    // A third state written but not committed: the writer is still at work.
    ASSERT_TRUE(writer->begin_read_tx());
    auto third = changed_pages(st.target, st.third, -1, ps);
    ASSERT_TRUE(write_tx(env, *writer, pages_of(third), std::nullopt, false));
    env.wait(*writer->append_frames_vectored(pages_of(third), ps == 65536 ? 1 : ps));

    // Copy the files while the writer holds its transaction, as a crash
    // would leave them, and let sqlite3 recover.
    fs::copy_file(dir / "base.db", dir / "check.db");
    fs::copy_file(dir / "base.db-wal", dir / "check.db-wal");
    auto log = read_all(dir / "check.db-wal");
    EXPECT_EQ(log[3], 0x82);  // little-endian checksum words
    EXPECT_EQ(quarn_core::read_be32(log.data() + 8), ps);
    EXPECT_EQ(sqlite(dir / "check.db", kQuery), expected);
    ASSERT_TRUE(writer->rollback());
    ASSERT_TRUE(writer->end_write_tx());
    writer->end_read_tx();
  }
}

// A sqlite3 log replayed here commit by commit while a reader holds the
// snapshot of an early commit: a passive checkpoint leaves exactly that
// snapshot in the database file (sqlite3 finds it intact, with the rows of
// that commit), and once the reader is gone the rest reaches the file as
// sqlite3's own recovery of the whole log has it.
TEST(WalInterop, CheckpointUnderAnOldReaderLeavesItsSnapshotInTheFile) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  constexpr uint32_t ps = 1024;  // a few hundred frames: many steps of the copy
  TempDir dir;
  make_sqlite_wal(dir, ps);
  const auto wal = read_all(dir / "cap.db-wal");
  const size_t frame = ps + 24;
  const size_t nframes = (wal.size() - 32) / frame;
  std::vector<size_t> commits;
  for (size_t i = 0; i < nframes; ++i)
    if (quarn_core::read_be32(wal.data() + 32 + i * frame + 4) != 0) commits.push_back(i + 1);
  ASSERT_GE(commits.size(), 4u);
  const size_t mark = commits[1];
  ASSERT_GT(nframes - mark, 2 * CHECKPOINT_BATCH_PAGES);
  auto prefix = [&](size_t frames) { return std::vector<uint8_t>(wal.begin(), wal.begin() + 32 + frames * frame); };
  // What sqlite3 recovers from the log up to the reader's commit, and from all of it.
  fs::copy_file(dir / "cap.db", dir / "ref1.db");
  write_all(dir / "ref1.db-wal", prefix(mark));
  const std::string at_mark = sqlite(dir / "ref1.db", kQuery);
  fs::copy_file(dir / "cap.db", dir / "ref2.db");
  write_all(dir / "ref2.db-wal", wal);
  const std::string at_end = sqlite(dir / "ref2.db", kQuery);
  ASSERT_NE(at_mark.find("ok"), std::string::npos) << at_mark;
  ASSERT_NE(at_mark, at_end);

  // Here: the log up to the reader's commit, the reader, then every later
  // transaction committed by a writer of this process.
  fs::copy_file(dir / "cap.db", dir / "ours.db");
  write_all(dir / "ours.db-wal", prefix(mark));
  Env env(ps);
  auto shared = env.scan(dir / "ours.db-wal");
  ASSERT_EQ(shared->max_frame.load(), mark);
  auto reader = WalFile::new_(env.io, shared, env.pool);
  ASSERT_TRUE(reader->begin_read_tx());
  auto writer = WalFile::new_(env.io, shared, env.pool);
  for (size_t c = 2; c < commits.size(); ++c) {
    std::map<uint64_t, std::vector<uint8_t>> imgs;
    for (size_t f = commits[c - 1] + 1; f <= commits[c]; ++f) {
      const uint8_t* at = wal.data() + 32 + (f - 1) * frame;
      imgs[quarn_core::read_be32(at)] = std::vector<uint8_t>(at + 24, at + frame);
    }
    const uint8_t* last = wal.data() + 32 + (commits[c] - 1) * frame;
    ASSERT_TRUE(commit(env, *writer, imgs, quarn_core::read_be32(last + 4)));
  }
  auto db = env.open(dir / "ours.db");
  FilePager pager(db, ps);
  auto r = run_checkpoint(env, *writer, pager, db, CheckpointMode::passive());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->wal_total_backfilled, mark);
  fs::copy_file(dir / "ours.db", dir / "snap.db");
  EXPECT_EQ(sqlite(dir / "snap.db", kQuery), at_mark);
  reader->end_read_tx();
  auto rest = run_checkpoint(env, *writer, pager, db, CheckpointMode::truncate());
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ(fs::file_size(dir / "ours.db-wal"), 0u);
  EXPECT_EQ(sqlite(dir / "ours.db", kQuery), at_end);
}

TEST(WalInterop, SqliteLogsOfSmallAndLargePagesCheckpointHere) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  for (uint32_t ps : {512u, 65536u}) {
    SCOPED_TRACE(ps);
    TempDir dir;
    make_sqlite_wal(dir, ps);
    auto bytes = read_all(dir / "cap.db-wal");
    ASSERT_EQ(quarn_core::read_be32(bytes.data() + 8), ps);
    fs::copy_file(dir / "cap.db", dir / "ref.db");
    fs::copy_file(dir / "cap.db-wal", dir / "ref.db-wal");
    const std::string expected = sqlite(dir / "ref.db", kQuery);
    Env env(ps);
    checkpoint_here(env, dir / "cap.db");
    EXPECT_EQ(fs::file_size(dir / "cap.db-wal"), 0u);
    EXPECT_EQ(sqlite(dir / "cap.db", kQuery), expected);
  }
}

TEST(WalInterop, BigEndianChecksumLogRecoversThereAndScansHere) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  TempDir dir;
  TwoStates st = make_states(dir);
  const std::string expected = sqlite(dir / "target.db", kQuery);
  // A log as a big-endian host writes it: magic 0x377f0683.
  WalHeader h;
  h.magic = WAL_MAGIC_BE;
  h.page_size = 4096;
  h.salt_1 = 0xdeadbeef;
  h.salt_2 = 0x01020304;
  auto hs = compute_wal_header_checksum(h);
  h.checksum_1 = hs.first;
  h.checksum_2 = hs.second;
  auto hb = encode_wal_header(h);
  std::vector<uint8_t> log(hb.begin(), hb.end());
  auto pages = changed_pages(st.base, st.target);
  WalChecksum c = h.checksum();
  size_t i = 0;
  for (const auto& [no, img] : pages) {
    std::vector<uint8_t> f(4096 + 24);
    c = encode_wal_frame(f, h, c, static_cast<uint32_t>(no), ++i == pages.size() ? st.target_pages : 0, img);
    log.insert(log.end(), f.begin(), f.end());
  }
  fs::copy_file(dir / "base.db", dir / "be.db");
  write_all(dir / "be.db-wal", log);
  Env env;
  auto shared = env.scan(dir / "be.db-wal");
  EXPECT_EQ(shared->max_frame.load(), pages.size());
  EXPECT_EQ(shared->last_checksum_copy(), c);
  fs::copy_file(dir / "base.db", dir / "be2.db");
  write_all(dir / "be2.db-wal", log);
  EXPECT_EQ(sqlite(dir / "be2.db", kQuery), expected);
}

// A long transaction spills the same pages again and again: each page keeps
// one frame of the transaction, written over in place, and the checksum
// chain is computed again before the commit frame, also over frames first
// appended after a rewrite and after a rollback to a savepoint taken between
// the rewrites. sqlite3 recovers the committed state from the log and the
// scan here accepts every frame.
TEST(WalInterop, PagesSpilledAgainKeepOneFrameAndTheChainHoldsAtCommit) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  for (uint32_t ps : {4096u, 512u}) {
    for (bool savepoint : {false, true}) {
      SCOPED_TRACE(testing::Message() << ps << (savepoint ? " savepoint" : ""));
      TempDir dir;
      TwoStates st = make_states(dir, ps);
      const std::string expected = sqlite(dir / "target.db", kQuery);
      Env env(ps);
      auto shared = env.scan(dir / "base.db-wal");
      auto writer = WalFile::new_(env.io, shared, env.pool);
      const auto odd = changed_pages(st.base, st.target, 1, ps);
      ASSERT_TRUE(commit(env, *writer, odd, st.target_pages));
      const uint64_t committed = writer->get_max_frame();
      fs::copy_file(dir / "base.db", dir / "committed.db");
      fs::copy_file(dir / "base.db-wal", dir / "committed.db-wal");
      const std::string committed_view = sqlite(dir / "committed.db", kQuery);

      const auto all = changed_pages(st.base, st.target, -1, ps);
      std::map<uint64_t, std::vector<uint8_t>> garbage, odd_garbage;
      for (const auto& [id, b] : all) garbage[id] = image(ps, static_cast<uint8_t>(id));
      for (const auto& [id, b] : odd) odd_garbage[id] = image(ps, static_cast<uint8_t>(id));
      ASSERT_TRUE(writer->begin_read_tx());
      ASSERT_TRUE(writer->begin_write_tx());
      const uint32_t encoded = ps == 65536 ? 1 : ps;
      auto spill = [&](const std::map<uint64_t, std::vector<uint8_t>>& imgs) {
        auto pages = pages_of(imgs);
        for (size_t i = 0; i < pages.size(); i += WAL_MAX_BATCH_PAGES) {
          const size_t n = std::min(WAL_MAX_BATCH_PAGES, pages.size() - i);
          env.wait(*writer->append_frames_vectored(std::span(pages).subspan(i, n), encoded));
        }
      };
      spill(odd_garbage);
      const uint64_t after_first = writer->get_max_frame();
      ASSERT_EQ(after_first, committed + odd.size());
      const WalSavepoint mark{after_first, writer->get_last_checksum(), writer->get_checkpoint_seq()};
      spill(all);  // the odd pages written over, the even ones appended after them
      spill(garbage);
      spill(all);
      EXPECT_EQ(writer->get_max_frame(), committed + all.size());  // one frame a page
      // A crash here, rewritten frames and all: recovery keeps exactly the
      // committed frames.
      fs::copy_file(dir / "base.db", dir / "midway.db");
      fs::copy_file(dir / "base.db-wal", dir / "midway.db-wal");
      {
        Env crashed(ps);
        EXPECT_EQ(crashed.scan(dir / "midway.db-wal")->max_frame.load(), committed);
      }
      EXPECT_EQ(sqlite(dir / "midway.db", kQuery), committed_view);
      // Back to the mark the even pages' frames are gone, and the odd ones
      // hold what the transaction before had committed.
      if (savepoint) {
        ASSERT_TRUE(writer->rollback(mark));
      }
      const uint64_t before_commit = writer->get_max_frame();
      // The commit frame: page 1 as the target has it.
      std::map<uint64_t, std::vector<uint8_t>> first{{1, std::vector<uint8_t>(st.target.begin(), st.target.begin() + ps)}};
      ASSERT_TRUE(write_tx(env, *writer, pages_of(first), st.target_pages, true, false));
      writer->end_read_tx();
      EXPECT_EQ(writer->get_max_frame(), before_commit + 1);

      fs::copy_file(dir / "base.db", dir / "check.db");
      fs::copy_file(dir / "base.db-wal", dir / "check.db-wal");
      EXPECT_EQ(sqlite(dir / "check.db", kQuery), savepoint ? committed_view : expected);
      Env again(ps);
      EXPECT_EQ(again.scan(dir / "base.db-wal")->max_frame.load(), before_commit + 1);
    }
  }
}

// A generation written over a longer earlier one, whose frames (its commits
// among them) stay behind the new header: with the writer still holding on,
// sqlite3 and a scan here both recover exactly the new generation's
// commits, and the file never got shorter.
TEST(WalInterop, NewGenerationOverAnOlderLongerOneRecoversOnlyItsOwnFrames) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 not available";
  for (uint32_t ps : {4096u, 512u}) {
    SCOPED_TRACE(ps);
    TempDir dir;
    TwoStates st = make_states(dir, ps);
    const std::string expected = sqlite(dir / "third.db", kQuery);
    ASSERT_NE(expected, sqlite(dir / "target.db", kQuery));
    Env env(ps);
    auto shared = env.scan(dir / "base.db-wal");
    auto writer = WalFile::new_(env.io, shared, env.pool);
    ASSERT_TRUE(commit(env, *writer, changed_pages(st.base, st.target, 1, ps), st.target_pages));
    ASSERT_TRUE(commit(env, *writer, changed_pages(st.base, st.target, 0, ps), st.target_pages));
    // Every page once more, for a generation longer than the next one.
    ASSERT_TRUE(commit(env, *writer, changed_pages(st.base, st.target, -1, ps), st.target_pages));
    const uint64_t old_frames = writer->get_max_frame();
    const WalHeader old_header = shared->header_copy();
    auto db = env.open(dir / "base.db");
    FilePager pager(db, ps);
    auto ck = run_checkpoint(env, *writer, pager, db, CheckpointMode::restart());
    ASSERT_TRUE(ck) << ck.error().to_string();
    const uint64_t full = fs::file_size(dir / "base.db-wal");
    ASSERT_EQ(full, wal_frame_offset(old_frames + 1, ps));

    // The third state in two commits, far fewer frames than before.
    const auto third = changed_pages(st.target, st.third, -1, ps);
    const auto third_pages = static_cast<uint32_t>(st.third.size() / ps);
    std::map<uint64_t, std::vector<uint8_t>> head, rest;
    for (const auto& [no, img] : third) (head.size() < 2 ? head : rest)[no] = img;
    ASSERT_TRUE(commit(env, *writer, head, third_pages));
    ASSERT_TRUE(commit(env, *writer, rest, third_pages));
    const uint64_t new_frames = writer->get_max_frame();
    ASSERT_LT(new_frames, old_frames);
    EXPECT_EQ(fs::file_size(dir / "base.db-wal"), full);
    const auto log = read_all(dir / "base.db-wal");
    EXPECT_EQ(quarn_core::read_be32(log.data() + 16), old_header.salt_1 + 1);
    // Right behind the new commit: a frame of the old generation.
    EXPECT_EQ(quarn_core::read_be32(log.data() + wal_frame_offset(new_frames + 1, ps) + 8), old_header.salt_1);

    fs::copy_file(dir / "base.db", dir / "check.db");
    fs::copy_file(dir / "base.db-wal", dir / "check.db-wal");
    EXPECT_EQ(env.scan(dir / "check.db-wal")->max_frame.load(), new_frames);
    EXPECT_EQ(sqlite(dir / "check.db", kQuery), expected);
  }
}

}  // namespace

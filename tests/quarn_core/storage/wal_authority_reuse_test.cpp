// Reuse of the published log state at open: every reason to scan instead,
// what a reuse reads, and what a reused state answers.
#include <algorithm>
#include <atomic>

#include "quarn_common/crc32c.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/encryption.h"
#include "shm_wal_test_node.h"

using namespace wal_test;
using namespace shm_wal_test;
using shared_wal_test::Child;

namespace {

// Reads through the files of this back end are counted.
struct Reads {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> bytes{0};
};
// Forwards each call to the wrapped file unchanged; pread is the one method that also counts.
class CountingFile final : public io::File {
 public:
  CountingFile(io::FileRef inner, std::shared_ptr<Reads> r) : inner_(std::move(inner)), r_(std::move(r)) {}
  Result<void> lock_file(bool e) override { return inner_->lock_file(e); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    ++r_->calls;
    // Adds the length asked for, before the read runs, so a short or failed read counts in full; a
    // completion without a read buffer adds a call but no bytes.
    r_->bytes += c.read_buffer() ? c.read_buffer()->len() : 0;
    return inner_->pread(pos, std::move(c));
  }
  Result<io::Completion> pwrite(uint64_t pos, io::BufferRef b, io::Completion c) override {
    return inner_->pwrite(pos, std::move(b), std::move(c));
  }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType t) override { return inner_->sync(std::move(c), t); }
  Result<io::Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> b, io::Completion c) override {
    return inner_->pwritev(pos, std::move(b), std::move(c));
  }
  Result<uint64_t> size() const override { return inner_->size(); }
  Result<io::Completion> truncate(uint64_t len, io::Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  io::FileRef inner_;
  // Shared with the CountingIO that opened the file, so the totals outlast this handle.
  std::shared_ptr<Reads> r_;
};
class CountingIO final : public io::IO {
 public:
  // One counter for all files opened through this object: reads of the log and of the database
  // file add up in the same totals.
  std::shared_ptr<Reads> reads = std::make_shared<Reads>();
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    return io::FileRef(std::make_shared<CountingFile>(QTRY(inner_->open_file(path, flags, direct)), reads));
  }
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }

 private:
  std::shared_ptr<io::IO> inner_ = io::UnixIO::new_();
};

// Debug messages while alive.
struct Messages {
  std::vector<std::string> lines;
  log::Subscriber previous;
  // Initialized before the constructor body runs, so it holds the level from before the switch to
  // Debug.
  log::Level level = log::level();
  Messages() {
    log::set_level(log::Level::Debug);
    // The callback captures this, so the object must stay where it was built until the destructor
    // puts the previous subscriber back.
    previous = log::set_subscriber([this](log::Level, std::string_view m) { lines.emplace_back(m); });
  }
  ~Messages() {
    log::set_subscriber(previous);
    log::set_level(level);
  }
  // Matches a substring of any one collected line; two calls may therefore be satisfied by two
  // different messages.
  bool has(std::string_view s) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  }
};

// Page images whose page 1 begins with a real database header, so that the
// database file the checkpoints write has an identity.
std::map<uint64_t, std::vector<uint8_t>> images(uint64_t first, uint64_t n, uint8_t fill) {
  std::map<uint64_t, std::vector<uint8_t>> m;
  for (uint64_t p = first; p < first + n; ++p) {
    // The fill depends on the page number, so a byte read back tells both page and commit: page 2
    // of a commit with fill 40 holds 42. Sums past 255 wrap.
    auto img = image(kPs, static_cast<uint8_t>(fill + p));
    if (p == 1) {
      // Copies 16 bytes: the 15 characters and the terminating zero, which is part of the magic.
      std::memcpy(img.data(), "SQLite format 3", 16);
      img[16] = 0x10;  // page size 4096, big-endian
      img[17] = 0x00;
    }
    m[p] = std::move(img);
  }
  return m;
}

// A process that built the log (commits of 3, 2 and 1 pages: frames 1..6,
// all of them backfilled with a durable proof when `backfill`) and keeps the
// coordination file open, so that the opener in the test runs in
// multi-process mode.
struct Maker {
  Child child;
  Maker(const fs::path& dir, bool backfill)
      : child([dir, backfill](Child& ch) {
          Node n(dir);
          CK(n.ok);
          auto w = n.conn();
          CK(wal_test::commit(n.env, *w, images(1, 3, 0), 3));
          // Pages 2 and 3 are written a second time here, which gives lookups with different upper
          // frames different versions to find.
          CK(wal_test::commit(n.env, *w, images(2, 2, 40), 4));
          CK(wal_test::commit(n.env, *w, images(4, 1, 80), 4));
          if (backfill) {
            CK(n.checkpoint(*w, CheckpointMode::passive()));
            DatabaseFile storage(n.db);
            // The identity is read after the checkpoint, because that is what puts page 1, and
            // with it the database header, into the file. The proof then ties frame 6, the last
            // one, to that header.
            auto id = read_database_identity_from_storage(*n.env.io, storage);
            CK(id && *id);
            CK(n.map->install_backfill_proof(6, **id));
          }
          // The message says the log is complete; the recv that follows blocks, keeping the node
          // and its coordination file open until the destructor sends 'q'.
          ch.send('m');
          ch.recv();
          return 0;
        }) {
    // Waiting here means that the log and the coordination file exist before the test body goes
    // on.
    EXPECT_EQ(child.recv(), 'm');
  }
  ~Maker() {
    // Lets the child leave its recv and waits for its exit, so once a Maker is destroyed its
    // process no longer holds the coordination file open.
    child.send('q');
    EXPECT_EQ(child.wait(), 0);
  }
};

std::string wal_of(const fs::path& dir) { return (dir / "d.db-wal").string(); }

// Also lengthens: resize_file fills the added part with zeros. With six frames in the log, a
// length of seven frames appends one frame of zeros.
void truncate_to(const fs::path& p, uint64_t len) { fs::resize_file(p, len); }

void poke(const fs::path& p, uint64_t off, uint8_t v) {
  auto b = read_all(p);
  // A failed assertion returns from this helper alone; the calling test goes on, already marked as
  // failed.
  ASSERT_LT(off, b.size());
  b[off] = v;
  write_all(p, b);
}

// Appends to the log a commit frame chained on from its last frame, under
// the header's salts, or with salt 1 moved by `salt_shift` as an older
// generation's frame would have it.
void append_next_frame(const fs::path& wal, uint32_t salt_shift) {
  auto b = read_all(wal);
  WalHeader h = decode_wal_header(b);
  const size_t frame = kPs + WAL_FRAME_HEADER_SIZE;
  // Assumes that the file ends exactly on a frame boundary and holds at least one frame; the last
  // frame's checksum pair sits at bytes 16 and 20 of its header.
  const size_t last = b.size() - frame;
  const WalChecksum prev{quarn_core::read_be32(b.data() + last + 16), quarn_core::read_be32(b.data() + last + 20)};
  // Changed after the chain value is taken, so a shifted frame still continues the checksum chain
  // and differs from a true successor by its salt. A shift of 0 gives a genuine next frame.
  h.salt_1 -= salt_shift;
  std::vector<uint8_t> next(frame);
  // Page 2 with a database size of 6; the nonzero size is what makes this a commit frame.
  encode_wal_frame(next, h, prev, 2, 6, image(kPs, 99));
  b.insert(b.end(), next.begin(), next.end());
  write_all(wal, b);
}

// Opens the published state of `dir` with the coordination file already
// mapped by `map`; returns whether it was reused (not scanned).
struct Opened {
  WalFileSharedRef shared;
  bool reused = false;
};
// Checks with EXPECT, since ASSERT cannot be used in a function that returns a value.
Opened open_from_authority(io::IO& io, const fs::path& dir, MappedSharedWalCoordination& map) {
  auto db = io.open_file((dir / "d.db").string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
  EXPECT_TRUE(db);
  DatabaseFile storage(*db);
  auto s = open_shared_from_authority_if_exists(io, wal_of(dir),
                                                               io::OpenFlags::Create() | io::OpenFlags::NoLock(), map, storage);
  EXPECT_TRUE(s) << s.error().to_string();
  // The empty result has reused false, just like a scan; the EXPECT above is what tells a failed
  // open from a rebuilt one.
  if (!s) return {};
  return {*s, !(*s)->built_from_scan.load()};
}

TEST(WalAuthorityReuse, EveryReasonToScanInstead) {
  // 4096 + 24 = 4120 bytes, so frame n starts at 32 + (n - 1) * 4120.
  const uint64_t frame = kPs + WAL_FRAME_HEADER_SIZE;
  using Tamper = std::function<void(const fs::path&, MappedSharedWalCoordination&)>;
  struct Case {
    const char* name;
    bool backfill;
    Tamper tamper;
    // Doubles as the expected outcome: null means that the state must be reused, text means that
    // it must be scanned and that this text is logged.
    const char* message;  // none: reused
    // Null where the message carries no reason code to check.
    const char* reason;
  };
  const char* kNotProvable = "persisted authority is not provably reusable";
  // Turns a change of the published header into a Tamper that leaves the files alone.
  auto publish = [](auto change) {
    return [change](const fs::path&, MappedSharedWalCoordination& m) { m.update_header(change); };
  };
  const Case cases[] = {
      {"nothing backfilled, index lists the tail", false, nullptr, nullptr, nullptr},
      {"backfilled with a valid proof", true, nullptr, nullptr, nullptr},
      {"damaged log header", false, [](const fs::path& d, auto&) { poke(d / "d.db-wal", 12, 0x5a); }, kNotProvable,
       "WalHeaderUnreadable"},
      {"other salt published", false, publish([](auto& h) { h.salt_1 += 1; }), kNotProvable, "WalHeaderMismatch"},
      {"log shorter than its header", false, [](const fs::path& d, auto&) { truncate_to(d / "d.db-wal", 20); },
       kNotProvable, "WalTooShortForSnapshot"},
      // A restarted log keeps its length: what lies past the snapshot's
      // last frame is stale unless it carries the chain on.
      {"a frame of zeros past the snapshot", false,
       [&](const fs::path& d, auto&) { truncate_to(d / "d.db-wal", WAL_HEADER_SIZE + 7 * frame); }, nullptr, nullptr},
      {"a frame of another generation past the snapshot", false,
       [&](const fs::path& d, auto&) { append_next_frame(d / "d.db-wal", 1); }, nullptr, nullptr},
      {"a commit appended past the snapshot", false,
       [&](const fs::path& d, auto&) { append_next_frame(d / "d.db-wal", 0); }, kNotProvable, "WalLengthMismatch"},
      {"4152-byte log, snapshot without frames", false,
       [&](const fs::path& d, MappedSharedWalCoordination& m) {
         // 32 + 4120 = 4152 bytes: the first frame stays whole. Since the snapshot below claims no
         // frames, that frame carries the chain on from the log header and counts as unpublished
         // content.
         truncate_to(d / "d.db-wal", WAL_HEADER_SIZE + frame);
         m.update_header([](auto& h) { h.max_frame = h.nbackfills = 0; });
       },
       kNotProvable, "WalLengthMismatch"},
      {"last frame not a commit", false,
       [&](const fs::path& d, MappedSharedWalCoordination& m) {
         // Cuts the log inside the first commit of three pages, whose commit mark is on frame 3.
         // Frame 2 is thus intact and correctly chained but ends no transaction.
         truncate_to(d / "d.db-wal", WAL_HEADER_SIZE + 2 * frame);
         // Lowered along with the file, so that the snapshot's last frame is the one at the end of
         // the log and the length is not the reason reported.
         m.update_header([](auto& h) { h.max_frame = 2; });
       },
       kNotProvable, "LastFrameNotCommit"},
      {"last frame of an older generation", false,
       [&](const fs::path& d, auto&) { poke(d / "d.db-wal", WAL_HEADER_SIZE + 5 * frame + 8, 0xee); }, kNotProvable,
       "LastFrameSaltMismatch"},
      {"other checksum published", false, publish([](auto& h) { h.checksum_2 ^= 1; }), kNotProvable,
       "LastFrameChecksumMismatch"},
      {"index emptied", false, [](const fs::path&, auto& m) { m.discard_durable_frame_index_for_exclusive_rebuild(); },
       "the persisted qshm frame index has no entries for a visible WAL tail", nullptr},
      {"proof cleared", true, [](const fs::path&, auto& m) { m.clear_backfill_proof(); },
       "persisted qshm backfill proof is not valid for the current database header", nullptr},
      {"50-byte database file", true, [](const fs::path& d, auto&) { truncate_to(d / "d.db", 50); },
       "the main database header is unavailable for backfill-proof validation", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Declared after dir, so it is destroyed first: the child has exited before the directory goes
    // away.
    Maker maker(dir.path(), c.backfill);
    auto io = io::UnixIO::new_();
    auto m = MappedSharedWalCoordination::create_or_open(*io, (dir / "d.db-qshm").string());
    ASSERT_TRUE(m);
    // Holds because the Maker's process still has the file open. In exclusive mode published
    // backfill is cleared, and the backfilled cases could not be reused.
    ASSERT_EQ((*m)->open_mode(), SharedWalCoordinationOpenMode::MultiProcess);
    if (c.tamper) c.tamper(dir.path(), **m);
    // Created after the tampering, so the messages collected come from the open under test.
    Messages logs;
    Opened o = open_from_authority(*io, dir.path(), **m);
    ASSERT_TRUE(o.shared);
    EXPECT_EQ(o.reused, c.message == nullptr);
    if (c.message) {
      EXPECT_TRUE(logs.has(std::string("rebuilding WAL state from disk because ") + c.message));
      if (c.reason) {
        EXPECT_TRUE(logs.has(std::string("reason=") + c.reason));
      }
    }
  }
}

// Overflowed index, and an exclusive reopen with published backfill: both
// scan whatever else holds.
TEST(WalAuthorityReuse, OverflowAndExclusiveReopenScan) {
  TempDir dir;
  { Maker maker(dir.path(), true); }
  auto io = io::UnixIO::new_();
  {
    auto m = MappedSharedWalCoordination::create_or_open(*io, (dir / "d.db-qshm").string());
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
    Messages logs;
    EXPECT_FALSE(open_from_authority(*io, dir.path(), **m).reused);
    EXPECT_TRUE(logs.has("an exclusive reopen must conservatively clear published backfill progress"));
  }
  // The map from the exclusive open is closed by now. This Maker stays alive to the end of the
  // test, which keeps the second open in multi-process mode.
  Maker maker(dir.path(), false);
  Child marker([&](Child&) {
    // Storing 1 in the 32-bit word at byte 44 of the coordination file is what makes the open
    // below report an overflowed index.
    shared_wal_test::write_at<uint32_t>((dir / "d.db-qshm").string(), 44, 1);
    return 0;
  });
  // The mark has to be in the file before this process maps it and opens from it.
  ASSERT_EQ(marker.wait(), 0);
  auto m = MappedSharedWalCoordination::create_or_open(*io, (dir / "d.db-qshm").string());
  ASSERT_TRUE(m);
  Messages logs;
  EXPECT_FALSE(open_from_authority(*io, dir.path(), **m).reused);
  EXPECT_TRUE(logs.has("the persisted qshm frame index is marked overflowed"));
}

// A reuse reads the log header, the last frame and 512 bytes of the
// database file, and its state answers as a scanned one does.
TEST(WalAuthorityReuse, ReuseReadsLittleAndAnswersAsAScan) {
  TempDir dir;
  Maker maker(dir.path(), true);
  CountingIO io;
  // Mapped through a separate UnixIO, so that reading the coordination file does not show up in
  // the counts.
  auto m = MappedSharedWalCoordination::create_or_open(*io::UnixIO::new_(), (dir / "d.db-qshm").string());
  ASSERT_TRUE(m);
  Opened o = open_from_authority(io, dir.path(), **m);
  ASSERT_TRUE(o.reused);
  EXPECT_EQ(io.reads->calls.load(), 3);
  // 32 + 4120 + 512 = 4664 bytes. A scan would have to go through all six frames, so any fallback
  // to it shows here.
  EXPECT_EQ(io.reads->bytes.load(), WAL_HEADER_SIZE + kPs + WAL_FRAME_HEADER_SIZE + 512);
  EXPECT_TRUE(o.shared->initialized.load());
  EXPECT_FALSE(o.shared->coverage_copy().valid);
  // Nothing was loaded into the local cache, so the lookups below have to be answered from the
  // mapped index.
  EXPECT_EQ(o.shared->frame_cache.frame_count(), 0u);
  Env env(kPs);
  // The reference state, built from the log file alone.
  auto scanned = env.scan(dir / "d.db-wal");
  EXPECT_EQ(o.shared->max_frame.load(), scanned->max_frame.load());
  EXPECT_EQ(o.shared->last_checksum_copy(), scanned->last_checksum_copy());
  EXPECT_EQ(o.shared->header_copy().salt_2, scanned->header_copy().salt_2);
  auto reused = std::make_shared<ShmWalCoordination>(o.shared, *m, env.io);
  InProcessWalCoordination scan(scanned);
  const uint64_t max = scanned->max_frame.load();
  // Page 5 was never written, so a page without frames is compared as well. With a lower bound of
  // 3, hi values 1 and 2 give empty ranges, on which both sides must agree too.
  for (uint64_t page = 1; page <= 5; ++page)
    for (uint64_t hi = 1; hi <= max; ++hi) {
      EXPECT_EQ(reused->find_frame(page, 3, hi, std::nullopt), scan.find_frame(page, 3, hi, std::nullopt))
          << page << " " << hi;
      // A watermark below the first frame of the view is never asked for.
      if (hi >= 3) {
        EXPECT_EQ(reused->find_frame(page, 3, max, hi), scan.find_frame(page, 3, max, hi)) << page << " " << hi;
      }
    }
  EXPECT_EQ(reused->iter_latest_frames(3, max), scan.iter_latest_frames(3, max));
}

TEST(WalAuthorityReuse, SmallReads) {
  TempDir dir;
  auto io = io::UnixIO::new_();
  // Rewrites the named file on each call, so the "db" file below takes on new contents for every
  // identity asked for.
  auto open = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    write_all(dir / name, bytes);
    auto f = io->open_file((dir / name).string(), io::OpenFlags::NoLock(), false);
    EXPECT_TRUE(f);
    return *f;
  };
  // Exact reads: all or nothing.
  auto f = open("ten", std::vector<uint8_t>(10, 7));
  // 2 + 8 = 10 ends exactly at the end of the file; 2 + 9 = 11 passes it by one byte. The short
  // read is a success holding an empty optional, not an error.
  EXPECT_EQ(*read_exact_bytes_from_file(*io, *f, 2, 8), std::vector<uint8_t>(8, 7));
  EXPECT_EQ(*read_exact_bytes_from_file(*io, *f, 2, 9), std::nullopt);
  EXPECT_EQ(*read_exact_bytes_from_file(*io, *f, 100, 1), std::nullopt);
  // Log headers: short, damaged, valid.
  WalHeader h;
  h.page_size = 4096;
  h.salt_1 = 5;
  // Computed once the page size and salt are set, as the sum covers them.
  auto sum = compute_wal_header_checksum(h);
  h.checksum_1 = sum.first;
  h.checksum_2 = sum.second;
  auto bytes = encode_wal_header(h);
  std::vector<uint8_t> good(bytes.begin(), bytes.end());
  // 31 bytes, one short of a whole header.
  EXPECT_EQ(*read_validated_wal_header_from_file(*io, *open("short", std::vector<uint8_t>(good.begin(), good.begin() + 31))),
            std::nullopt);
  auto bad = good;
  // Byte 9 belongs to the big-endian page size: 0x1000 becomes 0x11000, or 69632, which is out of
  // range and no longer matches the checksum.
  bad[9] ^= 1;
  EXPECT_EQ(*read_validated_wal_header_from_file(*io, *open("bad", bad)), std::nullopt);
  EXPECT_EQ(*read_validated_wal_header_from_file(*io, *open("good", good)), h);
  // Database identities: short, foreign, plain and encrypted page 1.
  auto identity = [&](const std::vector<uint8_t>& b) {
    DatabaseFile storage(open("db", b));
    return read_database_identity_from_storage(*io, storage);
  };
  // One byte short of the 100-byte database header: no identity, but no error either. A file long
  // enough with the wrong magic is an error, as the next case shows.
  EXPECT_EQ(*identity(std::vector<uint8_t>(99, 1)), std::nullopt);
  auto foreign = identity(std::vector<uint8_t>(600, 1));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(shared_wal_test::error_text(foreign.error()), "database header magic mismatch");
  std::vector<uint8_t> plain(600, 0);
  std::memcpy(plain.data(), "SQLite format 3", 16);
  // Low byte of the big-endian page count at bytes 28 to 31, so the count is 9.
  plain[31] = 9;
  auto id = identity(plain);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->db_page_count, 9u);
  // The checksum covers the 100 header bytes and not the rest of the page.
  EXPECT_EQ((*id)->db_header_crc, quarn_common::crc32c(std::span<const uint8_t>(plain.data(), 100)));
  auto encrypted = plain;
  const auto eh = engine_header(CipherMode::Aegis256);
  // Overwrites the start of the page, plain magic included; the identity must still be accepted
  // and the page count still read as 9.
  std::copy(eh.begin(), eh.end(), encrypted.begin());
  id = identity(encrypted);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->db_page_count, 9u);
  // Coordination paths.
  EXPECT_EQ(coordination_path_for_wal_path("/data/app.db-wal"), "/data/app.db-qshm");
  // Without a "-wal" ending the suffix is appended; a path that is nothing but the ending is
  // replaced whole.
  EXPECT_EQ(coordination_path_for_wal_path("x"), "x-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("-wal"), "-qshm");
}

// Opened by a second process while the first one works: the reused state
// sees exactly the committed frames; once the first has restarted the log,
// an older published state no longer matches it and is rebuilt.
TEST(WalAuthorityReuse, SecondProcessJoinsALiveLog) {
  TempDir dir;
  const fs::path d = dir.path();
  Child writer([d](Child& ch) {
    Node n(d);
    CK(n.ok);
    auto w = n.conn();
    CK(n.commit(*w, 1, 3, 0));
    // Page 2 again, as frame 4, with byte 50 + 2 = 52; page 3 keeps its 3 from the first commit.
    CK(n.commit(*w, 2, 1, 50));
    ch.send('1');
    // Holds the restart back until the joined node below has been closed, so its reader is gone
    // when the truncating checkpoint runs.
    CK(ch.recv() == 'r');
    CK(n.checkpoint(*w, CheckpointMode::truncate()));
    // The first frame of the restarted log, hence the maximum of 1 expected at the end.
    CK(n.commit(*w, 1, 1, 70));
    ch.send('2');
    ch.recv();
    return 0;
  });
  ASSERT_EQ(writer.recv(), '1');
  {
    Node joined(d, true);
    ASSERT_TRUE(joined.ok);
    // False means that the joining process took over the published state without a scan.
    EXPECT_FALSE(joined.shared->built_from_scan.load());
    auto r = joined.conn();
    ASSERT_TRUE(r->begin_read_tx());
    EXPECT_EQ(r->get_max_frame(), 4u);
    EXPECT_EQ(joined.read_byte(*r, 2), 52);
    EXPECT_EQ(joined.read_byte(*r, 3), 3);
    r->end_read_tx();
  }
  writer.send('r');
  ASSERT_EQ(writer.recv(), '2');
  // The snapshot published before the restart, put back: it no longer
  // matches the log on disk.
  auto io = io::UnixIO::new_();
  auto m = MappedSharedWalCoordination::create_or_open(*io, (d / "d.db-qshm").string());
  ASSERT_TRUE(m);
  // Saved before the header is altered, so that the true state can be published again for the
  // second open.
  const SharedWalCoordinationHeader now = (*m)->read_header_snapshot();
  (*m)->update_header([](auto& h) {
    // One generation back: the published sequence number now differs from the one in the log's
    // header, which is reported as a header mismatch before the frames matter.
    h.checkpoint_seq -= 1;
    h.max_frame = 4;
  });
  Messages logs;
  EXPECT_FALSE(open_from_authority(*io, d, **m).reused);
  EXPECT_TRUE(logs.has("reason=WalHeaderMismatch"));
  (*m)->publish_header(now);
  // With the true header back, the same files and map allow reuse, so the rebuild above was due to
  // the altered snapshot alone.
  Opened o = open_from_authority(*io, d, **m);
  EXPECT_TRUE(o.reused);
  EXPECT_EQ(o.shared->max_frame.load(), 1u);
  writer.send('q');
  EXPECT_EQ(writer.wait(), 0);
}

}  // namespace

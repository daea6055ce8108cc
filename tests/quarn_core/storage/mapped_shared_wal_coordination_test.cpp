// The coordination file: its bytes as an independent reader sees them, the
// refusals and repairs at open, one open per path and process, the race of
// many processes opening one fresh file, the backfill proof, and what
// dropping a mapping gives back.
#include <cstdio>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "quarn_core/io/unix_io.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/storage/shared_wal_test_util.h"
#include "tests/test_paths.h"

namespace shared_wal_test {
namespace {

using Mapping = std::shared_ptr<MappedSharedWalCoordination>;
// The free-slot bitmap of a file with no reader: a set bit means a free slot, and the 64 slots
// fill exactly one 64-bit word.
constexpr uint64_t kAllOnes = ~uint64_t{0};

Mapping open_ok(io::IO& io, const std::string& p,
                SharedWalOwnershipMode mode = SharedWalOwnershipMode::ProcessScopedFcntl) {
  // A failed open is recorded with its error text and handed back as null, because a helper that
  // returns a value cannot use ASSERT. Callers that go on to use the mapping must therefore assert
  // it non-null first.
  auto m = MappedSharedWalCoordination::create_or_open(io, p, mode);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
  return m ? *m : nullptr;
}

// The fields the independent Python reader prints.
std::map<std::string, std::string> python_view(const std::string& p) {
  const std::string script = std::string(QUARN_SOURCE_DIR) + "/tests/quarn_core/storage/qshm_layout.py";
  std::map<std::string, std::string> out;
  FILE* f = ::popen(("python3 '" + script + "' '" + p + "'").c_str(), "r");
  // popen starts a shell, so it succeeds even when python3 is absent. That case shows up as an
  // empty map, which the first caller checks before it compares any field.
  if (!f) return out;
  // Each field must fit in one 64 KiB read, since fgets would hand a longer line back in pieces
  // and the pieces after the first would not be joined to their key.
  char line[1 << 16];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // The split is at the first '=', so a value may itself contain one. Lines without '=' are
    // skipped.
    const auto eq = s.find('=');
    if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  ::pclose(f);
  return out;
}

TEST(SharedWalCoordinationFile, NewFileAndItsFieldsAsAnIndependentReaderSeesThem) {
  TempDir dir;
  io::UnixIO io;
  const std::string p = dir / "db-qshm";
  {
    Mapping m = open_ok(io, p);
    ASSERT_TRUE(m);
    // Exclusive means that no other process held the file at open. The scope then drops the
    // mapping, which the second open below depends on, as one process may not map the same path
    // twice.
    EXPECT_EQ(m->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
  }
  auto fresh = python_view(p);
  // The independent reader is this test's oracle: missing, it fails in CI.
  if (fresh.empty() && !quarn_test::oracle_present(false, "python3 (the coordination file's reader)")) GTEST_SKIP();
  // The numbers hang together: 64 blocks of 4096 entries give the capacity of 262144, and the size
  // of 86016 is a 4096-byte header plus one block of 81920 bytes. An owner of 0 stands for nobody.
  const std::map<std::string, std::string> want = {
      {"size", "86016"},        {"magic", "5153484d57414c00"}, {"version", "1"},
      {"slot_count", "64"},     {"bitmap_words", "1"},         {"block_capacity", "4096"},
      {"hash_slots", "8192"},   {"max_blocks", "64"},          {"block_count", "1"},
      {"capacity", "262144"},   {"len", "0"},                  {"overflowed", "0"},
      {"sequence", "0"},        {"max_frame", "0"},            {"proof_state", "0"},
      {"writer_owner", "0"},    {"checkpoint_owner", "0"},     {"bitmap", "0xffffffffffffffff"},
      {"claimed", "none"},      {"reserved_zero", "1"},        {"entries", "none"},
  };
  // Indexing the map gives an empty string for a field the reader did not print, so an absent
  // field fails here under its own name.
  for (const auto& [k, v] : want) EXPECT_EQ(fresh[k], v) << k;

  // Every region in use: a publication, index entries, owners, a slot and a proof.
  uint64_t owner;
  {
    Mapping m = open_ok(io, p);
    ASSERT_TRUE(m);
    owner = m->owner_record().value;
    // An owner record carries the process id in its upper 32 bits.
    EXPECT_EQ(owner >> 32, static_cast<uint64_t>(::getpid()));
    // The header has to be published before the proof is installed: the proof takes its max_frame
    // and salts from it, and its nbackfills of 2 has to lie within the published max_frame of 3.
    m->publish_header({.max_frame = 3, .nbackfills = 0, .transaction_count = 5, .visibility_generation = 6,
                       .checkpoint_seq = 7, .checkpoint_epoch = 8, .page_size = 4096, .salt_1 = 0x11111111,
                       .salt_2 = 0x22222222, .checksum_1 = 0x33333333, .checksum_2 = 0x44444444});
    // The arguments are page, then frame. Page 2 is recorded at frames 1 and 3 to show that the
    // index keeps both entries, and 8194 is 2 plus the 8192 hash slots, which makes the two pages
    // collide.
    ASSERT_TRUE(m->record_frame(2, 1));
    ASSERT_TRUE(m->record_frame(8194, 2));  // same hash as page 2: the probe moves on
    ASSERT_TRUE(m->record_frame(2, 3));
    ASSERT_TRUE(m->try_acquire_writer(m->owner_record()));
    ASSERT_TRUE(m->try_acquire_checkpoint(m->owner_record()));
    ASSERT_TRUE(m->claim_reader_slot(m->owner_record(), 3));
    ASSERT_TRUE(m->install_backfill_proof(2, {.db_page_count = 9, .db_header_crc = 0xdeadbeef}));
    // The mapping is still live here. The reader is a separate process, so its opening and closing
    // of the file leaves the record locks of this process in place.
    auto v = python_view(p);  // the mapping's stores, seen through the file
    // One publication has moved the sequence from 0 to 2.
    EXPECT_EQ(v["sequence"], "2");
    EXPECT_EQ(v["max_frame"], "3");
    EXPECT_EQ(v["transaction_count"], "5");
    EXPECT_EQ(v["visibility_generation"], "6");
    EXPECT_EQ(v["checkpoint_seq"], "7");
    EXPECT_EQ(v["checkpoint_epoch"], "8");
    EXPECT_EQ(v["page_size"], "4096");
    EXPECT_EQ(v["salt_2"], std::to_string(0x22222222));
    EXPECT_EQ(v["checksum_2"], std::to_string(0x44444444));
    EXPECT_EQ(v["len"], "3");
    EXPECT_EQ(v["entries"], "2:1,8194:2,2:3");
    EXPECT_EQ(v["hash_ok"], "1");
    EXPECT_EQ(v["writer_owner"], std::to_string(owner));
    EXPECT_EQ(v["checkpoint_owner"], std::to_string(owner));
    // Claiming slot 0 cleared bit 0 and left the other 63 slots free. The claim reads as slot,
    // frame and owner, hence 0:3 followed by the owner value.
    EXPECT_EQ(v["bitmap"], "0xfffffffffffffffe");
    EXPECT_EQ(v["claimed"], fmt::format("0:3:{}", owner));
    EXPECT_EQ(v["proof_state"], "1");
    EXPECT_EQ(v["proof_nbackfills"], "2");
    EXPECT_EQ(v["proof_max_frame"], "3");
    EXPECT_EQ(v["proof_salt_1"], std::to_string(0x11111111));
    EXPECT_EQ(v["proof_db_page_count"], "9");
    EXPECT_EQ(v["proof_db_header_crc"], std::to_string(0xdeadbeef));
    EXPECT_EQ(v["proof_crc_ok"], "1");
    EXPECT_EQ(v["reserved_zero"], "1");
  }
  // Dropping gave the locks and the slot back; the rest stays.
  auto after = python_view(p);
  EXPECT_EQ(after["writer_owner"], "0");
  EXPECT_EQ(after["checkpoint_owner"], "0");
  EXPECT_EQ(after["claimed"], "none");
  EXPECT_EQ(after["bitmap"], "0xffffffffffffffff");
  // The index entries outlive the mapping that wrote them, and neither the drop nor the reader's
  // own open disturbs them.
  EXPECT_EQ(after["entries"], "2:1,8194:2,2:3");
}

// A child that holds byte 0 shared, as another process with the file open
// does, and on request reports whether anyone else still holds it.
int byte0_holder(Child& c, const std::string& p) {
  // The descriptor is kept between commands because the lock lasts only as long as it stays open.
  int fd = -1;
  for (;;) {
    switch (c.recv()) {
      case 'o':  // open and hold
        fd = ::open(p.c_str(), O_RDWR);
        c.send(fd >= 0 && try_lock(fd, 0, F_RDLCK) ? '1' : '0');
        break;
      case 'p': {  // alone on byte 0?
        // An exclusive lock can be had only if no other process holds the byte in any mode. On
        // success it is turned back to shared, so the child goes on looking like an ordinary user
        // of the file.
        const bool alone = try_lock(fd, 0, F_WRLCK);
        if (alone) try_lock(fd, 0, F_RDLCK);
        c.send(alone ? '1' : '0');
        break;
      }
      case 'r':  // release and close
        ::close(fd);
        fd = -1;
        c.send('1');
        break;
      // Any other command, such as the 'q' the test sends last, ends the child with status 0,
      // which the parent checks.
      default: return 0;
    }
  }
}

TEST(SharedWalCoordinationFile, EveryValidationFailureRefusedWhenSharedAndRepairedWhenAlone) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  Child holder([&](Child& c) { return byte0_holder(c, p); });
  io::UnixIO io;
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;  // empty: the file is accepted
  };
  // The returned closure holds its own copies of the offset and value and writes nothing until the
  // case runs, when a fresh file is there to be damaged.
  auto u32_at = [&](uint64_t off, uint32_t v) { return [=] { write_at<uint32_t>(p, off, v); }; };
  // Each case spoils one property of a valid file, so the message shows which check fired. A
  // length of 262145 exceeds both limits and is reported against the total capacity, while 4097
  // passes that check and fails against the single active block. Two blocks would need 4096 + 2 *
  // 81920 = 167936 bytes.
  const std::vector<Case> cases = {
      {"100 bytes", [&] { set_size(p, 100); },
       "shared WAL coordination file is smaller than the coordination header: got 100, minimum 4096"},
      {"magic", [&] { write_at<uint64_t>(p, 0, 0x004c41574d485352ull); }, "shared WAL coordination map magic mismatch"},
      {"version", u32_at(8, 2), "unsupported shared WAL coordination map version: 2"},
      {"slots", u32_at(12, 63), "shared WAL coordination map slot count mismatch: got 63, expected 64"},
      {"bitmap words (not checked)", u32_at(16, 7), ""},
      {"block capacity", u32_at(20, 4095),
       "shared WAL coordination map frame index block capacity mismatch: got 4095, expected 4096"},
      {"hash slots", u32_at(24, 8191),
       "shared WAL coordination map frame index hash slot count mismatch: got 8191, expected 8192"},
      {"max blocks", u32_at(28, 65), "shared WAL coordination map frame index max blocks mismatch: got 65, expected 64"},
      {"no blocks", u32_at(32, 0), "shared WAL coordination map frame index block count out of range: 0"},
      {"65 blocks", u32_at(32, 65), "shared WAL coordination map frame index block count out of range: 65"},
      {"capacity", u32_at(36, 262143),
       "shared WAL coordination map frame index capacity mismatch: got 262143, expected 262144"},
      {"len above capacity", u32_at(40, 262145),
       "shared WAL coordination map frame index length exceeds capacity: len=262145, capacity=262144"},
      {"len above blocks", u32_at(40, 4097),
       "shared WAL coordination map frame index length exceeds active block capacity: len=4097, capacity=4096"},
      {"block count beyond size", u32_at(32, 2),
       "shared WAL coordination file has unexpected size: got 86016, expected 167936"},
      {"one byte long", [&] { set_size(p, 86017); },
       "shared WAL coordination file has unexpected size: got 86017, expected 86016"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from no file keeps the damage of one case out of the next.
    std::filesystem::remove(p);
    { ASSERT_TRUE(open_ok(io, p)); }
    c.damage();
    // Taken after the damage, these two values let the later checks show that a refusal neither
    // resized the file nor rewrote its version.
    const uint64_t damaged_size = file_size(p);
    const uint32_t damaged_version = read_at<uint32_t>(p, 8);

    // open_existing never repairs, alone or not.
    auto existing = MappedSharedWalCoordination::open_existing(io, p);
    if (c.message.empty()) {
      // Two conditions are tested: the call succeeded, and it found a file. An absent file would
      // satisfy the first alone.
      ASSERT_TRUE(existing && *existing);
    } else {
      ASSERT_FALSE(existing);
      EXPECT_EQ(existing.error().kind(), TolveError::Kind::Corrupt);
      EXPECT_EQ(error_text(existing.error()), c.message);
      EXPECT_EQ(existing.error().to_string(), "Corrupt database: " + c.message);
    }
    // An accepted mapping has to go before the next open, which would otherwise be refused as a
    // duplicate within this process.
    existing = {};
    EXPECT_EQ(file_size(p), damaged_size);
    EXPECT_EQ(read_at<uint32_t>(p, 8), damaged_version);

    // Another process has it open: refused, and byte 0 given back.
    holder.send('o');
    // Waiting for the answer makes sure the child holds byte 0 before the open below tests whether
    // it is alone.
    ASSERT_EQ(holder.recv(), '1');
    {
      auto shared = MappedSharedWalCoordination::create_or_open(io, p);
      if (c.message.empty()) {
        ASSERT_TRUE(shared);
        EXPECT_EQ((*shared)->open_mode(), SharedWalCoordinationOpenMode::MultiProcess);
      } else {
        ASSERT_FALSE(shared);
        EXPECT_EQ(error_text(shared.error()), c.message);
        // Asked only after a refusal, since an accepted mapping rightly keeps its shared hold on
        // byte 0 and the child would not be alone.
        holder.send('p');
        EXPECT_EQ(holder.recv(), '1') << "byte 0 still held after the refusal";
      }
    }
    EXPECT_EQ(file_size(p), damaged_size);
    holder.send('r');
    // The child must have let go before the next open, or that open would count as shared and
    // refuse the file instead of repairing it.
    ASSERT_EQ(holder.recv(), '1');

    // Alone: re-initialised.
    {
      Mapping m = open_ok(io, p);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
      EXPECT_EQ(m->frame_index_block_count(), 1u);
      EXPECT_EQ(m->free_slot_bitmap(), kAllOnes);
    }
    // The repair works in both directions: the 100-byte file grows to full length and the file of
    // 86017 bytes loses its extra byte.
    EXPECT_EQ(file_size(p), SHARED_WAL_NEW_FILE_LEN);
    EXPECT_EQ(read_at<uint32_t>(p, 8), 1u);
  }
  holder.send('q');
  EXPECT_EQ(holder.wait(), 0);
}

TEST(SharedWalCoordinationFile, OpenExistingOfAMissingFileIsNone) {
  TempDir dir;
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::open_existing(io, dir / "absent-qshm");
  ASSERT_TRUE(m);
  // Absence is a successful result with no mapping in it, not an error, and the look-up does not
  // create the file.
  EXPECT_FALSE(m->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "absent-qshm"));
  // The look-up left nothing registered.
  EXPECT_TRUE(open_ok(io, dir / "absent-qshm"));
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The error kind is InternalError rather
  // than Corrupt, because the path is at fault and not a file's content.
  auto bad = MappedSharedWalCoordination::create_or_open(io, std::string("\xff\xfe-qshm"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TolveError::Kind::InternalError);
  EXPECT_EQ(error_text(bad.error()), "shared WAL coordination path is not valid UTF-8");
}

// A second open of one path in one process is refused before the file is
// opened: the first mapping's record locks, which closing any descriptor of
// the file would drop, survive it, as another process sees.
class SharedWalDuplicateOpen : public ::testing::TestWithParam<SharedWalOwnershipMode> {};

TEST_P(SharedWalDuplicateOpen, RefusedBeforeOpeningAndTheFirstMappingKeepsItsLocks) {
  TempDir dir;
  const std::string p = dir / "db-qshm";
  const std::string link = dir / "link-qshm";
  // Reports, for bytes 0..4, whether another process holds them.
  Child prober([&](Child& c) {
    while (c.recv() == 'p') {
      int fd = ::open(p.c_str(), O_RDWR);
      uint64_t held = 0;
      // Bit b of the answer is set when byte b is held, so five held bytes read as 0b11111 and
      // none as 0.
      for (uint64_t b = 0; b < 5; ++b) held |= uint64_t{!byte_free(fd, b)} << b;
      ::close(fd);
      c.send_u64(held);
    }
    return 0;
  });
  io::UnixIO io;
  // The directory has to exist for the spelling "sub/../db-qshm" to resolve to the file.
  std::filesystem::create_directories(dir / "sub");
  Mapping m = open_ok(io, p, GetParam());
  ASSERT_TRUE(m);
  std::filesystem::create_symlink(p, link);
  // With byte 0 held since the open, these four claims account for the other four bytes the child
  // probes.
  ASSERT_TRUE(m->try_acquire_writer(m->owner_record()));
  ASSERT_TRUE(m->try_acquire_checkpoint(m->owner_record()));
  ASSERT_TRUE(m->claim_reader_slot(m->owner_record(), 1));
  ASSERT_TRUE(m->claim_reader_slot(m->owner_record(), 2));
  prober.send('p');
  EXPECT_EQ(prober.recv_u64(), 0b11111u);  // byte 0 shared only, so "not free" too

  // The message names the resolved path, so one expected text serves all three spellings. It also
  // shows that duplicates are recognised by the resolved path rather than by the string passed in.
  const std::string expected = fmt::format(
      "duplicate same-process shared WAL coordination open for '{}' is unsupported; callers must reuse the "
      "existing Database/authority",
      std::filesystem::canonical(p).string());
  for (const std::string& path : {p, link, (dir / "sub/../db-qshm")}) {
    SCOPED_TRACE(path);
    auto again = MappedSharedWalCoordination::create_or_open(io, path, GetParam());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), TolveError::Kind::InternalError);
    EXPECT_EQ(error_text(again.error()), expected);
    auto existing = MappedSharedWalCoordination::open_existing(io, path, GetParam());
    ASSERT_FALSE(existing);
    EXPECT_EQ(error_text(existing.error()), expected);
  }
  // Had a refused open opened and closed the file, process-scoped record locks would be gone by
  // now and the child would find free bytes.
  prober.send('p');
  EXPECT_EQ(prober.recv_u64(), 0b11111u) << "a refused open disturbed the first mapping's locks";
  EXPECT_EQ(m->writer_owner(), m->owner_record().value);

  // Dropping the mapping frees every probed byte and also the path's registration, so the open
  // through the symlink succeeds afterwards.
  m.reset();
  prober.send('p');
  EXPECT_EQ(prober.recv_u64(), 0u);
  EXPECT_TRUE(open_ok(io, link, GetParam()));
  prober.send('q');
  EXPECT_EQ(prober.wait(), 0);
}

// Locks of an open file description would survive the closing of another descriptor, yet a
// duplicate open is refused in that mode as well.
INSTANTIATE_TEST_SUITE_P(BothLockKinds, SharedWalDuplicateOpen,
                         ::testing::Values(SharedWalOwnershipMode::ProcessScopedFcntl,
                                           SharedWalOwnershipMode::LinuxOfd),
                         [](const auto& info) { return std::string(debug_name(info.param)); });

// Many processes open one file at once. The exclusive hold on byte 0 lasts
// until the file is initialised and then turns shared in place, so exactly
// one of them finds itself alone and repairs the file, and no other sees it
// half made.
TEST(SharedWalCoordinationFile, ManyProcessesOpeningOneFileAtOnceInitialiseItOnce) {
  TempDir dir;
  constexpr int kProcs = 12;
  // Nine rounds run each starting state three times: no file, a file of 100 bytes, and a
  // full-sized file with an unsupported version.
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(round);
    const std::string p = dir / fmt::format("r{}-qshm", round);
    if (round % 3 == 1) set_size(p, 100);
    if (round % 3 == 2) {
      io::UnixIO io;
      { ASSERT_TRUE(open_ok(io, p)); }
      // The damage is done after the setup mapping is dropped, so the parent holds nothing on the
      // file when the children race for it.
      write_at<uint32_t>(p, 8, 2);
    }
    std::vector<std::unique_ptr<Child>> kids;
    for (int k = 0; k < kProcs; ++k) {
      kids.push_back(std::make_unique<Child>([&](Child& c) {
        // All children wait for the signal, which brings their opens close together instead of
        // spreading them over the time it takes to start twelve processes.
        if (c.recv() != 'g') return 1;
        io::UnixIO io;
        auto m = MappedSharedWalCoordination::create_or_open(io, p);
        c.send(!m ? 'X' : (*m)->open_mode() == SharedWalCoordinationOpenMode::Exclusive ? 'E' : 'M');
        // If the exclusive opener left early, a late child could find itself alone and report 'E'
        // too, and the count below would be wrong.
        c.recv();  // hold the mapping until every process has reported
        return 0;
      }));
    }
    for (auto& k : kids) k->send('g');
    std::string modes;
    for (auto& k : kids) modes += k->recv();
    for (auto& k : kids) k->send('q');
    for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
    // One 'E' and eleven 'M' make up all twelve answers, which leaves no room for an 'X', a failed
    // open.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), 'E'), 1) << modes;
    EXPECT_EQ(std::count(modes.begin(), modes.end(), 'M'), kProcs - 1) << modes;
    EXPECT_EQ(file_size(p), SHARED_WAL_NEW_FILE_LEN);
    EXPECT_EQ(read_at<uint32_t>(p, 8), 1u);
  }
}

TEST(SharedWalCoordinationFile, BackfillProofInstalledValidatedClearedAndSanitized) {
  TempDir dir;
  io::UnixIO io;
  const std::string p = dir / "db-qshm";
  RawFile raw(p);
  const DatabaseIdentity id{.db_page_count = 12, .db_header_crc = 0x1234abcd};
  // The published range runs from 2 backfilled frames to a max_frame of 10. The two values tried
  // below, 1 and 11, lie just outside it on either side.
  SharedWalCoordinationHeader h{.max_frame = 10, .nbackfills = 2, .transaction_count = 4, .checkpoint_seq = 1,
                                .page_size = 4096, .salt_1 = 5, .salt_2 = 6, .checksum_1 = 7, .checksum_2 = 8};
  {
    Mapping m = open_ok(io, p);
    ASSERT_TRUE(m);
    m->publish_header(h);
    auto zero = m->install_backfill_proof(0, id);
    ASSERT_FALSE(zero);
    EXPECT_EQ(error_text(zero.error()), "backfill proof requires positive nbackfills");
    for (uint64_t out_of_range : {1, 11}) {
      auto r = m->install_backfill_proof(out_of_range, id);
      ASSERT_FALSE(r);
      EXPECT_EQ(error_text(r.error()),
                fmt::format("durable backfill proof requires nbackfills within the authoritative WAL range | "
                            "nbackfills={}, authority_nbackfills=2, authority_max_frame=10",
                            out_of_range));
    }
    // The refused installs left no proof behind.
    EXPECT_FALSE(m->validate_backfill_proof(m->read_header_snapshot(), id));
    // The proof goes in while the header still says 2, and the header follows with 7. Validation
    // is then asked about the header as published.
    ASSERT_TRUE(m->install_backfill_proof(7, id));
    h.nbackfills = 7;  // the checkpoint publishes what it backfilled
    m->publish_header(h);
    EXPECT_TRUE(m->validate_backfill_proof(m->read_header_snapshot(), id));
    EXPECT_TRUE(m->sync(io, io::FileSyncType::Fsync));
    // Any other database header, or a header that moved on, is not proven.
    EXPECT_FALSE(m->validate_backfill_proof(h, {.db_page_count = 13, .db_header_crc = id.db_header_crc}));
    EXPECT_FALSE(m->validate_backfill_proof(h, {.db_page_count = 12, .db_header_crc = 0}));
    // Each field is moved by one on its own in a fresh copy, so a comparison that left out any of
    // the four would show up.
    for (auto moved : {&SharedWalCoordinationHeader::salt_1, &SharedWalCoordinationHeader::checksum_2,
                       &SharedWalCoordinationHeader::page_size, &SharedWalCoordinationHeader::checkpoint_seq}) {
      SharedWalCoordinationHeader other = h;
      other.*moved += 1;
      EXPECT_FALSE(m->validate_backfill_proof(other, id));
    }
    SharedWalCoordinationHeader more = h;
    // One frame more than the 10 the proof was made for is enough to void it.
    more.max_frame = 11;
    EXPECT_FALSE(m->validate_backfill_proof(more, id));
  }
  // A well-formed proof survives an exclusive reopen; a damaged one does not.
  {
    Mapping m = open_ok(io, p);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->validate_backfill_proof(h, id));
    // The return value tells whether anything had to be cleared: false for this intact proof, true
    // for the malformed one further down.
    EXPECT_FALSE(m->sanitize_backfill_proof_for_exclusive_open());
    // Flipping one bit is sure to change the stored checksum whatever its value. Nothing is
    // cleared at this point: the damage stays in the file for the next exclusive open to find.
    raw.write<uint32_t>(168, raw.read<uint32_t>(168) ^ 1);  // proof_crc
    EXPECT_FALSE(m->validate_backfill_proof(h, id));
  }
  {
    Mapping m = open_ok(io, p);
    ASSERT_TRUE(m);
    // The open itself did the clearing. The proof fills bytes 116 to 171, fourteen 32-bit words,
    // and all of them are zeroed, not just the state word at 116.
    for (uint64_t off = 116; off < 172; off += 4) EXPECT_EQ(raw.read<uint32_t>(off), 0u) << off;
    // State 2 is malformed whatever the rest says.
    ASSERT_TRUE(m->install_backfill_proof(7, id));
    raw.write<uint32_t>(116, 2);
    EXPECT_FALSE(m->validate_backfill_proof(h, id));
    // This time the clearing is called directly on the live mapping, without a reopen.
    EXPECT_TRUE(m->sanitize_backfill_proof_for_exclusive_open());
    EXPECT_EQ(raw.read<uint32_t>(116), 0u);
    ASSERT_TRUE(m->install_backfill_proof(7, id));
    // An explicit clear removes even a valid proof and leaves the same zeroed bytes as the repair.
    m->clear_backfill_proof();
    EXPECT_FALSE(m->validate_backfill_proof(h, id));
    for (uint64_t off = 116; off < 172; off += 4) EXPECT_EQ(raw.read<uint32_t>(off), 0u) << off;
  }
}

TEST(SharedWalCoordinationFile, CoordinationPathOfAWalPath) {
  // A trailing "-wal" is replaced, and any other name gets "-qshm" appended. Without its hyphen
  // "wal" does not count as the ending and is kept whole, while "-wal" alone leaves an empty stem.
  EXPECT_EQ(coordination_path_for_wal_path("/data/app.db-wal"), "/data/app.db-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("x"), "x-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("-wal"), "-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("wal"), "wal-qshm");
}

TEST(SharedWalCoordinationFile, OwnerRecordsAndDebugTexts) {
  const SharedOwnerRecord a = SharedOwnerRecord::next_for_process();
  const SharedOwnerRecord b = SharedOwnerRecord::next_for_process();
  EXPECT_EQ(a.pid(), static_cast<uint32_t>(::getpid()));
  EXPECT_NE(a.value & 0xffffffffu, 0u);
  // The lower half is a counter within the process, so two records taken back to back differ by
  // exactly one. Taking another record between them would break this check.
  EXPECT_EQ((b.value & 0xffffffffu), (a.value & 0xffffffffu) + 1);
  EXPECT_EQ(SharedOwnerRecord{42}.debug(), "SharedOwnerRecord(42)");
  EXPECT_EQ((SharedReaderSlot{3, 9, {42}}.debug()),
            "SharedReaderSlot { slot_index: 3, max_frame: 9, owner: SharedOwnerRecord(42) }");
  TempDir dir;
  io::UnixIO io;
  Mapping m = open_ok(io, dir / "db-qshm");
  ASSERT_TRUE(m);
  const std::string d = m->debug();
  // The text is searched for fragments, so the rest of it may vary. The base length of 4096 is the
  // header alone, and the one index block is counted separately under mapped_blocks.
  EXPECT_NE(d.find("base_len: 4096"), std::string::npos) << d;
  EXPECT_NE(d.find("ownership_mode: ProcessScopedFcntl, mapped_blocks: 1, open_mode: Exclusive"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("reader_slot_count: 64"), std::string::npos) << d;
}

}  // namespace
}  // namespace shared_wal_test

// The streaming reader of the logical log: where a log ends and why, reads
// that finish later (and shorter) than asked, sealed payloads whose
// operations cross chunk boundaries, and logs written by the writer cut at
// every byte, checked against the in-memory decoder and the independent
// reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <random>

#include "quarn_common/crc32c.h"
#include "quarn_core/coding.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"
#include "quarn_core/mvcc/persistent_storage/log_frame_decoder.h"
#include "quarn_core/mvcc/persistent_storage/streaming_reader.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/temp_dir.h"
#include "tests/test_paths.h"

namespace {

using namespace logical_log_test;
using Bytes = std::vector<uint8_t>;

// A log file over bytes whose reads may stay pending until run(), and may
// deliver fewer bytes than asked.
class BytesFile final : public io::File {
 public:
  // With the defaults a read completes inside pread with as many bytes as there are. `pending`
  // turns on both late and short reads, and the seed makes their pattern repeatable.
  explicit BytesFile(Bytes b, uint64_t seed = 0, bool pending = false) : bytes_(std::move(b)), rng_(seed), pending_(pending) {}
  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<io::Completion> pread(uint64_t pos, io::Completion c) override {
    ++reads;
    auto serve = [this, pos, c] {
      io::Buffer& buf = *c.read_buffer();
      // Testing pos first keeps the unsigned subtraction from wrapping; a read at or past the end
      // delivers 0 bytes.
      size_t n = pos < bytes_.size() ? std::min<size_t>(buf.len(), bytes_.size() - pos) : 0;
      // The result is 1 to n bytes, so a short read is never mistaken for the 0 bytes of the end
      // of the file. Reads at position 0 are not shortened.
      if (pending_ && pos > 0 && n > 1 && rng_() % 3 == 0) n = 1 + rng_() % n;  // a short read
      std::memcpy(buf.as_mut_ptr(), bytes_.data() + pos, n);
      c.complete(static_cast<int32_t>(n));
    };
    // About half of the reads are held when pending; the completion handed back is then unfinished
    // until run() serves it.
    if (pending_ && rng_() % 2 == 0) queue_.push_back(serve);
    else serve();
    return c;
  }
  // The writing calls hand the completion back without finishing it, and the tests here do not use
  // them.
  Result<io::Completion> pwrite(uint64_t, io::BufferRef, io::Completion c) override { return c; }
  Result<io::Completion> sync(io::Completion c, io::FileSyncType) override { return c; }
  Result<io::Completion> pwritev(uint64_t, std::vector<io::BufferRef>, io::Completion c) override { return c; }
  Result<uint64_t> size() const override { return bytes_.size(); }
  Result<io::Completion> truncate(uint64_t, io::Completion c) override { return c; }
  void run() {
    // A read is taken off the queue before it is served, so a completion that issues another read
    // can append to the queue, and this same loop serves that one too.
    while (!queue_.empty()) {
      auto f = std::move(queue_.front());
      queue_.pop_front();
      f();
    }
  }
  int reads = 0;

 private:
  Bytes bytes_;
  std::mt19937_64 rng_;
  bool pending_;
  std::deque<std::function<void()>> queue_;
};

// The defaulted comparison takes in the header verdict, frames, end, checksum and error text, so
// two runs are equal only if they agree on them all. header stays empty if the reader fails before
// giving a verdict.
struct ReadBack {
  std::optional<HeaderReadResult> header;
  std::vector<std::vector<ParsedOp>> frames;
  uint64_t last_valid_offset = 0;
  uint32_t running_crc = 0;
  std::string error;
  friend bool operator==(const ReadBack&, const ReadBack&) = default;
};

// Drives the reader to the end of the log, running held reads whenever it
// waits.
ReadBack read_back(const Bytes& bytes, const storage::EncryptionContext* enc = nullptr, uint64_t seed = 0,
                   bool pending = false) {
  auto file = std::make_shared<BytesFile>(bytes, seed, pending);
  std::shared_ptr<const storage::EncryptionContext> ctx;
  if (enc) ctx = std::make_shared<const storage::EncryptionContext>(*enc);
  ReadBack out;
  auto reader = StreamingLogicalLogReader::create(file, ctx);
  if (!reader) {
    out.error = reader.error().to_string();
    return out;
  }
  auto& r = **reader;
  // While is_io() holds, the reader waits for a read that may sit in the file's queue. Calling it
  // again without run() would loop forever.
  for (;;) {
    auto h = r.try_read_header_nonblock();
    if (!h) {
      out.error = h.error().to_string();
      return out;
    }
    if (h->is_io()) {
      file->run();
      continue;
    }
    out.header = h->value();
    break;
  }
  // Without a valid header no frame is asked for, and the offset and checksum are taken as the
  // header read left them.
  if (out.header == HeaderReadResult::Valid) {
    for (;;) {
      auto f = r.next_frame();
      if (!f) {
        out.error = f.error().to_string();
        return out;
      }
      if (f->is_io()) {
        file->run();
        continue;
      }
      // An empty value is the end of the log. Damaged tails arrive here too and not as errors,
      // which is why the tests look at last_valid_offset to see where reading stopped.
      if (!f->value()) break;
      out.frames.push_back(std::move(*f->value()));
    }
  }
  out.last_valid_offset = r.last_valid_offset();
  out.running_crc = r.running_crc();
  return out;
}

// What the in-memory decoder makes of the same bytes.
ReadBack image_of(const Bytes& bytes, const storage::EncryptionContext* enc = nullptr) {
  const auto img = read_log_image(bytes, enc);
  ReadBack out;
  out.header = img.header_state == LogImage::HeaderState::Valid     ? HeaderReadResult::Valid
               : img.header_state == LogImage::HeaderState::Invalid ? HeaderReadResult::Invalid
                                                                     : HeaderReadResult::NoHeader;
  for (const auto& f : img.frames) {
    // The in-memory decoder lists frames without operations, while the reader skips them; dropping
    // them here makes the two comparable.
    if (!f.ops.empty()) out.frames.push_back(f.ops);
  }
  out.last_valid_offset = img.last_valid_offset;
  // The reader's checksum is expected to be 0 as long as there is no valid header.
  out.running_crc = img.header_state == LogImage::HeaderState::Valid ? img.running_crc : 0;
  return out;
}

MemoryLog three_frames(std::mt19937_64& rng, std::vector<GeneratedTx>& txs, uint8_t version = kLogVersion,
                       const storage::EncryptionContext* enc = nullptr) {
  MemoryLog log(0xfeed, version, enc);
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    // The transactions are handed back through txs so that the caller can compare its frames with
    // their `expected` operations.
    txs.push_back(generated_tx(rng, ts, 3 + ts, ts == 2));
    EXPECT_TRUE(log.append(txs.back().ops, txs.back().op_count, ts));
  }
  return log;
}

TEST(StreamingReader, HeaderVerdicts) {
  std::mt19937_64 rng(1);
  std::vector<GeneratedTx> txs;
  const Bytes good = three_frames(rng, txs).file;
  auto with = [&](std::function<void(Bytes&)> change, bool reseal) {
    Bytes b = good;
    change(b);
    if (reseal) {
      // The checksum sits in bytes 52 to 55 and is taken over the whole 56-byte header with that
      // field zeroed. Resealing makes the changed field the reason for the verdict, not a stale
      // checksum.
      std::fill(b.begin() + 52, b.begin() + 56, 0);
      write_le32(b.data() + 52, quarn_common::crc32c(std::span<const uint8_t>(b).first(56)));
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderReadResult want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, HeaderReadResult::NoHeader},
      {"55 bytes", Bytes(good.begin(), good.begin() + 55), HeaderReadResult::NoHeader},
      {"56 zero bytes", Bytes(56, 0), HeaderReadResult::NoHeader},
      {"header length 57", with([](Bytes& b) { b[6] = 57; }, true), HeaderReadResult::Invalid},
      {"version 4", with([](Bytes& b) { b[4] = 4; }, true), HeaderReadResult::Invalid},
      {"flags 2", with([](Bytes& b) { b[5] = 2; }, true), HeaderReadResult::Invalid},
      {"reserved byte", with([](Bytes& b) { b[30] = 1; }, true), HeaderReadResult::Invalid},
      {"wrong checksum", with([](Bytes& b) { b[53] ^= 1; }, false), HeaderReadResult::Invalid},
      {"good", good, HeaderReadResult::Valid},
  };
  for (const auto& c : cases) {
    const auto got = read_back(c.bytes);
    EXPECT_EQ(got.header, c.want) << c.name << " " << got.error;
    // A good log ends at its last byte, an invalid header still counts as 56 bytes, and a missing
    // one leaves the end at 0.
    const uint64_t end = c.want == HeaderReadResult::Valid ? good.size() : c.want == HeaderReadResult::Invalid ? 56 : 0;
    EXPECT_EQ(got.last_valid_offset, end) << c.name;
  }
}

// Where the log ends, and what comes back before that point.
TEST(StreamingReader, FrameVerdicts) {
  std::mt19937_64 rng(2);
  std::vector<GeneratedTx> txs;
  const MemoryLog log = three_frames(rng, txs);
  const Bytes& good = log.file;
  const auto img = read_log_image(good, nullptr);
  ASSERT_EQ(img.frames.size(), 3u);
  // The sizes come from the in-memory decoder, and the third frame is the last, so its start is
  // found by counting back from the end.
  const size_t third = good.size() - img.frames[2].size;  // where the third frame starts
  std::vector<std::vector<ParsedOp>> all;
  for (const auto& t : txs) all.push_back(t.expected);
  const std::vector<std::vector<ParsedOp>> two(all.begin(), all.begin() + 2);

  // A fourth frame whose only operation names table 5.
  MemoryLog bad_table = log;
  Bytes op;
  ASSERT_TRUE(append_upsert_table_row_op(op, -5, false, 1, record_of({Value::integer(1)})));
  // The table id is a little-endian 32-bit field at byte 2 of the operation. It is overwritten
  // before the append, so the frame's checksum fits and the id is the one thing wrong with it.
  write_le32(op.data() + 2, 5);
  ASSERT_TRUE(bad_table.append(op, 1, 4));
  // An "MVEX" frame behind a version-2 header.
  MemoryLog mvex = log;
  mvex.header.version = kLogVersionExtensions;  // frames it as "MVEX"...
  ASSERT_TRUE(mvex.append(txs[0].ops, txs[0].op_count, 5, generated_portable_changes(txs[0])));
  Bytes mvex_in_v2 = mvex.file;
  // The three earlier frames are still read under the restored header, so the log ends exactly
  // where the "MVEX" frame starts.
  std::copy_n(log.file.begin(), 56, mvex_in_v2.begin());  // ...behind the version-2 header

  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::vector<ParsedOp>> frames;
    uint64_t end;
  };
  Bytes stray = good;
  stray.insert(stray.end(), 20, 0xab);
  Bytes off_by_one = good;
  // A frame ends in 8 bytes: a 4-byte checksum, whose first byte changes here, and then the 4-byte
  // end marker, whose last byte changes below.
  off_by_one[good.size() - 8] += 1;
  Bytes end_marker = good;
  end_marker[good.size() - 1] = 'X';
  const std::vector<Case> cases = {
      {"three frames and 20 stray bytes", stray, all, good.size()},
      {"cut frame", Bytes(good.begin(), good.end() - 3), two, third},
      {"checksum off by one", off_by_one, two, third},
      {"wrong end marker", end_marker, two, third},
      {"MVEX in a version-2 log", mvex_in_v2, all, good.size()},
      {"operation on table 5", bad_table.file, all, good.size()},
  };
  for (const auto& c : cases) {
    const auto got = read_back(c.bytes);
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.frames, c.frames) << c.name;
    EXPECT_EQ(got.last_valid_offset, c.end) << c.name;
    // Comparing the whole result with the in-memory decoder also checks the running checksum,
    // which the table does not list.
    EXPECT_EQ(got, image_of(c.bytes)) << c.name;
  }
}

TEST(StreamingReader, HeaderOnlyLogAndEmptyFrames) {
  MemoryLog log(7);
  ASSERT_TRUE(log.append({}, 0, 1));  // a frame of no operations: skipped
  std::mt19937_64 rng(3);
  const auto tx = generated_tx(rng, 2, 2, false);
  ASSERT_TRUE(log.append(tx.ops, tx.op_count, 2));
  const auto got = read_back(log.file);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], tx.expected);
  // The checksum runs through the skipped empty frame as well, so it has to match the writer's
  // after two frames although one came back.
  EXPECT_EQ(got.running_crc, log.running_crc);
  const Bytes header_only(log.file.begin(), log.file.begin() + 56);
  const auto h = read_back(header_only);
  EXPECT_TRUE(h.frames.empty());
  EXPECT_EQ(h.last_valid_offset, 56u);
  // With no frame read, the running checksum is still the seed derived from the header.
  EXPECT_EQ(h.running_crc, log.header.chain_seed());
}

// Reads that finish later, and shorter, give the same frames and end.
TEST(StreamingReader, PendingAndShortReadsChangeNothing) {
  for (const bool sealed : {false, true}) {
    const auto ctx = context_for(storage::CipherMode::Aegis256);
    std::mt19937_64 rng(4);
    MemoryLog log(0xabc, kLogVersionExtensions, sealed ? &ctx : nullptr);
    for (uint64_t ts = 1; ts <= 6; ++ts) {
      const auto tx = generated_tx(rng, ts, 1 + rng() % 40, ts % 3 == 0);
      // Odd timestamps carry portable changes and even ones do not, so both kinds of frame
      // alternate in one log.
      ASSERT_TRUE(log.append(tx.ops, tx.op_count, ts,
                             ts % 2 ? std::optional(generated_portable_changes(tx)) : std::nullopt));
    }
    const auto plain = read_back(log.file, sealed ? &ctx : nullptr);
    // The count is checked first, since two runs that both read nothing would also compare equal.
    ASSERT_EQ(plain.frames.size(), 6u) << plain.error;
    EXPECT_EQ(plain, image_of(log.file, sealed ? &ctx : nullptr));
    // A new seed gives a new pattern of held and shortened reads; the full result, including the
    // end and the checksum, has to stay the same.
    for (uint64_t seed = 1; seed <= 20; ++seed)
      EXPECT_EQ(read_back(log.file, sealed ? &ctx : nullptr, seed, true), plain) << seed;
  }
}

// Upserts whose record is a blob sized so that the operation is `len` bytes.
Bytes upsert_of_len(size_t len, int64_t rowid, std::vector<ParsedOp>& expected, uint64_t ts) {
  // The bytes around the blob depend on its length through the varints, so the size is searched
  // for: start 20 bytes below the target and grow by one.
  for (size_t blob = len > 20 ? len - 20 : 0;; ++blob) {
    const Bytes rec = record_of({Value::blob(Bytes(blob, 0x5a))});
    Bytes op;
    (void)append_upsert_table_row_op(op, -2, false, rowid, rec);
    if (op.size() == len) {
      ParsedOp p{ParsedOp::UpsertTableRow{-2, rowid, rec, false}};
      p.commit_ts = ts;
      expected.push_back(p);
      return op;
    }
    // When a length varint gets a byte longer, the operation grows by more than one and can step
    // over len. The empty result reports that, and `expected` is left untouched.
    if (op.size() > len) return {};
  }
}

// Operations that cross a chunk boundary in their head, in their length
// varint, or with an extension behind them, come back once each.
TEST(StreamingReader, SealedOperationsAcrossChunkBoundaries) {
  const auto ctx = context_for(storage::CipherMode::Aes256Gcm);
  struct Case {
    const char* name;
    size_t first_len;  // the first operation ends this far before the boundary
  };
  const std::vector<Case> cases = {{"head split 3 and 3", 3}, {"length varint split", 7}, {"exact boundary", 0}};
  for (const auto& c : cases) {
    std::vector<ParsedOp> expected;
    // The second operation starts first_len bytes before the boundary. With 3, its 6-byte head is
    // cut in half; with 7, the head and one byte of the length varint fit and the rest of the
    // varint falls in the next chunk.
    Bytes ops = upsert_of_len(kEncryptedChunkSize - c.first_len, 1, expected, 9);
    ASSERT_FALSE(ops.empty()) << c.name;
    // A length of 300 needs a two-byte varint (one byte reaches 127), without which the split at 7
    // would not fall inside it.
    const Bytes second = upsert_of_len(300, 2, expected, 9);
    ops.insert(ops.end(), second.begin(), second.end());
    // A delete whose extension crosses into a third chunk.
    Bytes filler = upsert_of_len(kEncryptedChunkSize * 2 - ops.size() - 10, 3, expected, 9);
    // The filler ends 10 bytes before the end of the second chunk, so the delete starts there and
    // its extension cannot fit.
    ops.insert(ops.end(), filler.begin(), filler.end());
    const Bytes ext = encode_delete_portable_extension(std::nullopt, record_of({Value::integer(7)}), 4);
    ASSERT_TRUE(append_delete_table_row_op(ops, -2, true, 4, ext));
    ParsedOp del{ParsedOp::DeleteTableRow{-2, 4, {}, record_of({Value::integer(7)}), true}};
    del.commit_ts = 9;
    expected.push_back(del);
    MemoryLog log(0x77, kLogVersion, &ctx);
    ASSERT_TRUE(log.append(ops, static_cast<uint32_t>(expected.size()), 9));
    const auto got = read_back(log.file, &ctx);
    ASSERT_EQ(got.frames.size(), 1u) << c.name << " " << got.error;
    EXPECT_EQ(got.frames[0], expected) << c.name;
    EXPECT_EQ(got.last_valid_offset, log.file.size()) << c.name;
  }
}

TEST(StreamingReader, SealedFramesEndTheLogWhenTheyDoNotOpen) {
  const auto ctx = context_for(storage::CipherMode::Aegis128L);
  std::mt19937_64 rng(5);
  std::vector<GeneratedTx> txs;
  const MemoryLog log = three_frames(rng, txs, kLogVersion, &ctx);
  const auto img = read_log_image(log.file, &ctx);
  ASSERT_EQ(img.frames.size(), 3u);
  const size_t third = log.file.size() - img.frames[2].size;
  // Another key opens nothing.
  Bytes k(storage::cipher_key_bytes(storage::CipherMode::Aegis128L), 0x11);
  const auto other = *storage::EncryptionContext::create(storage::CipherMode::Aegis128L,
                                                          *storage::EncryptionKey::from_bytes(k), 4096);
  const auto wrong = read_back(log.file, &other);
  EXPECT_TRUE(wrong.frames.empty());
  // The header is not sealed, so it reads under the wrong key too and the log ends right behind
  // it, at 56.
  EXPECT_EQ(wrong.last_valid_offset, 56u);
  // One nonce byte of the third frame (just before its trailer) changed;
  // the checksum resealed so that only the cipher can tell.
  Bytes b = log.file;
  // The trailer takes the last 8 bytes, so the byte at size - 9 is the last one before it.
  const size_t nonce_byte = b.size() - 9;
  b[nonce_byte] ^= 1;
  // Frame checksums are chained: this one continues from the second frame's checksum and covers
  // the third frame from its start up to the trailer.
  const uint32_t crc = quarn_common::crc32c_extend(img.frames[1].checksum,
                                                   std::span<const uint8_t>(b).subspan(third, b.size() - 8 - third));
  write_le32(b.data() + b.size() - 8, crc);
  const auto tampered = read_back(b, &ctx);
  EXPECT_EQ(tampered.frames.size(), 2u);
  EXPECT_EQ(tampered.last_valid_offset, third);
}

TEST(StreamingReader, SealedPayloadWithTrailingPlaintextEndsTheLog) {
  const auto ctx = context_for(storage::CipherMode::Aes128Gcm);
  std::vector<ParsedOp> expected;
  Bytes ops = upsert_of_len(50, 1, expected, 3);
  ops.push_back(0);  // one byte after the last operation
  MemoryLog log(0x99, kLogVersion, &ctx);
  // The extra byte is sealed along with the operation, so the payload opens and its checksum
  // holds; the fault shows up only after the single operation has been parsed.
  ASSERT_TRUE(log.append(ops, 1, 3));
  std::vector<std::string> warnings;
  auto previous = log::set_subscriber([&](log::Level l, std::string_view m) {
    if (l == log::Level::Warn) warnings.emplace_back(m);
  });
  const auto got = read_back(log.file, &ctx);
  // The subscriber refers to the local `warnings`, so the previous one is put back before an
  // ASSERT below can leave the test.
  log::set_subscriber(std::move(previous));
  EXPECT_TRUE(got.frames.empty());
  EXPECT_EQ(got.last_valid_offset, 56u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "corrupt payload: Corrupt database: encrypted payload has 1 trailing plaintext bytes after parsing all ops");
}

// Every log the writer makes, cut at every byte, reads back as the frames
// that fit, agreeing with the in-memory decoder and the independent reader.
TEST(StreamingReader, WriterLogsCutAtEveryByte) {
  const auto ctx = context_for(storage::CipherMode::Aes256Gcm);
  quarn_test::TempDir dir;
  std::string listing;
  // Numbers the four logs, giving each its own random seed, its own first MemoryLog argument and
  // its own file name.
  int n = 0;
  for (const bool sealed : {false, true}) {
    for (const bool portable : {false, true}) {
      std::mt19937_64 rng(10 + n);
      MemoryLog log(0x1000 + n, portable ? kLogVersionExtensions : kLogVersion, sealed ? &ctx : nullptr);
      for (uint64_t ts = 1; ts <= 3; ++ts) {
        const auto tx = generated_tx(rng, ts, 2 + rng() % 4, ts == 3);
        ASSERT_TRUE(log.append(tx.ops, tx.op_count, ts,
                               portable ? std::optional(generated_portable_changes(tx)) : std::nullopt));
      }
      std::vector<uint64_t> ends;
      // Both ends are included: cut 0 is an empty file and the last cut is the whole log.
      for (size_t cut = 0; cut <= log.file.size(); ++cut) {
        const Bytes b(log.file.begin(), log.file.begin() + static_cast<ptrdiff_t>(cut));
        const auto got = read_back(b, sealed ? &ctx : nullptr);
        ASSERT_EQ(got, image_of(b, sealed ? &ctx : nullptr)) << "cut " << cut;
        // One entry is added per cut, in order, so an entry's position is its cut; the script
        // below counts on that when it enumerates the line.
        ends.push_back(got.last_valid_offset);
      }
      const std::string path = dir / ("log" + std::to_string(n));
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(log.file.data()),
                                                  static_cast<std::streamsize>(log.file.size()));
      // A line holds the path, 1 or 0 for sealed, and the ends. The script splits it at blanks, so
      // the path must not contain one.
      listing += path + " " + (sealed ? "1" : "0");
      for (uint64_t e : ends) listing += " " + std::to_string(e);
      listing += "\n";
      ++n;
    }
  }
  // The independent reader: its end of the log for every cut (geometry and
  // chain only for sealed logs).
  const std::string script = std::string(quarn_test_paths::source_dir()) + "/tests/quarn_core/mvcc";
  const std::string listing_path = dir / "listing";
  // The temporary stream is closed at the end of the statement, so the listing is complete on disk
  // before python opens it.
  std::ofstream(listing_path) << listing;
  // The script cuts the same files at the same places and prints how many ends differ. Standard
  // error is merged in, so a failure to start or a traceback also lands in `out`.
  const std::string cmd =
      "python3 -c \"import sys; sys.path.insert(0, '" + script +
      "'); import logical_log_reader as r\n"
      "bad = 0\n"
      "for line in open('" + listing_path + "'):\n"
      "    p, sealed, *ends = line.split()\n"
      "    data = open(p, 'rb').read()\n"
      "    for cut, want in enumerate(ends):\n"
      "        log = r.read_log(data[:cut], 'aes256gcm' if sealed == '1' else None, None)\n"
      "        bad += log['last_valid_offset'] != int(want)\n"
      "print(bad)\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  // The independent log reader is this test's oracle: missing, it fails in CI.
  if (status != 0 && out.find("not found") != std::string::npos &&
      !quarn_test::oracle_present(false, "python3 (the logical log's reader)"))
    GTEST_SKIP();
  // The match is exact: a differing end changes the number, and an error message in the output
  // fails the test as well.
  EXPECT_EQ(out, "0\n");
}

}  // namespace

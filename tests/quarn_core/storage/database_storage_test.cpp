/*
 * Tests reading, writing and syncing database pages, plain and encrypted, through a DatabaseFile.
 * Most tests use a fixture whose file lives in memory, logs the position and length of its reads
 * and writes, and finishes an accepted request before returning, so results can be checked without
 * running an event loop. Writes are numbered by the length of that log, which lets a test aim a
 * failure at one submission. Two further tests go through real files: one for reads that finish at
 * once, one that passes a sqlite3 database through encryption and back and lets sqlite3 judge the
 * result.
 */
#include "quarn_core/storage/database_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/page.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::storage;
using io::Completion;
namespace fs = std::filesystem;

// A file in memory that records every request and can be told to fail.
class FakeFile : public io::File {
 public:
  // The whole file content, indexed by file offset: with 4096-byte pages, page n starts at (n - 1)
  // * 4096. Tests read it to see stored bytes and edit it to alter them.
  std::vector<uint8_t> data;
  struct Call {
    uint64_t pos;
    size_t len;
  };
  // The length of writes is also the number of the next write submission, so a test that arms a
  // failure after earlier writes has to clear this log first.
  std::vector<Call> reads, writes;
  // The value -1 switches a failure off, because a submission number starts at 0 and cannot match
  // it. Refused means the call itself returns an error and the completion is not finished.
  int refuse_write_call = -1;   // refuse the n-th write submission (0-based)
  int fail_write_call = -1;     // the n-th write reports an I/O error
  int short_write_call = -1;    // the n-th write reports one byte less
  bool fail_sync = false;
  bool refuse_sync = false;

  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  // Finishes the read before returning. A read past the end is not an error here: it completes
  // with the number of bytes that were there, and the storage code has to decide what a short
  // count means.
  Result<Completion> pread(uint64_t pos, Completion c) override {
    auto& buf = *c.read_buffer();
    reads.push_back({pos, buf.len()});
    // Testing pos first keeps the subtraction from wrapping below zero. With 4196 bytes of data, a
    // 4096-byte read at 4096 gives 100 and one at 8192 gives 0.
    size_t n = pos < data.size() ? std::min<size_t>(buf.len(), data.size() - pos) : 0;
    if (n) std::memcpy(buf.as_mut_ptr(), data.data() + pos, n);
    c.complete(static_cast<int32_t>(n));
    return c;
  }
  // Passes through the vectored form so that single and vectored writes share one log and one
  // numbering.
  Result<Completion> pwrite(uint64_t pos, io::BufferRef buffer, Completion c) override {
    return pwritev(pos, {std::move(buffer)}, std::move(c));
  }
  Result<Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> buffers, Completion c) override {
    int call = static_cast<int>(writes.size());
    size_t total = 0;
    for (auto& b : buffers) total += b->len();
    // Logged before the failure checks, so a refused or failed submission still takes a number and
    // shows up in the count.
    writes.push_back({pos, total});
    if (call == refuse_write_call) return Err(TolveError::internal("refused"));
    if (call == fail_write_call) {
      // The submission is accepted but its completion carries the I/O error; none of the bytes
      // have been copied into data at this point.
      c.error(CompletionError::errno_io(5));
      return c;
    }
    // Buffers land back to back from pos. The file grows when needed and any gap is filled with
    // zeros by resize.
    size_t at = pos;
    for (auto& b : buffers) {
      if (data.size() < at + b->len()) data.resize(at + b->len());
      std::memcpy(data.data() + at, b->data(), b->len());
      at += b->len();
    }
    // A short write stores all its bytes and lies only about the count, so the caller must notice
    // it from the count alone.
    c.complete(static_cast<int32_t>(call == short_write_call ? total - 1 : total));
    return c;
  }
  // Refusal is tested first and leaves the completion unfinished, while fail_sync finishes it with
  // an error. These are the two ways a caller can learn that a sync did not happen.
  Result<Completion> sync(Completion c, io::FileSyncType) override {
    if (refuse_sync) return Err(TolveError::internal("no sync"));
    if (fail_sync)
      c.error(CompletionError::errno_io(5));
    else
      c.complete(0);
    return c;
  }
  Result<uint64_t> size() const override { return data.size(); }
  Result<Completion> truncate(uint64_t len, Completion c) override {
    data.resize(len);
    c.complete(0);
    return c;
  }
};

// Shared setup for the in-memory tests. The file is declared before db because members are
// initialized in order and db is built from it; tests keep using file to inspect what db did.
class DatabaseStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFile> file = std::make_shared<FakeFile>();
  DatabaseFile db{file};
  std::shared_ptr<BufferPool> pool = BufferPool::begin_init(nullptr, kTestingArenaSize);
  std::shared_ptr<io::IO> iob = io::UnixIO::new_();

  // Builds a buffer of P bytes that all equal fill. Tests usually pass the page number as fill, so
  // a page stored at the wrong place is recognized by its content.
  io::BufferRef page_buffer(size_t P, uint8_t fill) {
    io::Buffer b = io::Buffer::new_temporary(P);
    std::memset(b.as_mut_ptr(), fill, P);
    return io::make_buffer(std::move(b));
  }

  // Reads page n into a fresh locked page; returns the completion's error.
  std::optional<CompletionError> load(const PageRef& page, size_t n, bool allow_empty, const IOContext& ctx) {
    // The lock is taken by the caller before the read starts; finishing the read, with or without
    // an error, is what releases it.
    page->set_locked();
    auto c = begin_read_page(db, *pool, page, n, allow_empty, ctx);
    EXPECT_TRUE(c.has_value());
    // Holds because the in-memory file completes inside the call, which makes the error read below
    // final.
    EXPECT_TRUE(c->finished());
    return c->get_error();
  }
};

// Uses a key of exactly the length the mode needs, with the same bytes on each call. Contexts
// built separately for one mode can therefore read each other's pages, and a differing page size
// is then the only difference between them.
IOContext encrypted(CipherMode m, size_t P = 4096) {
  std::vector<uint8_t> key(cipher_key_bytes(m), 0x33);
  return IOContext::encryption(*EncryptionContext::create(m, *EncryptionKey::from_bytes(key), P));
}

TEST(IOContext, ReservedSpaceAndDebug) {
  // The reserved space of a cipher is its nonce plus a 16-byte tag: 12 + 16 = 28 for AES-GCM, 16 +
  // 16 = 32 for the Aegis128 modes and 32 + 16 = 48 for the Aegis256 modes.
  EXPECT_EQ(reserved_space_for(IOContext::none()), 0);
  EXPECT_EQ(reserved_space_for(IOContext::checksum()), 8);
  EXPECT_EQ(reserved_space_for(encrypted(CipherMode::Aes128Gcm)), 28);
  EXPECT_EQ(reserved_space_for(encrypted(CipherMode::Aegis128X4)), 32);
  EXPECT_EQ(reserved_space_for(encrypted(CipherMode::Aegis256X2)), 48);
  EXPECT_EQ(encrypted(CipherMode::Aegis256).debug(),
            "Encryption(EncryptionContext { cipher_mode: Aegis256, page_size: 4096 })");
  EXPECT_EQ(IOContext::none().cipher_mode(), std::nullopt);
  EXPECT_EQ(encrypted(CipherMode::Aegis128L).cipher_mode(), CipherMode::Aegis128L);
}

TEST_F(DatabaseStorageTest, ReadsPagesAtTheirOffsets) {
  file->data.resize(5 * 4096);
  // Fills each page with its own number: offset 8192 gives 8192 / 4096 + 1 = 3, the first byte of
  // page 3.
  for (size_t i = 0; i < file->data.size(); i++) file->data[i] = static_cast<uint8_t>(i / 4096 + 1);
  auto c = Completion::new_read(page_buffer(4096, 0), [](io::ReadOutcome) { return std::nullopt; });
  auto r = db.read_page(3, IOContext::none(), c);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(file->reads.size(), 1u);
  EXPECT_EQ(file->reads[0].pos, 8192u);
  EXPECT_EQ(file->reads[0].len, 4096u);
  EXPECT_EQ(c.read_buffer()->data()[0], 3);

  // The page size is taken from the length of the completion's buffer. SQLite page sizes are
  // powers of two from 512 to 65536, so these are not a power of two, too small and too large.
  for (size_t bad : {1000, 256, 131072}) {
    auto c2 = Completion::new_read(page_buffer(bad, 0), [](io::ReadOutcome) { return std::nullopt; });
    auto r2 = db.read_page(1, IOContext::none(), c2);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind(), TolveError::Kind::NotADB);
    // The error comes back from the call itself, so the completion must not have been finished as
    // well; otherwise the failure would be reported twice.
    EXPECT_FALSE(c2.finished());
  }
  EXPECT_EQ(file->reads.size(), 1u);

  // Offsets past 64 bits submit nothing.
  size_t huge = size_t{1} << 62;
  // The page number fits in 64 bits but its offset does not: (2^62 - 1) * 4096 is just under 2^74.
  // A wrapped product would reach some unrelated page.
  auto c3 = Completion::new_read(page_buffer(4096, 0), [](io::ReadOutcome) { return std::nullopt; });
  auto r3 = db.read_page(huge, IOContext::none(), c3);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().to_string(), "Runtime error: integer overflow");
  auto w = db.write_page(huge, page_buffer(4096, 1), IOContext::none(), Completion::new_write([](io::WriteOutcome) {}));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), TolveError::Kind::IntegerOverflow);
  auto wv = db.write_pages(huge, 4096, {page_buffer(4096, 1)}, IOContext::none(),
                           Completion::new_write([](io::WriteOutcome) {}));
  ASSERT_FALSE(wv.has_value());
  EXPECT_EQ(wv.error().kind(), TolveError::Kind::IntegerOverflow);
  EXPECT_TRUE(file->writes.empty());
  EXPECT_EQ(file->reads.size(), 1u);
}

TEST_F(DatabaseStorageTest, EmptyAndShortReads) {
  // Holds page 1 in full, 100 bytes of page 2 and nothing of page 3. allow_empty forgives a read
  // of zero bytes but not a partial page, which is why page 2 fails even with it set.
  file->data.assign(4096 + 100, 7);
  struct Case {
    size_t page;
    bool allow_empty;
    std::optional<CompletionError> err;
    bool loaded;
  } cases[] = {
      {1, false, std::nullopt, true},
      {3, true, std::nullopt, true},
      {3, false, CompletionError::short_read(3, 4096, 0), false},
      {2, true, CompletionError::short_read(2, 4096, 100), false},
  };
  for (const Case& c : cases) {
    PageRef page = Page::new_(static_cast<int64_t>(c.page));
    // Set beforehand so that its removal by a successful read can be observed; fresh bytes from
    // the database file no longer match a tag for a log frame.
    page->set_wal_tag(5, 1);
    auto err = load(page, c.page, c.allow_empty, IOContext::none());
    EXPECT_EQ(err, c.err) << c.page;
    EXPECT_EQ(page->is_loaded(), c.loaded);
    EXPECT_FALSE(page->is_locked());
    if (c.loaded) {
      EXPECT_FALSE(page->has_wal_tag());
      // An allowed empty read leaves the page loaded with a slice of length zero, so callers must
      // check the length before they touch the bytes.
      EXPECT_EQ(page->get().as_slice().size(), c.page == 1 ? 4096u : 0u);
    }
  }
  EXPECT_EQ(CompletionError::short_read(2, 4096, 100).to_string(),
            "I/O error: short read on page 2: expected 4096 bytes, got 100");
}

// A file of the operating system is read at once, without a completion to
// wait on; its outcomes must be those of a read through a completion: the
// page's bytes, an empty page where allowed, a short read as a failed
// completion, the page never left locked.
TEST_F(DatabaseStorageTest, ReadsOfAFileOfTheSystemFinishAtOnce) {
  // A writable array is needed because mkdtemp replaces the trailing X characters in place.
  char tmpl[] = "/tmp/quarn_dbfile_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const fs::path path = dir / "short.db";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> bytes(4096 + 100);
    // The period 251 does not divide 4096 or 256, so bytes shifted by a block would not match the
    // pattern. The 100 bytes past page 1 hold 9 instead.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i < 4096 ? i % 251 : 9);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto f = iob->open_file(path.string(), io::OpenFlags::NoLock(), false);
  ASSERT_TRUE(f.has_value());
  DatabaseFile real(*f);
  struct Case {
    size_t page;
    bool allow_empty;
    std::optional<CompletionError> err;
  } cases[] = {
      {1, false, std::nullopt},
      {3, true, std::nullopt},
      {3, false, CompletionError::short_read(3, 4096, 0)},
      {2, true, CompletionError::short_read(2, 4096, 100)},
      {2, false, CompletionError::short_read(2, 4096, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    PageRef page = Page::new_(static_cast<int64_t>(c.page));
    // The page is locked here by hand because load() reads through the in-memory db, not through
    // the real file.
    page->set_locked();
    page->set_wal_tag(5, 1);
    auto r = begin_read_page(real, *pool, page, c.page, c.allow_empty, IOContext::none());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->finished());
    EXPECT_EQ(r->get_error(), c.err);
    // Nothing was made to carry an outcome that was known at once.
    EXPECT_EQ(r->is_empty(), !c.err.has_value());
    EXPECT_FALSE(page->is_locked());
    EXPECT_EQ(page->is_loaded(), !c.err.has_value());
    if (!c.err) {
      EXPECT_FALSE(page->has_wal_tag());
      auto bytes = page->get().as_slice();
      ASSERT_EQ(bytes.size(), c.page == 1 ? 4096u : 0u);
      for (size_t i = 0; i < bytes.size(); i++) ASSERT_EQ(bytes[i], i % 251) << i;
    }
  }
  // An encrypted context keeps the completion that decrypts.
  PageRef page = Page::new_(1);
  page->set_locked();
  // Page 1 of this file holds plain pattern bytes with no engine header, so decryption must fail;
  // the failure arrives in the completion and not as an error from the call.
  auto r = begin_read_page(real, *pool, page, 1, false, encrypted(CipherMode::Aegis256));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_empty());
  EXPECT_TRUE(r->finished());
  EXPECT_FALSE(r->succeeded());
  fs::remove_all(dir);
}

// Pages written under encryption reach the file encrypted, the cached
// buffers stay plain, and reading them back decrypts.
TEST_F(DatabaseStorageTest, EncryptedWritesAndReads) {
  // One mode for each reserved size: 28, 32 and 48 bytes.
  for (CipherMode m : {CipherMode::Aes256Gcm, CipherMode::Aegis128X2, CipherMode::Aegis256X4}) {
    SCOPED_TRACE(cipher_mode_debug(m));
    // Writes can only grow the file, so leftovers of the previous mode would hide a missing write
    // from the size check below.
    file->data.clear();
    IOContext ctx = encrypted(m);
    PageRef p1 = default_page1(m);
    io::BufferRef b1 = Page::lend_bytes(p1);
    // Copied before the write, since b1 shares the page's bytes and comparing it with itself
    // afterwards could not reveal encryption done in place.
    auto before = std::vector<uint8_t>(b1->data(), b1->data() + 4096);
    ASSERT_TRUE(db.write_page(1, b1, ctx, Completion::new_write([](io::WriteOutcome) {})).has_value());
    std::vector<io::BufferRef> run = {page_buffer(4096, 2), page_buffer(4096, 3)};
    ASSERT_TRUE(db.write_pages(2, 4096, run, ctx, Completion::new_write([](io::WriteOutcome) {})).has_value());
    EXPECT_EQ(std::vector<uint8_t>(b1->data(), b1->data() + 4096), before);
    EXPECT_EQ(run[0]->data()[0], 2);
    ASSERT_EQ(file->data.size(), 3 * 4096u);
    // Page 1 gets the engine's own header in place of the SQLite one, so its start is readable
    // even though the page is encrypted.
    EXPECT_EQ(0, std::memcmp(file->data.data(), "Quarn", 5));
    // Ciphertext is random-looking: one byte may match by chance, a run of 64 may not.
    EXPECT_NE(std::vector<uint8_t>(file->data.begin() + 4096, file->data.begin() + 4096 + 64),
              std::vector<uint8_t>(64, 2));

    for (size_t n = 1; n <= 3; n++) {
      PageRef page = Page::new_(static_cast<int64_t>(n));
      ASSERT_EQ(load(page, n, false, ctx), std::nullopt);
      auto got = page->get().as_slice();
      size_t R = cipher_reserved_bytes(m);
      if (n == 1) {
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), before);
      } else {
        for (size_t i = 0; i < 4096 - R; i++) ASSERT_EQ(got[i], n) << i;
        // The buffers were filled to the very end, yet the tail reads back as zeros: its place in
        // the file is taken by the tag and the nonce, so content put there is lost.
        for (size_t i = 4096 - R; i < 4096; i++) ASSERT_EQ(got[i], 0) << i;
      }
    }
    // An encrypted read of nothing is not decrypted: it is an empty read.
    PageRef past_end = Page::new_(9);
    EXPECT_EQ(load(past_end, 9, true, ctx), std::nullopt);
    EXPECT_TRUE(past_end->is_loaded());
    EXPECT_EQ(load(Page::new_(9), 9, false, ctx), CompletionError::short_read(9, 4096, 0));
  }
}

TEST_F(DatabaseStorageTest, AlteredStoredPagesFailToLoad) {
  IOContext ctx = encrypted(CipherMode::Aes256Gcm);
  ASSERT_TRUE(db.write_pages(1, 4096, {Page::lend_bytes(default_page1(CipherMode::Aes256Gcm)), page_buffer(4096, 9)}, ctx,
                             Completion::new_write([](io::WriteOutcome) {}))
                  .has_value());
  std::string logged;
  // The subscriber writes into the local string, so the previous one has to be put back before
  // logged goes out of scope.
  auto prev = log::set_subscriber([&](log::Level l, std::string_view m) {
    if (l == log::Level::Error) logged += std::string(m) + "\n";
  });
  // Offsets 20 and 99 lie in the readable part of page 1, 500 in its ciphertext and 4095 in its
  // nonce; 4096 + 17 is ciphertext of page 2 and 8191 the last byte of its nonce. All of them must
  // be covered by the tag.
  for (size_t at : {size_t{20}, size_t{99}, size_t{500}, size_t{4095}, size_t{4096 + 17}, size_t{2 * 4096 - 1}}) {
    // Restored at the end of the round so that exactly one flipped bit is tested at a time.
    auto saved = file->data;
    file->data[at] ^= 0x04;
    size_t n = at / 4096 + 1;
    PageRef page = Page::new_(static_cast<int64_t>(n));
    auto err = load(page, n, false, ctx);
    EXPECT_EQ(err, CompletionError::decryption(n)) << at;
    EXPECT_FALSE(page->is_loaded());
    EXPECT_FALSE(page->is_locked());
    file->data = saved;
  }
  log::set_subscriber(prev);
  // The completion error names the page and nothing more; the reason for the failure is found only
  // in the log.
  EXPECT_NE(logged.find("Failed to decrypt page data for page_id=1: Internal error: AES-256-GCM decryption failed: "
                        "invalid tag"),
            std::string::npos)
      << logged;
  EXPECT_EQ(CompletionError::decryption(2).to_string(), "Decryption failed for page=2");

  // A page read under a cipher of another page size is refused, not trusted.
  PageRef page = Page::new_(2);
  // The stored page has been restored and the key is the same, so the page size of 8192 against a
  // 4096-byte buffer is what makes this fail.
  EXPECT_EQ(load(page, 2, false, encrypted(CipherMode::Aes256Gcm, 8192)), CompletionError::decryption(2));
}

TEST_F(DatabaseStorageTest, ChecksumContextIsRefused) {
  file->data.assign(8192, 1);
  IOContext ctx = IOContext::checksum();
  auto w = db.write_page(1, page_buffer(4096, 0), ctx, Completion::new_write([](io::WriteOutcome) {}));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "quarndb must be recompiled with checksum feature in order to use checksums");
  auto wv = db.write_pages(1, 4096, {page_buffer(4096, 0)}, ctx, Completion::new_write([](io::WriteOutcome) {}));
  ASSERT_FALSE(wv.has_value());
  // An empty run succeeds even under this context because there is no page that would need a
  // checksum.
  EXPECT_TRUE(db.write_pages(1, 4096, {}, ctx, Completion::new_write([](io::WriteOutcome) {})).has_value());
  EXPECT_EQ(file->data, std::vector<uint8_t>(8192, 1));
  EXPECT_EQ(load(Page::new_(1), 1, false, ctx), CompletionError::checksum_not_enabled());
  // Page 5 starts at 16384, past the 8192 bytes of the file. The empty read is accepted before the
  // context is looked at, as with encryption.
  EXPECT_EQ(load(Page::new_(5), 5, true, ctx), std::nullopt);
}

TEST_F(DatabaseStorageTest, SinglePageWriteClearsDirtyOnlyOnSuccess) {
  for (bool fail : {false, true}) {
    // Restarts the numbering, so that submission 0 is this round's write.
    file->writes.clear();
    file->fail_write_call = fail ? 0 : -1;
    PageRef page = Page::new_(2);
    page->install_bytes(page_buffer(4096, 5));
    page->set_loaded();
    page->set_dirty();
    page->set_wal_tag(3, 0);
    auto c = begin_write_btree_page(db, IOContext::none(), page);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(file->writes.size(), 1u);
    EXPECT_EQ(file->writes[0].pos, 4096u);
    // A page whose write failed must stay dirty; clearing the mark would drop its changes without
    // their having reached the file.
    EXPECT_EQ(page->is_dirty(), fail);
    EXPECT_EQ(c->succeeded(), !fail);
    if (!fail) {
      EXPECT_FALSE(page->has_wal_tag());
    }
  }
}

// Runs of consecutive pages become one vectored write each.
TEST_F(DatabaseStorageTest, VectoredWritesByRun) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto first_error = std::make_shared<FirstErrorCell>();
  auto none = write_pages_vectored(db, *iob, 4096, IOContext::none(), {}, done, first_error);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // With nothing to write there is no completion that could raise the flag later, so the call has
  // to raise it itself or a waiter would wait for ever.
  EXPECT_TRUE(done->load());

  std::map<size_t, io::BufferRef> batch;
  // The ordered map yields ascending page numbers, so 3, 4, 5 and 9, 10 are found as two runs by
  // comparing neighbours.
  for (size_t n : {3, 4, 5, 9, 10}) batch[n] = page_buffer(4096, static_cast<uint8_t>(n));
  done->store(false);
  auto cs = write_pages_vectored(db, *iob, 4096, IOContext::none(), batch, done, first_error);
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ(cs->size(), 2u);
  ASSERT_EQ(file->writes.size(), 2u);
  // The first run starts at (3 - 1) * 4096 = 8192 and covers three pages, 12288 bytes.
  EXPECT_EQ(file->writes[0].pos, 2 * 4096u);
  EXPECT_EQ(file->writes[0].len, 3 * 4096u);
  EXPECT_EQ(file->writes[1].pos, 8 * 4096u);
  EXPECT_EQ(file->writes[1].len, 2 * 4096u);
  EXPECT_TRUE(done->load());
  EXPECT_EQ(first_error->get(), std::nullopt);
  for (size_t n : {3, 4, 5, 9, 10}) EXPECT_EQ(file->data[(n - 1) * 4096 + 7], n);

  // Encrypted batches store every page under its own number.
  IOContext ctx = encrypted(CipherMode::Aegis128L);
  done->store(false);
  ASSERT_TRUE(write_pages_vectored(db, *iob, 4096, ctx, batch, done, first_error).has_value());
  for (size_t n : {3, 4, 10}) {
    PageRef page = Page::new_(static_cast<int64_t>(n));
    ASSERT_EQ(load(page, n, false, ctx), std::nullopt);
    EXPECT_EQ(page->get().as_slice()[0], n);
  }
}

TEST_F(DatabaseStorageTest, VectoredWriteFailures) {
  std::map<size_t, io::BufferRef> batch;
  // Makes three runs, 1-2, 4 and 6-7, which become submissions 0, 1 and 2. The case table below
  // refers to these numbers.
  for (size_t n : {1, 2, 4, 6, 7}) batch[n] = page_buffer(4096, 1);
  // The first error recorded wins. A refusal with no earlier failure is recorded as aborted, but
  // when submission 0 has already failed, its I/O error stays even though submission 2 is then
  // refused.
  struct Case {
    const char* name;
    int refuse, fail, short_by_one;
    bool returns_error;
    std::optional<CompletionError> first;
  } cases[] = {
      {"short write", -1, -1, 1, false, CompletionError::short_write()},
      {"write error", -1, 2, -1, false, CompletionError::errno_io(5)},
      {"second run refused", 1, -1, -1, true, CompletionError::aborted()},
      {"error then refusal", 2, 0, -1, true, CompletionError::errno_io(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file->writes.clear();
    file->refuse_write_call = c.refuse;
    file->fail_write_call = c.fail;
    file->short_write_call = c.short_by_one;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto first_error = std::make_shared<FirstErrorCell>();
    auto r = write_pages_vectored(db, *iob, 4096, IOContext::none(), batch, done, first_error);
    EXPECT_EQ(!r.has_value(), c.returns_error);
    // The flag must go up on failure too, since it says that the batch has ended and not that it
    // succeeded; the outcome is in first_error.
    EXPECT_TRUE(done->load());
    EXPECT_EQ(first_error->get(), c.first);
    if (c.returns_error) {
      // Nothing is submitted after a refusal: refusing number 1 leaves two logged submissions, and
      // refusing number 2 leaves three.
      EXPECT_EQ(file->writes.size(), static_cast<size_t>(c.refuse + 1));
    }
  }
}

TEST_F(DatabaseStorageTest, SyncFlagFollowsTheSync) {
  // Mode 0 succeeds, mode 1 finishes with an error and mode 2 is refused outright. The flag has to
  // be down after all three, or the file would look as if a sync were still running.
  for (int mode = 0; mode < 3; mode++) {
    file->fail_sync = mode == 1;
    file->refuse_sync = mode == 2;
    auto syncing = std::make_shared<std::atomic<bool>>(false);
    auto c = begin_sync(db, syncing, io::FileSyncType::Fsync);
    EXPECT_EQ(c.has_value(), mode != 2);
    if (c) {
      EXPECT_EQ(c->succeeded(), mode == 0);
    }
    EXPECT_FALSE(syncing->load());
  }
}

// A real database made by sqlite3, encrypted page by page into a second file
// and decrypted back into a third: sqlite3 refuses the encrypted file and
// finds the decrypted one intact.
TEST(DatabaseFileInterop, EncryptedRoundTripThroughSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  char tmpl[] = "/tmp/quarn_dbfile_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto unix_io = io::UnixIO::new_();
  auto pool = BufferPool::begin_init(nullptr, kTestingArenaSize);
  for (CipherMode m : {CipherMode::Aes256Gcm, CipherMode::Aes128Gcm, CipherMode::Aegis256, CipherMode::Aegis128L,
                       CipherMode::Aegis128X2, CipherMode::Aegis128X4, CipherMode::Aegis256X2,
                       CipherMode::Aegis256X4}) {
    SCOPED_TRACE(cipher_mode_debug(m));
    std::string tag(cipher_mode_name(m));
    fs::path src = dir / (tag + ".db"), enc = dir / (tag + ".enc"), back = dir / (tag + ".back");
    // The reserve is set before the first table exists, so that sqlite3 lays out all pages with
    // room for the tag and nonce. The 200 rows of 500 characters are stored in both the table and
    // the index, which gives well over 20 pages.
    quarn_test::sqlite3_lines(".filectrl reserve_bytes " + std::to_string(cipher_reserved_bytes(m)) +
                                  "\nPRAGMA page_size=4096;\nCREATE TABLE t(a, b);\n"
                                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200) "
                                  "INSERT INTO t SELECT x, printf('%0500d', x) FROM c;\nCREATE INDEX tb ON t(b);\n",
                              src.string());
    size_t pages = fs::file_size(src) / 4096;
    ASSERT_GT(pages, 20u);

    IOContext ctx = encrypted(m);
    auto src_file = *unix_io->open_file(src.string(), io::OpenFlags::NoLock(), false);
    auto enc_file = *unix_io->open_file(enc.string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
    auto back_file = *unix_io->open_file(back.string(), io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
    DatabaseFile plain_db(src_file), enc_db(enc_file), back_db(back_file);

    std::map<size_t, io::BufferRef> batch;
    for (size_t n = 1; n <= pages; n++) {
      PageRef page = Page::new_(static_cast<int64_t>(n));
      page->set_locked();
      auto c = begin_read_page(plain_db, *pool, page, n, false, IOContext::none());
      ASSERT_TRUE(c.has_value() && c->succeeded());
      // Lends the page's bytes to the batch, which keeps them available after the page reference
      // ends with this iteration.
      batch[n] = Page::lend_bytes(page);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto first_error = std::make_shared<FirstErrorCell>();
    auto cs = write_pages_vectored(enc_db, *unix_io, 4096, ctx, batch, done, first_error);
    ASSERT_TRUE(cs.has_value());
    // Pages 1 to the last are consecutive, so the whole database goes out as a single run.
    ASSERT_EQ(cs->size(), 1u);
    EXPECT_TRUE(done->load());
    EXPECT_EQ(first_error->get(), std::nullopt);

    auto refused = quarn_test::sqlite3_lines("SELECT count(*) FROM t;\n", enc.string());
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused[0].find("file is not a database"), std::string::npos) << refused[0];

    for (size_t n = 1; n <= pages; n++) {
      PageRef page = Page::new_(static_cast<int64_t>(n));
      page->set_locked();
      auto c = begin_read_page(enc_db, *pool, page, n, false, ctx);
      ASSERT_TRUE(c.has_value() && c->succeeded()) << n;
      // The page has just been read and is clean; marking it dirty makes the clearing by the write
      // below visible.
      page->set_dirty();
      auto w = begin_write_btree_page(back_db, IOContext::none(), page);
      ASSERT_TRUE(w.has_value() && w->succeeded());
      EXPECT_FALSE(page->is_dirty());
    }
    auto syncing = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(begin_sync(back_db, syncing, io::FileSyncType::Fsync).has_value());
    auto out = quarn_test::sqlite3_lines("PRAGMA integrity_check;\nSELECT count(*), sum(a) FROM t;\n", back.string());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "ok");
    // The numbers 1 to 200 add up to 200 * 201 / 2 = 20100, so a lost or doubled row would show.
    EXPECT_EQ(out[1], "200|20100");
  }
  fs::remove_all(dir);
}

}  // namespace

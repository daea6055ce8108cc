/*
 * Checks the in-memory and temporary-file back ends through the shared File interface, comparing
 * sizes, stored page counts and bytes after writes, truncates and punched holes. The helpers pack
 * a whole write or read into one call and count on the completion having run before the File call
 * returns. The TempFile tests cover storage in memory, on disk and deferred, where a file starts
 * in memory and moves to disk once it outgrows its limit. Two of them steer the disk location
 * through TMPDIR, which belongs to the whole process, so they save it first and put it back at the
 * end.
 */
#include <cstring>
#include <functional>
#include <filesystem>

#include <gtest/gtest.h>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/io/buffer.h"

using namespace quarn_core;
using namespace quarn_core::io;
using io::Buffer;
using io::BufferRef;
using io::make_buffer;

namespace {

// The unchecked cast holds because `io` is a MemoryIO. Tests need the derived type for
// `stored_pages`, `has_hole` and `punch_hole`. A second call with the same path on the same `io`
// reaches the same file, so tests that want two files pass different names.
std::shared_ptr<MemoryFile> mem_file(MemoryIO& io, const char* path = "m.db") {
  return std::static_pointer_cast<MemoryFile>(*io.open_file(path, OpenFlags::Create(), false));
}

// A failed ASSERT here returns from this helper only; the calling test carries on with its next
// line.
void write_at(File& f, uint64_t pos, std::vector<uint8_t> bytes) {
  auto c = f.pwrite(pos, io::make_buffer(io::Buffer::new_(std::move(bytes))), Completion::new_write(nullptr));
  ASSERT_TRUE(c && c->succeeded());
}

// Reads `len` bytes (buffer pre-filled with 0xEE) and returns (count, bytes).
std::pair<int32_t, std::vector<uint8_t>> read_at(File& f, uint64_t pos, size_t len) {
  // 0xEE is neither zero nor a value that the tests write, so a byte that was read as zero can be
  // told from one the read never touched.
  auto buf = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(len, 0xEE)));
  // Stays -1 if the callback never runs, which keeps that case apart from a read of 0 bytes.
  int32_t got = -1;
  // The callback writes to a local by reference, so it has to run before `pread` returns.
  // Returning nullopt reports no error of its own.
  auto c = f.pread(pos, Completion::new_read(buf, [&](ReadOutcome o) -> std::optional<CompletionError> {
    got = o->second;
    return std::nullopt;
  }));
  EXPECT_TRUE(c && c->finished());
  return {got, std::vector<uint8_t>(buf->data(), buf->data() + len)};
}

TEST(MemoryIO, SparsePagesAndHoles) {
  MemoryIO io;
  auto f = mem_file(io);
  // Bytes 8190 and 8191 are the last two of page 1, and 8192 to 8199 the first eight of page 2, so
  // this one write touches two pages.
  write_at(*f, 8190, std::vector<uint8_t>(10, 0x11));
  EXPECT_EQ(*f->size(), 8200u);
  EXPECT_EQ(f->stored_pages(), 2u);  // pages 1 and 2; page 0 is a hole
  auto [n, bytes] = read_at(*f, 0, 100);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(bytes, std::vector<uint8_t>(100, 0));
  // Index 0 is offset 8188, so indexes 0 and 1 are unwritten bytes that read as zeros and index 2
  // is the first written one. The file ends at 8200, which leaves 8200 - 8188 = 12 bytes to count.
  auto [n2, across] = read_at(*f, 8188, 20);
  EXPECT_EQ(n2, 12);  // up to the end of the file
  EXPECT_EQ(across[1], 0);
  EXPECT_EQ(across[2], 0x11);
  EXPECT_EQ(across[11], 0x11);
  EXPECT_EQ(across[12], 0xEE);  // beyond the count: untouched

  auto g = mem_file(io, "far.db");
  // Page 244 starts at 244 * 4096 = 999424 and holds all ten bytes, so one page is stored although
  // the size is over a million. Everything before 999424 is a hole.
  write_at(*g, 1000000, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(*g->size(), 1000010u);
  EXPECT_EQ(g->stored_pages(), 1u);
  EXPECT_TRUE(g->has_hole(0, 999424));
  EXPECT_FALSE(g->has_hole(999424, 1));
  auto [n3, at_end] = read_at(*g, 1000010, 8);
  EXPECT_EQ(n3, 0);
  EXPECT_EQ(at_end[0], 0xEE);
}

TEST(MemoryIO, TruncateShrinksAndExtends) {
  MemoryIO io;
  auto f = mem_file(io);
  write_at(*f, 0, std::vector<uint8_t>(12288, 0x22));
  // Offset 5000 falls in page 1, so pages 0 and 1 stay and page 2 is given up.
  ASSERT_TRUE(f->truncate(5000, Completion::new_trunc(nullptr)));
  EXPECT_EQ(*f->size(), 5000u);
  EXPECT_EQ(f->stored_pages(), 2u);
  EXPECT_EQ(read_at(*f, 0, 8192).first, 5000);
  // Growing again exposes zeros, not the bytes cut off before.
  ASSERT_TRUE(f->truncate(20000, Completion::new_trunc(nullptr)));
  // Growing changes the size only; no page is stored for the new range.
  EXPECT_EQ(f->stored_pages(), 2u);
  // Index 9 is offset 4999, the last byte kept. Index 10 is offset 5000, in the same stored page,
  // where 0x22 stood before the cut, so zeros there show that the page's tail does not come back.
  auto [n, bytes] = read_at(*f, 4990, 200);
  EXPECT_EQ(n, 200);
  EXPECT_EQ(bytes[9], 0x22);
  EXPECT_EQ(bytes[10], 0);
  EXPECT_EQ(bytes[199], 0);
}

TEST(MemoryIO, PagesReusedAfterTruncateReadAsZerosWhereUnwritten) {
  MemoryIO io;
  auto f = mem_file(io);
  write_at(*f, 0, std::vector<uint8_t>(3 * kMemoryPageSize, 0x33));
  ASSERT_TRUE(f->truncate(0, Completion::new_trunc(nullptr)));
  EXPECT_EQ(f->stored_pages(), 0u);
  // Partial writes into pages taken back from the cut: the rest is zeros.
  write_at(*f, 100, std::vector<uint8_t>(10, 0x44));
  // Starts at byte 4000 of page 1 and runs 200 bytes, so 96 land in page 1 and 104 in page 2. Both
  // pages are then only partly written.
  write_at(*f, kMemoryPageSize + 4000, std::vector<uint8_t>(200, 0x55));
  auto [n, bytes] = read_at(*f, 0, kMemoryPageSize + 4200);
  ASSERT_EQ(n, static_cast<int32_t>(kMemoryPageSize + 4200));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The ranges mirror the two writes above. Every other offset must be 0, and a 0x33 there would
    // be a byte left from before the truncate.
    const uint8_t want = i >= 100 && i < 110 ? 0x44 : i >= kMemoryPageSize + 4000 ? 0x55 : 0;
    ASSERT_EQ(bytes[i], want) << "byte " << i;
  }
}

// A page taken back for an append keeps its old bytes past the end of the
// file; whatever then makes the file longer without writing them reads
// zeros there: a write past the end, a truncate that grows the file.
TEST(MemoryIO, StaleBytesPastTheEndOfAReusedPageReadAsZeros) {
  struct Case {
    const char* name;
    std::function<void(MemoryFile&)> grow;
    uint8_t last;  // the file's last byte afterwards
  };
  // Both ways of growing end at exactly two pages, so one check serves both. They differ in the
  // last byte alone: the write puts 0x66 there, the truncate leaves it 0.
  const Case cases[] = {
      {"write past the end", [](MemoryFile& f) { write_at(f, 2 * kMemoryPageSize - 1, {0x66}); }, 0x66},
      {"truncate that grows",
       [](MemoryFile& f) { ASSERT_TRUE(f.truncate(2 * kMemoryPageSize, Completion::new_trunc(nullptr))); }, 0},
  };
  for (const auto& [name, grow, last] : cases) {
    SCOPED_TRACE(name);
    MemoryIO io;
    auto f = mem_file(io);
    write_at(*f, 0, std::vector<uint8_t>(3 * kMemoryPageSize, 0x33));
    ASSERT_TRUE(f->truncate(0, Completion::new_trunc(nullptr)));
    // Appends that end inside pages taken back from the cut.
    write_at(*f, 0, std::vector<uint8_t>(10, 0x44));
    // Covers offsets 10 up to kMemoryPageSize + 10, so the file now ends ten bytes into page 1.
    // The rest of that page lies past the end, where old 0x33 bytes may remain until the file
    // grows over them.
    write_at(*f, 10, std::vector<uint8_t>(kMemoryPageSize, 0x55));
    grow(*f);
    auto [n, bytes] = read_at(*f, 0, 2 * kMemoryPageSize);
    ASSERT_EQ(n, static_cast<int32_t>(2 * kMemoryPageSize));
    for (size_t i = 0; i < bytes.size(); ++i) {
      // The first ten bytes come from the first append, the next kMemoryPageSize from the second,
      // and the very last byte from the case. All between must be zeros.
      const uint8_t want = i < 10 ? 0x44 : i < kMemoryPageSize + 10 ? 0x55 : i + 1 == bytes.size() ? last : 0;
      ASSERT_EQ(bytes[i], want) << "byte " << i;
    }
  }
}

TEST(MemoryIO, PunchHoleAndVectoredWrites) {
  MemoryIO io;
  auto f = mem_file(io);
  std::vector<io::BufferRef> bufs = {io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(4096, 1))),
                                 io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(4096, 2))),
                                 io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(4096, 3)))};
  int32_t reported = 0;
  // Three buffers share one completion, which reports their total of 3 * 4096 = 12288 rather than
  // a count for each.
  ASSERT_TRUE(f->pwritev(0, bufs, Completion::new_write([&](WriteOutcome o) { reported = *o; })));
  EXPECT_EQ(reported, 12288);
  EXPECT_EQ(read_at(*f, 8192, 1).second[0], 3);
  // The arguments are an offset and a length, so this drops pages 1 and 2 and keeps page 0. The
  // size stays 12288, and the dropped range reads as zeros.
  f->punch_hole(4096, 8192);
  EXPECT_EQ(f->stored_pages(), 1u);
  EXPECT_EQ(*f->size(), 12288u);
  EXPECT_TRUE(f->has_hole(4096, 8192));
  EXPECT_EQ(read_at(*f, 8192, 1).second[0], 0);
  // A death test runs the statement in a child process, so the abort on the unaligned offset 100
  // does not end this test run.
  EXPECT_DEATH(f->punch_hole(100, 4096), "hole must be page aligned");
}

TEST(MemoryIO, OpenRemoveAndIsolation) {
  MemoryIO io;
  auto missing = io.open_file("x", OpenFlags::None(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error (open): entity not found");
  EXPECT_TRUE(io.remove_file("never-opened"));

  auto a = mem_file(io, "x");
  write_at(*a, 0, {1, 2, 3});
  auto again = *io.open_file("x", OpenFlags::ReadOnly(), false);
  EXPECT_EQ(*again->size(), 3u);  // same file for every opener
  // Removing takes away the name, not the bytes: `a` still reads its three bytes, a plain open
  // fails, and opening with Create starts an empty file.
  ASSERT_TRUE(io.remove_file("x"));
  EXPECT_EQ(*a->size(), 3u);  // holders keep the bytes
  EXPECT_FALSE(io.open_file("x", OpenFlags::None(), false));
  EXPECT_EQ(*(*io.open_file("x", OpenFlags::Create(), false))->size(), 0u);

  // Each call hands out a separate store, so "p" written through `m1` is still empty when opened
  // through `m2`.
  auto m1 = io.get_memory_io();
  auto m2 = io.get_memory_io();
  write_at(**m1->open_file("p", OpenFlags::Create(), false), 0, {9});
  EXPECT_EQ(*(*m2->open_file("p", OpenFlags::Create(), false))->size(), 0u);
  EXPECT_FALSE(io.supports_shared_wal_coordination());
  // "p" was never opened in `io` itself, so the identity depends on the path alone and needs no
  // existing file.
  EXPECT_EQ(*io.file_id("p"), FileId::from_path_hash("p"));

  // The refusal is an error in the Result, not a successful Result holding false, which would mean
  // that the lock is taken by someone else.
  auto lock = a->shared_wal_try_lock_byte(0, true, true);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().to_string(),
            "Internal error: shared WAL coordination byte locking is not supported for this file");
}

TEST(TempFile, MemoryStoreLeavesNoTraceAndDiskStoreCleansUp) {
  auto io = std::make_shared<UnixIO>();
  // The value 2 selects memory even though a UnixIO is passed in, so no directory is made.
  auto mem = TempFile::with_temp_store(io, 2);
  ASSERT_TRUE(mem);
  EXPECT_FALSE(mem->temp_dir());
  write_at(*mem->file(), 0, {1, 2, 3});
  EXPECT_EQ(*mem->file()->size(), 3u);

  std::string dir;
  {
    auto disk = TempFile::with_temp_store(io, 1);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(disk->temp_dir());
    dir = *disk->temp_dir();
    // `rfind` with start position 0 can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind(".tmp", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir + "/quarndb_temp_file"));
    write_at(*disk->file(), 0, {4, 5});
    // Made while `disk` is still alive, so the two must have directories of their own.
    auto second = TempFile::new_(io);
    ASSERT_TRUE(second);
    EXPECT_NE(*second->temp_dir(), dir);
  }
  // `disk` went out of scope above, and its destructor must have removed the directory along with
  // the file.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace

namespace {

TEST(TempFile, FailuresLeaveNothingBehind) {
  auto io = std::make_shared<UnixIO>();
  const char* old = std::getenv("TMPDIR");
  // A copy is needed because a later `setenv` may invalidate the pointer that `getenv` returned.
  std::string saved = old ? old : "";
  char base_tmpl[] = "/tmp/quarn_tmpdir_XXXXXX";
  ASSERT_NE(mkdtemp(base_tmpl), nullptr);
  std::string base = base_tmpl;

  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so any path below this directory fails the
  // check on the path's text.
  std::string bad = base + "/\xff\xfe";
  std::filesystem::create_directory(bad);
  setenv("TMPDIR", bad.c_str(), 1);
  auto r = TempFile::new_(io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: temp file path is not valid UTF-8");
  // Whatever was made below `bad` before the path was refused must be gone again.
  EXPECT_TRUE(std::filesystem::is_empty(bad));

  setenv("TMPDIR", (base + "/missing").c_str(), 1);
  auto m = TempFile::new_(io);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "I/O error (tempdir): entity not found");

  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  std::filesystem::remove_all(base);
}

// A deferred temporary file makes nothing on disk while it is small; the
// write that passes its limit moves it to disk whole (holes and the size
// kept), and a failure to make the disk file fails that write only.
TEST(TempFile, DeferredFileMovesToDiskPastItsLimit) {
  auto io = std::make_shared<UnixIO>();
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  char base_tmpl[] = "/tmp/quarn_deferred_XXXXXX";
  ASSERT_NE(mkdtemp(base_tmpl), nullptr);
  const std::string base = base_tmpl;
  setenv("TMPDIR", base.c_str(), 1);
  const uint64_t limit = 200000;
  {
    // Lives in an inner scope so that its destructor runs before the final check that `base` is
    // empty.
    TempFile t = TempFile::deferred(io, limit);
    EXPECT_FALSE(t.temp_dir());
    write_at(*t.file(), 0, {1, 2, 3});
    write_at(*t.file(), 150000, std::vector<uint8_t>(40000, 7));  // crosses a 64 KiB chunk
    write_at(*t.file(), 199990, std::vector<uint8_t>(10, 9));                    // ends at the limit
    // The last write ends at 199990 + 10 = 200000, which reaches the limit without passing it, so
    // nothing is on disk yet.
    EXPECT_TRUE(std::filesystem::is_empty(base));

    // The next write is one byte past the limit and needs a disk file, which cannot be made in a
    // missing directory. The bytes held so far must survive, so that the same write succeeds once
    // TMPDIR is right again.
    setenv("TMPDIR", (base + "/missing").c_str(), 1);
    auto c = t.file()->pwrite(limit, make_buffer(Buffer::new_(std::vector<uint8_t>(1, 5))),
                              Completion::new_write(nullptr));
    ASSERT_FALSE(c);
    EXPECT_EQ(read_at(*t.file(), 0, 3).second, (std::vector<uint8_t>{1, 2, 3}));
    setenv("TMPDIR", base.c_str(), 1);

    write_at(*t.file(), limit, {5});
    EXPECT_FALSE(std::filesystem::is_empty(base));
    EXPECT_EQ(*t.file()->size(), limit + 1);
    EXPECT_EQ(read_at(*t.file(), 0, 4).second, (std::vector<uint8_t>{1, 2, 3, 0}));
    EXPECT_EQ(read_at(*t.file(), 100000, 4).second, std::vector<uint8_t>(4, 0));  // a hole reads as zeros
    EXPECT_EQ(read_at(*t.file(), 149999, 3).second, (std::vector<uint8_t>{0, 7, 7}));
    // Offset 199999 was written while the file was in memory, and 200000 by the write that moved
    // it, so this read spans the moment of the move.
    EXPECT_EQ(read_at(*t.file(), 199999, 2).second, (std::vector<uint8_t>{9, 5}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(base));
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  std::filesystem::remove_all(base);
}

// A completion that does not fit the call is the caller's error, on both
// back ends.
TEST(FileCalls, CompletionsThatDoNotFitAreRefused) {
  MemoryIO mio;
  auto mem = mem_file(mio);
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "quarn_file_calls.db";
  auto uio = UnixIO::new_();
  auto disk = *uio->open_file(path.string(), OpenFlags::Create(), false);
  auto data = [] { return make_buffer(Buffer::new_(std::vector<uint8_t>(16, 1))); };
  // The braced list needs one element type, hence the cast of the MemoryFile pointer to File*.
  for (File* f : {static_cast<File*>(mem.get()), disk.get()}) {
    // The calls run while this table is being built; the loop below only looks at their results.
    struct Case {
      const char* what;
      Result<Completion> r;
    } cases[] = {
        {"pread with a write completion", f->pread(0, Completion::new_write(nullptr))},
        {"pread with no completion", f->pread(0, Completion())},
        {"pwrite with no completion", f->pwrite(0, data(), Completion())},
        {"sync with no completion", f->sync(Completion(), FileSyncType::Fsync)},
        {"truncate with no completion", f->truncate(0, Completion())},
    };
    for (auto& c : cases) {
      ASSERT_FALSE(c.r) << c.what;
      EXPECT_EQ(c.r.error().kind(), TolveError::Kind::InvalidArgument) << c.what;
    }
  }
  // Lets go of the open file before its path is removed.
  disk.reset();
  std::filesystem::remove(path);
}

}  // namespace

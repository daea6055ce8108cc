// Extension file systems: registration, and the adapters held to the same
// contract as the built-in back ends over a C file system that forwards to
// real files, finishing its work in the call or on a later step.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_core/ext/extension_api.h"
#include "quarn_core/ext/vfs_list.h"
#include "quarn_core/io/buffer.h"
#include "tests/quarn_core/ext/test_vfs.h"
#include "tests/temp_dir.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::io;
using quarn_core::ext::VfsMod;
namespace ffi = quarn_ext::types;

// A heap copy, because register_vfs takes the name over. The test frees it itself only where the
// call is refused for a null record.
char* owned(const char* s) { return strdup(s); }

// The cast relies on the C struct and the C++ type having the same layout.
const ffi::VfsImpl* record(int which, const char* name) {
  return reinterpret_cast<const ffi::VfsImpl*>(test_vfs_record(which, name));
}

// Byte i is seed + 7 * i, cut to 8 bits: seed 9 gives 9, 16, 23. Buffers with different seeds
// differ at every position, so swapped or misplaced parts show up in a comparison.
BufferRef bytes_buffer(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return make_buffer(Buffer::new_(std::move(b)));
}

TEST(ExtensionVfs, RegistrationKeepsTheFirstOfAName) {
  test_vfs_reset();
  ffi::ExtensionCtx ctx{};
  const ffi::ExtensionApi api = ext::make_extension_api(&ctx);
  EXPECT_EQ(api.register_vfs(nullptr, record(1, "dup")), ffi::ResultCode::Error);
  // Refused before the name is taken: it stays the caller's.
  char* kept = owned("dup");
  EXPECT_EQ(api.register_vfs(kept, nullptr), ffi::ResultCode::Error);
  free(kept);
  // The byte 0xFF never occurs in UTF-8, so the name is refused and, as the next check shows, not
  // registered.
  EXPECT_EQ(api.register_vfs(owned("bad\xff"), record(1, "dup")), ffi::ResultCode::Error);
  EXPECT_EQ(ext::find_vfs_module("bad\xff"), nullptr);
  EXPECT_EQ(api.register_vfs(owned("dup"), record(1, "dup")), ffi::ResultCode::OK);
  // The second registration also answers OK but changes nothing: the random number 1 below comes
  // from the first record, while the second would give 2.
  EXPECT_EQ(api.register_vfs(owned("dup"), record(2, "dup")), ffi::ResultCode::OK);
  auto found = ext::find_vfs_module("dup");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->generate_random_number(), 1);
  EXPECT_EQ(VfsMod(nullptr).generate_random_number(), -1);
  EXPECT_EQ(ext::find_vfs_module("never"), nullptr);

  // Built-in file systems of a record: none without one, null entries
  // skipped, a name that is not UTF-8 refused.
  EXPECT_TRUE(ext::add_builtin_vfs_extensions(nullptr)->empty());
  // Works on a copy, so that renaming it leaves the shared static record alone.
  ffi::VfsImpl named = *record(1, "dup");
  named.name = "builtin_fs";
  const ffi::VfsImpl* table[] = {nullptr, &named};
  ffi::ExtensionApi with = api;
  with.builtin_vfs = table;
  // The count covers the null entry as well, yet the list below has a single element.
  with.builtin_vfs_count = 2;
  auto listed = ext::add_builtin_vfs_extensions(&with);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().first, "builtin_fs");
  ffi::VfsImpl bad = named;
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed. The valid entry after it does
  // not save the call: one bad name refuses the whole table.
  bad.name = "\xc3";
  table[0] = &bad;
  auto refused = ext::add_builtin_vfs_extensions(&with);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Extension error: unable to register vfs extension");
}

// Waits as the engine does: steps the back end until `c` has finished.
Result<void> wait_done(IO& io, const Completion& c) { return io.wait_for_completion(c); }

// Runs every test twice: with false an operation finishes inside the call that starts it, with
// true on a later step. The expectations are the same except where a test looks at a completion
// before waiting.
class VfsContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test_vfs_reset();
    // Must follow the reset, which would clear it again.
    test_vfs_ctl.deferred = GetParam();
  }
  void TearDown() override { test_vfs_reset(); }

  // Returns the count the callback got, -2 if it got an error, -3 if the read was refused, or -1
  // if it never ran. The callback writes to the local `got`, so the wait has to come before the
  // return.
  int32_t read_at(File& f, uint64_t pos, const BufferRef& buf) {
    int32_t got = -1;
    auto c = f.pread(pos, Completion::new_read(buf, [&](ReadOutcome o) -> std::optional<CompletionError> {
      got = o ? o->second : -2;
      return std::nullopt;
    }));
    EXPECT_TRUE(c);
    if (!c) return -3;
    // Checked before any step: already finished in immediate mode, still open in deferred mode.
    EXPECT_EQ(c->finished(), !GetParam());
    EXPECT_TRUE(wait_done(io_, *c));
    return got;
  }

  quarn_test::TempDir dir_;
  VfsMod io_{record(1, "contract")};
};

TEST_P(VfsContract, WritesReadsSizeAndTruncate) {
  auto f = *io_.open_file(dir_ / "rw.db", OpenFlags::Create(), true);
  auto data = bytes_buffer(5000, 3);
  auto wc = f->pwrite(100, data, Completion::new_write(nullptr));
  ASSERT_TRUE(wc);
  ASSERT_TRUE(wait_done(io_, *wc));
  // 100 + 5000: the write starts past the beginning, leaving a gap of 100 bytes in front.
  EXPECT_EQ(*f->size(), 5100u);

  auto buf = make_buffer(Buffer::new_temporary(5000));
  EXPECT_EQ(read_at(*f, 100, buf), 5000);
  EXPECT_EQ(std::memcmp(buf->data(), data->data(), 5000), 0);
  // Short at the end, 0 past it, the buffer's tail left as it was.
  auto tail = make_buffer(Buffer::new_(std::vector<uint8_t>(64, 0xAB)));
  // The file ends at 5100, so 10 of the 64 bytes asked for exist, and index 10 is the first byte
  // that must keep its filler.
  EXPECT_EQ(read_at(*f, 5090, tail), 10);
  EXPECT_EQ(tail->data()[10], 0xAB);
  auto past = make_buffer(Buffer::new_(std::vector<uint8_t>(16, 0xCD)));
  EXPECT_EQ(read_at(*f, 1 << 20, past), 0);
  EXPECT_EQ(past->data()[0], 0xCD);

  auto tc = f->truncate(1000, Completion::new_trunc(nullptr));
  ASSERT_TRUE(tc);
  ASSERT_TRUE(wait_done(io_, *tc));
  EXPECT_EQ(*f->size(), 1000u);
  auto sc = f->sync(Completion::new_sync(nullptr), FileSyncType::Fsync);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(wait_done(io_, *sc));
  EXPECT_EQ(test_vfs_calls.syncs, 1);
  EXPECT_EQ(test_vfs_pending(), 0);

  // The file closes with its last holder.
  EXPECT_EQ(test_vfs_calls.closes, 0);
  // wc, tc and sc are still alive here, so the close also shows that finished completions do not
  // hold the file open.
  f.reset();
  EXPECT_EQ(test_vfs_calls.closes, 1);
  EXPECT_TRUE(io_.remove_file(dir_ / "rw.db"));
  // The file is already gone, so unlink fails and the code comes back as an error text.
  EXPECT_EQ(io_.remove_file(dir_ / "rw.db").error().to_string(), "Extension error: Not Found");
}

TEST_P(VfsContract, PwritevOfNoneAndOfThreeReportsOnce) {
  auto f = *io_.open_file(dir_ / "v.db", OpenFlags::Create(), false);
  int calls = 0;
  int32_t reported = -1;
  auto count = [&](WriteOutcome o) {
    ++calls;
    reported = o ? *o : -2;
  };
  // With no parts there is nothing to wait for: the completion finishes with 0 in both modes,
  // without a call to the file system.
  auto none = f->pwritev(0, {}, Completion::new_write(count));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->finished());
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(test_vfs_calls.writes, 0);

  calls = 0;
  auto c = f->pwritev(4096, {bytes_buffer(4096, 1), bytes_buffer(4096, 2), bytes_buffer(4096, 3)},
                      Completion::new_write(count));
  ASSERT_TRUE(c);
  // All parts are submitted up front, even when none has finished yet.
  EXPECT_EQ(test_vfs_calls.writes, 3);
  if (GetParam()) {
    // Finished only after the third part.
    EXPECT_FALSE(c->finished());
    // Each step finishes one queued part, so two steps leave the third outstanding.
    ASSERT_TRUE(io_.step());
    ASSERT_TRUE(io_.step());
    EXPECT_FALSE(c->finished());
    ASSERT_TRUE(io_.step());
  }
  EXPECT_TRUE(c->finished());
  EXPECT_EQ(calls, 1);
  // The single report carries the sum of the parts, 3 * 4096. Written from offset 4096, they end
  // at 16384, the size checked next.
  EXPECT_EQ(reported, 12288);
  EXPECT_EQ(*f->size(), 4096u + 12288u);
  auto buf = make_buffer(Buffer::new_temporary(4096));
  for (int i : {1, 2, 3}) {
    // Part i belongs at 4096 * i and was filled with seed i, so this checks order as well as
    // content.
    EXPECT_EQ(read_at(*f, 4096u * static_cast<unsigned>(i), buf), 4096);
    EXPECT_EQ(std::memcmp(buf->data(), bytes_buffer(4096, static_cast<uint8_t>(i))->data(), 4096), 0) << i;
  }
}

TEST_P(VfsContract, ReadAnsweringEofWaitsForItsCallback) {
  auto f = *io_.open_file(dir_ / "eof.db", OpenFlags::Create(), false);
  ASSERT_TRUE(wait_done(io_, *f->pwrite(0, bytes_buffer(512, 9), Completion::new_write(nullptr))));
  test_vfs_ctl.read_answers_eof = true;
  auto buf = make_buffer(Buffer::new_temporary(512));
  // In deferred mode read_at also checks that the completion is still open after the EOF answer,
  // so that answer must not finish it.
  EXPECT_EQ(read_at(*f, 0, buf), 512);
  // 9 + 7: the second byte of the pattern, so real data arrived.
  EXPECT_EQ(buf->data()[1], 16);
}

// Failures the file system reports, in the call or in the callback; a made-up
// length fails the completion instead of passing for bytes transferred.
TEST_P(VfsContract, FailuresBecomeErrors) {
  auto f = *io_.open_file(dir_ / "fail.db", OpenFlags::Create(), false);
  auto page = bytes_buffer(4096, 5);
  ASSERT_TRUE(wait_done(io_, *f->pwrite(0, page, Completion::new_write(nullptr))));
  // Builds a new completion and buffer per read, so no attempt sees the outcome of an earlier one.
  auto read_c = [] { return Completion::new_read(make_buffer(Buffer::new_temporary(4096)), nullptr); };

  struct Refusal {
    int32_t op;
    const char* message;
  };
  for (const Refusal& r : {Refusal{TEST_VFS_READ, "pread failed"}, Refusal{TEST_VFS_WRITE, "pwrite failed"},
                           Refusal{TEST_VFS_SYNC, "sync failed"}, Refusal{TEST_VFS_TRUNCATE, "truncate failed"}}) {
    test_vfs_ctl.refuse = r.op;
    Result<Completion> got = r.op == TEST_VFS_READ    ? f->pread(0, read_c())
                             : r.op == TEST_VFS_WRITE ? f->pwrite(0, page, Completion::new_write(nullptr))
                             : r.op == TEST_VFS_SYNC  ? f->sync(Completion::new_sync(nullptr), FileSyncType::Fsync)
                                                      : f->truncate(0, Completion::new_trunc(nullptr));
    // A refusal comes back as the call's own error, so there is no completion to wait for. The
    // refused truncate to 0 also leaves the page in place for the reads further down.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), std::string("Extension error: ") + r.message);
  }
  test_vfs_ctl.refuse = 0;

  struct Bad {
    int32_t fail;
    int32_t skew;
    bool write;
  };
  // The first two cases report -EIO. The others bend the count for a 4096-byte page: 4097 is too
  // many for a read or a write, and 4095 is too few for a write. A read of 4095 is missing from
  // the list because a short read is a valid result at the end of a file.
  for (const Bad& b : {Bad{TEST_VFS_READ, 0, false}, Bad{TEST_VFS_WRITE, 0, true}, Bad{0, 1, false},
                       Bad{0, -1, true}, Bad{0, 1, true}}) {
    test_vfs_ctl.fail = b.fail;
    test_vfs_ctl.length_skew = b.skew;
    auto c = b.write ? f->pwrite(0, page, Completion::new_write(nullptr)) : f->pread(0, read_c());
    // The operation is accepted; the failure surfaces only through the completion.
    ASSERT_TRUE(c);
    auto waited = wait_done(io_, *c);
    ASSERT_FALSE(waited) << b.fail << " " << b.skew;
    EXPECT_TRUE(waited.error().is(TolveError::Kind::CompletionError));
    EXPECT_FALSE(c->succeeded());
  }
  test_vfs_ctl.length_skew = 0;

  // A failing part of a vectored write fails the whole, once every part has
  // finished; a refused part aborts it at once.
  test_vfs_ctl.fail = TEST_VFS_WRITE;
  // The first part succeeds and the second and third fail, yet the callback must run once, with an
  // error.
  test_vfs_ctl.fail_skip = 1;
  int calls = 0;
  auto v = f->pwritev(0, {page, page, page}, Completion::new_write([&](WriteOutcome o) {
                        ++calls;
                        EXPECT_FALSE(o);
                      }));
  ASSERT_TRUE(v);
  EXPECT_FALSE(wait_done(io_, *v));
  EXPECT_EQ(calls, 1);
  // The wait went on past the failing second part until the third had finished too.
  EXPECT_EQ(test_vfs_pending(), 0);
  test_vfs_ctl.fail = 0;
  test_vfs_ctl.refuse = TEST_VFS_WRITE;
  // Held in a variable because pwritev returns an error here, and the completion's state has to be
  // checked afterwards.
  Completion aborted = Completion::new_write(nullptr);
  auto refused = f->pwritev(0, {page, page}, aborted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Extension error: pwrite failed");
  EXPECT_TRUE(aborted.finished());
  EXPECT_FALSE(aborted.succeeded());
}

TEST_P(VfsContract, LocksSizesOpensAndSteps) {
  auto f = *io_.open_file(dir_ / "l.db", OpenFlags::Create(), false);
  EXPECT_TRUE(f->lock_file(true));
  EXPECT_TRUE(f->unlock_file());
  test_vfs_ctl.lock_code = 1;
  EXPECT_EQ(f->lock_file(false).error().to_string(), "Extension error: Error");
  EXPECT_EQ(f->unlock_file().error().to_string(), "Extension error: Error");
  test_vfs_ctl.size_fails = true;
  EXPECT_EQ(f->size().error().to_string(), "Extension error: size failed");
  // Without the create flag the open fails on a missing path.
  EXPECT_EQ(io_.open_file(dir_ / "missing.db", OpenFlags::None(), false).error().to_string(),
            "Extension error: File not found");
  // The explicit length keeps the zero byte inside the string. As a C string the path would end
  // after "a" and name another file, so it is refused before open.
  EXPECT_EQ(io_.open_file(std::string("a\0b", 3), OpenFlags::Create(), false).error().to_string(),
            "Extension error: Failed to convert path to CString");
  EXPECT_EQ(io_.remove_file(std::string("a\0b", 3)).error().to_string(),
            "Extension error: Failed to convert path to CString");
  // Stays set for the rest of the test, as do the lock and size switches; TearDown clears them.
  test_vfs_ctl.run_once_code = 9;
  EXPECT_EQ(io_.step().error().to_string(), "Extension error: Aborted");
  EXPECT_EQ(VfsMod(nullptr).step().error().to_string(), "Extension error: VFS is null");

  // No coordination of several processes.
  EXPECT_FALSE(io_.supports_shared_wal_coordination());
  EXPECT_EQ(f->shared_wal_lock_byte(0, true, false).error().to_string(),
            "Internal error: shared WAL coordination byte locking is not supported for this file");
  EXPECT_EQ(f->shared_wal_map(0, 8).error().to_string(),
            "Internal error: shared WAL coordination memory mapping is not supported for this file");
  // A lower bound only, so it depends on the machine's clock being roughly right.
  EXPECT_GT(io_.current_time_wall_clock().secs, 1700000000u);
}

// Names the runs InTheCall and Later in the test output, in place of plain indexes.
INSTANTIATE_TEST_SUITE_P(Finishing, VfsContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Later") : std::string("InTheCall"); });

}  // namespace

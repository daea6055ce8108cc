/*
 * Runs the POSIX file back end against real files in a fresh directory for each test, covering
 * opens, reads, writes, locks, shared mappings and file identity. Locks are about other processes,
 * so the locking tests fork a child that works through its own UnixIO and answers over a pipe.
 * Order matters there: whoever should hold the lock must have it before the other side tries, and
 * must keep it until that attempt has been made. The plain I/O tests share a read helper that
 * relies on completions being finished when the call returns.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/io/buffer.h"

using namespace quarn_core;
using namespace quarn_core::io;
using io::Buffer;
using io::make_buffer;

namespace {

// gtest builds a new fixture object for each test, so the directory and `io_` are not shared
// between tests.
class UnixIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn_unix_io_XXXXXX";
    // `mkdtemp` replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The locking tests expect a second process to be refused, which a value inherited from the
    // environment would prevent.
    unsetenv("TOLVE_DISABLE_FILE_LOCK");
  }
  void TearDown() override {
    unsetenv("TOLVE_DISABLE_FILE_LOCK");
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::shared_ptr<UnixIO> io_ = std::make_shared<UnixIO>();
};

// Runs `fn` in a child process; its text is sent back through a pipe.
std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe end it does not use. The parent's copy of the write end matters
    // most: while it is open, `read` never reports the end of the data.
    close(fds[0]);
    std::string out = fn();
    ssize_t w = write(fds[1], out.data(), out.size());
    (void)w;
    close(fds[1]);
    // `_exit` skips the exit handlers and static destructors that the child inherited, so the test
    // framework does not finish a second time. Objects local to `fn` are already destroyed by now.
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading, since a child with more text than the pipe holds could not exit
  // until someone read it. The status is not examined; a child that dies early sends an empty
  // string, which fails the caller's comparison.
  waitpid(pid, &status, 0);
  return out;
}

// The opened file is local, so any lock it took is released again on return.
std::string open_text(UnixIO& io, const std::string& p, OpenFlags flags) {
  auto f = io.open_file(p, flags, true);
  return f ? std::string("ok") : f.error().to_string();
}

Completion write_c() { return Completion::new_write(nullptr); }

int32_t read_at(File& f, uint64_t pos, const io::BufferRef& buf) {
  // Three results stay distinct: -1 if the callback never ran, -2 if it got an error, otherwise
  // the byte count.
  int32_t got = -1;
  auto c = f.pread(pos, Completion::new_read(buf, [&](ReadOutcome o) -> std::optional<CompletionError> {
    got = o ? o->second : -2;
    return std::nullopt;
  }));
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->finished());
  return got;
}

TEST_F(UnixIOTest, OpenFailuresCarryTheOperationAndKind) {
  auto missing = io_->open_file(path("missing.db"), OpenFlags::None(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error (open): entity not found");
  // The explicit length 3 keeps the NUL inside the string. Passed on as a C string, the path would
  // end early and name the file "a".
  auto nul = io_->open_file(std::string("a\0b", 3), OpenFlags::Create(), true);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "I/O error (open): invalid input parameter");
  // ReadOnly never creates.
  EXPECT_FALSE(io_->open_file(path("ro.db"), OpenFlags::Create() | OpenFlags::ReadOnly(), true));
  EXPECT_FALSE(std::filesystem::exists(path("ro.db")));
  auto rm = io_->remove_file(path("missing.db"));
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().to_string(), "I/O error (remove_file): entity not found");
}

TEST_F(UnixIOTest, SecondProcessCannotOpenALockedDatabase) {
  std::string p = path("locked.db");
  // `f` holds the lock for the whole table of cases below, until it is reset.
  auto f = io_->open_file(p, OpenFlags::Create(), true);
  ASSERT_TRUE(f);
  // Closing some other descriptor of the same file must not drop the lock.
  int other = ::open(p.c_str(), O_RDONLY);
  // Traditional POSIX record locks vanish when the process closes any descriptor of the file, so
  // this open and close would expose a lock of that kind.
  ASSERT_GE(other, 0);
  ::close(other);

  struct Case {
    OpenFlags flags;
    bool disable_env;
    std::string expected;
  };
  const std::string locked =
      "Locking error: Failed locking file '" + p + "'. File is locked by another process";
  const Case cases[] = {
      {OpenFlags::None(), false, locked},
      {OpenFlags::Create(), false, locked},
      {OpenFlags::ReadOnly(), false, "ok"},
      {OpenFlags::NoLock(), false, "ok"},
      {OpenFlags::None(), true, "ok"},
  };
  for (const auto& c : cases) {
    std::string got = in_child([&] {
      // Set in the child, so the parent's environment stays as it was. The value "0" still turns
      // locking off: being set is what counts.
      if (c.disable_env) setenv("TOLVE_DISABLE_FILE_LOCK", "0", 1);
      UnixIO child_io;
      return open_text(child_io, p, c.flags);
    });
    EXPECT_EQ(got, c.expected) << "flags " << c.flags.bits << " env " << c.disable_env;
  }

  // Once the holder is gone the file opens again.
  f->reset();
  EXPECT_EQ(in_child([&] {
              UnixIO child_io;
              return open_text(child_io, p, OpenFlags::None());
            }),
            "ok");
}

TEST_F(UnixIOTest, WritesReadsSizeAndTruncate) {
  auto f = *io_->open_file(path("rw.db"), OpenFlags::Create(), true);
  std::vector<uint8_t> bytes(5000);
  // Since 7 is odd, the pattern repeats only every 256 bytes, so data shifted by less than that
  // would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  auto wc = f->pwrite(100, io::make_buffer(io::Buffer::new_(bytes)), write_c());
  ASSERT_TRUE(wc);
  EXPECT_TRUE(wc->succeeded());
  EXPECT_EQ(*f->size(), 5100u);

  auto buf = io::make_buffer(io::Buffer::new_temporary(5000));
  EXPECT_EQ(read_at(*f, 100, buf), 5000);
  EXPECT_EQ(std::memcmp(buf->data(), bytes.data(), 5000), 0);

  // A read at the end reports the short count; past the end 0 bytes and the
  // buffer is left as it was.
  auto tail = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(64, 0xAB)));
  // The file ends at 100 + 5000 = 5100, so ten bytes are left from 5090 and the rest of the buffer
  // keeps 0xAB.
  EXPECT_EQ(read_at(*f, 5090, tail), 10);
  EXPECT_EQ(tail->data()[10], 0xAB);
  auto past = io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(16, 0xCD)));
  EXPECT_EQ(read_at(*f, 1 << 20, past), 0);
  EXPECT_EQ(past->data()[0], 0xCD);

  // An empty write reports 0.
  int32_t reported = -1;
  // `reported` starts at -1, so a 0 proves that the callback ran even though there was nothing to
  // write.
  auto ec = f->pwrite(0, io::make_buffer(io::Buffer::new_({})),
                      Completion::new_write([&](WriteOutcome o) { reported = *o; }));
  ASSERT_TRUE(ec);
  EXPECT_EQ(reported, 0);

  auto tc = f->truncate(1000, Completion::new_trunc(nullptr));
  ASSERT_TRUE(tc);
  EXPECT_TRUE(tc->succeeded());
  EXPECT_EQ(*f->size(), 1000u);
  for (auto t : {FileSyncType::Fsync, FileSyncType::FullFsync}) {
    auto sc = f->sync(Completion::new_sync(nullptr), t);
    ASSERT_TRUE(sc);
    EXPECT_TRUE(sc->succeeded());
  }
  // File offsets are signed, so this length has no valid form and must be refused rather than wrap
  // to a negative number.
  auto too_long = f->truncate(UINT64_MAX, Completion::new_trunc(nullptr));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "I/O error (truncate): invalid input parameter");
}

TEST_F(UnixIOTest, PwritevSpansManyCallsAndReportsOnce) {
  auto f = *io_->open_file(path("v.db"), OpenFlags::Create(), true);
  // 3000 page buffers need at least three vectored calls of 1024 entries;
  // an empty buffer among them writes nothing.
  std::vector<io::BufferRef> bufs;
  for (int i = 0; i < 3000; ++i) {
    auto b = io::make_buffer(io::Buffer::new_temporary(512));
    // The fill differs between batches: 1024 % 251 is 20 and 2048 % 251 is 40, so a batch written
    // at the wrong place shows up.
    std::memset(b->as_mut_ptr(), i % 251, 512);
    bufs.push_back(b);
    // Sits between buffers 1500 and 1501, which must still be adjacent in the file. From here on a
    // buffer's position in `bufs` is one more than its `i`.
    if (i == 1500) bufs.push_back(io::make_buffer(io::Buffer::new_({})));
  }
  int calls = 0;
  int32_t reported = 0;
  auto c = f->pwritev(4096, bufs, Completion::new_write([&](WriteOutcome o) {
    ++calls;
    reported = *o;
  }));
  ASSERT_TRUE(c);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reported, 3000 * 512);
  EXPECT_EQ(*f->size(), 4096u + 3000 * 512);
  auto buf = io::make_buffer(io::Buffer::new_temporary(512));
  // Picks the first and last buffers, the neighbours of the empty one, and those around multiples
  // of 1024. Because of the empty entry, position 2048 in the list holds i = 2047.
  for (int i : {0, 1023, 1024, 1500, 1501, 2047, 2048, 2999}) {
    EXPECT_EQ(read_at(*f, 4096 + static_cast<uint64_t>(i) * 512, buf), 512);
    EXPECT_EQ(buf->data()[0], i % 251) << i;
    EXPECT_EQ(buf->data()[511], i % 251) << i;
  }
}

TEST_F(UnixIOTest, CoordinationByteLocksAcrossProcesses) {
  std::string p = path("shm");
  auto f = *io_->open_shared_wal_file(p);
  ASSERT_TRUE(f->shared_wal_set_len(4096));
  // Runs the same steps for both kinds of byte lock. Each round unlocks before the next one
  // begins.
  for (bool posix : {true, false}) {
    ASSERT_TRUE(*f->shared_wal_try_lock_byte(120, true, posix));
    std::string got = in_child([&] {
      UnixIO child_io;
      // The child opens the file itself because a descriptor inherited through `fork` would refer
      // to the parent's open file.
      auto cf = *child_io.open_shared_wal_file(p);
      auto ex = cf->shared_wal_try_lock_byte(120, true, posix);
      auto sh = cf->shared_wal_try_lock_byte(120, false, posix);
      auto other = cf->shared_wal_try_lock_byte(121, true, posix);
      return std::to_string(*ex) + std::to_string(*sh) + std::to_string(*other);
    });
    // One digit for each attempt: exclusive on byte 120 and shared on byte 120 are both refused,
    // while byte 121 is free. Refusal is a successful Result holding false.
    EXPECT_EQ(got, "001") << "posix " << posix;
    ASSERT_TRUE(f->shared_wal_unlock_byte(120, posix));
    EXPECT_EQ(in_child([&] {
                UnixIO child_io;
                auto cf = *child_io.open_shared_wal_file(p);
                return std::to_string(*cf->shared_wal_try_lock_byte(120, true, posix));
              }),
              "1");
  }
}

// The host runs its own signal handlers without restarting system calls; a
// waiting lock interrupted by them must keep waiting.
TEST_F(UnixIOTest, WaitingByteLockSurvivesSignals) {
  std::string p = path("shm2");
  auto f = *io_->open_shared_wal_file(p);
  ASSERT_TRUE(f->shared_wal_set_len(64));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    UnixIO child_io;
    auto cf = *child_io.open_shared_wal_file(p);
    bool ok = *cf->shared_wal_try_lock_byte(3, true, true);
    char c = ok ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    // Keeps the lock for 200 ms while the parent's timer fires every 5 ms, so the wait can be
    // interrupted dozens of times.
    usleep(200 * 1000);
    _exit(0);  // releases the lock
  }
  close(ready[1]);
  char c = 0;
  // Blocks until the child reports that it has the lock. Without this the parent might take the
  // byte first and never wait.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  close(ready[0]);

  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  // The handler goes in before the timer starts and comes out after it stops, because the default
  // action of SIGALRM ends the process.
  sigaction(SIGALRM, &sa, &old);
  itimerval tv{{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &tv, nullptr);
  auto r = f->shared_wal_lock_byte(3, true, true);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(r) << r.error().to_string();
  int status;
  waitpid(pid, &status, 0);
}

TEST_F(UnixIOTest, SharedMappingOfAnUnalignedRange) {
  auto f = *io_->open_shared_wal_file(path("map"));
  ASSERT_TRUE(f->shared_wal_set_len(8192));
  long ps = sysconf(_SC_PAGESIZE);
  // `mmap` takes only page-aligned file offsets, so the mapping has to begin at `ps` and the
  // returned pointer lie 904 bytes into it. With 4096-byte pages the range is 5000 to 5100.
  auto m = f->shared_wal_map(ps + 904, 100);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->len(), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>((*m)->ptr()) % static_cast<uintptr_t>(ps), 904u);
  (*m)->ptr()[0] = 0x5A;
  auto second = *f->shared_wal_map(ps + 904, 1);
  EXPECT_EQ(second->ptr()[0], 0x5A);  // both map the same bytes of the file

  auto zero = f->shared_wal_map(0, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(),
            "Internal error: cannot mmap shared WAL coordination region with zero length");
}

TEST_F(UnixIOTest, FileIdFollowsSymbolicLinks) {
  std::string p = path("id.db");
  auto f = io_->open_file(p, OpenFlags::Create(), true);
  ASSERT_TRUE(f);
  std::filesystem::create_symlink(p, path("link.db"));
  auto a = io_->file_id(p);
  auto b = io_->file_id(path("link.db"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE(io_->open_file(path("other.db"), OpenFlags::Create(), true));
  // The handle from the line above is already closed, but the file remains, and identity is looked
  // up by path.
  EXPECT_NE(*a, *io_->file_id(path("other.db")));
  auto missing = io_->file_id(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Internal error: failed to get file identity for '" + path("none") +
                "': No such file or directory (os error 2)");
}

}  // namespace

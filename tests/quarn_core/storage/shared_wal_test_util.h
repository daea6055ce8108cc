#pragma once
// Helpers of the coordination-file tests: a scratch directory, raw access to
// the file's bytes (independent of the mapping under test), byte-lock probes
// through a descriptor of their own, and child processes driven over pipes.
//
// A child forked after the parent mapped a coordination file inherits the
// parent's registration of its path, which is not an open of its own: it
// may open the same path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "tests/temp_dir.h"

namespace shared_wal_test {

namespace fs = std::filesystem;
using namespace quarn_core;
using namespace quarn_core::storage;

using quarn_test::TempDir;

inline uint64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

template <class T>
T read_at(const std::string& p, uint64_t off) {
  T v{};
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    (void)!::pread(fd, &v, sizeof v, static_cast<off_t>(off));
    ::close(fd);
  }
  return v;
}

// Writes through a descriptor of its own. Never call while this process has
// the file mapped with record locks: closing the descriptor drops them.
template <class T>
void write_at(const std::string& p, uint64_t off, T v) {
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &v, sizeof v, static_cast<off_t>(off)), static_cast<ssize_t>(sizeof v));
  ::close(fd);
}

inline void set_size(const std::string& p, uint64_t len) {
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0);
  ::close(fd);
}

// One byte lock through `fd`: POSIX record locks, or locks of the open file
// description when `ofd`. True when granted.
inline bool try_lock(int fd, uint64_t byte, short type, bool ofd = false) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(byte);
  fl.l_len = 1;
  return ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0;
}

// Whether another process could take `byte` exclusively right now; run in a
// child that holds nothing on the byte.
inline bool byte_free(int fd, uint64_t byte) {
  if (!try_lock(fd, byte, F_WRLCK)) return false;
  try_lock(fd, byte, F_UNLCK);
  return true;
}

// A descriptor opened before the mapping and closed after it: writing the
// file through it while mapped drops no record lock.
class RawFile {
 public:
  explicit RawFile(const std::string& p) : fd_(::open(p.c_str(), O_RDWR | O_CREAT, 0644)) {}
  ~RawFile() { ::close(fd_); }
  template <class T>
  T read(uint64_t off) {
    T v{};
    EXPECT_EQ(::pread(fd_, &v, sizeof v, static_cast<off_t>(off)), static_cast<ssize_t>(sizeof v));
    return v;
  }
  template <class T>
  void write(uint64_t off, T v) {
    ASSERT_EQ(::pwrite(fd_, &v, sizeof v, static_cast<off_t>(off)), static_cast<ssize_t>(sizeof v));
  }

 private:
  int fd_;
};

// A forked child running `body` with two pipes: the parent sends bytes the
// child receives, and the other way round. The child's exit code is the
// body's result.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      in_ = down[0];
      out_ = up[1];
      ::_exit(body(*this));
    }
    ::close(down[0]);
    ::close(up[1]);
    in_ = up[0];
    out_ = down[1];
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    ::close(in_);
    ::close(out_);
  }
  void send(char c) { (void)!::write(out_, &c, 1); }
  // 0 when the other side has gone.
  char recv() {
    char c = 0;
    return ::read(in_, &c, 1) == 1 ? c : 0;
  }
  // Whether a byte from the other side is waiting.
  bool readable() {
    pollfd p{in_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void send_u64(uint64_t v) { (void)!::write(out_, &v, sizeof v); }
  uint64_t recv_u64() {
    uint64_t v = 0;
    return ::read(in_, &v, sizeof v) == sizeof v ? v : 0;
  }
  // The exit code, or 128 + signal.
  int wait() {
    int status = 0;
    waited_ = true;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    EXPECT_EQ(wait(), 128 + SIGKILL);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
};

inline std::string error_text(const TolveError& e) { return std::string(e.text()); }

}  // namespace shared_wal_test

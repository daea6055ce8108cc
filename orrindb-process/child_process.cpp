#include "orrindb-process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

extern char** environ;

namespace orrindb_process {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above standard error: a host started with its standard input
// or output closed hands out 0 or 1 for a new pipe, and dup2 onto the same
// number would keep the close-on-exec flag, so the child would lose it.
std::error_code lift(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return last_error();
  fd.reset(moved);
  return {};
}

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return last_error();
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  if (auto e = lift(read_end)) return e;
  return lift(write_end);
}

std::error_code set_nonblocking(const Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  return {};
}

// SIGPIPE blocked on the calling thread while the guard lives. A write to a
// pipe whose reader is gone raises SIGPIPE at the writing thread; when one
// did and none was pending before, it is taken off again before the old
// mask comes back, so the host never sees it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) (void)posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) (void)posix_spawnattr_destroy(&attr);
  }
};

std::expected<pid_t, std::error_code> spawn(std::span<const std::string> argv, const Fd& child_in,
                                            const Fd& child_out) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  s.actions_ok = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  s.attr_ok = true;
  // dup2 clears close-on-exec on the copies; every other descriptor of
  // ours, the pipes included, is close-on-exec and stays behind.
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, child_in.get(), STDIN_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&s.actions, child_out.get(), STDOUT_FILENO)) != 0)
    return std::unexpected(std::error_code(rc, std::system_category()));
  // The child starts with no signal blocked and SIGPIPE at its default,
  // whatever the host (Python ignores SIGPIPE) and SigpipeBlock set here.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &pipe_only)) != 0 ||
      (rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
    return std::unexpected(std::error_code(rc, std::system_category()));
  pid_t pid = 0;
  // glibc reports a failed exec (a program that does not exist, say) here,
  // as the exec's errno.
  rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

// Writes `input` to `in` and reads `out` to its end, whichever is ready,
// until both are done. Closes `in` once all is written or the child has
// closed its end.
using Clock = std::chrono::steady_clock;

// Milliseconds poll may wait before `deadline`; -1 without one.
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

std::error_code pump(Fd& in, Fd& out, std::string_view input, std::string& collected, SigpipeBlock& sigpipe,
                     const std::optional<Clock::time_point>& deadline, bool stop_on_write_error) {
  size_t written = 0;
  if (input.empty()) in.close();
  char buf[kChunk];
  while (in.open() || out.open()) {
    if (deadline && Clock::now() >= *deadline) return std::make_error_code(std::errc::timed_out);
    pollfd fds[2];
    int n = 0, in_at = -1, out_at = -1;
    if (in.open()) in_at = n, fds[n++] = pollfd{in.get(), POLLOUT, 0};
    if (out.open()) out_at = n, fds[n++] = pollfd{out.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), poll_wait(deadline)) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      const size_t len = std::min(kChunk, input.size() - written);
      ssize_t w = ::write(in.get(), input.data() + written, len);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) in.close();
      } else if (w < 0 && errno == EPIPE) {
        // The child closed its input early; it may well have answered.
        sigpipe.raised();
        in.close();
        if (stop_on_write_error) return std::make_error_code(std::errc::broken_pipe);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return last_error();
      }
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r > 0) {
        collected.append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        out.close();
      } else if (errno != EAGAIN && errno != EINTR) {
        return last_error();
      }
    }
  }
  return {};
}

std::expected<ExitStatus, std::error_code> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (kind == Kind::Exited) return std::to_string(value);
  std::string out = "signal " + std::to_string(value);
  if (const char* abbrev = sigabbrev_np(value)) out.append(" (SIG").append(abbrev).append(")");
  return out;
}

std::expected<ChildOutput, std::error_code> run(std::span<const std::string> argv, std::string_view input,
                                                const RunOptions& options) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Fd in_read, in_write, out_read, out_write;
  if (auto e = make_pipe(in_read, in_write)) return std::unexpected(e);
  if (auto e = make_pipe(out_read, out_write)) return std::unexpected(e);
  SigpipeBlock sigpipe;
  std::optional<Clock::time_point> deadline;
  if (options.deadline) deadline = Clock::now() + *options.deadline;
  auto pid = spawn(argv, in_read, out_write);
  if (!pid) return std::unexpected(pid.error());
  // Only the child holds these ends now: its exit is our end of file.
  in_read.close();
  out_write.close();

  ChildOutput result;
  std::error_code failed = set_nonblocking(in_write);
  if (!failed) failed = set_nonblocking(out_read);
  if (!failed) failed = pump(in_write, out_read, input, result.out, sigpipe, deadline, options.stop_on_write_error);
  // Our ends go before the wait: a child still writing gets a broken pipe
  // and one still reading gets end of file, so the wait cannot hang on us.
  // One we gave up on cannot hang it either: it is killed first.
  in_write.close();
  out_read.close();
  if (failed) (void)::kill(*pid, SIGKILL);
  auto status = reap(*pid);
  if (failed) return std::unexpected(failed);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace orrindb_process

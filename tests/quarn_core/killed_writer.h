#pragma once
// A writer process killed at a random point of its workload. The child runs
// the workload and reports each commit through a pipe; it dies by SIGKILL
// either when the workload reaches a chosen operation or when the parent,
// after a few commits, kills it at a moment of its own, which may fall inside
// a commit. The parent learns how many commits were reported: the file must
// then hold exactly that many, or one more (a kill inside the next commit
// may or may not have made it durable).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace killed_writer {

// What the child's workload sees.
class Child {
 public:
  Child(int fd, size_t kill_at) : fd_(fd), kill_at_(kill_at) {}
  // Called before operation `op`: dies there if that is the chosen point.
  void before(size_t op) const {
    if (op == kill_at_) ::raise(SIGKILL);
  }
  // Called after each commit returned.
  void committed() const {
    char c = 1;
    if (::write(fd_, &c, 1) != 1) ::_exit(5);
  }

 private:
  int fd_;
  size_t kill_at_;
};

// Runs `workload(child)` in a child process of `ops` operations and kills
// it: when `self_kill`, at an operation drawn from `pick`; otherwise after 2
// to 11 reported commits and a pause of up to 3 ms. The workload exits the
// child with a non-zero status on an error it did not expect. Returns the
// commits the child reported.
template <typename Workload>
size_t run(std::mt19937_64& pick, bool self_kill, size_t ops, Workload&& workload) {
  const size_t kill_at = self_kill ? 1 + pick() % (ops - 1) : SIZE_MAX;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return 0;
  }
  if (pid == 0) {
    ::close(fds[0]);
    workload(Child(fds[1], kill_at));
    ::_exit(0);
  }
  ::close(fds[1]);
  size_t commits = 0;
  char c;
  if (!self_kill) {
    const size_t wait_for = 2 + pick() % 10;
    while (commits < wait_for && ::read(fds[0], &c, 1) == 1) ++commits;
    ::usleep(static_cast<useconds_t>(pick() % 3000));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  while (::read(fds[0], &c, 1) == 1) ++commits;
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "child failed with " << WEXITSTATUS(status);
  return commits;
}

}  // namespace killed_writer

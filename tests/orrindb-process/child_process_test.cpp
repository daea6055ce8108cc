#include "orrindb-process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using orrindb_process::ExitStatus;
using orrindb_process::run;

// A shell is only the test's way to write small programs; run() starts it
// like any other program, without a shell of its own.
std::expected<orrindb_process::ChildOutput, std::error_code> sh(const std::string& script, std::string_view input = {},
                                                                std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

std::string mebibyte() {
  std::string s(1 << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ChildProcess, PassesInputThroughAndSeparatesStandardError) {
  const std::string big = mebibyte();
  // cat answers while it reads: 1 MiB each way fills both pipes at once.
  auto r = run(std::vector<std::string>{"cat"}, big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, big);
  EXPECT_TRUE(r->status.success());

  r = sh("echo to-stderr >&2; printf '%s|' \"$@\"", "", {"two words", "", "$HOME", "*"});
  ASSERT_TRUE(r) << r.error().message();
  // Words reach the program as they are: no splitting, no expansion.
  EXPECT_EQ(r->out, "two words||$HOME|*|");

  r = sh("cat", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(no_child_left());
}

TEST(ChildProcess, ProgramThatAnswersBeforeReadingCannotDeadlock) {
  const std::string big = mebibyte();
  // 2 MB of output before reading any of the 1 MiB of input: writing all
  // input first, or reading all output first, would hang here.
  auto r = sh("head -c 2000000 /dev/zero; wc -c", big);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->out.size(), 2000000u + 8u);
  EXPECT_EQ(r->out.substr(2000000), "1048576\n");
}

TEST(ChildProcess, ProgramThatLeavesItsInputUnreadIsJudgedByItsExit) {
  // The test process keeps SIGPIPE at its default: a broken pipe that
  // reached it would end the whole test binary.
  const std::string big = mebibyte();
  auto r = sh("printf done", big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "done");
  EXPECT_TRUE(r->status.success());
  r = sh("exec 0<&-; printf '[1]'; exit 4", big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "[1]");
  EXPECT_EQ(r->status.to_string(), "4");
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_TRUE(no_child_left());
}

TEST(ChildProcess, ExitStatuses) {
  struct Case {
    const char* script;
    ExitStatus::Kind kind;
    int value;
    const char* text;
  };
  for (const Case& c : {Case{"exit 0", ExitStatus::Kind::Exited, 0, "0"},
                        Case{"echo '[1,2]'; exit 1", ExitStatus::Kind::Exited, 1, "1"},
                        Case{"exit 255", ExitStatus::Kind::Exited, 255, "255"},
                        Case{"kill -9 $$", ExitStatus::Kind::Signaled, 9, "signal 9 (SIGKILL)"},
                        Case{"kill -TERM $$", ExitStatus::Kind::Signaled, 15, "signal 15 (SIGTERM)"}}) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.kind, c.kind);
    EXPECT_EQ(r->status.value, c.value);
    EXPECT_EQ(r->status.to_string(), c.text);
    EXPECT_EQ(r->status.success(), c.value == 0);
  }
  // The child starts with SIGPIPE at its default even when the host
  // ignores it, as Python does.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = sh("kill -PIPE $$");
  ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.to_string(), "signal 13 (SIGPIPE)");
}

TEST(ChildProcess, FailuresToStart) {
  auto r = run(std::vector<std::string>{"orrindb-no-such-program-here"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  // A word with a slash is a path, not looked up on PATH.
  r = run(std::vector<std::string>{"./sh"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  r = run(std::vector<std::string>{"/dev/null"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::permission_denied);
  r = run(std::vector<std::string>{}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::invalid_argument);
  r = run(std::vector<std::string>{"echo", std::string("a\0b", 3)}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::invalid_argument);
  EXPECT_TRUE(no_child_left());
}

TEST(ChildProcess, ConcurrentRunsKeepTheirOwnPipes) {
  // Runs on several threads at once, some children lingering after they
  // answered: each run gets its own output, whole, and every child is reaped.
  std::vector<std::thread> threads;
  std::vector<int> good(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 10; ++i) {
        const std::string in = std::to_string(t) + ":" + std::to_string(i);
        auto r = t % 2 ? sh("cat; sleep 0.05", in) : sh("cat", in);
        if (r && r->out == in && r->status.success()) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(good[t], 10) << t;
  EXPECT_TRUE(no_child_left());
}

TEST(ChildProcess, DeadlineAndWriteErrorKillAndReapTheChild) {
  using namespace std::chrono_literals;
  const std::vector<std::string> hang = {"sh", "-c", "exec sleep 30"};
  const auto started = std::chrono::steady_clock::now();
  auto r = run(hang, "", {.deadline = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A program that answers in time is untouched by its deadline.
  r = run(std::vector<std::string>{"cat"}, "quick", {.deadline = 10s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "quick");

  // Exits without reading: by default its answer stands, on request the
  // broken pipe is the result.
  const std::vector<std::string> deaf = {"sh", "-c", "exec true"};
  r = run(deaf, mebibyte());
  ASSERT_TRUE(r) << r.error().message();
  r = run(deaf, mebibyte(), {.deadline = std::nullopt, .stop_on_write_error = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::broken_pipe));
  // Closes its input but keeps running: killed, not waited for.
  const std::vector<std::string> closes = {"sh", "-c", "exec 0<&-; exec sleep 30"};
  r = run(closes, mebibyte(), {.deadline = std::nullopt, .stop_on_write_error = true});
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(no_child_left());
}

}  // namespace

/*
 * Runs exchange_with_command against real child processes, mostly short shell scripts. A request
 * goes to the child's standard input, and either its standard output comes back unchanged or an
 * error text names the option and what failed. Since that option name is a parameter, the same
 * exchange serves different commands.
 */
#include "tessor/src/command_exchange.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessor::exchange_with_command;

// A script that starts with exec replaces the shell, so the process killed at the deadline is the
// sleep itself and not its parent.
std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

TEST(CommandExchange, MessagesNameTheOptionAndTheFailure) {
  // More than a pipe normally holds, so a child that exits unread breaks the write instead of
  // leaving the request unnoticed in the buffer.
  const std::string mib(1 << 20, 'r');
  struct Case {
    std::vector<std::string> argv;
    std::string request;
    std::string message;
  } cases[] = {
      {{}, "", "--llm-cmd is empty"},
      {{"nosuch-command-here"}, "{}", "spawn --llm-cmd \"nosuch-command-here\": No such file or directory (os error 2)"},
      // The status is judged before the output, which is then dropped.
      {sh("printf '{}'; exit 3"), "", "--llm-cmd exited with exit status: 3"},
      {sh("kill -9 $$"), "", "--llm-cmd exited with signal: 9 (SIGKILL)"},
      {sh("printf 'ok\\377'"), "", "--llm-cmd stdout not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {sh("exec true"), mib, "write to --llm-cmd: Broken pipe (os error 32)"},
      {sh("exec sleep 30"), "", "--llm-cmd timed out after 0.3 s"},
  };
  for (const Case& c : cases) {
    auto r = exchange_with_command("--llm-cmd", c.argv, c.request, 300ms);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  auto r = exchange_with_command("--analyzer-cmd", sh("exit 1"), "", 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "--analyzer-cmd exited with exit status: 1");
  // Every child was reaped, the killed ones included.
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

TEST(CommandExchange, ReplyComesBackUntouched) {
  // A command that echoes while it reads finishes on a request larger than
  // both pipes together.
  std::string big(4 << 20, 'x');
  // The leading blank would expose any trimming.
  big.front() = ' ';
  auto r = exchange_with_command("--llm-cmd", std::vector<std::string>{"cat"}, big, 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, big);
  r = exchange_with_command("--llm-cmd", sh("printf ' {\"model\":\"m\"}\\n'"), "", 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, " {\"model\":\"m\"}\n");
}

}  // namespace

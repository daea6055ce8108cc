// The language-model command over real child processes: the probe, the
// failures each exchange can end in, and the pipes under load.
#include "tessor/src/command_llm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>

#include "orrindb-core/unicode_text.h"
#include "tessor/src/llm_request.h"
#include "tests/tessor/src/scripted_llm.h"

namespace tessor::llm {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCommand;

// Every child has been waited for: none is left, running or a zombie.
void expect_no_children() {
  // Cleared first, so a stale ECHILD from an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An unexpected success shows the model name in the assertion output.
std::string failure(const Result<CommandLlm>& r) { return r ? "<ok: " + std::string(r->model()) + ">" : r.error().display(); }
std::string failure(const Result<std::string>& r) { return r ? "<ok>" : r.error().display(); }

TEST(CommandLlm, ProbeNamesTheModel) {
  ScriptedCommand cmd;
  // Unknown keys are ignored and blanks around the reply, the no-break space included, are
  // accepted. A missing or empty model becomes "unspecified". An array is read by position, so its
  // first element is the model and an empty array names none.
  struct Case {
    std::string reply;
    std::string model;
  } cases[] = {
      {R"({"model":"gpt-x","extra":[1,{"a":null}]})", "gpt-x"},
      {"\n\t {\"model\":\"spaced\"} \u00A0\n", "spaced"},
      {"{}", "unspecified"},
      {R"({"model":""})", "unspecified"},
      {R"(["arrayed"])", "arrayed"},
      {"[]", "unspecified"},
  };
  for (const Case& c : cases) {
    cmd.reply("probe", c.reply);
    auto llm = CommandLlm::create(cmd.command());
    ASSERT_TRUE(llm) << c.reply << ": " << failure(llm);
    EXPECT_EQ(llm->model(), c.model) << c.reply;
  }
  // Each probe is exactly these bytes.
  for (const std::string& r : cmd.requests()) EXPECT_EQ(r, R"({"tessor":1,"op":"probe"})");
  // Creation runs the command exactly once per case, with no retry or second probe.
  EXPECT_EQ(cmd.requests().size(), std::size(cases));
  EXPECT_EQ(kProbeRequest.size(), 25u);
}

// Here a reply of the wrong shape is an error, whereas the analyzer's probe falls back to names
// from its command. Columns count from 1 and point at the start of the offending token: in
// {"model":"a","model":"b"} the second key begins at column 14, and in {"model":null} the null
// begins at column 10.
TEST(CommandLlm, ProbeThatNamesNoModelFailsCreation) {
  ScriptedCommand cmd;
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {R"("gpt")",
       "--llm-cmd probe did not return JSON with a model: invalid type: string \"gpt\", expected struct "
       "ProbeResponse at line 1 column 1"},
      {"", "--llm-cmd probe did not return JSON with a model: EOF while parsing a value at line 1 column 1"},
      {R"({"model":"a","model":"b"})",
       "--llm-cmd probe did not return JSON with a model: duplicate field `model` at line 1 column 14"},
      {R"({"model":null})",
       "--llm-cmd probe did not return JSON with a model: invalid type: null, expected a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    cmd.reply("probe", c.reply);
    auto llm = CommandLlm::create(cmd.command());
    ASSERT_FALSE(llm) << c.reply;
    EXPECT_EQ(llm.error().kind(), ErrorKind::LlmFailed);
    // The detail is the bare message; display() puts the code and "LLM backend error" in front of
    // it.
    EXPECT_EQ(llm.error().detail(), c.message) << c.reply;
  }
}

TEST(CommandLlm, CommandLineSplitAtWhiteSpace) {
  for (std::string blank : {"", "   ", "\t\n\u3000"}) {
    auto llm = CommandLlm::create(blank);
    ASSERT_FALSE(llm);
    EXPECT_EQ(llm.error().display(), "TES-E050 LLM backend error: --llm-cmd is empty");
  }
  ScriptedCommand cmd;
  cmd.reply("probe", R"({"model":"m"})");
  // Several blanks between words, and a no-break space, are one separator.
  std::string spaced = cmd.command();
  // Just the first blank is widened, to four characters of three kinds. If any of them were not a
  // separator, or an empty word were kept between them, the count of three words would change.
  spaced.replace(spaced.find(' '), 1, " \t\u00A0 ");
  auto llm = CommandLlm::create("  " + spaced + "  ");
  ASSERT_TRUE(llm) << failure(llm);
  ASSERT_EQ(llm->argv().size(), 3u);
  EXPECT_EQ(llm->argv()[0], "python3");
}

TEST(CommandLlm, ExchangeFailures) {
  ScriptedCommand cmd;
  cmd.reply("probe", R"({"model":"m"})");
  // One instance serves all the failures below, because complete starts the command afresh and the
  // script's settings can change between calls.
  auto llm = CommandLlm::create(cmd.command());
  ASSERT_TRUE(llm) << failure(llm);
  const std::string request = R"({"tessor":1,"op":"verify"})";

  // A valid reply does not rescue a failing exit; the status comes first.
  cmd.reply("verify", "\xFF");
  cmd.set("verify", ".exit", "3");
  EXPECT_EQ(failure(llm->complete(request)), "TES-E050 LLM backend error: --llm-cmd exited with exit status: 3");
  // The reply is still the single bad byte. Only the exit status changed, and now the encoding
  // error surfaces, which shows that the status had been judged first.
  cmd.set("verify", ".exit", "0");
  EXPECT_EQ(failure(llm->complete(request)),
            "TES-E050 LLM backend error: --llm-cmd stdout not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // The object before the bad byte is 14 bytes long, so the reported index, counted from 0, is 14.
  cmd.reply("verify", "{\"results\":[]}\xFF");
  EXPECT_EQ(failure(llm->complete(request)),
            "TES-E050 LLM backend error: --llm-cmd stdout not UTF-8: invalid utf-8 sequence of 1 bytes from index 14");
  // The invalid reply is still set, but death by signal is reported ahead of it, just as a
  // non-zero exit is.
  cmd.set("verify", ".kill", "");
  EXPECT_EQ(failure(llm->complete(request)),
            "TES-E050 LLM backend error: --llm-cmd exited with signal: 9 (SIGKILL)");

  // The reply comes back untrimmed and unparsed.
  ScriptedCommand plain;
  plain.reply("enrich", " \n not json at all\n");
  // run needs only the split words and no probe, so this script has no probe reply set.
  auto reply = CommandLlm::run(orrindb_core::split_command_line(plain.command()), R"({"tessor":1,"op":"enrich"})");
  ASSERT_TRUE(reply) << failure(reply);
  EXPECT_EQ(*reply, " \n not json at all\n");

  auto nosuch = CommandLlm::create("nosuch-llm-command --flag");
  ASSERT_FALSE(nosuch);
  EXPECT_EQ(nosuch.error().detail(),
            "spawn --llm-cmd \"nosuch-llm-command\": No such file or directory (os error 2)");
}

TEST(CommandLlm, HungCommandIsKilledAtTheDeadline) {
  ScriptedCommand cmd;
  cmd.reply("probe", R"({"model":"m"})");
  // The 5 s limit covers this probe; the run below passes its own 300 ms, so the interpreter's
  // start-up is not held to the short limit.
  auto llm = CommandLlm::create(cmd.command(), 5s);
  ASSERT_TRUE(llm) << failure(llm);
  cmd.set("ground", ".sleep", "30");
  const auto start = std::chrono::steady_clock::now();
  auto r = CommandLlm::run(llm->argv(), R"({"tessor":1,"op":"ground"})", 300ms);
  EXPECT_EQ(failure(r), "TES-E050 LLM backend error: --llm-cmd timed out after 0.3 s");
  // Far below the 30 s sleep, so the call must have returned by killing the child and not by
  // waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A hung probe fails creation the same way.
  cmd.set("probe", ".sleep", "30");
  auto hung = CommandLlm::create(cmd.command(), 300ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().detail(), "--llm-cmd timed out after 0.3 s");
  // Checked after both timeouts, so a child that was killed but not waited for would show up here
  // as a zombie.
  expect_no_children();
}

TEST(CommandLlm, PipesUnderLoad) {
  // Not ignored here: a write into a closed pipe must not end the test.
  struct sigaction old{};
  // With the default action a write to a pipe without a reader ends the whole process, so the
  // exchange itself has to turn that signal into an error. The previous action is put back at the
  // end because it is shared by the process.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  // An echo that answers while it reads finishes.
  const std::string big(4 << 20, 'x');
  auto echoed = CommandLlm::run(std::vector<std::string>{"cat"}, big);
  ASSERT_TRUE(echoed) << failure(echoed);
  EXPECT_EQ(echoed->size(), big.size());

  // A command that exits without reading its request.
  auto closed = CommandLlm::run(std::vector<std::string>{"true"}, std::string(1 << 20, 'y'));
  // The child's exit status is 0 here, so the broken write alone makes the exchange fail.
  EXPECT_EQ(failure(closed), "TES-E050 LLM backend error: write to --llm-cmd: Broken pipe (os error 32)");
  expect_no_children();
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace tessor::llm

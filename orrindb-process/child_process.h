#pragma once
// One exchange with a child process: start a program without a shell, hand
// it a text on its standard input, collect all of its standard output, and
// reap it. Standard error is the host's own, so whatever the program
// complains about reaches the host's terminal or log unchanged.
//
// Input and output are pumped together (poll on both pipes), so a program
// that answers before it has read all of its input cannot deadlock against
// a full pipe. A program that closes its input early is not an error: the
// rest of the input is dropped and its exit status and output decide.
//
// Thread rule: run() may be called from several threads at once. It blocks
// the calling thread until the child has ended or its deadline passed. The
// pipes are close-on-exec, so a child started on another thread meanwhile
// does not inherit them (it would hold the output pipe open). While it
// writes, run() blocks SIGPIPE on the calling thread only, so a child that
// exits early cannot kill a host that has not ignored the signal.
//
// Every child that was started is waited for before run() returns, also on
// a failure to write or read, so no zombie is left behind.
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace orrindb_process {

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the number of the terminating signal

  bool success() const { return kind == Kind::Exited && value == 0; }
  // "1" for an exit code, "signal 9 (SIGKILL)" for a signal.
  std::string to_string() const;
};

struct ChildOutput {
  std::string out;  // all of standard output, as bytes
  ExitStatus status;
};

// A child past its deadline, or one whose input could not be written when
// `stop_on_write_error` asks for that, is killed with SIGKILL and reaped
// before run() returns: a hung command must not hold its caller for ever,
// nor be left running once its answer can no longer be trusted.
struct RunOptions {
  // Counted from the start of the child; none waits as long as it takes.
  std::optional<std::chrono::milliseconds> deadline;
  // Off: a child that closes its input early may still answer (the rest of
  // the input is dropped). On: the write's error (EPIPE) is the result.
  bool stop_on_write_error = false;
};

// Starts argv[0] with the further words as its arguments (looked up on PATH
// when it has no slash; the host's environment and working directory),
// writes `input` to it and closes its standard input, reads its standard
// output to the end and waits for it. The operating system's error for a
// program that cannot be started (as ENOENT for one that does not exist)
// or a pipe that fails; EINVAL for an empty argv or a word holding a NUL;
// std::errc::timed_out for a child killed at its deadline.
std::expected<ChildOutput, std::error_code> run(std::span<const std::string> argv, std::string_view input,
                                                const RunOptions& options = {});

}  // namespace orrindb_process

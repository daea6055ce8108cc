/*
 * Runs one child process for one request and sorts the outcome into the child's output or a single
 * message. The checks go from the run itself to the exit status and then to the encoding of the
 * output, and the first that fails words the message. Nothing is kept between calls.
 */
#include "tessor/src/command_exchange.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "orrindb-process/child_process.h"
#include "quarn_common/debug_quote.h"
#include "quarn_common/utf8_fault.h"

namespace tessor {
namespace {

std::string os_text(std::error_code e) { return fmt::format("{} (os error {})", e.message(), e.value()); }

// Cuts the seven characters of "signal " and puts "signal: " in front of the rest, so it depends
// on to_string beginning with that word for every status other than Exited.
std::string status_text(const orrindb_process::ExitStatus& s) {
  if (s.kind == orrindb_process::ExitStatus::Kind::Exited) return fmt::format("exit status: {}", s.value);
  // ExitStatus words a signal as "signal 9 (SIGKILL)".
  return "signal: " + s.to_string().substr(std::string_view("signal ").size());
}

}  // namespace

std::expected<std::string, std::string> exchange_with_command(std::string_view flag,
                                                              std::span<const std::string> argv,
                                                              std::string_view request,
                                                              std::chrono::milliseconds deadline) {
  // The spawn message below reads argv[0], which needs at least one word.
  if (argv.empty()) return std::unexpected(fmt::format("{} is empty", flag));
  auto done = orrindb_process::run(argv, request, {.deadline = deadline, .stop_on_write_error = true});
  if (!done) {
    const std::error_code e = done.error();
    // Divided as a double to keep parts of a second: 1500 ms reads as "1.5 s".
    if (e == std::errc::timed_out)
      return std::unexpected(
          fmt::format("{} timed out after {} s", flag, static_cast<double>(deadline.count()) / 1000.0));
    if (e == std::errc::broken_pipe) return std::unexpected(fmt::format("write to {}: {}", flag, os_text(e)));
    // Everything else fails before the child runs: the pipes, or the program
    // that cannot be started.
    return std::unexpected(fmt::format("spawn {} {}: {}", flag, quarn_common::debug_quote(argv[0]), os_text(e)));
  }
  if (!done->status.success())
    return std::unexpected(fmt::format("{} exited with {}", flag, status_text(done->status)));
  if (auto fault = quarn_common::utf8_fault(done->out))
    return std::unexpected(fmt::format("{} stdout not UTF-8: {}", flag, *fault));
  return std::move(done->out);
}

}  // namespace tessor

#pragma once
// One request to a configured command (the LLM command, the external
// analyzer command): a fresh child per request, started without a shell,
// the request on its standard input, the reply its whole standard output.
// Standard error stays the host's. Both commands word their failures the
// same way, each under its own option name ("--llm-cmd", "--analyzer-cmd"),
// so the wording lives here once; callers wrap the text in their own error.
//
// The exchange has a deadline: a command that hangs is killed and reaped,
// and so is one whose request could not be written, so a pass can neither
// block for ever nor leave a process behind.
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessor {

// Runs `argv` with `request` and returns its standard output untouched, or
// the failure's message:
//   spawn {flag} "{program}": {system text} (os error {n})
//   write to {flag}: {system text} (os error {n})
//   {flag} exited with exit status: {code}   (also signal: 9 (SIGKILL))
//   {flag} stdout not UTF-8: invalid utf-8 sequence of 1 bytes from index {i}
//   {flag} timed out after {seconds} s
// The exit status is judged before the output's encoding.
std::expected<std::string, std::string> exchange_with_command(std::string_view flag,
                                                              std::span<const std::string> argv,
                                                              std::string_view request,
                                                              std::chrono::milliseconds deadline);

}  // namespace tessor

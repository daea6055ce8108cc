#pragma once
// The language-model backend over an external command: each request starts
// the command afresh (no shell; the command text split at White_Space),
// writes the request to its standard input and takes its whole standard
// output as the reply. The command is probed once when the backend is made,
// and names its model in the probe's reply.
//
// Every exchange is bounded by a deadline: a command that hangs is killed
// and reaped and the exchange fails, so a pass cannot block for ever.
// Failures are TES-E050 with the exchange's message under "--llm-cmd"; the
// grounding command uses the same words.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/llm_backend.h"

namespace tessor::llm {

inline constexpr std::chrono::milliseconds kDefaultCommandDeadline{120'000};

class CommandLlm final : public LlmBackend {
 public:
  // Splits `command`, probes it and learns the model: "--llm-cmd is empty",
  // the exchange's failure, or "--llm-cmd probe did not return JSON with a
  // model: {reader error} at line {} column {}". A probe naming no model
  // (or "") gives "unspecified".
  static Result<CommandLlm> create(std::string_view command,
                                   std::chrono::milliseconds deadline = kDefaultCommandDeadline);
  // One exchange with a fresh child.
  static Result<std::string> run(std::span<const std::string> argv, std::string_view request,
                                 std::chrono::milliseconds deadline = kDefaultCommandDeadline);

  std::string_view model() const override { return model_; }
  Result<std::string> complete(std::string_view request) override { return run(argv_, request, deadline_); }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  CommandLlm(std::vector<std::string> argv, std::string model, std::chrono::milliseconds deadline)
      : argv_(std::move(argv)), model_(std::move(model)), deadline_(deadline) {}

  std::vector<std::string> argv_;
  std::string model_;
  std::chrono::milliseconds deadline_;
};

}  // namespace tessor::llm

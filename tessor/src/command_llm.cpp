/*
 * Sends language-model requests to a configured command and reports failures as LlmFailed. create
 * splits the command, probes it through run, the same path complete uses later, and builds the
 * backend only when the probe reply can be read.
 */
#include "tessor/src/command_llm.h"

#include "tessor/src/command_exchange.h"
#include "tessor/src/llm_reply.h"
#include "tessor/src/llm_request.h"
#include "tessor/src/unicode_text.h"

namespace tessor::llm {

namespace {

constexpr std::string_view kFlag = "--llm-cmd";

}  // namespace

Result<std::string> CommandLlm::run(std::span<const std::string> argv, std::string_view request,
                                    std::chrono::milliseconds deadline) {
  auto reply = exchange_with_command(kFlag, argv, request, deadline);
  if (!reply) return Err(ErrorKind::LlmFailed, std::move(reply).error());
  return std::move(*reply);
}

Result<CommandLlm> CommandLlm::create(std::string_view command, std::chrono::milliseconds deadline) {
  std::vector<std::string> argv = orrindb_core::split_command_line(command);
  if (argv.empty()) return Err(ErrorKind::LlmFailed, std::string(kFlag) + " is empty");
  // run has already made the failure an LlmFailed error, so TTRY hands it on without wrapping it
  // again.
  const std::string reply = TTRY(run(argv, kProbeRequest, deadline));
  // Unlike the analyzer command's probe, an unreadable reply has no fallback and ends the
  // creation.
  auto model = read_probe(reply);
  if (!model)
    return Err(ErrorKind::LlmFailed,
               std::string(kFlag) + " probe did not return JSON with a model: " + std::move(model).error());
  if (model->empty()) *model = "unspecified";
  return CommandLlm(std::move(argv), std::move(*model), deadline);
}

}  // namespace tessor::llm

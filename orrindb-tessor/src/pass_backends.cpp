/*
 * Builds the main and the grounding backend by the same rule: a command wins over a model name,
 * and with neither the pointer stays null without an error.
 */
#include "orrindb-tessor/src/pass_backends.h"

#include "orrindb-llm/src/resolve.h"
#include "tessor/src/command_llm.h"

namespace orrindb_tessor {

namespace {

tessor::Result<std::unique_ptr<tessor::llm::LlmBackend>> backend(const std::optional<std::string>& command,
                                                                 const std::optional<std::string>& model,
                                                                 std::chrono::milliseconds deadline) {
  if (command) {
    auto made = TTRY(tessor::llm::CommandLlm::create(*command, deadline));
    return std::make_unique<tessor::llm::CommandLlm>(std::move(made));
  }
  if (model) return orrindb_llm::resolve(*model);
  return nullptr;
}

}  // namespace

tessor::Result<PassBackends> pass_backends(const PassSetup& setup) {
  PassBackends out;
  // Made one after the other; if the grounding backend fails, the main one is destroyed with `out`
  // on return.
  out.main = TTRY(backend(setup.llm_cmd, setup.model, setup.command_deadline));
  out.ground = TTRY(backend(setup.ground_cmd, setup.ground_model, setup.command_deadline));
  return out;
}

}  // namespace orrindb_tessor

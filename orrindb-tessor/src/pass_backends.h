#pragma once
// The language-model backends a pass makes from its configured commands,
// owned for the length of the pass.
#include <optional>

#include "orrindb-tessor/src/engine_pass.h"
#include "tessor/src/command_llm.h"

namespace orrindb_tessor {

struct CommandBackends {
  std::optional<tessor::llm::CommandLlm> main;
  std::optional<tessor::llm::CommandLlm> ground;

  LlmBackends borrow() { return {main ? &*main : nullptr, ground ? &*ground : nullptr}; }
};

// The main backend from `llm_cmd`, then the grounding one from `ground_cmd`,
// each probed once; the first failure is the pass's.
tessor::Result<CommandBackends> command_backends(const PassSetup& setup);

}  // namespace orrindb_tessor

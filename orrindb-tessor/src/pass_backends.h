#pragma once
// The language-model backends a pass makes from its configured commands or
// model names, owned for the length of the pass.
#include <memory>

#include "orrindb-tessor/src/engine_pass.h"
#include "tessor/src/llm_backend.h"

namespace orrindb_tessor {

struct PassBackends {
  std::unique_ptr<tessor::llm::LlmBackend> main;
  std::unique_ptr<tessor::llm::LlmBackend> ground;

  LlmBackends borrow() { return {main.get(), ground.get()}; }
};

// The main backend from `llm_cmd` (probed once), else from `model` through
// the HTTP backends' choice; then the grounding one likewise from
// `ground_cmd` or `ground_model`. The first failure is the pass's.
tessor::Result<PassBackends> pass_backends(const PassSetup& setup);

}  // namespace orrindb_tessor

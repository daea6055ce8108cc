#include "orrindb-tessor/src/pass_backends.h"

namespace orrindb_tessor {

tessor::Result<CommandBackends> command_backends(const PassSetup& setup) {
  CommandBackends out;
  if (setup.llm_cmd) out.main = TTRY(tessor::llm::CommandLlm::create(*setup.llm_cmd, setup.llm_deadline));
  if (setup.ground_cmd) out.ground = TTRY(tessor::llm::CommandLlm::create(*setup.ground_cmd, setup.llm_deadline));
  return out;
}

}  // namespace orrindb_tessor

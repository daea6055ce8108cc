#pragma once
// NestedStatement: a subprogram (trigger body or foreign-key action) with
// the state it runs in, kept by the Program instruction that runs it so that
// the next row reuses it instead of building it again.
#include <memory>

#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

struct NestedStatement {
  Program program;
  std::unique_ptr<ProgramState> state;

  // Its state parks its cursors among the connection's spares, as a
  // statement's does.
  NestedStatement(std::shared_ptr<const PreparedProgram> p, std::shared_ptr<Connection> c);
};

}  // namespace quarn_core::vdbe

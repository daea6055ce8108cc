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

  NestedStatement(std::shared_ptr<const PreparedProgram> p, std::shared_ptr<Connection> c)
      : program(p, std::move(c)), state(std::make_unique<ProgramState>(p->max_registers, p->cursor_ref.size())) {}
};

}  // namespace quarn_core::vdbe

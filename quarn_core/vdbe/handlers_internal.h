#pragma once
// Helpers shared by the instruction handlers of this folder.
#include <memory>

#include <fmt/format.h>

#include "quarn_core/vdbe/handler_table.h"
#include "quarn_core/vdbe/program.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

using PagerRef = std::shared_ptr<storage::Pager>;

// The instruction as the variant a handler serves; another variant reaching
// it is an internal error.
template <class T>
Result<const T*> insn_as(const Insn& i) {
  if (const T* t = i.get_if<T>()) [[likely]]
    return t;
  return Err(TolveError::internal("unexpected Insn " + insn_debug(i)));
}

// A jump target that must be resolved: Corrupt "Unresolved label: {}".
inline Result<uint32_t> jump_target(const BranchOffset& b) {
  if (b.is_offset()) [[likely]]
    return b.raw();
  return Err(TolveError::corrupt("Unresolved label: " + b.debug()));
}

// The register read as a value. A record register gives its payload as a
// blob, copied into `scratch`; an aggregate state is an internal error.
inline Result<const Value*> read_value(const Register& r, Value& scratch) {
  if (const Value* v = r.value_if()) [[likely]]
    return v;
  scratch = QTRY(r.get_value()).to_owned();
  return &scratch;
}

inline InsnStep advance(ProgramState& s) {
  s.pc += 1;
  return InsnStep::step();
}

inline InsnStep jump_to(ProgramState& s, uint32_t target) {
  s.pc = target;
  return InsnStep::step();
}

}  // namespace quarn_core::vdbe

#pragma once
// The last pass over a finished program, once every jump holds an address:
// it shortens the path each row walks without changing what any path does.
//
// A subroutine body that the emitter left in line, stepped over by a Goto
// (a block whose last instruction returns and never falls through), moves
// to the end of the program: the code around it then falls straight on,
// instead of running that Goto each time control passes. Then a jump whose
// target is an unconditional Goto goes to where that Goto leads, and what
// no path reaches any more goes, as does a Goto to the instruction that
// follows anyway. A Goto has no effect but the jump, so no step runs or
// skips anything any path ran before.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn.h"

namespace quarn_core::vdbe {

// The addresses of `comments` follow the instructions they belong to.
Result<void> thread_jumps(std::vector<Insn>& insns, std::vector<std::pair<uint32_t, std::string>>& comments);

}  // namespace quarn_core::vdbe

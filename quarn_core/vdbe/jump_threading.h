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
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_common/function_ref.h"
#include "quarn_common/zeroed_run.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn.h"

namespace quarn_core::vdbe {

using Comments = std::vector<std::pair<uint32_t, std::string>>;

// The addresses of `comments` follow the instructions they belong to. With
// `bodies_placed` the caller has already moved the stepped-over bodies (a
// BodyLayout applied): only the threading and the drops are left.
Result<void> thread_jumps(std::vector<Insn>& insns, Comments& comments, bool bodies_placed = false);

// Where the first pass puts each instruction: the stepped-over bodies at
// the end, their Gotos dropped. It is planned from where each Goto leads,
// which the builder knows while the jumps still name labels: the one walk
// that gives each jump its address then gives it its final one, where
// resolving and then moving would walk every jump twice more.
class BodyLayout {
 public:
  // `goto_target` gives the address the Goto's operand will hold (none
  // when it holds none); nothing moves without `enabled`.
  BodyLayout(const std::vector<Insn>& insns, bool enabled,
             quarn_common::FunctionRef<std::optional<uint32_t>(BranchOffset)> goto_target);
  bool moves() const { return placed_ != 0; }
  // The new address of old address t; one outside the program stays.
  uint32_t at(uint32_t t) const { return moves() && t < n_ ? room_[t] : t; }
  // Puts the instructions where at() says, their jumps already there.
  void apply(std::vector<Insn>& insns, Comments& comments) const;

 private:
  size_t n_ = 0;
  uint32_t placed_ = 0;
  // The new address of each old one, then the old ones in their new order.
  quarn_common::ZeroedRun<uint32_t, 2 * 128> room_;
};

}  // namespace quarn_core::vdbe

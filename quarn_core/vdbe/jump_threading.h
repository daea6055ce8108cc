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
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_common/function_ref.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn.h"

namespace quarn_core::vdbe {

using Comments = std::vector<std::pair<uint32_t, std::string>>;

// Moves an instruction over another through the inline end and move: the
// passes that close a program up move most of it, and the assignment is a
// call for each.
inline void move_over(Insn& to, Insn&& from) noexcept {
  std::destroy_at(&to);
  std::construct_at(&to, std::move(from));
}

// Whether the pass would leave a program as it is: no Goto to the next
// instruction, to another Goto or over a body, and each instruction after
// one that never falls through a jump's target or a Halt. Told one
// instruction at a time, by a walk that already gives each jump its
// address (the builder's label resolution): the pass then needs no walk
// of its own over every jump. Any doubt (a target out of the program, a
// program past the marks' room) says no.
class AsIsCheck {
 public:
  explicit AsIsCheck(size_t n) : n_(n), as_is_(n < kWords * 64) {}
  // A jump of the instruction at `i` holds address `t`.
  void jump(const std::vector<Insn>& insns, size_t i, uint32_t t) {
    if (!as_is_) return;  // the marks may have no room for t
    if (t >= n_ || (t != 0 && insns[t].index() == insn::Goto::kNumber &&
                    insns[i].index() != insn::Init::kNumber)) {
      as_is_ = false;
      return;
    }
    set(targets_, t);
  }
  // The instruction at `i`, its jumps all told. Most never stop control.
  void instruction(const std::vector<Insn>& insns, size_t i) {
    const size_t kind = insns[i].index();
    if (kind == insn::Goto::kNumber || kind == insn::Halt::kNumber || kind == insn::Return::kNumber) stop(insns, i);
  }
  bool failed() const { return !as_is_; }
  bool result(const std::vector<Insn>& insns) const;

 private:
  static constexpr size_t kWords = 8;
  static void set(std::array<uint64_t, kWords>& bits, size_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); }
  // A Goto, Halt or Return.
  void stop(const std::vector<Insn>& insns, size_t i);
  size_t n_;
  bool as_is_;
  // Targets of jumps, and the instructions after one that never falls
  // through: the marks hold one address past the last instruction.
  std::array<uint64_t, kWords> targets_{}, after_stop_{};
};

// The addresses of `comments` follow the instructions they belong to. With
// `bodies_placed` the caller has already moved the stepped-over bodies (a
// BodyLayout applied): only the threading and the drops are left. With
// `changes` the caller has found (by an AsIsCheck) that the program does
// not stay as it is.
Result<void> thread_jumps(std::vector<Insn>& insns, Comments& comments, bool bodies_placed = false,
                          bool changes = false);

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
  bool moves() const { return count_ != 0; }
  // The new address of old address t; one outside the program stays. A
  // program has a body or two: a walk over them costs less than filling an
  // address map.
  uint32_t at(uint32_t t) const {
    if (!moves() || t < list()[0].jump || t >= n_) return t;
    uint32_t gone = 0;   // instructions before t that left their place
    uint32_t before = 0;  // instructions of the bodies before t's
    for (const Body& b : std::span<const Body>(list(), count_)) {
      if (t < b.jump) break;
      if (t >= b.end) {
        gone += b.end - b.jump;
        before += b.end - b.jump - 1;
      } else if (t == b.jump) {
        // A dropped Goto's address becomes its target's, the end of its
        // body, perhaps the next dropped Goto.
        t = b.end;
        gone += b.end - b.jump;
        before += b.end - b.jump - 1;
      } else {
        return kept_ + before + (t - b.jump - 1);
      }
    }
    return t - gone;
  }
  // Puts the instructions where at() says, their jumps already there.
  void apply(std::vector<Insn>& insns, Comments& comments) const;

 private:
  // A Goto at `jump` over the body [jump + 1, end).
  struct Body {
    uint32_t jump;
    uint32_t end;
  };
  const Body* list() const { return spill_.empty() ? inline_.data() : spill_.data(); }

  size_t n_ = 0;
  size_t kept_ = 0;  // the instructions that stay in their order
  size_t count_ = 0;
  size_t body_insns_ = 0;
  static constexpr size_t kInline = 4;
  std::array<Body, kInline> inline_;
  std::vector<Body> spill_;
};

}  // namespace quarn_core::vdbe

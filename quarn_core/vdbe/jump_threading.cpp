#include "quarn_core/vdbe/jump_threading.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "quarn_common/zeroed_run.h"

namespace quarn_core::vdbe {

namespace {

// Zeroed words for a pass's address maps: on the stack for the programs
// nearly every statement makes (a prepare made one allocation for them),
// on the heap past that.
using Room = quarn_common::ZeroedRun<uint32_t, 3 * 128>;

// Instructions set aside while a program is laid out again: on the stack
// for the few a finished statement moves, on the heap past that.
class Aside {
 public:
  explicit Aside(size_t n) {
    if (n > kInline) heap_.reserve(n);
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;
  ~Aside() {
    for (size_t i = 0; i < on_stack_; ++i) std::destroy_at(slot(i));
  }
  void put(Insn&& i) {
    if (heap_.capacity() > 0) {
      heap_.push_back(std::move(i));
    } else {
      std::construct_at(slot(on_stack_++), std::move(i));
    }
  }
  Insn& at(size_t i) { return heap_.capacity() > 0 ? heap_[i] : *slot(i); }

 private:
  static constexpr size_t kInline = 32;
  Insn* slot(size_t i) { return std::launder(reinterpret_cast<Insn*>(inline_ + i * sizeof(Insn))); }
  alignas(Insn) std::byte inline_[kInline * sizeof(Insn)];
  size_t on_stack_ = 0;
  std::vector<Insn> heap_;
};

// Calls f on every resolved jump operand of the program; a target inside
// HashDistinct data that several instructions share is passed once.
template <class F>
void for_each_offset(std::vector<Insn>& insns, F&& f) {
  std::vector<const HashDistinctData*> shared;
  const auto one = [&](BranchOffset& b) {
    if (b.is_offset()) f(b);
  };
  for (Insn& i : insns) for_each_branch(i, one, &shared);
}

std::optional<uint32_t> goto_target(const Insn& i) {
  const auto* g = get_if<insn::Goto>(&i);
  if (!g || !g->target_pc.is_offset()) return std::nullopt;
  return g->target_pc.raw();
}

// A Goto at `g` over a block that ends in a Return which never falls
// through: nothing enters the block but by a jump, nothing leaves its end
// but by the Return. The block is [g + 1, target), `t` the Goto's target.
std::optional<uint32_t> stepped_over_body(const std::vector<Insn>& insns, size_t g, std::optional<uint32_t> t) {
  if (!t || *t <= g + 1 || *t >= insns.size()) return std::nullopt;
  const auto* r = get_if<insn::Return>(&insns[*t - 1]);
  if (!r || r->can_fallthrough) return std::nullopt;
  return *t;
}

std::optional<uint32_t> stepped_over_body(const std::vector<Insn>& insns, size_t g) {
  return stepped_over_body(insns, g, goto_target(insns[g]));
}

// Puts the program in `order` (old addresses, in their new sequence), its
// jumps already holding their new addresses; `pos` gives every old address
// its new one, a removed instruction the one control reaches in its stead.
void reorder(std::vector<Insn>& insns, Comments& comments, std::span<const uint32_t> order,
             std::span<const uint32_t> pos) {
  const size_t n = insns.size();
  if (std::is_sorted(order.begin(), order.end())) {
    // Only drops: the program closes up in place, and what precedes the
    // first dropped instruction stays where it is.
    size_t k = 0;
    while (k < order.size() && order[k] == k) ++k;
    for (; k < order.size(); ++k) move_over(insns[k], std::move(insns[order[k]]));
    insns.erase(insns.begin() + static_cast<std::ptrdiff_t>(order.size()), insns.end());
  } else {
    // What precedes the first instruction that changes place stays; the
    // rest waits aside and comes back in its new order. A body moves past
    // the few instructions that end a program, so the part that waits is
    // short: on the stack, not in a second program vector.
    size_t k = 0;
    while (k < order.size() && order[k] == k) ++k;
    const size_t first = k;
    Aside aside(n - first);
    for (size_t i = first; i < n; ++i) aside.put(std::move(insns[i]));
    for (; k < order.size(); ++k) {
      std::destroy_at(&insns[k]);
      std::construct_at(&insns[k], std::move(aside.at(order[k] - first)));
    }
    insns.erase(insns.begin() + static_cast<std::ptrdiff_t>(order.size()), insns.end());
  }
  for (auto& [addr, text] : comments) {
    if (addr < n) addr = std::min<uint32_t>(pos[addr], static_cast<uint32_t>(order.size() - 1));
  }
}

// The same, the jumps first sent to their new addresses.
void relayout(std::vector<Insn>& insns, Comments& comments, std::span<const uint32_t> order,
              std::span<const uint32_t> pos) {
  for_each_offset(insns, [&](BranchOffset& b) { b = BranchOffset::offset(pos[b.raw()]); });
  reorder(insns, comments, order, pos);
}

bool all_in_range(std::vector<Insn>& insns) {
  bool in_range = true;
  for_each_offset(insns, [&](BranchOffset& b) { in_range = in_range && b.raw() < insns.size(); });
  return in_range;
}

// Whether it moved any.
bool move_bodies_to_end(std::vector<Insn>& insns, Comments& comments) {
  const BodyLayout layout(insns, true, [](BranchOffset b) -> std::optional<uint32_t> {
    if (!b.is_offset()) return std::nullopt;
    return b.raw();
  });
  if (!layout.moves() || !all_in_range(insns)) return false;
  for_each_offset(insns, [&](BranchOffset& b) { b = BranchOffset::offset(layout.at(b.raw())); });
  layout.apply(insns, comments);
  return true;
}

// Where a jump to `t` ends up once it goes straight through the Gotos it
// meets.
uint32_t through_gotos(const std::vector<Insn>& insns, uint32_t t) {
  const size_t n = insns.size();
  // Address 0 also stands for "none" (a coroutine's unset end, no jump).
  if (t == 0) return t;
  // A cycle of Gotos is a program that never ends; the bound keeps this
  // walk from being one.
  for (size_t hops = 0; hops < n && t < n; ++hops) {
    const auto next = goto_target(insns[t]);
    if (!next || *next == t) break;
    t = *next;
  }
  return t;
}

// Whether control can go from the instruction to the next one. Only the
// three that surely cannot say no: anything else counts as going on (a
// Gosub or Yield, whose next instruction is where control comes back).
bool falls_through(const Insn& i) {
  switch (i.index()) {
    case insn::Goto::kNumber:
    case insn::Halt::kNumber:
      return false;
    case insn::Return::kNumber:
      return get_if<insn::Return>(&i)->can_fallthrough;
    default:
      return true;
  }
}

// Sends every jump straight through the Gotos it meets, then drops what no
// path reaches any more (the Gotos jumped past, a loop's step after a Goto
// that always leaves it) and each Goto to the instruction that comes next
// anyway.
void thread_and_drop(std::vector<Insn>& insns, Comments& comments) {
  const size_t n = insns.size();
  // One room for the marks, the new address of each old one and the new
  // order of the old ones.
  Room room(3 * n);
  const std::span<uint32_t> reached(room.data(), n), pos(room.data() + n, n);
  // One walk threads each jump, marks its target and checks that each is
  // in the program.
  if (n > 0) reached[0] = 1;
  std::vector<const HashDistinctData*> shared;
  bool in_range = true;
  for (Insn& i : insns) {
    if (!insn_has_branch(i)) continue;
    // Init runs once and names where the program starts: it keeps its target.
    const bool init = i.index() == insn::Init::kNumber;
    for_each_branch(i, [&](BranchOffset& b) {
      if (!b.is_offset()) return;
      if (!init) b = BranchOffset::offset(through_gotos(insns, b.raw()));
      if (b.raw() < n) {
        reached[b.raw()] = 1;
      } else {
        in_range = false;
      }
    }, &shared);
  }
  if (n < 2 || !in_range) return;
  // What no path reaches goes (the Gotos threading left behind, a loop's
  // step after a Goto that always leaves it), but for a Halt, which marks
  // where a program ends for whoever reads it: a Halt never falls through,
  // so one forward walk marks both. Then, backwards so that a run of them
  // goes at once, each Goto that leads to the next kept instruction. The
  // first instruction stays (address 0 means "no jump" to InitCoroutine).
  for (size_t i = 0; i < n; ++i) {
    if (!reached[i] && insns[i].index() == insn::Halt::kNumber) reached[i] = 1;
    if (reached[i] && i + 1 < n && falls_through(insns[i])) reached[i + 1] = 1;
  }
  std::optional<uint32_t> next_kept;
  size_t kept = 1;
  for (size_t i = n; i-- > 1;) {
    if (!reached[i]) continue;
    if (next_kept && goto_target(insns[i]) == next_kept) {
      reached[i] = 0;
      continue;
    }
    next_kept = static_cast<uint32_t>(i);
    ++kept;
  }
  if (kept == n) return;
  if (!reached[n - 1]) {
    // The program's last instruction went: nothing follows it to stand for it.
    return;
  }
  // Backwards, so that a dropped instruction's address becomes that of the
  // next kept one.
  const std::span<uint32_t> order(room.data() + 2 * n, kept);
  uint32_t next = 0;
  for (size_t i = n, at = kept; i-- > 0;) {
    if (reached[i]) {
      order[--at] = static_cast<uint32_t>(i);
      next = static_cast<uint32_t>(at);
    }
    pos[i] = next;
  }
  relayout(insns, comments, order, pos);
}

// Whether both passes would leave the program as it is (AsIsCheck). Most
// programs are like that, and one walk that reads each instruction's kind
// once tells, where the passes would each fill address maps and walk them.
bool left_as_is(std::vector<Insn>& insns) {
  const size_t n = insns.size();
  AsIsCheck check(n);
  for (size_t i = 0; i < n && !check.failed(); ++i) {
    for_each_branch(insns[i], [&](BranchOffset& b) {
      if (b.is_offset()) check.jump(insns, i, b.raw());
    });
    check.instruction(insns, i);
  }
  return check.result(insns);
}

}  // namespace

void AsIsCheck::stop(const std::vector<Insn>& insns, size_t i) {
  if (!as_is_) return;
  const Insn& in = insns[i];
  switch (in.index()) {
    case insn::Goto::kNumber:
      if (goto_target(in) == i + 1 || (i > 0 && stepped_over_body(insns, i))) {
        as_is_ = false;
        return;
      }
      set(after_stop_, i + 1);
      break;
    case insn::Halt::kNumber: set(after_stop_, i + 1); break;
    case insn::Return::kNumber:
      if (!get_if<insn::Return>(&in)->can_fallthrough) set(after_stop_, i + 1);
      break;
    default: break;
  }
}

bool AsIsCheck::result(const std::vector<Insn>& insns) const {
  if (!as_is_) return false;
  for (size_t w = 0; w < kWords; ++w) {
    for (uint64_t left = after_stop_[w] & ~targets_[w]; left != 0; left &= left - 1) {
      const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(left));
      if (i < n_ && insns[i].index() != insn::Halt::kNumber) return false;
    }
  }
  return true;
}

Result<void> thread_jumps(std::vector<Insn>& insns, Comments& comments, bool bodies_placed, bool changes) {
  if (!changes && left_as_is(insns)) return {};
  // Bodies moved to the end often leave nothing to thread or drop (a
  // grouped query's output and reset subroutines): the one walk that
  // tells so costs less than the pass that would find it. Bodies the
  // caller placed are what the walk above, or the caller's check, saw.
  if (!bodies_placed && move_bodies_to_end(insns, comments) && left_as_is(insns)) return {};
  thread_and_drop(insns, comments);
  return {};
}

BodyLayout::BodyLayout(const std::vector<Insn>& insns, bool enabled,
                       quarn_common::FunctionRef<std::optional<uint32_t>(BranchOffset)> goto_target)
    : n_(insns.size()) {
  if (!enabled) return;
  // The first instruction never moves nor goes: a jump to address 0 means
  // "no jump" to InitCoroutine. A body inside a body moves with it.
  for (size_t g = 1; g < n_; ++g) {
    const auto* jump = get_if<insn::Goto>(&insns[g]);
    const auto end = jump ? stepped_over_body(insns, g, goto_target(jump->target_pc)) : std::nullopt;
    if (!end) continue;
    const Body b{static_cast<uint32_t>(g), *end};
    if (count_ < kInline) {
      inline_[count_] = b;
    } else {
      if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
      spill_.push_back(b);
    }
    ++count_;
    body_insns_ += *end - g - 1;
    g = *end - 1;
  }
  kept_ = n_ - body_insns_ - count_;
}

void BodyLayout::apply(std::vector<Insn>& insns, Comments& comments) const {
  if (!moves()) return;
  // The bodies wait aside while what stays closes up behind the first
  // dropped Goto, then follow it in their order: each instruction past
  // that Goto moves once, a body's twice.
  const std::span<const Body> bodies(list(), count_);
  Aside aside(body_insns_);
  size_t w = bodies[0].jump;
  for (size_t k = 0; k < bodies.size(); ++k) {
    for (size_t i = bodies[k].jump + 1; i < bodies[k].end; ++i) aside.put(std::move(insns[i]));
    const size_t next = k + 1 < bodies.size() ? bodies[k + 1].jump : n_;
    for (size_t i = bodies[k].end; i < next; ++i) move_over(insns[w++], std::move(insns[i]));
  }
  for (size_t i = 0; i < body_insns_; ++i) move_over(insns[w++], std::move(aside.at(i)));
  insns.erase(insns.begin() + static_cast<std::ptrdiff_t>(w), insns.end());
  for (auto& [addr, text] : comments) {
    if (addr < n_) addr = std::min<uint32_t>(at(addr), static_cast<uint32_t>(w - 1));
  }
}

}  // namespace quarn_core::vdbe

#include "quarn_core/vdbe/jump_threading.h"

#include <algorithm>
#include <optional>

namespace quarn_core::vdbe {

namespace {

// Calls f on every resolved jump operand of the program; a target inside
// HashDistinct data that several instructions share is passed once.
template <class F>
void for_each_offset(std::vector<Insn>& insns, F&& f, bool skip_init = false) {
  std::vector<const HashDistinctData*> shared;
  const auto one = [&](BranchOffset& b) {
    if (b.is_offset()) f(b);
  };
  for (Insn& i : insns) {
    if (skip_init && i.index() == insn::Init::kNumber) continue;
    for_each_branch(i, one, &shared);
  }
}

std::optional<uint32_t> goto_target(const Insn& i) {
  const auto* g = get_if<insn::Goto>(&i);
  if (!g || !g->target_pc.is_offset()) return std::nullopt;
  return g->target_pc.raw();
}

// A Goto at `g` over a block that ends in a Return which never falls
// through: nothing enters the block but by a jump, nothing leaves its end
// but by the Return. The block is [g + 1, target).
std::optional<uint32_t> stepped_over_body(const std::vector<Insn>& insns, size_t g) {
  const auto t = goto_target(insns[g]);
  if (!t || *t <= g + 1 || *t >= insns.size()) return std::nullopt;
  const auto* r = get_if<insn::Return>(&insns[*t - 1]);
  if (!r || r->can_fallthrough) return std::nullopt;
  return *t;
}

// Puts the program in `order` (old addresses, in their new sequence);
// `pos` gives every old address its new one, a removed instruction the one
// control reaches in its stead.
void relayout(std::vector<Insn>& insns, std::vector<std::pair<uint32_t, std::string>>& comments,
              const std::vector<uint32_t>& order, const std::vector<uint32_t>& pos) {
  const size_t n = insns.size();
  for_each_offset(insns, [&](BranchOffset& b) { b = BranchOffset::offset(pos[b.raw()]); });
  if (std::is_sorted(order.begin(), order.end())) {
    // Only drops: the program closes up in place, and what precedes the
    // first dropped instruction stays where it is.
    size_t k = 0;
    while (k < order.size() && order[k] == k) ++k;
    for (; k < order.size(); ++k) insns[k] = std::move(insns[order[k]]);
    insns.erase(insns.begin() + static_cast<std::ptrdiff_t>(order.size()), insns.end());
  } else {
    std::vector<Insn> moved;
    moved.reserve(order.size());
    for (const uint32_t old : order) moved.push_back(std::move(insns[old]));
    insns = std::move(moved);
  }
  for (auto& [addr, text] : comments) {
    if (addr < n) addr = std::min<uint32_t>(pos[addr], static_cast<uint32_t>(order.size() - 1));
  }
}

bool all_in_range(std::vector<Insn>& insns) {
  bool in_range = true;
  for_each_offset(insns, [&](BranchOffset& b) { in_range = in_range && b.raw() < insns.size(); });
  return in_range;
}

Result<void> move_bodies_to_end(std::vector<Insn>& insns, std::vector<std::pair<uint32_t, std::string>>& comments) {
  const size_t n = insns.size();
  // The first instruction never moves nor goes: a jump to address 0 means
  // "no jump" to InitCoroutine.
  std::vector<std::pair<uint32_t, uint32_t>> bodies;  // [begin, end)
  for (size_t g = 1; g < n; ++g) {
    if (const auto end = stepped_over_body(insns, g)) {
      bodies.emplace_back(static_cast<uint32_t>(g + 1), *end);
      g = *end - 1;
    }
  }
  if (bodies.empty() || !all_in_range(insns)) return {};

  // New address of each old one: what stays keeps its order, the bodies
  // follow it in theirs, and a dropped Goto's address becomes its target's.
  constexpr uint32_t kDropped = UINT32_MAX;
  std::vector<uint32_t> pos(n, 0);
  std::vector<uint32_t> order;
  order.reserve(n);
  size_t next_body = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (next_body < bodies.size() && i + 1 == bodies[next_body].first) {
      pos[i] = kDropped;
      i = bodies[next_body++].second - 1;
      continue;
    }
    pos[i] = static_cast<uint32_t>(order.size());
    order.push_back(i);
  }
  for (const auto& [begin, end] : bodies) {
    for (uint32_t i = begin; i < end; ++i) {
      pos[i] = static_cast<uint32_t>(order.size());
      order.push_back(i);
    }
  }
  // A dropped Goto leads forward, perhaps to the next dropped one.
  for (size_t k = bodies.size(); k-- > 0;) {
    const uint32_t g = bodies[k].first - 1;
    pos[g] = pos[bodies[k].second];
  }

  relayout(insns, comments, order, pos);
  return {};
}

// Init runs once and names where the program starts: it keeps its target.
void thread_through_gotos(std::vector<Insn>& insns) {
  const size_t n = insns.size();
  for_each_offset(insns, [&](BranchOffset& b) {
    uint32_t t = b.raw();
    // Address 0 also stands for "none" (a coroutine's unset end, no jump).
    if (t == 0) return;
    // A cycle of Gotos is a program that never ends; the bound keeps this
    // walk from being one.
    for (size_t hops = 0; hops < n && t < n; ++hops) {
      const auto next = goto_target(insns[t]);
      if (!next || *next == t) break;
      t = *next;
    }
    b = BranchOffset::offset(t);
  }, /*skip_init=*/true);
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

// Drops what no path reaches (left behind once jumps go straight to their
// ends) and then each Goto to the instruction that comes next anyway.
void drop_unreached(std::vector<Insn>& insns, std::vector<std::pair<uint32_t, std::string>>& comments) {
  const size_t n = insns.size();
  if (n < 2) return;
  // One walk marks the targets and checks that each is in the program.
  std::vector<char> reached(n, 0);
  reached[0] = 1;
  bool in_range = true;
  for_each_offset(insns, [&](BranchOffset& b) {
    if (b.raw() < n) {
      reached[b.raw()] = 1;
    } else {
      in_range = false;
    }
  });
  if (!in_range) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (reached[i] && falls_through(insns[i])) reached[i + 1] = 1;
  }
  // What no path reaches goes (the Gotos threading left behind, a loop's
  // step after a Goto that always leaves it), but for a Halt, which marks
  // where a program ends for whoever reads it. Then, backwards so that a
  // run of them goes at once, each Goto that leads to the next kept
  // instruction. The first instruction stays (address 0 means "no jump" to
  // InitCoroutine).
  for (size_t i = 1; i < n; ++i) {
    if (!reached[i] && insns[i].index() == insn::Halt::kNumber) reached[i] = 1;
  }
  std::optional<uint32_t> next_kept;
  for (size_t i = n; i-- > 1;) {
    if (!reached[i]) continue;
    if (next_kept && goto_target(insns[i]) == next_kept) {
      reached[i] = 0;
      continue;
    }
    next_kept = static_cast<uint32_t>(i);
  }
  size_t kept = 0;
  for (const char r : reached) kept += r ? 1 : 0;
  if (kept == n || kept == 0) return;
  if (!reached[n - 1]) {
    // The program's last instruction went: nothing follows it to stand for it.
    return;
  }
  std::vector<uint32_t> pos(n, 0);
  std::vector<uint32_t> order;
  order.reserve(kept);
  for (uint32_t i = 0; i < n; ++i) {
    if (!reached[i]) continue;
    pos[i] = static_cast<uint32_t>(order.size());
    order.push_back(i);
  }
  // A dropped instruction's address becomes that of the next kept one.
  uint32_t next = pos[n - 1];
  for (size_t i = n; i-- > 0;) {
    if (reached[i]) {
      next = pos[i];
    } else {
      pos[i] = next;
    }
  }
  relayout(insns, comments, order, pos);
}

}  // namespace

Result<void> thread_jumps(std::vector<Insn>& insns, std::vector<std::pair<uint32_t, std::string>>& comments) {
  QTRY_VOID(move_bodies_to_end(insns, comments));
  thread_through_gotos(insns);
  drop_unreached(insns, comments);
  return {};
}

}  // namespace quarn_core::vdbe

#include "quarn_core/vdbe/jump_threading.h"

#include <algorithm>
#include <optional>
#include <type_traits>

namespace quarn_core::vdbe {

namespace {

// Calls f on every resolved jump operand of one instruction. The target
// inside HashDistinct's data may be shared by several instructions: each
// such target is passed once per program (`shared` remembers them).
template <class F>
struct OffsetWalk {
  F& f;
  std::vector<const HashDistinctData*>& shared;

  void one(BranchOffset& b) const {
    if (b.is_offset()) f(b);
  }
  template <class T>
  void operator()(const char*, T& v) const {
    if constexpr (std::is_same_v<T, BranchOffset>) {
      one(v);
    } else if constexpr (std::is_same_v<T, std::optional<BranchOffset>>) {
      if (v) one(*v);
    } else if constexpr (std::is_same_v<T, std::shared_ptr<HashDistinctData>>) {
      if (!v || std::find(shared.begin(), shared.end(), v.get()) != shared.end()) return;
      shared.push_back(v.get());
      one(v->target_pc);
    } else {
      static_assert(!detail::kIsBranchOperand<T>, "a jump operand the jump walk does not see");
    }
  }
};

template <class F>
void for_each_offset(std::vector<Insn>& insns, F&& f, bool skip_init = false) {
  std::vector<const HashDistinctData*> shared;
  OffsetWalk<std::remove_reference_t<F>> walk{f, shared};
  for (Insn& i : insns) {
    if (!insn_has_branch(i) || (skip_init && i.index() == insn::Init::kNumber)) continue;
    i.visit([&](auto& s) { s.visit_fields_mut(walk); });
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

Result<void> move_bodies_to_end(std::vector<Insn>& insns, std::vector<uint32_t>& emission_index,
                                std::vector<std::pair<uint32_t, std::string>>& comments) {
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
  if (bodies.empty()) return {};
  bool in_range = true;
  for_each_offset(insns, [&](BranchOffset& b) { in_range = in_range && b.raw() < n; });
  if (!in_range) return {};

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

  for_each_offset(insns, [&](BranchOffset& b) { b = BranchOffset::offset(pos[b.raw()]); });
  std::vector<Insn> moved;
  moved.reserve(order.size());
  for (const uint32_t old : order) moved.push_back(std::move(insns[old]));
  insns = std::move(moved);
  if (emission_index.size() == n) {
    std::vector<uint32_t> e;
    e.reserve(order.size());
    for (const uint32_t old : order) e.push_back(emission_index[old]);
    emission_index = std::move(e);
  }
  for (auto& [addr, text] : comments) {
    if (addr < n) addr = pos[addr];
  }
  return {};
}

// Init runs once and names where the program starts: it keeps its target.
void thread_through_gotos(std::vector<Insn>& insns) {
  const size_t n = insns.size();
  for_each_offset(insns, [&](BranchOffset& b) {
    uint32_t t = b.raw();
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

}  // namespace

Result<void> thread_jumps(std::vector<Insn>& insns, std::vector<uint32_t>& emission_index,
                          std::vector<std::pair<uint32_t, std::string>>& comments) {
  QTRY_VOID(move_bodies_to_end(insns, emission_index, comments));
  thread_through_gotos(insns);
  return {};
}

}  // namespace quarn_core::vdbe

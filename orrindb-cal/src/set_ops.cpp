/*
 * Combines grain lists for the set operators and judges whether a payload counts as an answer.
 * Operand payloads are reduced to their grain lists, folded into one list, and wrapped again as a
 * grains payload. Grains are moved, not copied, along the way, and membership is tested with
 * temporary sets of views into the hashes.
 */
#include "orrindb-cal/src/set_ops.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>
#include <utility>

namespace orrindb_cal {

// Moves the list out, so the payload's grains must not be used afterwards.
std::vector<CalGrainResult> operand_grains(CalResultPayload&& payload) {
  if (auto* g = std::get_if<payload::Grains>(&payload.node)) return std::move(g->grains);
  if (auto* a = std::get_if<payload::Assembled>(&payload.node)) return std::move(a->grains);
  return {};
}

namespace {

// The hashes of a list; the views point into `grains`, which must outlive the set.
std::unordered_set<std::string_view> hash_set(const std::vector<CalGrainResult>& grains) {
  std::unordered_set<std::string_view> out;
  out.reserve(grains.size());
  for (const auto& g : grains) out.insert(g.hash);
  return out;
}

}  // namespace

std::vector<CalGrainResult> combine_set_operands(SetOperator op, std::vector<std::vector<CalGrainResult>> operands) {
  if (operands.empty()) return {};
  // The first list is taken as it stands, including its repeats.
  std::vector<CalGrainResult> acc = std::move(operands.front());
  for (size_t i = 1; i < operands.size(); ++i) {
    std::vector<CalGrainResult>& operand = operands[i];
    if (op == SetOperator::Union) {
      // Room first, so the appends move no grain the set's views point into.
      acc.reserve(acc.size() + operand.size());
      // Built once and not updated while appending: [A] union [B, B, A] gives [A, B, B].
      const auto seen = hash_set(acc);
      for (auto& g : operand)
        if (!seen.contains(g.hash)) acc.push_back(std::move(g));
      continue;
    }
    const auto in_operand = hash_set(operand);
    // One filter serves both operators: with [A, B, A] against [A], intersect keeps [A, A] and
    // except keeps [B].
    const bool keep_if_present = op == SetOperator::Intersect;
    std::vector<CalGrainResult> kept;
    kept.reserve(acc.size());
    // Moving grains out of acc is harmless to the lookup, whose views point into operand.
    for (auto& g : acc)
      if (in_operand.contains(g.hash) == keep_if_present) kept.push_back(std::move(g));
    acc = std::move(kept);
  }
  return acc;
}

CalResultPayload grains_payload(std::vector<CalGrainResult> grains) {
  // Taken before the move, since the braced initializer moves the list before it would reach the
  // count.
  const uint64_t n = grains.size();
  return CalResultPayload{payload::Grains{std::move(grains), n}};
}

bool branch_has_results(const CalResultPayload& payload) {
  return std::visit(
      [](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        // An assembled payload lands in the last branch, so it counts as an answer even with no
        // grains.
        if constexpr (std::is_same_v<T, payload::Grains>) return !p.grains.empty();
        else if constexpr (std::is_same_v<T, payload::Exists>) return p.exists;
        else if constexpr (std::is_same_v<T, payload::Count>) return p.count != 0;
        else if constexpr (std::is_same_v<T, payload::History>) return !p.versions.empty();
        else return true;
      },
      payload.node);
}

std::string coalesce_warning(uint64_t position, uint64_t skipped) {
  return fmt::format("COALESCE: branch {} returned results; short-circuited {} remaining branch(es)", position,
                     skipped);
}

}  // namespace orrindb_cal

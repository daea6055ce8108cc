#pragma once
// How the grains of a multi-source ASSEMBLE come together before the token
// budget: one grain shared by several sources stays in one of them, and a
// merge larger than the cap is cut back in proportion to each source's
// share. Pure computation over the grain lists.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

// The grains one labelled source delivered, in its order.
struct SourceGrains {
  std::string label;
  std::vector<CalGrainResult> grains;
  friend bool operator==(const SourceGrains&, const SourceGrains&) = default;
};

// The most grains the sources hold together after deduplication.
inline constexpr size_t kAssembleGrainCap = 2000;

// Drops every grain whose key an earlier grain had.
//  - Without a rule the key is the hash and "earlier" is source order.
//  - With a rule (its first entry decides) the key is the hash when the
//    entry names no field or "_hash", else the named field's text (the
//    empty text when the field is absent or not text, so grains without it
//    share one key). "Earlier" follows the sources' rank: with PRIORITY, by
//    weight, highest first (ties in clause order), sources it does not name
//    after all it names; without PRIORITY, source order. Equal ranks keep
//    source order, and every source its own order.
// Sources stay in their order and keep their surviving grains in theirs.
void dedup_across_sources(std::vector<SourceGrains>& sources, const std::vector<AssembleWithOption>& rule,
                          const std::optional<std::vector<PrioritySpec>>& priority);

// When the sources hold more than `cap` grains together (T), keeps of each
// its first min(count, max(1, ceil(count / T * cap))) grains and returns T;
// otherwise changes nothing and returns none. Rounding up may leave a few
// grains more than the cap.
std::optional<size_t> cap_sources(std::vector<SourceGrains>& sources, size_t cap = kAssembleGrainCap);

// The warning of a cut by cap_sources.
std::string cap_warning(size_t total, size_t cap = kAssembleGrainCap);

}  // namespace orrindb_cal

#pragma once
// What a multi-source ASSEMBLE's own WITH options do to the merged grains
// once the budget has chosen them. Four options act, one after another in
// the order written (a repeated one acts again); the others have no effect
// here:
//  - diversity: highest score first (a stable sort);
//  - dedup: drops a grain whose text is at least 0.85 similar to the text
//    of a grain kept before it;
//  - conflict_resolution: of each (subject, relation) whose grains name
//    more than one object, keeps the newest grain only;
//  - min_score: keeps deterministic grains and those scoring at least the
//    option's score.
// Pure computation over the grain list.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

inline constexpr double kNearDuplicateThreshold = 0.85;

void apply_post_merge_options(std::vector<CalGrainResult>& grains, std::span<const WithOption> options);

// The text a grain is compared by: a fact's "subject relation object"
// trimmed; else the first non-blank text of content, description, title,
// goal, query, result and output, as stored; else the type name.
std::string near_duplicate_text(const CalGrainResult& grain);

// 1.0 for byte-equal texts; otherwise the Jaccard index of the two texts'
// sets of consecutive lower-cased word pairs (a one-word text has the pair
// of its word and ""). A text without words is 1.0 similar to another
// without words and 0.0 to one with some.
double text_similarity(std::string_view a, std::string_view b);

void drop_near_duplicates(std::vector<CalGrainResult>& grains, double threshold = kNearDuplicateThreshold);
void resolve_conflicts(std::vector<CalGrainResult>& grains);

}  // namespace orrindb_cal

#pragma once
// What RECALL does with the store's answer: the hits become grain results,
// and open contradiction forks mark (or, for CONTRADICTIONS, select) the
// results whose grain is one of a fork's live heads.
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orrindb-cal/src/facade.h"
#include "orrindb-cal/src/grain_result.h"
#include "orrindb-cal/src/store_types.h"

namespace orrindb_cal {

// One result per hit, in order: the hash in hex, the singular type name,
// the fields as an object, the score, the breakdown (absent and non-finite
// parts as null) and the explanation. Not deterministic; the caller marks
// the results of a RECALL without ABOUT.
std::vector<CalGrainResult> hits_to_grain_results(std::vector<SearchHit>&& hits);

// (namespace, subject, relation) of an entity.
using EntityKey = std::tuple<std::string, std::string, std::string>;

// The entity keys of the grains that hold a text subject and relation; the
// namespace is the grain's own, else `default_namespace`, else empty.
std::set<EntityKey> contradiction_scope_keys(const std::vector<CalGrainResult>& grains,
                                             const std::optional<std::string>& default_namespace);

// Asks the facade for its open forks once and gives each result that is a
// live head of one (within `scope`, when given) the other heads as
// `contested_by`. With `restrict`, the results that are no head are removed.
// A failed listing is a warning, never an error: nothing is marked, and a
// restricted list is left empty.
void apply_fork_status(std::vector<CalGrainResult>& results, const CalStoreFacade& facade, bool restrict,
                       const std::optional<std::set<EntityKey>>& scope, std::vector<std::string>& warnings);

}  // namespace orrindb_cal

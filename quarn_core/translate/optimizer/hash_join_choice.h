#pragma once
// A table joined by a hash join as its probe side: the tables placed before
// it are read once into a hash table keyed by the equalities with it.
#include <cstddef>

#include "quarn_core/translate/optimizer/join_order.h"

namespace quarn_core::translate::access {

struct AccessPlanState;
struct Priced;

// Replaces `best` when cheaper, and always for a FULL OUTER JOIN, which
// only a hash join carries out.
void consider_hash_join(const AccessPlanState& ap, size_t t, TableMask placed, double loops, bool for_assignment,
                        Priced& best);

}  // namespace quarn_core::translate::access

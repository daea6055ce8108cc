#pragma once
// A table joined by a hash join as its probe side: the tables placed before
// it are read once into a hash table keyed by the equalities with it.
#include <cstddef>

#include "quarn_core/translate/optimizer/join_order.h"

namespace quarn_core::translate::access {

struct AccessPlanState;
struct Candidate;
struct Priced;

// Whether FULL OUTER joined table t, the second of a join of two, can be
// read through `c`, a seek keyed by equalities of its ON clause: its
// matched rowids are kept and a scan of the table after the outer loop
// finds the rows no outer row matched. Only when nothing else depends on
// where those rows come out or reads the tables' rows on its own: no
// wanted order, no subquery, no column computed from others.
bool full_join_seek_ok(const AccessPlanState& ap, size_t t, TableMask placed, const Candidate& c);

// Replaces `best` when cheaper, and for a FULL OUTER JOIN unless `best`
// is a seek full_join_seek_ok accepts: a hash join carries out the rest.
void consider_hash_join(const AccessPlanState& ap, size_t t, TableMask placed, double loops, bool for_assignment,
                        Priced& best);

}  // namespace quarn_core::translate::access

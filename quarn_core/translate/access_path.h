#pragma once
// How each joined table is read, chosen from the WHERE and ON terms that can
// drive a seek into one of its B-trees: a rowid equality, an index whose
// leading columns have equalities (and maybe a range on the next one), a
// rowid range, an IN list over the rowid or an index's first column, else
// the full scan the planner gave it. Join order is left as it is (FROM
// order); a table may seek with values of the tables before it. The terms a
// seek enforces are marked consumed so the loops do not test them again.
//
// This is a first cut without a cost model: among the usable paths the
// stronger kind wins (rowid equality, a full unique equality, the most
// equality columns, then ranges), ties keep the first index listed.
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"

namespace quarn_core::translate {

struct TableReferences;
struct WhereTerm;
struct NonFromClauseSubquery;
class Resolver;

Result<void> choose_access_paths(TableReferences& tables, std::vector<WhereTerm>& where,
                                 const std::vector<JoinOrderMember>& join_order,
                                 const std::vector<NonFromClauseSubquery>& subqueries, const Resolver& resolver);

// The seek over constrained key columns in key order: every entry but the
// last an equality, the last an equality or one or two bounds.
// A `nullable` key (an index's) keeps the NULL entries out of a range open
// at their side.
SeekDef build_seek_def(std::vector<SeekRangeConstraint> columns, IterationDirection dir, bool nullable);

}  // namespace quarn_core::translate

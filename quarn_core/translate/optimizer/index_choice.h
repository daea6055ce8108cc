#pragma once
// The choice of one table's access after a given set of tables: a full
// scan, a walk of an index, a seek of the rowid or of an index (equalities
// on its leading key columns, then a range), one seek per IN value, a union
// or intersection of seeks, a hash join or an index method, whichever the
// cost model prices lowest. Also which indexes a table may use at all:
// INDEXED BY and NOT INDEXED, and partial indexes whose predicate the
// query's terms imply.
#include <cstddef>
#include <memory>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/optimizer/join_order.h"

namespace quarn_core::schema {
class Index;
}  // namespace quarn_core::schema

namespace quarn_core::translate::access {

struct AccessPlanState;
struct TableInfo;
struct Constraint;
struct Candidate;
struct Priced;
struct SeekUsable;

// The indexes the table may be read through.
Result<void> prepare_indexes(const AccessPlanState& ap, TableInfo& info);
// The index methods that could answer table t's WHERE terms.
Result<void> prepare_index_methods(AccessPlanState& ap, size_t t);

// The WHERE terms that imply partial index `ix`'s predicate, when it may
// serve the query.
const std::vector<size_t>* implied_terms(const TableInfo& info, const schema::Index& ix);
// Whether key column `key` of `ix` can be sought with constraint k.
bool usable_on(const TableInfo& info, const schema::Index& ix, const Constraint& k, size_t key);
// A column of a custom type stores its values encoded: a key would have
// to be encoded the same way before it could be sought.
bool encoded(const TableInfo& info, size_t column);
// The seek of index `ix` that the usable constraints allow.
Candidate index_candidate(const TableInfo& info, const std::shared_ptr<schema::Index>& ix, const SeekUsable& usable);
// Rows one seek of `c` returns.
double rows_per_seek(const TableInfo& info, const Candidate& c);

// The cheapest way to read table t `loops` times after the tables of
// `placed`. With `for_assignment`, terms an earlier table's access
// consumed are no longer there to seek with.
Result<Priced> best_access(const AccessPlanState& ap, size_t t, TableMask placed, double loops, bool for_assignment);

}  // namespace quarn_core::translate::access

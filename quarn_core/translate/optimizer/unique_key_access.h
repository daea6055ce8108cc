#pragma once
// The access of a one-table query whose WHERE pins at most one row: its
// terms are equalities of plain values with the rowid, or with every key
// column of the one unique index that can serve them. The cost search would
// find that seek too; this finds it without gathering and pricing every
// term and index.
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/operation.h"

namespace quarn_core::translate {

struct TableReferences;
struct WhereTerm;
class Resolver;

// Writes the seek into the table's operation, marks its terms consumed and
// sets `join_order`, when the query has that shape; false, with nothing
// changed, for every other query (the general search then plans it).
Result<bool> assign_unique_key_access(TableReferences& tables, std::vector<WhereTerm>& where,
                                      std::vector<JoinOrderMember>& join_order, const Resolver& resolver);

}  // namespace quarn_core::translate

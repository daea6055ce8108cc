#pragma once
// Outer joins that are inner joins in disguise.
#include <vector>

namespace quarn_core::translate {

struct TableReferences;
struct WhereTerm;

// A LEFT JOIN whose right table a WHERE term rejects on its NULL row gives
// the rows of an inner join and becomes one: its table may then be placed
// anywhere in the join order and its ON terms serve like the WHERE's. Those
// terms can in turn reject another LEFT JOIN's NULL row, so the pass repeats.
void simplify_outer_joins(TableReferences& tables, std::vector<WhereTerm>& where);

}  // namespace quarn_core::translate

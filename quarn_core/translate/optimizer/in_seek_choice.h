#pragma once
// A table read with one seek per value of an IN list, on the rowid or an
// index's first key column.
#include "quarn_core/result.h"

namespace quarn_core::translate::access {

struct TableInfo;
struct Priced;
struct SeekUsable;

// Replaces `best` when the seeks beat it together with the IN tests it
// leaves to be made on every row.
Result<void> consider_in_seek(const TableInfo& info, const SeekUsable& usable, double loops, Priced& best);

}  // namespace quarn_core::translate::access

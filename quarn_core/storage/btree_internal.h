#pragma once
// Small helpers shared by the b-tree's source files.
#include <string>

#include "quarn_core/io/io_result.h"

namespace quarn_core::storage::btree_detail {

// A step that finished without waiting. Always inline: a cursor step ends
// with it on every row, and the call costs as much as building the result.
[[gnu::always_inline]] inline io::IOStep<io::Unit> done() { return io::IOResult<io::Unit>(io::Unit{}); }

}  // namespace quarn_core::storage::btree_detail

#pragma once
// Small helpers shared by the b-tree's source files.
#include <string>

#include "quarn_core/io/io_result.h"

namespace quarn_core::storage::btree_detail {

// A step that finished without waiting.
inline io::IOStep<io::Unit> done() { return io::IOResult<io::Unit>(io::Unit{}); }

}  // namespace quarn_core::storage::btree_detail

#pragma once
// Small helpers shared by the b-tree's source files.
#include <string>

#include "quarn_core/io/io_result.h"

namespace quarn_core::storage::btree_detail {

// A broken invariant of the b-tree code itself: logs it and stops the process.
[[noreturn]] void die(const std::string& msg);

// A step that finished without waiting.
inline io::IOStep<io::Unit> done() { return io::IOResult<io::Unit>(io::Unit{}); }

}  // namespace quarn_core::storage::btree_detail

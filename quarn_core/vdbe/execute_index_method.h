#pragma once
// Index-method cursors in a running program: the instruction handlers that
// need one share these.
#include <cstddef>
#include <vector>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core {
namespace index_method {
class IndexMethodCursor;
}
namespace io {
class IO;
}
}  // namespace quarn_core

namespace quarn_core::vdbe {

class Program;
class ProgramState;

// The index-method cursor of slot `cursor_id`, built through the index's
// attachment when the slot is still empty ("cursor should exist" when the
// program does not describe an index-method cursor there, "Cursor is not
// an IndexMethod cursor" when the slot holds another kind).
Result<index_method::IndexMethodCursor*> index_method_slot(const Program& p, ProgramState& s, size_t cursor_id);
// open_read or open_write on the program's connection.
io::IOStep<io::Unit> open_index_method_cursor(const Program& p, index_method::IndexMethodCursor& c, size_t db,
                                              bool write);
// Copies of the values of registers [start, start + count).
Result<std::vector<Value>> register_values(ProgramState& s, size_t start, size_t count);
// Runs pre_commit of every index-method cursor of the program, in cursor
// order, waiting on `io` for whatever it must read or write.
Result<void> index_method_pre_commit_all(ProgramState& s, io::IO& io);

}  // namespace quarn_core::vdbe

#pragma once
// Recording a transaction's row changes for the materialized views that
// read the changed table: the commit merges them into the views, a
// rollback drops them, and the view cursor shows them to the transaction
// before that. Only programs compiled as writing such a table get here.
#include <cstdint>
#include <string>

#include "quarn_core/immutable_record.h"
#include "quarn_core/result.h"

namespace quarn_core::vdbe {

class Program;
class ProgramState;
struct ViewFeed;

// The views fed by the table instruction `insn` writes through `cursor_id`;
// null when none reads it (or the instruction writes no named table).
Result<const ViewFeed*> view_feed(const Program& p, ProgramState& s, const void* insn, const std::string& table,
                                  size_t cursor_id);

// Records one row of the table as inserted (`inserted`) or deleted, for
// every view of `feed`. The values are the row's columns in table order, as
// `SELECT *` shows them: the rowid in the rowid alias column, and the
// column's default (NULL without one) for columns the stored record is too
// short to hold.
Result<void> record_view_change(const Program& p, const ViewFeed& feed, int64_t rowid, const ImmutableRecord& row,
                                bool inserted);

}  // namespace quarn_core::vdbe

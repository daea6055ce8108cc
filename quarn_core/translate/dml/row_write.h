#pragma once
// An UPDATE or DELETE that writes each row as its loop meets it, in one pass,
// instead of first collecting the rowids. Whether that is safe can depend on
// the access the optimizer picks for the target (a loop must never walk an
// index whose entries the writes move), so the statement hands its loop this
// object: once the access is chosen, `choose` either keeps the one pass
// (sharing the statement's write cursors with the loop) or declines, and the
// loop then collects the rowids into the RowSet in `fallback_rowset_reg`
// for the statement to write afterwards.
#include <cstddef>
#include <functional>
#include <optional>

#include "quarn_core/bit_set.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

struct JoinedTable;

struct RowWrite {
  // Called once, with the target's chosen access, before the loop opens
  // its cursors.
  std::function<bool(vdbe::ProgramBuilder&, const JoinedTable&)> choose;
  // The write of one row: its rowid in `rowid_reg`, the statement's table
  // cursor already on the row when `on_row`; a row skipped goes on at
  // `row_done`.
  std::function<Result<void>(vdbe::ProgramBuilder&, size_t rowid_reg, bool on_row, vdbe::BranchOffset row_done)> emit_row;
  size_t fallback_rowset_reg = 0;
  // The target's columns the statement itself reads, before the loop was
  // made to read every column for the writes in it: a loop that declines
  // collects rowids only, and needs no more.
  std::optional<BitSet> own_columns;
  bool chosen = false;
  // Chosen for an index the statement deletes from: the loop deletes the
  // walked entry under its cursor and collects the rowid; the statement
  // deletes the rest of the row afterwards, in rowid order.
  bool collects_rowids = false;
};

}  // namespace quarn_core::translate

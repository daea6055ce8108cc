#pragma once
// One row of an UPDATE, or of the DO UPDATE of an INSERT, once its new
// image is in registers: the image's affinities or STRICT types, virtual
// generated columns, NOT NULL of the assigned columns, the CHECKs that can
// see the change, the PRIMARY KEY and UNIQUE probes (the row's own entries
// are no conflict) with their conflict actions, all before anything is
// written; then the row's entries leave the indexes the change can reach
// (keys from the old image) and enter them again (keys from the new one),
// and the row is rewritten in place, or deleted and inserted under its new
// rowid.
#include <memory>
#include <vector>

#include "quarn_core/bit_set.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
class Index;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
struct Insertion;
struct InsertEmitCtx;
struct Returning;
struct ColumnAssignment;

// The SET list as one value per assigned column, in the order each column
// is first assigned (row values and multi-column subqueries expanded, rowid
// names resolved, a later assignment of a column replacing the earlier one
// in its place); the values are moved out of `sets`.
Result<std::vector<ColumnAssignment>> collect_assignments(std::vector<quarn_parser::ast::Set>& sets,
                                                          const schema::BTreeTable& t);

// Per index of `indexes`: whether its entry can change when the `assigned`
// columns do (a key column, a key expression or the partial-index WHERE
// reads one, generated columns followed to what they read); every index
// when the rowid is assigned.
Result<std::vector<bool>> indexes_rewritten(const schema::BTreeTable& t,
                                            const std::vector<std::shared_ptr<schema::Index>>& indexes,
                                            const ColumnMask& assigned);

// Whether the WHERE names a key column of the index: a scan may walk it.
bool where_reads_index(const quarn_parser::ast::Expr& where, const schema::Index& ix, const schema::BTreeTable& t);

// `ctx.own_rowid_reg` holds the row's rowid, `ctx.row_done_label` is where
// a skipped row goes, and `old` holds the row as stored when some index of
// `ctx` is rewritten or foreign keys are enforced. `replace`: a REPLACE
// action may delete other rows. `updated`: the assigned columns, which
// decide the foreign keys the change can reach.
Result<void> emit_row_update(vdbe::ProgramBuilder& p, Resolver& r, const InsertEmitCtx& ctx,
                             const Insertion& old, const Insertion& ins, bool rowid_changes, bool replace,
                             const Returning* returning, const std::shared_ptr<Connection>& connection,
                             const ColumnMask& updated);

}  // namespace quarn_core::translate

#pragma once
// INSERT INTO t SELECT * FROM s when every row of s is already what t would
// store: the same columns with the same affinity, collation, NOT NULL and
// DEFAULT, and for every index of t an index of s with the same key. Then
// nothing needs decoding, converting or checking: each record is copied as
// stored, and each index of t is filled from the matching index of s in key
// order. When t is not empty and its rows keep the rowids of s (a rowid
// alias, or indexes whose entries carry the rowid), a copied rowid or key
// could collide; that is decided at run time, and such a statement goes on
// row by row.
#include <memory>
#include <optional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
class Index;
class Schema;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

struct TransferPlan {
  std::shared_ptr<schema::BTreeTable> source;
  // Each index of the target with the index of the source that fills it.
  std::vector<std::pair<std::shared_ptr<schema::Index>, std::shared_ptr<schema::Index>>> indexes;
  // The rows keep the source's rowids; they get new ones otherwise.
  bool keep_rowids = false;
};

// The transfer of `stmt` into `target` (in database `db`, with
// `target_indexes`), or nothing when the statement must go row by row. The
// caller has ruled out what needs per-row work of the statement itself:
// triggers, foreign keys, RETURNING, ON CONFLICT clauses, AUTOINCREMENT,
// change capture.
Result<std::optional<TransferPlan>> plan_insert_transfer(
    const Resolver& resolver, const vdbe::ProgramBuilder& program, const quarn_parser::ast::Stmt::Insert& stmt,
    const std::shared_ptr<schema::BTreeTable>& target, const std::vector<std::shared_ptr<schema::Index>>& target_indexes,
    size_t db);

// Emits the copy and, after it, a jump to `end_label`. Returns the label
// where the row-by-row program must follow when the copy may find the
// target not empty at run time, nothing when the copy always runs.
Result<std::optional<vdbe::BranchOffset>> emit_insert_transfer(vdbe::ProgramBuilder& program, const TransferPlan& plan,
                                                               const std::shared_ptr<schema::BTreeTable>& target,
                                                               size_t db, vdbe::BranchOffset end_label);

}  // namespace quarn_core::translate

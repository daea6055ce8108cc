#pragma once
// The rows an UPDATE or DELETE writes, found before the first write: a
// SELECT over the target (and UPDATE's FROM tables) under the statement's
// WHERE, LIMIT and OFFSET, planned and emitted like any SELECT, writes for
// each row the values the statement computes from the row as it was and
// then the target's rowid into the scratch table "ephemeral_scratch". The
// writes then read the scratch table, so no write can change what the scan
// still has to visit.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
class Index;
class Schema;
struct TypeDef;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
namespace ast = quarn_parser::ast;
struct Insertion;
struct InsertEmitCtx;
struct RowWrite;

struct WriteSetSource {
  ast::QualifiedName target;
  std::optional<ast::Indexed> indexed;
  std::optional<ast::FromClause> from;
  ast::OptExpr where;
  std::optional<ast::Limit> limit;
  std::optional<ast::With> with;
  // Computed per row (UPDATE's SET values).
  std::vector<ast::Expr> values;
  // The rows are written in rowid order (the scratch table keyed by the
  // rowid, a row found twice kept once with its last values), else in the
  // order the scan meets them.
  bool by_rowid = false;
  // Rowids only (no values), kept in a RowSet: rowid order, no scratch
  // table.
  bool rowset = false;
  // With `rowset`: the rows written in the loop where the target's access
  // allows it (row_write.h), the RowSet filled otherwise.
  std::shared_ptr<RowWrite> row_write;
  // Per value, the UNION type its union_value() packs into (none: no
  // UNION column).
  std::vector<std::shared_ptr<const schema::TypeDef>> value_union_targets;
};

struct WriteSet {
  size_t cursor = 0;  // the values in columns 0 .. num_values - 1
  size_t num_values = 0;
  bool by_rowid = false;  // the rowid is the key, else column num_values
  std::optional<size_t> rowset_reg;  // the rows are a RowSet instead
  bool written_in_loop = false;  // every row was written by the loop itself
};

Result<WriteSet> emit_write_set(vdbe::ProgramBuilder& program, Resolver& resolver,
                                const std::shared_ptr<Connection>& connection, WriteSetSource&& source);

// The rowid value of a WHERE that is exactly `rowid = value` (or the rowid
// alias, either side) with a value that reads no column and no subquery:
// the one row such a statement can write.
std::optional<ast::Expr> single_rowid_key(const ast::Expr& where, const ast::QualifiedName& target,
                                          bool has_column_named_like_rowid, std::optional<std::string> alias_column);

// Whether the expression holds a subquery or an `IN table`: a read of some
// table (perhaps the one the statement writes) beside the loop's own.
bool reads_subquery(const ast::Expr& e);

// The one-pass write of a statement whose table cursor and index cursors
// `ctx` holds, open for writing: the loop may walk the table, or one index
// forwards. An index the statement writes (one of ctx's) is walked only
// with `share_written_index` (a DELETE, whose removal of the entry under
// the cursor leaves the walk on the next one), and then through the
// statement's own cursor, named in ctx's `walked_index_cursor`: the loop
// deletes each entry it meets there and collects the rowids, and the
// statement deletes the rest of the rows in rowid order. A walk of any
// other index is declined unless `prefer_index_walk` (the rows must be
// written in the walk's order). `write_row` emits the write of one row with
// the table cursor on it.
std::shared_ptr<RowWrite> write_rows_in_loop(
    InsertEmitCtx& ctx, bool share_written_index, bool prefer_index_walk,
    std::function<Result<void>(size_t rowid_reg, vdbe::BranchOffset row_done)> write_row);

std::optional<std::string> rowid_alias_name(const schema::BTreeTable& t);
// A column named rowid, oid or _rowid_ hides the rowid under that name.
bool has_column_named_like_rowid(const schema::BTreeTable& t);
// The key of the one row a `WHERE rowid = value` names, computed into a
// register; none for any other WHERE.
Result<std::optional<size_t>> emit_single_rowid_key(vdbe::ProgramBuilder& p, const Resolver& r,
                                                    const schema::BTreeTable& t, const ast::QualifiedName& name,
                                                    const ast::OptExpr& where);
// The rowid of the one row a WHERE of equalities on every key column of a
// complete UNIQUE index names, looked up in that index into a register that
// holds NULL when no row has the key (a key with a NULL names none); none
// for any other WHERE, or with an INDEXED BY clause. Each value is a
// parameter or a literal: with no affinity or collation of its own the
// comparison is the column's, which the index keeps.
Result<std::optional<size_t>> emit_unique_index_key(vdbe::ProgramBuilder& p, const Resolver& r,
                                                   const schema::BTreeTable& t, const ast::QualifiedName& name,
                                                   const ast::OptExpr& where,
                                                   const std::vector<std::shared_ptr<schema::Index>>& indexes,
                                                   const schema::Schema& schema, size_t db);
// Stored column `pos` of the row under the table cursor into `reg`, as the
// row's registers hold it: a REAL column's value as a real, though the
// record may hold a whole one as an integer.
Result<void> emit_row_column(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& t, size_t cursor,
                             size_t pos, size_t reg);
// The row under the table cursor into `row` (its key register holds the
// rowid already), the virtual generated columns computed from it. With
// `only` (table positions), just those stored columns, and no generated
// one: the caller asked for no more.
Result<void> emit_read_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& row, const InsertEmitCtx& ctx,
                           const std::vector<bool>* only = nullptr);
// The columns the row's entries in the indexes of `ctx` (but the walked
// one) are made of, by table position; nothing when a key or a condition
// is an expression, which may read any column.
std::optional<std::vector<bool>> index_key_columns(const InsertEmitCtx& ctx);

// The loop over the rows to write, the table cursor on each in turn: the
// rows of a write set, or the one row of a rowid key. The body continues
// with the next row at `next`.
struct RowLoop {
  vdbe::BranchOffset next;
  vdbe::BranchOffset done;
  vdbe::BranchOffset top;
  size_t rowid_reg = 0;
  std::optional<size_t> set_cursor;
  std::optional<size_t> rowset_reg;
};
Result<RowLoop> open_row_loop(vdbe::ProgramBuilder& p, size_t table_cursor, std::optional<WriteSet> set,
                              std::optional<size_t> single_key_reg);
Result<void> close_row_loop(vdbe::ProgramBuilder& p, const RowLoop& l);

}  // namespace quarn_core::translate

#pragma once
// What the steps of one INSERT share: where every column of the new row is
// built (Insertion), the labels and cursors of the statement (InsertEmitCtx)
// and the ON CONFLICT clauses after their targets were resolved. The row
// checks and index writes (insert_constraints.cpp) and the rowid and
// AUTOINCREMENT steps (insert_rowid.cpp) read them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_common/resolve_type.h"
#include "quarn_core/result.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}  // namespace quarn_core
namespace quarn_core::schema {
class BTreeTable;
class Column;
class Index;
struct IndexColumn;
class Schema;
struct Sequence;
}  // namespace quarn_core::schema
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;
using quarn_common::ResolveType;

// One column of the target: the position of the value that feeds it in the
// source row (none when the statement gives it no value) and its register.
struct ColMapping {
  std::optional<size_t> value_index;
  const schema::Column* column = nullptr;
  size_t column_pos = 0;
  size_t reg = 0;
};

struct Insertion {
  // Auto: no value supplies the rowid; RowidAlias: the INTEGER PRIMARY KEY
  // column's value does; RowidName: rowid, oid or _rowid_ named on a table
  // without such a column.
  enum class Key : uint8_t { Auto, RowidAlias, RowidName };
  Key key = Key::Auto;
  std::optional<size_t> key_value_index;
  size_t key_reg = 0;
  std::vector<ColMapping> cols;  // table order
  size_t first_column_reg = 0;
  size_t num_record_columns = 0;
  size_t record_reg = 0;

  // The register column `pos` of the new row is read from (the key register
  // for the rowid alias).
  size_t column_register(size_t pos) const;
  bool user_rowid() const { return key != Key::Auto; }
};

// One assigned column of an UPDATE or DO UPDATE and its value.
struct ColumnAssignment {
  size_t column = 0;  // ColumnMask::kRowid: the rowid of a table without an alias column
  quarn_parser::ast::Expr value;
};

// An ON CONFLICT clause with its target resolved: any constraint (no
// target), the rowid, or one UNIQUE index.
struct ResolvedUpsert {
  enum class Target : uint8_t { CatchAll, PrimaryKey, Index };
  Target target = Target::CatchAll;
  std::shared_ptr<schema::Index> index;
  vdbe::BranchOffset label;
  bool do_nothing = true;
  // DO UPDATE: the assignments and the WHERE, names still unresolved.
  std::vector<ColumnAssignment> sets;
  std::optional<quarn_parser::ast::Expr> where;
};

struct AutoincrementState {
  size_t sequence_cursor_id = 0;
  size_t sequence_value_reg = 0;
  size_t sequence_rowid_reg = 0;
  size_t table_name_reg = 0;
};

// In the multi-version mode an AUTOINCREMENT table's rowids come from its
// implicit sequence, whose allocations commit apart from the statement, so
// concurrent writers do not all rewrite one sqlite_sequence row.
struct ImplicitSequence {
  std::shared_ptr<const schema::Schema> schema;
  std::shared_ptr<const schema::Sequence> sequence;
};

struct IndexCursor {
  std::shared_ptr<schema::Index> index;
  size_t cursor_id = 0;
  // UPDATE: whether the row's entry may change. Indexes whose entry cannot
  // are only open for the deletes of REPLACE and get no probe or write.
  bool rewritten = true;
};

struct InsertEmitCtx {
  std::shared_ptr<schema::BTreeTable> table;
  std::vector<IndexCursor> index_cursors;  // every index, in schema order
  std::optional<AutoincrementState> autoincrement;
  std::optional<ImplicitSequence> implicit_sequence;
  size_t database_id = 0;
  size_t table_cursor_id = 0;
  size_t conflict_rowid_reg = 0;
  // INSERT that may REPLACE: set to 1 once the row's probes deleted a
  // conflicting row. Until then the table cursor stands where the key
  // generation or the rowid probe left it, on the new row's place, and the
  // row's write need not seek.
  std::optional<size_t> replaced_reg;
  // INSERT whose one index REPLACEs and whose record is made before the
  // probe: the probe writes the row after the entry, on each of its ways,
  // the table cursor where that way left it.
  bool row_written_by_probe = false;
  // The OR clause as written, and the action it makes effective.
  std::optional<ResolveType> explicit_on_conflict;
  ResolveType on_conflict = ResolveType::Abort;
  vdbe::BranchOffset row_done_label;
  vdbe::BranchOffset key_generation_label;
  vdbe::BranchOffset key_ready_label;
  vdbe::BranchOffset end_label;
  // UPDATE: the rowid the row has before the change. An index entry or a
  // rowid held under it is the row's own, never a conflict.
  std::optional<size_t> own_rowid_reg;
  // UPDATE: the columns the statement assigns, by table position; NOT NULL
  // is checked on these only. Empty: every column.
  std::vector<bool> assigned;
  // PRAGMA ignore_check_constraints was on when the statement compiled.
  bool ignore_checks = false;
  // Set while foreign keys are enforced on a table that has them: the
  // rows REPLACE deletes get the checks and actions of a DELETE.
  std::shared_ptr<Connection> fk_connection;
  // The capture table's cursor while the statement captures its changes.
  std::optional<CaptureCursor> cdc;
  // DELETE over an index walk: the statement's own cursor on that index,
  // the one the walk moves; each row's entry there went as the walk met it.
  std::optional<size_t> walked_index_cursor;
  // UPDATE in the full capture mode: the change row carries which columns
  // the statement assigned, and their new values.
  bool capture_updates = false;
  // ALTER TABLE's update of a schema row: its text stands for the new value
  // of the sql column in the captured updates.
  std::optional<std::string> capture_sql_text;
};

// Registers for one row of `t` (a row image): the key register, then one
// register per column laid out as the record stores them, then the record.
// No value feeds any column yet.
Insertion alloc_row_image(vdbe::ProgramBuilder& p, const schema::BTreeTable& t);
// The column affinities over the stored columns of the row (none for a
// STRICT table, whose values are type-checked instead).
void emit_row_affinity(vdbe::ProgramBuilder& p, const Insertion& ins, const schema::BTreeTable& t);
// The letters emit_row_affinity applies, one per record column; none when
// it would emit nothing.
std::optional<std::string> row_affinity_letters(const Insertion& ins, const schema::BTreeTable& t);
// For the MakeRecord of a row of `t`: 'E' for each record column of REAL
// affinity, 'A' for the others, so that the record stores a REAL column's
// whole values as integers; none when the table has no REAL column.
std::optional<std::string> real_column_letters(const Insertion& ins, const schema::BTreeTable& t);
// emit_row_affinity, then what real_column_letters gives for the row, read
// off the same column affinities where the table is not STRICT.
std::optional<std::string> emit_row_affinity_for_record(vdbe::ProgramBuilder& p, const Insertion& ins,
                                                        const schema::BTreeTable& t);
// Opens the statement's write cursors: the table's, then each index's.
void emit_open_write_cursors(vdbe::ProgramBuilder& p, const InsertEmitCtx& ctx, int64_t table_root, size_t db);

// ---- row checks and index writes (insert_constraints.cpp)

// Names of the table's own columns become references to its row (table id
// 0, read through the self-table scope); rowid, oid and _rowid_ read
// `rowid_reg`. "no such column: {}" for any other name.
Result<void> bind_to_self_table(quarn_parser::ast::Expr& e, const schema::BTreeTable& t, size_t rowid_reg);

// Evaluates `e` (a copy of a schema expression over the table's own
// columns) over the new row into `dest`.
// The row image as users see it: custom-typed columns of a STRICT table
// (those marked in `only`, logical positions, when given) decoded into
// fresh registers, the others where they are.
Result<Insertion> user_facing_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                  const schema::BTreeTable& t, const std::vector<bool>* only = nullptr);
Result<void> emit_new_row_expr(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                               const InsertEmitCtx& ctx, quarn_parser::ast::Expr e, size_t dest);
// Virtual generated columns of the new row, in dependency order.
Result<void> emit_virtual_columns(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                  const InsertEmitCtx& ctx);
// The NOT NULL checks with their conflict actions, of every column or of the
// generated ones or the others only.
enum class NotNullColumns : uint8_t { All, Stored, Generated };
Result<void> emit_notnulls(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins, const InsertEmitCtx& ctx,
                           NotNullColumns which = NotNullColumns::All);
Result<void> emit_check_constraints(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                    const InsertEmitCtx& ctx);
// The key registers a unique probe filled for an index, by the index's
// position in InsertEmitCtx::index_cursors, as the entry is to be written:
// the commit phase builds the entry from them instead of a second time.
using ProbedKeys = std::vector<std::optional<size_t>>;
// PRIMARY KEY and UNIQUE probes, REPLACE deletes and ON CONFLICT jumps,
// before anything of the row is written.
Result<ProbedKeys> emit_preflight_constraint_checks(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                                    const InsertEmitCtx& ctx,
                                                    const std::vector<ResolvedUpsert>& upserts);
// The index entries of the row; indexes whose entry the preflight wrote
// under REPLACE are skipped. `probed`: what the preflight left, when
// nothing wrote its registers since.
Result<void> emit_commit_phase(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                               const InsertEmitCtx& ctx, const std::vector<ResolvedUpsert>& upserts,
                               const ProbedKeys* probed = nullptr);
// The guard of work that applies to rows inside a partial index: the label
// to place after that work, none for a full index.
Result<std::optional<vdbe::BranchOffset>> emit_partial_index_check(vdbe::ProgramBuilder& p, const Resolver& r,
                                                                    const Insertion& ins, const InsertEmitCtx& ctx,
                                                                    const schema::Index& ix);
// The k key values of the row's entry in `ix`, then its rowid: the first of
// k+1 registers.
Result<size_t> emit_index_key(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                              const InsertEmitCtx& ctx, const schema::Index& ix);
// `positioned`: the cursor already stands where the entry belongs (a unique
// probe found no conflict and nothing has moved it since).
Result<void> emit_index_insert(vdbe::ProgramBuilder& p, const schema::BTreeTable& t, const schema::Index& ix,
                               size_t cursor, size_t first, bool positioned = false);
// The entry of the row in every index of `ctx` that `ins` (the row as
// stored) has one in, each behind its partial-index guard.
Result<void> emit_index_deletes(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                const InsertEmitCtx& ctx, bool rewritten_only);
// "t.a", or "t.(a, b)" for several columns.
std::string format_unique_violation_desc(const std::string& table, const std::vector<schema::IndexColumn>& columns);

// ---- rowid and AUTOINCREMENT (insert_rowid.cpp)

// The row's key in `ins.key_reg`, the one given or a new one, ready at
// `ctx.key_ready_label` (a table without rowid takes the given key as it is).
Result<void> emit_row_key(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins, InsertEmitCtx& ctx);
Result<void> init_autoincrement(vdbe::ProgramBuilder& p, const Resolver& r, InsertEmitCtx& ctx);
// The implicit sequence an AUTOINCREMENT table of database `db` draws its
// rowids from: only in the multi-version mode, and only once its backing
// table exists (a table another tool made before the mode keeps to
// sqlite_sequence). "missing implicit sequence for AUTOINCREMENT table"
// when the catalog has none.
Result<std::optional<ImplicitSequence>> implicit_autoincrement_sequence(const Resolver& r,
                                                                       const std::shared_ptr<Connection>& connection,
                                                                       const schema::BTreeTable& table, size_t db);
// A supplied rowid in `rowid_reg` moves the implicit sequence past it.
Result<void> emit_implicit_sequence_advance(vdbe::ProgramBuilder& p, const ImplicitSequence& seq, size_t db,
                                            size_t rowid_reg);
// sqlite_sequence raised to a rowid the statement gave.
Result<void> emit_autoincrement_for_user_rowid(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                               const InsertEmitCtx& ctx);
// After the row: sqlite_sequence raised when the rowid passed it.
Result<void> emit_autoincrement_after_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                          const InsertEmitCtx& ctx);
// Makes the table's sqlite_sequence row exist before a row loop.
Result<void> ensure_sequence_initialized(vdbe::ProgramBuilder& p, const Resolver& r, const std::string& table,
                                         size_t db);

}  // namespace quarn_core::translate

/*
 * Emits the bytecode that rewrites one row in place for an UPDATE, and tells beforehand which
 * indexes that rewrite concerns. The index questions are answered by collecting the table columns
 * that key expressions and predicates read, then intersecting them with the columns in question.
 * The emitter takes the row twice, as old and new register sets: the new one goes through the
 * checks before any write is emitted, the old one serves to take out index entries. Both share the
 * table cursor and the register holding the row's current rowid.
 */
#include "quarn_core/translate/row_update.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/binding.h"
#include "quarn_core/translate/insert_emit.h"
#include "quarn_core/translate/returning.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using vdbe::BranchOffset;
using vdbe::InsertFlags;
using vdbe::to_u16;

// The table columns an expression of the table's schema reads.
void mark_reads(const X& e, const schema::BTreeTable& t, std::vector<bool>& reads, bool& reads_rowid) {
  for (const auto& name : schema::collect_column_dependencies_of_expr(e, t.columns)) {
    // A real column wins over the rowid spellings: a column that is itself named "rowid" is marked
    // as a column. Marks are only ever added, so a caller can gather several expressions into one
    // vector.
    if (auto c = t.get_column(name)) {
      reads[c->first] = true;
    } else if (is_rowid_name(name)) {
      reads_rowid = true;
    }
  }
}

// Whether the entry of `ix` can change when the `affected` columns do.
bool index_sees(const schema::Index& ix, const schema::BTreeTable& t, const ColumnMask& affected) {
  std::vector<bool> reads(t.columns.size(), false);
  // Filled in but not consulted here: a changed rowid is handled by indexes_rewritten, which then
  // marks every index.
  bool reads_rowid = false;
  for (const auto& col : ix.columns) {
    if (col.expr) {
      mark_reads(**col.expr, t, reads, reads_rowid);
    } else if (col.pos_in_table < t.columns.size()) {
      reads[col.pos_in_table] = true;
    }
  }
  // A partial index also depends on its predicate. With an index on a WHERE b > 0, changing b from
  // 1 to 0 must remove the entry although the key a stays the same.
  if (ix.where_clause) mark_reads(**ix.where_clause, t, reads, reads_rowid);
  for (size_t c = 0; c < reads.size(); ++c) {
    if (reads[c] && affected.contains(c)) return true;
  }
  return false;
}

}  // namespace

// Whether the WHERE names a key column of the index: the scan may walk it.
bool where_reads_index(const X& where, const schema::Index& ix, const schema::BTreeTable& t) {
  std::vector<bool> reads(t.columns.size(), false);
  bool reads_rowid = false;
  mark_reads(where, t, reads, reads_rowid);
  for (const auto& col : ix.columns) {
    if (col.expr) {
      std::vector<bool> key(t.columns.size(), false);
      // An expression key counts as named when it shares a column with the WHERE: a key on
      // lower(a) matches WHERE a = 'x', since both read a.
      mark_reads(**col.expr, t, key, reads_rowid);
      for (size_t c = 0; c < key.size(); ++c) {
        if (key[c] && reads[c]) return true;
      }
    } else if (col.pos_in_table < reads.size() && reads[col.pos_in_table]) {
      return true;
    }
  }
  return false;
}

Result<std::vector<bool>> indexes_rewritten(const schema::BTreeTable& t,
                                            const std::vector<std::shared_ptr<schema::Index>>& indexes,
                                            const ColumnMask& assigned) {
  auto alias = t.rowid_alias_column();
  // The rowid can be assigned directly or through the column that aliases it. Either way every
  // index is reported, whatever its keys read.
  const bool rowid = assigned.contains(ColumnMask::kRowid) || (alias && assigned.contains(alias->first));
  const ColumnMask affected = QTRY(schema::columns_affected_by_update(t, assigned));
  std::vector<bool> out;
  // The result runs parallel to `indexes`: out[i] answers for indexes[i], so the caller must keep
  // that order.
  for (const auto& ix : indexes) out.push_back(rowid || index_sees(*ix, t, affected));
  return out;
}

Result<void> emit_row_update(vdbe::ProgramBuilder& p, const Resolver& r, const InsertEmitCtx& ctx,
                             const Insertion& old, const Insertion& ins, bool rowid_changes, bool replace,
                             const Returning* returning) {
  // The rowid before the update is needed to tell at run time whether it changed and to find the
  // old row again.
  if (!ctx.own_rowid_reg) return Err(TolveError::internal("an updated row has its rowid"));
  const auto& t = *ctx.table;
  // ---- the checks, in the order INSERT makes them
  emit_row_affinity(p, ins, t);
  if (t.is_strict) {
    p.emit_insn(insn::TypeCheck{.start_reg = ins.first_column_reg, .count = ins.num_record_columns,
                                      .check_generated = true, .table_reference = ctx.table});
  }
  // Virtual columns are computed after affinity has converted the values they derive from, and
  // before the NOT NULL and CHECK tests that may read them.
  QTRY_VOID(emit_virtual_columns(p, r, ins, ctx));
  QTRY_VOID(emit_notnulls(p, r, ins, ctx));
  QTRY_VOID(emit_check_constraints(p, r, ins, ctx));
  QTRY_VOID(emit_preflight_constraint_checks(p, r, ins, ctx, {}));

  // ---- the writes: old entries out, new entries in, the row itself
  QTRY_VOID(emit_index_deletes(p, r, old, ctx, true));
  QTRY_VOID(emit_commit_phase(p, r, ins, ctx, {}));
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(ins.first_column_reg)),
                                     .count = QTRY(to_u16(ins.num_record_columns)),
                                     .dest_reg = QTRY(to_u16(ins.record_reg)), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  // REPLACE's deletes move the table cursor: the write seeks the row again.
  const uint8_t seek = replace ? InsertFlags::kSeekBeforeWrite : 0;
  // `rowid_changes` only says that the rowid may change; the Eq decides for each row. With old
  // rowid 5, a new key of 5 jumps to `same` and overwrites the row, while 8 deletes row 5 and
  // inserts row 8.
  if (rowid_changes) {
    const BranchOffset same = p.allocate_label(), written_label = p.allocate_label();
    p.emit_insn(insn::Eq{ins.key_reg, *ctx.own_rowid_reg, same, vdbe::CmpInsFlags{}, std::nullopt});
    // Puts the cursor on the old row so that the Delete removes that one. If the row is no longer
    // there, control leaves for the row's done label and nothing is inserted.
    p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = *ctx.own_rowid_reg, .target_pc = ctx.row_done_label});
    p.emit_insn(insn::Delete{.cursor_id = ctx.table_cursor_id, .table_name = t.name, .is_part_of_update = true});
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                                   .flag = InsertFlags(InsertFlags::kRowidChanged | InsertFlags::kSeekBeforeWrite |
                                                       InsertFlags::kSkipLastRowid),
                                   .table_name = t.name});
    // Without this jump the row would run on into the second Insert and be written twice.
    p.emit_insn(insn::Goto{.target_pc = written_label});
    QTRY_VOID(p.preassign_label_to_next_insn(same));
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                                   .flag = InsertFlags(InsertFlags::kSkipLastRowid | InsertFlags::kSeekBeforeWrite),
                                   .table_name = t.name});
    QTRY_VOID(p.preassign_label_to_next_insn(written_label));
  } else {
    // With the rowid fixed, a seek is asked for only under REPLACE; otherwise the cursor is
    // expected to stand on the row still.
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                                   .flag = InsertFlags(InsertFlags::kSkipLastRowid | seek), .table_name = t.name});
  }
  if (returning) QTRY_VOID(emit_returning_row(p, r, ins, ctx, *returning));
  return {};
}

}  // namespace quarn_core::translate

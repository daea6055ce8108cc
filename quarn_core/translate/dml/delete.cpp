#include "quarn_core/translate/dml/delete.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/dml/dml_target.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/dml/returning.h"
#include "quarn_core/translate/dml/row_update.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/translate/dml/trigger_exec.h"
#include "quarn_core/translate/dml/write_set.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/dml/virtual_table_write.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace insn = vdbe::insn;

Result<void> translate_delete(ast::Stmt::Delete stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection) {
  const std::string shown = util::normalize_ident(stmt.tbl_name.name.value);
  const DmlTarget target = QTRY(find_dml_target(resolver, program, connection, stmt.tbl_name, shown, DmlEvent::Delete));
  if (target.table.virtual_table()) return translate_virtual_delete(std::move(stmt), target, resolver, program, connection);
  const auto* bt = target.table.btree();
  if (!bt) return Err(TolveError::parse("Table is neither a virtual table nor a btree table"));
  const std::shared_ptr<schema::BTreeTable> table = *bt;
  const auto& t = *table;
  if (!t.has_rowid) return Err(TolveError::parse("DELETE from WITHOUT ROWID tables is not supported"));
  const size_t db = target.db;
  program.begin_write_on_database(db, target.schema->schema_version);
  const bool has_triggers = has_triggers_including_temp(resolver, db, DmlEvent::Delete, nullptr, t);
  const bool fks = table_in_enforced_fk(connection, target);
  const auto indexes = target.schema->get_indices(t.name);

  InsertEmitCtx ctx;
  ctx.table = table;
  ctx.database_id = db;
  for (const auto& ix : indexes) {
    ctx.index_cursors.push_back(IndexCursor{ix, program.alloc_cursor_index(std::nullopt, index_desc(ix)), true});
  }
  auto returning = QTRY(prepare_returning(program, t, stmt.returning));

  // ---- the rows
  std::optional<size_t> key_reg;
  if (!stmt.limit && !stmt.with) key_reg = QTRY(emit_single_rowid_key(program, resolver, t, stmt.tbl_name, stmt.where_clause));
  if (!key_reg && !stmt.limit && !stmt.with && !stmt.indexed) {
    key_reg = QTRY(emit_unique_index_key(program, resolver, t, stmt.tbl_name, stmt.where_clause, indexes,
                                         *target.schema, db));
  }
  // Without triggers, foreign keys, change capture, RETURNING, LIMIT, a
  // subquery or dependent views, nothing but the loop itself reads the
  // table while rows go: each row is deleted as the loop meets it, through
  // the cursors the loop walks.
  bool in_loop = !key_reg && !has_triggers && !fks && !program.capture && !returning && !stmt.limit && !stmt.with &&
                 !(stmt.where_clause && reads_subquery(**stmt.where_clause)) &&
                 target.schema->get_dependent_materialized_views(t.name).empty();
  for (const auto& ic : ctx.index_cursors) in_loop = in_loop && !ic.index->index_method;
  // Without triggers and foreign keys a DELETE stops half way only when a
  // function fails; one row never does. A captured row is written after the
  // delete it records. A table that is only a child fails no statement
  // either: its rows going only give counts back.
  const bool parent_side = fks && target.schema->any_resolved_fks_referencing(target.lookup_name);
  if (!has_triggers && !parent_side && !program.capture) {
    program.set_flag(vdbe::ProgramBuilder::kStmtJournalRequired, false);
    if (key_reg) program.set_flag(vdbe::ProgramBuilder::kStmtJournalPossible, false);
  }
  auto open_cursors = [&]() -> Result<void> {
    ctx.cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), t.name));
    ctx.table_cursor_id = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
    emit_open_write_cursors(program, ctx, t.root_page, db);
    return {};
  };

  // ---- one row: the table cursor on it, its rowid in `rowid_reg`
  auto delete_row = [&](size_t rowid_reg, vdbe::BranchOffset next) -> Result<void> {
    ctx.row_done_label = next;
    std::optional<TriggerContext> triggers;
    std::vector<PreparedFkDeleteAction> fk_actions;
    Insertion old;
    if (!indexes.empty() || returning || has_triggers || fks) {
      old = alloc_row_image(program, t);
      old.key_reg = rowid_reg;
      // Only the other indexes' keys and the foreign keys need the row,
      // unless something shows it whole.
      std::optional<std::vector<bool>> keys;
      if (!returning && !has_triggers) {
        keys = index_key_columns(ctx);
        if (keys && fks && !QTRY(mark_fk_delete_columns(resolver, t, db, *keys))) keys.reset();
      }
      QTRY_VOID(emit_read_row(program, resolver, old, ctx, keys ? &*keys : nullptr));
      if (has_triggers) {
        triggers = TriggerContext{std::nullopt, trigger_row_image(QTRY(user_facing_row(program, resolver, old, t)), t), table,
                                  trigger_conflict_override(program, std::nullopt)};
        QTRY_VOID(fire_triggers(program, resolver, DmlEvent::Delete, ast::TriggerTime::Before, nullptr, *triggers,
                                connection, db, next));
        // A BEFORE trigger may have deleted the row or moved the cursor.
        program.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = rowid_reg, .target_pc = next});
      }
      if (fks) {
        fk_actions = QTRY(prepare_fk_delete_actions(program, resolver, t, old, db));
        QTRY_VOID(emit_fk_child_decrement_on_delete(program, resolver, t, old, db));
      }
      QTRY_VOID(emit_index_deletes(program, resolver, old, ctx, false));
    }
    if (ctx.cdc) {
      QTRY_VOID(emit_cdc_delete(program, resolver, *ctx.cdc, t.columns, ctx.table_cursor_id, rowid_reg, t.is_strict,
                                t.name));
    }
    program.emit_insn(insn::Delete{.cursor_id = ctx.table_cursor_id, .table_name = t.name, .is_part_of_update = false});
    if (!fk_actions.empty()) {
      QTRY_VOID(fire_prepared_fk_delete_actions(std::move(fk_actions), program, resolver, connection, db));
    }
    // RETURNING sees the table without the row (its subqueries may read it),
    // before the AFTER triggers run.
    if (returning) QTRY_VOID(emit_returning_row(program, resolver, connection, old, ctx, *returning));
    if (triggers) {
      QTRY_VOID(fire_triggers(program, resolver, DmlEvent::Delete, ast::TriggerTime::After, nullptr, *triggers,
                              connection, db, next));
    }
    return {};
  };

  std::optional<WriteSet> set;
  if (in_loop) QTRY_VOID(open_cursors());
  if (!key_reg) {
    // Rowid order serves unless RETURNING shows the order of an index walk.
    bool index_walk = false;
    for (const auto& ix : indexes) {
      index_walk = index_walk || (stmt.where_clause && where_reads_index(**stmt.where_clause, *ix, t));
    }
    const bool rowset = !returning || !index_walk;
    WriteSetSource source{stmt.tbl_name, std::move(stmt.indexed), std::nullopt, std::move(stmt.where_clause),
                          std::move(stmt.limit), std::move(stmt.with), {}, false, rowset, nullptr, {}};
    // A walk of one of the table's indexes deletes the entries it meets
    // through its own cursor; the rest of each row goes in rowid order.
    if (in_loop) source.row_write = write_rows_in_loop(ctx, true, false, delete_row);
    set = QTRY(emit_write_set(program, resolver, connection, std::move(source)));
  }
  if (!set || !set->written_in_loop) {
    if (!in_loop) QTRY_VOID(open_cursors());
    const RowLoop loop = QTRY(open_row_loop(program, ctx.table_cursor_id, set, key_reg));
    QTRY_VOID(delete_row(loop.rowid_reg, loop.next));
    QTRY_VOID(close_row_loop(program, loop));
  }
  if (set && !set->rowset_reg && !set->written_in_loop) program.emit_insn(insn::Close{.cursor_id = set->cursor});
  if (ctx.cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *ctx.cdc));

  QTRY_VOID(emit_returning_results(program, returning));
  return {};
}

}  // namespace quarn_core::translate

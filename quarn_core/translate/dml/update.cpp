#include "quarn_core/translate/dml/update.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/dml/dml_target.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/expr/structured_values.h"
#include "quarn_core/translate/dml/returning.h"
#include "quarn_core/translate/dml/row_update.h"
#include "quarn_core/translate/dml/trigger_exec.h"
#include "quarn_core/translate/dml/virtual_table_write.h"
#include "quarn_core/translate/dml/write_set.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;

constexpr size_t kRowid = ColumnMask::kRowid;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// Whether a SET value can be computed from the row's registers alone: no
// subquery, and every name a column (or the rowid) of the target under its
// own name or alias.
bool reads_only_target_row(const X& e, const schema::BTreeTable& t, const std::string& identifier) {
  bool ok = true;
  // Both look-ups ignore case.
  auto known = [&](const std::string& written) {
    return t.get_column(written).has_value() || is_rowid_name(written);
  };
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    // One name that is not the row's decides: later ones must not undo it.
    if (!ok) return WalkDecision::Prune;
    if (n.is<X::Exists>() || n.is<X::InSelect>() || n.is<X::Subquery>() || n.is<X::InTable>() ||
        n.is<X::DoublyQualified>() || n.is<X::FunctionCallStar>()) {
      ok = false;
    } else if (const auto* id = n.as<X::Id>()) {
      ok = known(id->name.value);
    } else if (const auto* q = n.as<X::Qualified>()) {
      ok = quarn_common::eq_ignore_ascii_case(q->table.value, identifier) &&
           known(q->column.value);
    } else if (const auto* f = n.as<X::FunctionCall>()) {
      // Aggregates and windows are the SELECT planner's to refuse.
      ok = f->filter_over.over_clause == std::nullopt;
    }
    return ok ? WalkDecision::Descend : WalkDecision::Prune;
  });
  return ok;
}

bool has_subquery(const X& e) {
  bool found = false;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    found = found || n.is<X::Exists>() || n.is<X::InSelect>() || n.is<X::Subquery>();
    return found ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return found;
}

// "target object/alias may not appear in FROM clause: {}".
Result<void> check_from_clause(const ast::FromClause& from, const ast::QualifiedName& target) {
  const std::string target_id = util::normalize_ident(target.identifier());
  const std::string target_name = util::normalize_ident(target.name.value);
  auto check = [&](const ast::SelectTable& st) -> Result<void> {
    const auto* table = std::get_if<ast::SelectTable::Table>(&st.v);
    if (!table) return {};
    const std::string id = util::normalize_ident(table->alias ? table->alias->name.value : table->name.name.value);
    if (id == target_id && util::normalize_ident(table->name.name.value) == target_name) {
      return Err(parse_error(fmt::format("target object/alias may not appear in FROM clause: {}", target.identifier())));
    }
    return {};
  };
  QTRY_VOID(check(*from.select));
  for (const auto& j : from.joins) QTRY_VOID(check(*j.table));
  return {};
}

using AfterUpdate = std::function<Result<void>(vdbe::ProgramBuilder&)>;

Result<void> compile_update(ast::Update&& stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                            const std::shared_ptr<Connection>& connection, const AfterUpdate* after_update) {
  const bool schema_change = after_update != nullptr;
  const std::string written = stmt.tbl_name.name.value;
  const DmlTarget target =
      QTRY(find_dml_target(resolver, program, connection, stmt.tbl_name, written, DmlEvent::Update, schema_change));
  if (target.table.virtual_table()) {
    if (schema_change) return Err(TolveError::internal("a schema change updates stored tables only"));
    return translate_virtual_update(std::move(stmt), target, resolver, program, connection);
  }
  const auto* bt = target.table.btree();
  if (!bt) return Err(parse_error("no such table: " + written));
  const std::shared_ptr<schema::BTreeTable> table = *bt;
  const auto& t = *table;
  if (!t.has_rowid) return Err(parse_error("UPDATE of WITHOUT ROWID tables is not supported"));
  const size_t db = target.db;
  program.begin_write_on_database(db, target.schema->schema_version);
  if (!stmt.order_by.empty()) return Err(parse_error("ORDER BY is not supported in UPDATE"));
  if (stmt.from) QTRY_VOID(check_from_clause(*stmt.from, stmt.tbl_name));
  const bool fks = table_in_enforced_fk(connection, target);

  std::vector<ColumnAssignment> assignments = QTRY(collect_assignments(stmt.sets, t));
  const size_t n = t.columns.size();
  auto alias = t.rowid_alias_column();
  std::vector<bool> assigned(n, false);
  std::vector<std::optional<size_t>> slot_of(n);
  std::optional<size_t> rowid_slot;
  ColumnMask assigned_mask;
  for (size_t s = 0; s < assignments.size(); ++s) {
    const size_t c = assignments[s].column;
    if (!assigned_mask.set(c)) return Err(TolveError(TolveError::Kind::OutOfMemory));
    if (c == kRowid || (alias && c == alias->first)) {
      rowid_slot = s;
      if (c != kRowid) assigned[c] = true;
      continue;
    }
    assigned[c] = true;
    slot_of[c] = s;
  }
  const bool rowid_changes = rowid_slot.has_value();
  const bool has_triggers = has_triggers_including_temp(resolver, db, DmlEvent::Update, &assigned_mask, t);

  // ---- the indexes the change can reach
  const auto indexes = target.schema->get_indices(t.name);
  const std::vector<bool> rewritten = QTRY(indexes_rewritten(t, indexes, assigned_mask));
  const bool any_rewritten = std::find(rewritten.begin(), rewritten.end(), true) != rewritten.end();
  const std::optional<ResolveType> or_clause = stmt.or_conflict;
  bool replace = or_clause == ResolveType::Replace;
  if (!or_clause) {
    replace = rowid_changes && t.rowid_alias_conflict_clause == ResolveType::Replace;
    for (size_t i = 0; i < indexes.size(); ++i) replace = replace || (rewritten[i] && indexes[i]->on_conflict == ResolveType::Replace);
  }
  program.set_resolve_type(or_clause.value_or(ResolveType::Abort), or_clause.has_value());

  InsertEmitCtx ctx;
  ctx.table = table;
  ctx.database_id = db;
  if (rowid_changes) ctx.implicit_sequence = QTRY(implicit_autoincrement_sequence(resolver, connection, t, db));
  ctx.explicit_on_conflict = or_clause;
  ctx.on_conflict = or_clause.value_or(ResolveType::Abort);
  ctx.ignore_checks = connection && connection->ignore_check_constraints.load(std::memory_order_acquire);
  if (fks) ctx.fk_connection = connection;
  ctx.assigned = std::move(assigned);
  for (size_t i = 0; i < indexes.size(); ++i) {
    // REPLACE deletes a conflicting row from every index.
    if (!rewritten[i] && !replace) continue;
    ctx.index_cursors.push_back(
        IndexCursor{indexes[i], program.alloc_cursor_index(std::nullopt, index_desc(indexes[i])), rewritten[i]});
  }
  auto returning = QTRY(prepare_returning(program, t, stmt.returning));

  // ---- the rows, and where their new values come from
  const std::string identifier = util::normalize_ident(stmt.tbl_name.identifier());
  // SET values computed from the row's registers when written, rather than
  // collected with the rows.
  bool from_row = !stmt.from;
  for (const auto& a : assignments) from_row = from_row && reads_only_target_row(a.value, t, identifier);
  if (from_row) {
    // The row's registers know the table by its name only: a name the
    // alias qualifies is the table's.
    for (auto& a : assignments) {
      (void)walk_expr_mut(a.value, [&](X& n) -> Result<WalkDecision> {
        if (auto* q = n.as<X::Qualified>()) q->table.value = t.name;
        return WalkDecision::Descend;
      });
    }
  }
  const bool direct = from_row && !stmt.limit && !stmt.with;
  std::optional<size_t> key_reg;
  if (direct) key_reg = QTRY(emit_single_rowid_key(program, resolver, t, stmt.tbl_name, stmt.where_clause));
  if (direct && !key_reg && !stmt.indexed) {
    key_reg = QTRY(emit_unique_index_key(program, resolver, t, stmt.tbl_name, stmt.where_clause, indexes,
                                         *target.schema, db));
  }
  // Without triggers, foreign keys, change capture, RETURNING, LIMIT, a
  // subquery, REPLACE's deletes, a new rowid or dependent views, the rows
  // are written as the loop meets them: the loop never walks an index
  // whose entries move (the access is checked once chosen) and a row keeps
  // its place in the table.
  bool in_loop = !key_reg && from_row && !stmt.limit && !stmt.with && !has_triggers && !fks && !program.capture &&
                 !returning && !rowid_changes && !replace && !(stmt.where_clause && reads_subquery(**stmt.where_clause)) &&
                 target.schema->get_dependent_materialized_views(t.name).empty();
  for (const auto& ix : indexes) in_loop = in_loop && !ix->index_method;
  // ---- statement journal
  bool checks = !t.check_constraints.empty();
  bool notnull = false;
  for (size_t c = 0; c < n; ++c) notnull = notnull || (ctx.assigned[c] && t.columns[c].notnull() && !t.columns[c].is_rowid_alias());
  bool unique = !t.unique_sets.empty();
  bool abortable_index = false;
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (!rewritten[i] || !indexes[i]->unique) continue;
    unique = true;
    abortable_index = abortable_index || !indexes[i]->on_conflict || indexes[i]->on_conflict == ResolveType::Abort;
  }
  // A new rowid can be taken or no integer, and a STRICT column can refuse
  // its value: both stop the statement after earlier rows were written.
  const bool key_or_type = rowid_changes || t.is_strict;
  bool may_abort = false;
  if (!or_clause) {
    const auto pk = t.rowid_alias_conflict_clause;
    may_abort = checks || notnull || abortable_index || key_or_type ||
                (unique && (!pk || pk == ResolveType::Abort));
  } else if (or_clause == ResolveType::Abort) {
    may_abort = checks || notnull || unique || key_or_type;
  } else if (or_clause == ResolveType::Replace) {
    may_abort = checks || notnull || key_or_type;
  }
  may_abort = may_abort || has_triggers || fks;
  // A schema change keeps the statement journal the builder asks for: the
  // statement writes more than this one loop.
  if (!schema_change) {
    if (key_reg && !replace && !has_triggers && !fks) {
      program.set_flag(vdbe::ProgramBuilder::kStmtJournalPossible, false);
    }
    program.set_flag(vdbe::ProgramBuilder::kStmtJournalRequired, may_abort);
  }

  auto open_cursors = [&]() -> Result<void> {
    ctx.cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), t.name));
    ctx.capture_updates = ctx.cdc && capture_full(program);
    if (ctx.capture_updates && schema_change) ctx.capture_sql_text = program.capture_alter_text;
    ctx.table_cursor_id = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
    emit_open_write_cursors(program, ctx, t.root_page, db);
    ctx.conflict_rowid_reg = program.alloc_register();
    return {};
  };
  // ---- one row: the table cursor on it, its rowid in `rowid_reg`
  std::optional<WriteSet> set;
  auto update_row = [&](size_t rowid_reg, vdbe::BranchOffset next) -> Result<void> {
    ctx.row_done_label = next;
    ctx.own_rowid_reg = rowid_reg;
    Insertion ins = alloc_row_image(program, t);
    if (rowid_changes) ins.key = alias ? Insertion::Key::RowidAlias : Insertion::Key::RowidName;
    Insertion old = alloc_row_image(program, t);
    old.key_reg = rowid_reg;
    const bool values_from_row = key_reg.has_value() || !set || set->rowset_reg;
    const bool read_old = any_rewritten || values_from_row || has_triggers || fks;
    // A column the statement leaves alone is the same in both images: read
    // once, into the new row's register. Triggers and foreign keys see the
    // old image apart (a BEFORE trigger's changes are read into the new).
    std::vector<bool> shared(t.columns.size(), false);
    if (read_old && !has_triggers && !fks) {
      for (auto& m : old.cols) {
        if (m.column->is_generated() || m.column->is_rowid_alias() || slot_of[m.column_pos]) continue;
        shared[m.column_pos] = true;
        m.reg = ins.cols[m.column_pos].reg;
      }
    }
    if (read_old) QTRY_VOID(emit_read_row(program, resolver, old, ctx));
    // SET expressions see custom-typed columns as users do, decoded.
    const Insertion shown = read_old ? QTRY(user_facing_row(program, resolver, old, t)) : old;
    auto emit_value = [&](size_t s, size_t dest) -> Result<void> {
      if (!values_from_row) {
        program.emit_insn(insn::Column{.cursor_id = set->cursor, .column = s, .dest = dest,
                                       .default_ = std::nullopt, .null_only = false, .lent = false});
        return {};
      }
      const auto outer = resolver.union_target;
      resolver.union_target = union_type_of_assigned(t, assignments[s].column, resolver);
      auto done = emit_new_row_expr(program, resolver, shown, ctx, assignments[s].value, dest);
      resolver.union_target = outer;
      return done;
    };
    for (const auto& m : ins.cols) {
      const auto& col = *m.column;
      if (col.is_generated()) continue;
      if (col.is_rowid_alias()) {
        program.emit_insn(insn::SoftNull{.reg = m.reg});
      } else if (slot_of[m.column_pos]) {
        QTRY_VOID(emit_value(*slot_of[m.column_pos], m.reg));
      } else if (shared[m.column_pos]) {
        // Read there already.
      } else if (read_old) {
        program.emit_insn(insn::Copy{.src_reg = old.cols[m.column_pos].reg, .dst_reg = m.reg, .extra_amount = 0});
      } else {
        QTRY_VOID(emit_row_column(program, resolver, t, ctx.table_cursor_id, m.column_pos, m.reg));
      }
    }
    if (rowid_slot) {
      QTRY_VOID(emit_value(*rowid_slot, ins.key_reg));
      program.emit_insn(insn::MustBeInt{.reg = ins.key_reg, .target_pc = std::nullopt});
    } else {
      program.emit_insn(insn::Copy{.src_reg = rowid_reg, .dst_reg = ins.key_reg, .extra_amount = 0});
    }

    std::optional<TriggerContext> triggers;
    const Insertion* stored = &old;
    Insertion reread;
    if (has_triggers) {
      // OLD is read as stored, NEW holds stored values where the statement
      // assigns nothing: both are shown decoded.
      std::vector<bool> unassigned(t.columns.size(), true);
      for (size_t c = 0; c < t.columns.size(); ++c) unassigned[c] = !slot_of[c];
      triggers = TriggerContext{trigger_row_image(QTRY(user_facing_row(program, resolver, ins, t, &unassigned)), t),
                                trigger_row_image(QTRY(user_facing_row(program, resolver, old, t)), t), table,
                                trigger_conflict_override(program, or_clause)};
      auto before = get_triggers_including_temp(resolver, db, DmlEvent::Update, ast::TriggerTime::Before,
                                                &assigned_mask, t);
      if (!before.empty()) {
        emit_row_affinity(program, ins, t);
        for (auto& trigger : before) {
          QTRY_VOID(fire_trigger(program, resolver, std::move(trigger), *triggers, connection, db, next));
        }
        // The triggers may have deleted or changed the row: it is found again
        // and what the statement does not assign is taken as it is now.
        program.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = rowid_reg,
                                          .target_pc = next});
        reread = alloc_row_image(program, t);
        reread.key_reg = rowid_reg;
        QTRY_VOID(emit_read_row(program, resolver, reread, ctx));
        stored = &reread;
        for (const auto& m : ins.cols) {
          if (m.column->is_generated() || m.column->is_rowid_alias() || slot_of[m.column_pos]) continue;
          program.emit_insn(insn::Copy{.src_reg = reread.cols[m.column_pos].reg, .dst_reg = m.reg, .extra_amount = 0});
        }
      }
    }
    QTRY_VOID(emit_row_update(program, resolver, ctx, *stored, ins, rowid_changes, replace,
                                returning ? &*returning : nullptr, connection, assigned_mask));
    if (triggers) {
      // The new row is stored encoded by now.
      triggers->new_registers = trigger_row_image(QTRY(user_facing_row(program, resolver, ins, t)), t);
      QTRY_VOID(fire_triggers(program, resolver, DmlEvent::Update, ast::TriggerTime::After, &assigned_mask, *triggers,
                              connection, db, next));
    }
    return {};
  };
  if (in_loop) QTRY_VOID(open_cursors());
  if (!key_reg) {
    // Where a scan could meet its own writes (a new rowid or key of an index
    // the WHERE can walk, REPLACE's deletes, a subquery, FROM rows) the rows
    // are written in rowid order once all are known.
    bool by_rowid = rowid_changes || replace || stmt.from.has_value() ||
                    (stmt.where_clause && has_subquery(**stmt.where_clause));
    for (size_t i = 0; i < indexes.size() && !by_rowid && stmt.where_clause; ++i) {
      by_rowid = rewritten[i] && where_reads_index(**stmt.where_clause, *indexes[i], t);
    }
    // Rowids alone, in a RowSet, when the values come from the rows and
    // rowid order is the scan's own, the one required, or as good as any.
    bool index_walk = false;
    for (size_t i = 0; i < indexes.size() && stmt.where_clause; ++i) {
      index_walk = index_walk || where_reads_index(**stmt.where_clause, *indexes[i], t);
    }
    // Rows that cannot meet each other's conflicts and return nothing may
    // be written in any order: rowid order then spares a random seek per
    // row.
    bool order_free = !returning && !rowid_changes && or_clause != ResolveType::Fail;
    for (size_t i = 0; i < indexes.size(); ++i) order_free = order_free && !(rewritten[i] && indexes[i]->unique);
    for (size_t c = 0; c < n; ++c) {
      order_free = order_free && !(ctx.assigned[c] && t.columns[c].notnull_conflict_clause() == ResolveType::Fail);
    }
    const bool rowset = in_loop || (from_row && (by_rowid || !index_walk || order_free));
    WriteSetSource source{stmt.tbl_name, std::move(stmt.indexed), std::move(stmt.from), std::move(stmt.where_clause),
                          std::move(stmt.limit), std::move(stmt.with), {}, by_rowid, rowset, nullptr, {}};
    if (!rowset) {
      for (auto& a : assignments) {
        source.value_union_targets.push_back(union_type_of_assigned(t, a.column, resolver));
        source.values.push_back(std::move(a.value));
      }
    }
    // Rows that may meet each other's conflicts are written in the walk's
    // order; others in rowid order once the rowids are known.
    if (in_loop) source.row_write = write_rows_in_loop(ctx, false, !order_free, update_row);
    set = QTRY(emit_write_set(program, resolver, connection, std::move(source)));
  }

  if (!set || !set->written_in_loop) {
    if (!in_loop) QTRY_VOID(open_cursors());
    const RowLoop loop = QTRY(open_row_loop(program, ctx.table_cursor_id, set, key_reg));
    QTRY_VOID(update_row(loop.rowid_reg, loop.next));
    QTRY_VOID(close_row_loop(program, loop));
  }
  if (set && !set->rowset_reg && !set->written_in_loop) program.emit_insn(insn::Close{.cursor_id = set->cursor});
  if (ctx.cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *ctx.cdc));

  QTRY_VOID(emit_returning_results(program, returning));
  if (after_update) QTRY_VOID((*after_update)(program));
  return {};
}

}  // namespace

Result<void> translate_update(ast::Update&& stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection) {
  return compile_update(std::move(stmt), resolver, program, connection, nullptr);
}

Result<void> translate_update_for_schema_change(ast::Update stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                                const std::shared_ptr<Connection>& connection,
                                                const AfterUpdate& after_update) {
  return compile_update(std::move(stmt), resolver, program, connection, &after_update);
}

}  // namespace quarn_core::translate

/*
 * Turns an INSERT row that met a conflict into an update of the row already there. emit_upsert
 * finds and reads that row first, because later steps take its old values from registers and not
 * from the cursor. Column names in copies of the clause's expressions are then replaced by
 * registers of the two rows, and expressions with subqueries are planned against table references
 * backed by such registers. The new image is built in registers of its own, shown to the UPDATE
 * triggers and handed to emit_row_update, which writes it.
 */
#include "quarn_core/translate/dml/upsert.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/expr/structured_values.h"
#include "quarn_core/translate/dml/row_update.h"
#include "quarn_core/translate/dml/trigger_exec.h"
#include "quarn_core/translate/dml/write_set.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;

// Bare and table-qualified names read the existing row, excluded.* the row
// INSERT tried to write; any other qualifier is no column.
Result<void> rewrite_to_registers(X& e, const schema::BTreeTable& t, const Insertion& existing,
                                  const Insertion& excluded) {
  // The first failure is kept here and prunes the rest of the walk. The walk's own result is
  // discarded, so this is the one the caller gets.
  Result<void> out;
  // Declared columns are looked up before the rowid names, so in a table with a column called
  // rowid that name reads the column and not the key register.
  auto column_of = [&](const Insertion& row, const std::string& name) -> std::optional<size_t> {
    if (auto c = t.get_column(name)) return row.column_register(c->first);
    if (is_rowid_name(name)) return row.key_reg;
    return std::nullopt;
  };
  auto qualified = [&](X& node, const std::string& written_table, const std::string& written_column) {
    const std::string table = util::normalize_ident(written_table);
    const std::string column = util::normalize_ident(written_column);
    // Tested before the table's own name: for a table that is itself called excluded, the
    // qualifier still means the row INSERT tried to write.
    if (quarn_common::eq_ignore_ascii_case(table, "excluded")) {
      if (auto reg = column_of(excluded, column)) {
        node = X::Register{*reg};
      } else {
        out = Err(TolveError::parse(fmt::format("no such column in EXCLUDED: {}", column)));
      }
      return;
    }
    auto reg = quarn_common::eq_ignore_ascii_case(table, t.name) ? column_of(existing, column) : std::nullopt;
    if (reg) {
      node = X::Register{*reg};
    } else {
      out = Err(TolveError::parse(fmt::format("no such column: {}.{}", table, column)));
    }
  };
  (void)walk_expr_mut(e, [&](X& node) -> Result<WalkDecision> {
    if (!out) return WalkDecision::Prune;
    if (const auto* id = node.as<X::Id>()) {
      // An unknown bare name stays as written and raises no error here, while an unknown qualified
      // name fails at once.
      if (auto reg = column_of(existing, util::normalize_ident(id->name.value))) node = X::Register{*reg};
      return WalkDecision::Prune;
    }
    if (const auto* q = node.as<X::Qualified>()) {
      const auto table = q->table.value, column = q->column.value;
      qualified(node, table, column);
      return WalkDecision::Prune;
    }
    if (const auto* q = node.as<X::DoublyQualified>()) {
      const auto table = q->table.value, column = q->column.value;
      qualified(node, table, column);
      return WalkDecision::Prune;
    }
    return WalkDecision::Descend;
  });
  return out;
}

// The registers of a row take its columns' affinities and collations, so
// that the clause compares them as it would the columns.
void describe_row_registers(Resolver& r, const schema::BTreeTable& t, const Insertion& row) {
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const auto& col = t.columns[c];
    const size_t reg = row.column_register(c);
    r.register_affinities[reg] = col.affinity();
    if (auto coll = col.declared_collation()) r.register_collations[reg] = *coll;
  }
  // Set after the loop, so Integer stands even where a column's register is the key register
  // itself.
  r.register_affinities[row.key_reg] = Affinity::Integer;
}

// Plans the subqueries of the clause's WHERE and values, and compiles each
// as a subroutine run where its value is read. They see the existing row
// as the table under its name and the row INSERT tried to write as
// "excluded", one scope further out, so that a bare name is the existing
// row's, as outside them.
Result<void> compile_clause_subqueries(vdbe::ProgramBuilder& p, Resolver& r,
                                       const std::shared_ptr<Connection>& connection, const InsertEmitCtx& ctx,
                                       const Insertion& existing, const Insertion& excluded, std::vector<X*> exprs) {
  // Both rows belong to the same table, so each gets a reference id of its own to keep their
  // column reads apart.
  const TableInternalId existing_id(p.next_table_reference_id());
  const TableInternalId excluded_id(p.next_table_reference_id());
  TableReferences refs;
  refs.add_joined_table(JoinedTable::new_table(schema::Table(ctx.table), ctx.table->name, existing_id));
  OuterQueryReference excluded_ref;
  excluded_ref.identifier = "excluded";
  excluded_ref.internal_id = excluded_id;
  excluded_ref.table = schema::Table(ctx.table);
  refs.outer_query_refs.push_back(std::move(excluded_ref));
  std::vector<NonFromClauseSubquery> subqueries;
  QTRY_VOID(plan_row_subqueries(p, subqueries, refs, std::move(exprs), SubqueryOrigin::DmlSet, r, connection));
  // The subqueries read both rows as stored, as cursors on them would.
  auto registers = [&](const Insertion& row) {
    vdbe::ProgramBuilder::TableRowRegisters out{row.key_reg, {}, {}};
    for (size_t c = 0; c < row.cols.size(); ++c) out.columns.push_back(row.column_register(c));
    return out;
  };
  // The registers must be known under both ids before the subqueries are emitted, since no cursor
  // is opened for either id here.
  p.set_table_row_registers(existing_id.id, registers(existing));
  p.set_table_row_registers(excluded_id.id, registers(excluded));
  // The result is held until both registrations are cleared, so a failed emission does not leave
  // them behind in the builder.
  auto emitted = emit_subqueries_due(p, r, subqueries, {}, std::nullopt, SubqueryEvalPhase::BeforeLoop);
  p.clear_table_row_registers(existing_id.id);
  p.clear_table_row_registers(excluded_id.id);
  return emitted;
}

}  // namespace

// Needs the conflict register to hold the rowid the probe found. A row that has vanished, a WHERE
// that is not true and a finished update all continue at ctx.row_done_label.
Result<void> emit_upsert(vdbe::ProgramBuilder& p, Resolver& r, const Insertion& excluded, const InsertEmitCtx& ctx,
                         const ResolvedUpsert& clause, const Returning* returning,
                         const std::shared_ptr<Connection>& connection) {
  const auto& t = *ctx.table;
  // Besides testing that the row is still there, this leaves the table cursor on it, which
  // emit_read_row relies on.
  p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = ctx.conflict_rowid_reg,
                              .target_pc = ctx.row_done_label});
  // The probes of the update write the conflict register: the row's own
  // rowid is kept apart.
  const size_t own_rowid = p.alloc_register();
  p.emit_insn(insn::Copy{.src_reg = ctx.conflict_rowid_reg, .dst_reg = own_rowid, .extra_amount = 0});
  Insertion existing = alloc_row_image(p, t);
  // The image's key register is replaced by the one already holding the rowid, because
  // emit_read_row fills the columns but not the key.
  existing.key_reg = own_rowid;
  QTRY_VOID(emit_read_row(p, r, existing, ctx));
  describe_row_registers(r, t, existing);
  describe_row_registers(r, t, excluded);
  // The clause's expressions see both rows as users do: custom-typed
  // values decoded, so that what they assign is encoded once.
  const Insertion existing_shown = QTRY(user_facing_row(p, r, existing, t));
  const Insertion excluded_shown = QTRY(user_facing_row(p, r, excluded, t));
  std::optional<X> where;
  // The clause is const, so its expressions are copied before names are replaced in them.
  if (clause.where) {
    where = *clause.where;
    QTRY_VOID(rewrite_to_registers(*where, t, existing_shown, excluded_shown));
  }
  // Runs parallel to clause.sets: values[i] is the rewritten expression of sets[i].
  std::vector<X> values;
  for (const auto& a : clause.sets) {
    values.push_back(a.value);
    QTRY_VOID(rewrite_to_registers(values.back(), t, existing_shown, excluded_shown));
  }
  // These point into where and values, so neither may be reassigned or grown until the subqueries
  // are compiled.
  std::vector<X*> with_subqueries;
  if (where && reads_subquery(*where)) with_subqueries.push_back(&*where);
  for (auto& v : values) {
    if (reads_subquery(v)) with_subqueries.push_back(&v);
  }
  if (!with_subqueries.empty()) {
    QTRY_VOID(compile_clause_subqueries(p, r, connection, ctx, existing, excluded, std::move(with_subqueries)));
    // A subquery that is the whole of a SET value must yield one column: SET a = (SELECT 1, 2) has
    // num_regs 2 and is refused.
    for (const auto& v : values) {
      const auto* result = v.as<X::SubqueryResult>();
      const auto* row = result ? std::get_if<ast::SubqueryType::RowValue>(&result->query_type.v) : nullptr;
      if (row && row->num_regs != 1) {
        return Err(TolveError::parse(fmt::format("sub-select returns {} columns - expected 1", row->num_regs)));
      }
    }
  }
  if (where) {
    const size_t reg = p.alloc_register();
    QTRY(translate_expr(p, nullptr, *where, reg, r));
    // A null WHERE counts as false: with jump_if_null the existing row stays unchanged and INSERT
    // goes on.
    p.emit_insn(insn::IfNot{.reg = reg, .target_pc = ctx.row_done_label, .jump_if_null = true});
  }

  // The new image starts as the existing row; every value reads the
  // existing row, so SET a = b, b = a exchanges them.
  Insertion row = alloc_row_image(p, t);
  for (const auto& m : row.cols) {
    if (m.column->is_generated()) continue;
    // The alias column's own register holds null, as in emit_read_row; its value travels in the
    // key register.
    if (m.column->is_rowid_alias()) {
      p.emit_insn(insn::SoftNull{.reg = m.reg});
    } else {
      p.emit_insn(insn::Copy{.src_reg = existing.cols[m.column_pos].reg, .dst_reg = m.reg, .extra_amount = 0});
    }
  }
  // The key starts as the old rowid and keeps it unless an assignment below overwrites it.
  p.emit_insn(insn::Copy{.src_reg = own_rowid, .dst_reg = row.key_reg, .extra_amount = 0});
  auto alias = t.rowid_alias_column();
  // Two records of what is assigned: the mask can also hold the rowid itself, while the vector
  // goes by column position and has no place for a rowid without an alias column.
  ColumnMask assigned_mask;
  std::vector<bool> assigned(t.columns.size(), false);
  bool rowid_changes = false;
  for (size_t i = 0; i < clause.sets.size(); ++i) {
    const auto& a = clause.sets[i];
    X& value = values[i];
    if (!assigned_mask.set(a.column)) return Err(TolveError(TolveError::Kind::OutOfMemory));
    // With id INTEGER PRIMARY KEY, SET id = 7 and SET rowid = 7 both come here and put 7 in the
    // key register.
    if (a.column == ColumnMask::kRowid || (alias && a.column == alias->first)) {
      rowid_changes = true;
      if (a.column != ColumnMask::kRowid) assigned[a.column] = true;
      QTRY(translate_expr_no_constant_opt(p, nullptr, value, row.key_reg, r, NoConstantOptReason::RegisterReuse));
      p.emit_insn(insn::MustBeInt{.reg = row.key_reg, .target_pc = std::nullopt});
      continue;
    }
    assigned[a.column] = true;
    const auto outer = r.union_target;
    r.union_target = union_type_of(t.columns[a.column], r);
    // The register already receives the old value by the Copy above. For SET a = 5, a constant
    // loaded once at program start would be overwritten by that copy, so the 5 is loaded in place.
    auto done = translate_expr_no_constant_opt(p, nullptr, value, row.cols[a.column].reg, r,
                                               NoConstantOptReason::RegisterReuse);
    // Restored before the error check, so a failed translation leaves the resolver as it was.
    r.union_target = outer;
    QTRY(std::move(done));
  }
  if (rowid_changes) row.key = alias ? Insertion::Key::RowidAlias : Insertion::Key::RowidName;

  // Works on a copy, so the conflict action and the index flags INSERT uses stay as they are.
  InsertEmitCtx update = ctx;
  update.own_rowid_reg = own_rowid;
  update.conflict_rowid_reg = p.alloc_register();
  update.assigned = assigned;
  // A constraint's own conflict clause does not apply inside DO UPDATE:
  // every violation aborts.
  update.explicit_on_conflict = ResolveType::Abort;
  update.on_conflict = ResolveType::Abort;
  std::vector<std::shared_ptr<schema::Index>> indexes;
  for (const auto& ic : update.index_cursors) indexes.push_back(ic.index);
  const auto rewritten = QTRY(indexes_rewritten(t, indexes, assigned_mask));
  // The flags come back in the order of indexes, which was filled from index_cursors, so position
  // i is the same index in both.
  for (size_t i = 0; i < indexes.size(); ++i) update.index_cursors[i].rewritten = rewritten[i];
  const size_t db = ctx.database_id;
  const bool has_triggers = has_triggers_including_temp(r, db, DmlEvent::Update, &assigned_mask, t);
  std::optional<TriggerContext> triggers;
  // The old image for the write: the row as first read, or the one read again if BEFORE triggers
  // ran.
  const Insertion* stored = &existing;
  Insertion reread;
  if (has_triggers) {
    // Assigned columns still hold the values as the clause gave them, the others copies of the
    // stored form, so just the unassigned ones are marked for decoding.
    std::vector<bool> unassigned(t.columns.size(), true);
    for (size_t c = 0; c < t.columns.size(); ++c) unassigned[c] = !assigned[c];
    triggers = TriggerContext{trigger_row_image(QTRY(user_facing_row(p, r, row, t, &unassigned)), t),
                              trigger_row_image(existing_shown, t), ctx.table,
                              trigger_conflict_override(p, std::nullopt)};
    auto before = get_triggers_including_temp(r, db, DmlEvent::Update, ast::TriggerTime::Before, &assigned_mask, t);
    if (!before.empty()) {
      emit_row_affinity(p, row, t);
      for (auto& trigger : before) {
        QTRY_VOID(fire_trigger(p, r, std::move(trigger), *triggers, connection, db, ctx.row_done_label));
      }
      // As in UPDATE: the row is found again and what the clause does not
      // assign is taken as the triggers left it.
      p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = own_rowid,
                                  .target_pc = ctx.row_done_label});
      reread = alloc_row_image(p, t);
      reread.key_reg = own_rowid;
      QTRY_VOID(emit_read_row(p, r, reread, ctx));
      stored = &reread;
      // If a trigger sets b = 9 while the clause assigns a, the new image takes 9 for b and keeps
      // the clause's a. Without these copies the write would undo the trigger's change.
      for (const auto& m : row.cols) {
        if (m.column->is_generated() || m.column->is_rowid_alias() || assigned[m.column_pos]) continue;
        p.emit_insn(insn::Copy{.src_reg = reread.cols[m.column_pos].reg, .dst_reg = m.reg, .extra_amount = 0});
      }
    }
  }
  QTRY_VOID(emit_row_update(p, r, update, *stored, row, rowid_changes, false, returning, connection, assigned_mask));
  if (triggers) {
    // The images are taken anew after the write, this time with no column mask, so AFTER triggers
    // do not see the image prepared for the BEFORE ones.
    triggers->new_registers = trigger_row_image(QTRY(user_facing_row(p, r, row, t)), t);
    QTRY_VOID(fire_triggers(p, r, DmlEvent::Update, ast::TriggerTime::After, &assigned_mask, *triggers, connection,
                            db, ctx.row_done_label));
  }
  // This code lies out of line, so running on past its end would enter whatever is emitted next.
  p.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
  return {};
}

}  // namespace quarn_core::translate

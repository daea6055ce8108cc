#include "quarn_core/translate/dml/row_update.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/dml/returning.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using vdbe::BranchOffset;
using vdbe::InsertFlags;
using vdbe::to_u16;

constexpr size_t kRowid = ColumnMask::kRowid;
TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// One update change row; in the full mode it carries the assigned columns:
// a flag per column (1 assigned), then the new value of each assigned one.
Result<void> emit_update_change_row(vdbe::ProgramBuilder& p, const Resolver& r, const InsertEmitCtx& ctx,
                                    const Insertion& ins, std::optional<size_t> before, std::optional<size_t> after,
                                    const ColumnMask& updated) {
  const auto& t = *ctx.table;
  std::optional<size_t> updates;
  if (ctx.capture_updates) {
    const size_t n = t.columns.size();
    const size_t first = p.alloc_registers(2 * n);
    for (size_t c = 0; c < n; ++c) {
      const bool assigned = updated.contains(c);
      p.emit_insn(insn::Integer{.value = assigned ? 1 : 0, .dest = first + c});
      p.mark_last_insn_constant();
      const auto& name = t.columns[c].name;
      if (assigned && ctx.capture_sql_text && name && quarn_common::eq_ignore_ascii_case(*name, "sql")) {
        p.emit_insn(insn::String8{.value = *ctx.capture_sql_text, .dest = first + n + c});
      } else if (assigned) {
        p.emit_insn(insn::Copy{.src_reg = ins.column_register(c), .dst_reg = first + n + c, .extra_amount = 0});
      } else {
        p.emit_insn(insn::Null{.dest = first + n + c, .dest_end = std::nullopt});
        p.mark_last_insn_constant();
      }
    }
    updates = p.alloc_register();
    p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(first)), .count = QTRY(to_u16(2 * n)),
                                 .dest_reg = QTRY(to_u16(*updates)), .index_name = std::nullopt,
                                 .affinity_str = std::nullopt});
  }
  return emit_cdc_insns(p, r, CaptureChange::Update, *ctx.cdc, *ctx.own_rowid_reg, before, after, updates, t.name);
}

// The table columns an expression of the table's schema reads.
void mark_reads(const X& e, const schema::BTreeTable& t, std::vector<bool>& reads, bool& reads_rowid) {
  for (const auto& name : schema::collect_column_dependencies_of_expr(e, t.columns)) {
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
  bool reads_rowid = false;
  for (const auto& col : ix.columns) {
    if (col.expr) {
      mark_reads(**col.expr, t, reads, reads_rowid);
    } else if (col.pos_in_table < t.columns.size()) {
      reads[col.pos_in_table] = true;
    }
  }
  if (ix.where_clause) mark_reads(**ix.where_clause, t, reads, reads_rowid);
  for (size_t c = 0; c < reads.size(); ++c) {
    if (reads[c] && affected.contains(c)) return true;
  }
  return false;
}

// Column i of a query whose columns cannot be taken apart (DISTINCT keeps
// rows distinct over all of them, a compound combines whole rows): the query
// as a common table expression with numbered columns, column i read from it.
// The internal prefix keeps the name from shadowing any table a user made.
X wrapped_subquery_column(const X::Subquery& sq, size_t i, size_t n) {
  ast::CommonTableExpr cte;
  cte.tbl_name = ast::Name::bare("__quarn_internal_set_row");
  for (size_t k = 0; k < n; ++k) cte.columns.push_back(ast::IndexedColumn{ast::Name::bare(fmt::format("c{}", k)), {}, {}});
  cte.select = sq.select;
  ast::OneSelect::Select core;
  core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Expr{
      ast::Box<X>(X(X::Id{ast::Name::bare(fmt::format("c{}", i))})), std::nullopt}});
  core.from = ast::FromClause{ast::Box<ast::SelectTable>(ast::SelectTable{ast::SelectTable::Table{
                                  ast::QualifiedName::single(cte.tbl_name), std::nullopt, std::nullopt}}),
                              {}};
  X::Subquery out;
  out.select.with = ast::With{false, {}};
  out.select.with->ctes.push_back(std::move(cte));
  out.select.body.select.v = std::move(core);
  return X(std::move(out));
}

// One column of a multi-column subquery: the same query giving only its
// i-th result.
std::optional<X> subquery_column(const X::Subquery& sq, size_t i, size_t n) {
  const auto* core = std::get_if<ast::OneSelect::Select>(&sq.select.body.select.v);
  if (!core || i >= core->columns.size()) return std::nullopt;
  if (!sq.select.body.compounds.empty() || core->distinctness) return wrapped_subquery_column(sq, i, n);
  X::Subquery one = sq;
  auto& cols = std::get<ast::OneSelect::Select>(one.select.body.select.v).columns;
  ast::ResultColumn keep = cols[i];
  cols.clear();
  cols.push_back(std::move(keep));
  return X(std::move(one));
}

std::optional<size_t> subquery_width(const X::Subquery& sq) {
  if (const auto* core = std::get_if<ast::OneSelect::Select>(&sq.select.body.select.v)) {
    for (const auto& c : core->columns) {
      if (!std::holds_alternative<ast::ResultColumn::Expr>(c.v)) return std::nullopt;
    }
    return core->columns.size();
  }
  return std::nullopt;
}

bool is_array_set_element(const X& e) {
  const auto* f = e.as<X::FunctionCall>();
  return f && !f->args.empty() && quarn_common::eq_ignore_ascii_case(f->name.value, "array_set_element");
}

// The change rows of one updated row: an update, or a delete and an insert
// when the rowid changed.
Result<void> emit_update_capture(vdbe::ProgramBuilder& p, const Resolver& r, const InsertEmitCtx& ctx,
                                 const Insertion& ins, bool rowid_changes, std::optional<size_t> before,
                                 const ColumnMask& updated) {
  const auto& t = *ctx.table;
  std::optional<size_t> after;
  if (capture_after_images(p)) {
    after = QTRY(emit_cdc_patch_record(p, t, ins.first_column_reg, ins.record_reg, ins.key_reg));
  }
  if (rowid_changes) {
    // Whether the value moved is known only at run time: an assignment of
    // the same rowid is an update.
    const BranchOffset same = p.allocate_label(), done = p.allocate_label();
    p.emit_insn(insn::Eq{ins.key_reg, *ctx.own_rowid_reg, same, vdbe::CmpInsFlags{}, std::nullopt});
    QTRY_VOID(emit_cdc_insns(p, r, CaptureChange::Delete, *ctx.cdc, *ctx.own_rowid_reg, before, std::nullopt,
                             std::nullopt, t.name));
    QTRY_VOID(emit_cdc_insns(p, r, CaptureChange::Insert, *ctx.cdc, ins.key_reg, std::nullopt, after, std::nullopt,
                             t.name));
    p.emit_insn(insn::Goto{.target_pc = done});
    QTRY_VOID(p.preassign_label_to_next_insn(same));
    QTRY_VOID(emit_update_change_row(p, r, ctx, ins, before, after, updated));
    return p.preassign_label_to_next_insn(done);
  }
  return emit_update_change_row(p, r, ctx, ins, before, after, updated);
}

}  // namespace

Result<std::vector<ColumnAssignment>> collect_assignments(std::vector<ast::Set>& sets, const schema::BTreeTable& t) {
  std::vector<ColumnAssignment> out;
  out.reserve(sets.size());
  auto alias = t.rowid_alias_column();
  // One list for the values of every SET of several columns in turn, its
  // room kept; a SET of one column (nearly all) takes its value in place.
  std::vector<X> values;
  for (auto& set : sets) {
    const size_t n = set.col_names.size();
    X* value = &*set.expr;
    while (auto* p = value->as<X::Parenthesized>()) {
      if (p->exprs.size() != 1) break;
      value = &*p->exprs[0];
    }
    values.clear();
    X* single = nullptr;
    if (auto* p = value->as<X::Parenthesized>()) {
      if (p->exprs.size() != n) return Err(parse_error(fmt::format("{} columns assigned {} values", n, p->exprs.size())));
      for (auto& e : p->exprs) values.push_back(std::move(*e));
    } else if (const auto* sq = value->as<X::Subquery>(); sq && n > 1) {
      const auto width = subquery_width(*sq);
      if (width && *width != n) return Err(parse_error(fmt::format("{} columns assigned {} values", n, *width)));
      for (size_t i = 0; i < n; ++i) {
        auto one = width ? subquery_column(*sq, i, n) : std::nullopt;
        if (!one) return Err(parse_error("a multi-column subquery of this form in SET is not supported yet"));
        values.push_back(std::move(*one));
      }
    } else {
      if (n != 1) return Err(parse_error(fmt::format("{} columns assigned 1 values", n)));
      single = value;
    }
    for (size_t i = 0; i < n; ++i) {
      X& v = single ? *single : values[i];
      // Both look-ups ignore case: the name goes to them as written.
      const std::string& written = set.col_names[i].value;
      size_t column = 0;
      if (auto found = t.get_column(written)) {
        if (found->second->is_generated()) {
          return Err(parse_error(fmt::format("cannot UPDATE generated column \"{}\"", written)));
        }
        column = found->first;
      } else if (is_rowid_name(written)) {
        column = alias ? alias->first : kRowid;
      } else {
        return Err(parse_error(fmt::format("no such column: {}.{}", t.name, written)));
      }
      auto earlier = std::find_if(out.begin(), out.end(), [&](const ColumnAssignment& a) { return a.column == column; });
      if (earlier == out.end()) {
        out.push_back(ColumnAssignment{column, std::move(v)});
      } else if (is_array_set_element(v)) {
        // Element assignments of one array column compose left to right.
        auto& call = *v.as<X::FunctionCall>();
        call.args[0] = ast::Box<X>(std::move(earlier->value));
        earlier->value = std::move(v);
      } else {
        earlier->value = std::move(v);
      }
    }
  }
  return out;
}

// Whether the WHERE names a key column of the index: the scan may walk it.
bool where_reads_index(const X& where, const schema::Index& ix, const schema::BTreeTable& t) {
  std::vector<bool> reads(t.columns.size(), false);
  bool reads_rowid = false;
  mark_reads(where, t, reads, reads_rowid);
  for (const auto& col : ix.columns) {
    if (col.expr) {
      std::vector<bool> key(t.columns.size(), false);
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
  const bool rowid = assigned.contains(ColumnMask::kRowid) || (alias && assigned.contains(alias->first));
  const ColumnMask affected = QTRY(schema::columns_affected_by_update(t, assigned));
  std::vector<bool> out;
  for (const auto& ix : indexes) out.push_back(rowid || index_sees(*ix, t, affected));
  return out;
}

Result<void> emit_row_update(vdbe::ProgramBuilder& p, Resolver& r, const InsertEmitCtx& ctx,
                             const Insertion& old, const Insertion& ins, bool rowid_changes, bool replace,
                             const Returning* returning, const std::shared_ptr<Connection>& connection,
                             const ColumnMask& updated) {
  if (!ctx.own_rowid_reg) return Err(TolveError::internal("an updated row has its rowid"));
  const auto& t = *ctx.table;
  bool fks = false;
  if (fk_enforced(connection)) {
    auto s = QTRY(r.schema_of(ctx.database_id));
    fks = s && table_has_fks(*s, t);
  }
  // The affinities go with the record when nothing before it reads the new
  // row's registers: no generated column, CHECK, foreign key, capture or
  // new rowid, no index entry built from the row, and no NOT NULL column
  // that REPLACE may fill with its default.
  bool fold_affinity = !rowid_changes && !fks && !ctx.cdc && t.check_constraints.empty();
  for (const auto& ic : ctx.index_cursors) fold_affinity = fold_affinity && !ic.rewritten;
  for (const auto& c : t.columns) {
    const bool may_replace = c.notnull() && !c.is_rowid_alias() &&
                             (ctx.on_conflict == ResolveType::Replace ||
                              (!ctx.explicit_on_conflict && c.notnull_conflict_clause() == ResolveType::Replace));
    fold_affinity = fold_affinity && !c.is_generated() && !may_replace;
  }
  std::optional<std::string> record_affinity;
  // ---- the checks, in the order INSERT makes them
  if (fold_affinity) {
    record_affinity = row_affinity_letters(ins, t);
  } else {
    record_affinity = emit_row_affinity_for_record(p, ins, t);
  }
  if (t.is_strict) {
    // NOT NULL first, as INSERT checks it.
    QTRY_VOID(emit_notnulls(p, r, ins, ctx, NotNullColumns::Stored));
    // Only the assigned columns hold values as users write them; the
    // others are copied from the stored row.
    std::vector<std::pair<size_t, size_t>> column_regs;
    for (const auto& m : ins.cols) column_regs.emplace_back(m.column_pos, m.reg);
    std::vector<bool> assigned(t.columns.size(), false);
    for (size_t i = 0; i < assigned.size(); ++i) assigned[i] = updated.contains(i);
    QTRY_VOID(emit_strict_row_checks(p, r, ctx.table, ins.first_column_reg, ins.num_record_columns, column_regs,
                                     &assigned));
  }
  QTRY_VOID(emit_virtual_columns(p, r, ins, ctx));
  QTRY_VOID(emit_notnulls(p, r, ins, ctx, t.is_strict ? NotNullColumns::Generated : NotNullColumns::All));
  QTRY_VOID(emit_check_constraints(p, r, ins, ctx));
  const ProbedKeys probed = QTRY(emit_preflight_constraint_checks(p, r, ins, ctx, {}));
  if (fks) QTRY_VOID(emit_fk_update_checks(p, r, t, old, ins, updated, ctx.database_id));

  // The row as it was, read before anything of it changes; the probes may
  // have moved the cursor.
  std::optional<size_t> before;
  if (ctx.cdc && capture_before_images(p)) {
    p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = *ctx.own_rowid_reg,
                                .target_pc = ctx.row_done_label});
    before = QTRY(emit_cdc_full_record(p, t.columns, ctx.table_cursor_id, *ctx.own_rowid_reg, t.is_strict));
  }

  // ---- the writes: old entries out, new entries in, the row itself
  QTRY_VOID(emit_index_deletes(p, r, old, ctx, true));
  QTRY_VOID(emit_commit_phase(p, r, ins, ctx, {}, &probed));
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(ins.first_column_reg)),
                                     .count = QTRY(to_u16(ins.num_record_columns)),
                                     .dest_reg = QTRY(to_u16(ins.record_reg)), .index_name = std::nullopt,
                                     .affinity_str = std::move(record_affinity)});
  // REPLACE's deletes move the table cursor: the write seeks the row again.
  const uint8_t seek = replace ? InsertFlags::kSeekBeforeWrite : 0;
  if (rowid_changes) {
    const BranchOffset same = p.allocate_label(), written_label = p.allocate_label();
    p.emit_insn(insn::Eq{ins.key_reg, *ctx.own_rowid_reg, same, vdbe::CmpInsFlags{}, std::nullopt});
    p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = *ctx.own_rowid_reg, .target_pc = ctx.row_done_label});
    p.emit_insn(insn::Delete{.cursor_id = ctx.table_cursor_id, .table_name = t.name, .is_part_of_update = true});
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                                   .flag = InsertFlags(InsertFlags::kRowidChanged | InsertFlags::kSeekBeforeWrite |
                                                       InsertFlags::kSkipLastRowid),
                                   .table_name = t.name});
    // The sequence hands out rowids without looking at the table: a row
    // moved above its watermark moves the watermark too.
    if (ctx.implicit_sequence) {
      QTRY_VOID(emit_implicit_sequence_advance(p, *ctx.implicit_sequence, ctx.database_id, ins.key_reg));
    }
    p.emit_insn(insn::Goto{.target_pc = written_label});
    QTRY_VOID(p.preassign_label_to_next_insn(same));
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                                   .flag = InsertFlags(InsertFlags::kSkipLastRowid | InsertFlags::kSeekBeforeWrite),
                                   .table_name = t.name});
    QTRY_VOID(p.preassign_label_to_next_insn(written_label));
  } else {
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                                   .flag = InsertFlags(InsertFlags::kSkipLastRowid | seek), .table_name = t.name});
  }
  if (fks) QTRY_VOID(fire_fk_update_actions(p, r, t, old, ins, updated, connection, ctx.database_id));
  if (returning) QTRY_VOID(emit_returning_row(p, r, connection, ins, ctx, *returning));
  if (ctx.cdc) QTRY_VOID(emit_update_capture(p, r, ctx, ins, rowid_changes, before, updated));
  return {};
}

}  // namespace quarn_core::translate

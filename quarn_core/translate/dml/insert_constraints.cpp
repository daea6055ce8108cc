#include <fmt/format.h>

#include <algorithm>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/dml/index_key.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/dml/write_set.h"

#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using vdbe::to_u16;

constexpr size_t kNotNullCode = 1299;
constexpr size_t kPrimaryKeyCode = 1555;
constexpr size_t kUniqueCode = 2067;
constexpr size_t kCheckCode = 275;

// Names of the table's own columns become references to the new row; the
// rowid names read the key register.
}  // namespace

Result<void> bind_to_self_table(X& e, const schema::BTreeTable& t, size_t rowid_reg) {
  Result<void> r;
  auto bind = [&](X& node, const std::string& name) {
    if (auto c = t.get_column(name)) {
      node = X::Column{std::nullopt, ast::TableInternalId(schema::kSelfTable), c->first, c->second->is_rowid_alias()};
    } else if (is_rowid_name(name) && t.has_rowid) {
      node = X::Register{rowid_reg};
    } else {
      r = Err(TolveError::parse("no such column: " + name));
    }
  };
  // A qualifier that is no the table's name but one of its columns reads a
  // member of that column's STRUCT or UNION value; the member is resolved
  // when the expression is translated.
  auto names_table = [&](const ast::Name& n) {
    return quarn_common::eq_ignore_ascii_case(util::normalize_ident(n.value), t.name);
  };
  auto member = [&](const ast::Name& column, std::initializer_list<const ast::Name*> path) -> std::optional<X> {
    auto c = t.get_column(column.value);
    if (!c) return std::nullopt;
    X out = X::Column{std::nullopt, ast::TableInternalId(schema::kSelfTable), c->first, c->second->is_rowid_alias()};
    for (const ast::Name* m : path) out = X::FieldAccess{std::move(out), *m, std::nullopt};
    return out;
  };
  schema::detail::walk(e, [&](X& node) {
    if (!r) return false;
    if (const auto* id = node.as<X::Id>()) {
      bind(node, std::string(id->name.value));
      return false;
    }
    if (const auto* q = node.as<X::Qualified>()) {
      if (!names_table(q->table)) {
        if (auto m = member(q->table, {&q->column})) {
          node = std::move(*m);
          return false;
        }
        r = Err(TolveError::parse("no such column: " + q->table.value + "." + q->column.value));
        return false;
      }
      bind(node, std::string(q->column.value));
      return false;
    }
    if (const auto* q = node.as<X::DoublyQualified>()) {
      if (names_table(q->schema)) {
        if (auto m = member(q->table, {&q->column})) {
          node = std::move(*m);
          return false;
        }
      } else if (auto m = member(q->schema, {&q->table, &q->column})) {
        node = std::move(*m);
        return false;
      }
      bind(node, std::string(q->column.value));
      return false;
    }
    return true;
  });
  return r;
}

namespace {

// Where the table holds an index's column. The index keeps the place: its
// name there confirms it with one compare, where the look-up by name walks
// the table's columns (names are unique without regard to case).
std::optional<size_t> table_position(const schema::BTreeTable& t, const schema::IndexColumn& col) {
  if (col.pos_in_table < t.columns.size()) {
    const auto& c = t.columns[col.pos_in_table];
    if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, col.name)) return col.pos_in_table;
  }
  const auto found = t.get_column(col.name);
  if (!found) return std::nullopt;
  return found->first;
}

// "table.column", as a constraint's message names a column: made for each
// constrained column a write compiles, so without the formatter's parse.
std::string dotted(std::string_view table, std::string_view column) {
  std::string out;
  out.reserve(table.size() + 1 + column.size());
  out.append(table).append(1, '.').append(column);
  return out;
}

// The halt of a UNIQUE or PRIMARY KEY conflict: a constraint's own ROLLBACK
// or FAIL rides along with the halt; otherwise the statement's action
// applies.
std::pair<std::string, std::optional<ResolveType>> halt_desc_and_on_error(std::string desc, ResolveType action,
                                                                          bool or_written) {
  if (or_written || (action != ResolveType::Rollback && action != ResolveType::Fail)) return {std::move(desc), {}};
  return {fmt::format("UNIQUE constraint failed: {} (19)", desc), action};
}

Result<void> emit_halt(vdbe::ProgramBuilder& p, size_t code, std::string desc, ResolveType action, bool or_written) {
  auto [text, on_error] = halt_desc_and_on_error(std::move(desc), action, or_written);
  p.emit_insn(insn::Halt{.err_code = code, .description = std::move(text), .on_error = on_error,
                         .description_reg = std::nullopt});
  return {};
}

const IndexCursor* cursor_of(const InsertEmitCtx& ctx, const schema::Index& ix) {
  for (const auto& c : ctx.index_cursors) {
    if (c.index->name == ix.name) return &c;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<vdbe::BranchOffset>> emit_partial_index_check(vdbe::ProgramBuilder& p, const Resolver& r,
                                                                    const Insertion& ins, const InsertEmitCtx& ctx,
                                                                    const schema::Index& ix) {
  if (!ix.where_clause) return std::optional<vdbe::BranchOffset>();
  const size_t reg = p.alloc_register();
  // The predicate sees the row as users do, as when the index was built.
  const Insertion shown = QTRY(user_facing_row(p, r, ins, *ctx.table));
  QTRY_VOID(emit_new_row_expr(p, r, shown, ctx, **ix.where_clause, reg));
  const auto skip = p.allocate_label();
  p.emit_insn(insn::IfNot{.reg = reg, .target_pc = skip, .jump_if_null = true});
  return std::optional(skip);
}

// The k key values of the new row's entry, then its rowid: k+1 registers.
Result<size_t> emit_index_key(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                              const InsertEmitCtx& ctx, const schema::Index& ix) {
  const size_t k = ix.columns.size();
  const size_t first = p.alloc_registers(k + 1);
  // Key expressions are computed from the values users see, custom-typed
  // ones decoded, as when the index was built and as queries compute them.
  std::optional<Insertion> shown;
  for (size_t i = 0; i < k; ++i) {
    const auto& col = ix.columns[i];
    if (col.expr) {
      const Insertion* row = &ins;
      if (col.pos_in_table == schema::IndexColumn::kExpression) {
        if (!shown) shown = QTRY(user_facing_row(p, r, ins, *ctx.table));
        row = &*shown;
      }
      QTRY_VOID(emit_new_row_expr(p, r, *row, ctx, **col.expr, first + i));
      if (col.pos_in_table != schema::IndexColumn::kExpression && col.pos_in_table < ctx.table->columns.size() &&
          ctx.table->columns[col.pos_in_table].is_generated()) {
        p.emit_column_affinity(first + i, ctx.table->columns[col.pos_in_table].affinity());
      }
      continue;
    }
    const auto found = table_position(*ctx.table, col);
    if (!found) return Err(TolveError(TolveError::Kind::PlanningError, "Column not found in INSERT"));
    p.emit_insn(insn::Copy{.src_reg = ins.column_register(*found), .dst_reg = first + i, .extra_amount = 0});
  }
  p.emit_insn(insn::Copy{.src_reg = ins.key_reg, .dst_reg = first + k, .extra_amount = 0});
  return first;
}

Result<void> emit_index_insert(vdbe::ProgramBuilder& p, const schema::BTreeTable& t, const schema::Index& ix,
                               size_t cursor, size_t first, bool positioned) {
  const size_t n = ix.columns.size() + 1;
  const size_t rec = p.alloc_register();
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(first)), .count = QTRY(to_u16(n)),
                               .dest_reg = QTRY(to_u16(rec)), .index_name = ix.name,
                               .affinity_str = index_real_letters(t, ix)});
  uint8_t flags = vdbe::IdxInsertFlags::kCountChange;
  if (positioned) flags |= vdbe::IdxInsertFlags::kCursorPositioned;
  p.emit_insn(insn::IdxInsert{.cursor_id = cursor, .record_reg = rec, .unpacked_start = first,
                              .unpacked_count = QTRY(to_u16(n)), .flags = vdbe::IdxInsertFlags(flags)});
  return {};
}

Result<void> emit_index_deletes(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                const InsertEmitCtx& ctx, bool rewritten_only) {
  for (const auto& ic : ctx.index_cursors) {
    if (rewritten_only && !ic.rewritten) continue;
    const auto& ix = *ic.index;
    if (ic.cursor_id == ctx.walked_index_cursor) continue;
    const auto skip = QTRY(emit_partial_index_check(p, r, ins, ctx, ix));
    const size_t first = QTRY(emit_index_key(p, r, ins, ctx, ix));
    p.emit_insn(insn::IdxDelete{.start_reg = first, .num_regs = ix.columns.size() + 1, .cursor_id = ic.cursor_id,
                                .raise_error_if_no_matching_entry = !ix.where_clause});
    if (skip) QTRY_VOID(p.preassign_label_to_next_insn(*skip));
  }
  return {};
}

void emit_open_write_cursors(vdbe::ProgramBuilder& p, const InsertEmitCtx& ctx, int64_t table_root, size_t db) {
  p.emit_insn(insn::OpenWrite{.cursor_id = ctx.table_cursor_id, .root_page = vdbe::RegisterOrLiteral::literal(table_root),
                              .db = db});
  for (const auto& ic : ctx.index_cursors) {
    p.emit_insn(insn::OpenWrite{.cursor_id = ic.cursor_id,
                                .root_page = vdbe::RegisterOrLiteral::literal(ic.index->root_page), .db = db});
  }
}

std::optional<std::string> row_affinity_letters(const Insertion& ins, const schema::BTreeTable& t) {
  if (t.is_strict || ins.num_record_columns == 0) return std::nullopt;
  std::string aff(ins.num_record_columns, 'A');
  bool any = false;
  for (const auto& m : ins.cols) {
    if (m.column->is_generated()) continue;
    const size_t slot = m.reg - ins.first_column_reg;
    if (slot >= aff.size()) continue;
    aff[slot] = affinity_letter(m.column->affinity());
    any = any || aff[slot] != 'A';
  }
  if (!any) return std::nullopt;
  return aff;
}

std::optional<std::string> real_column_letters(const Insertion& ins, const schema::BTreeTable& t) {
  std::string letters(ins.num_record_columns, 'A');
  bool any = false;
  for (const auto& m : ins.cols) {
    const size_t slot = m.reg - ins.first_column_reg;
    if (m.column->is_generated() || slot >= letters.size()) continue;
    if (m.column->affinity_with_strict(t.is_strict) != Affinity::Real) continue;
    letters[slot] = affinity_letter(Affinity::Real);
    any = true;
  }
  if (!any) return std::nullopt;
  return letters;
}

void emit_row_affinity(vdbe::ProgramBuilder& p, const Insertion& ins, const schema::BTreeTable& t) {
  if (auto aff = row_affinity_letters(ins, t)) {
    p.emit_insn(insn::Affinity{.start_reg = ins.first_column_reg, .count = ins.num_record_columns,
                               .affinities = std::move(*aff)});
  }
}

std::optional<std::string> emit_row_affinity_for_record(vdbe::ProgramBuilder& p, const Insertion& ins,
                                                        const schema::BTreeTable& t) {
  // The row's letters are worked out once for both lists: the record's
  // Affinity and the REAL columns' letters after it.
  if (t.is_strict) return real_column_letters(ins, t);
  auto aff = row_affinity_letters(ins, t);
  if (!aff) return std::nullopt;  // every letter 'A': no REAL column either
  const char real = affinity_letter(Affinity::Real);
  std::string letters(aff->size(), 'A');
  bool any = false;
  for (size_t i = 0; i < aff->size(); ++i) {
    if ((*aff)[i] != real) continue;
    letters[i] = real;
    any = true;
  }
  p.emit_insn(insn::Affinity{.start_reg = ins.first_column_reg, .count = ins.num_record_columns,
                             .affinities = std::move(*aff)});
  if (!any) return std::nullopt;
  return letters;
}

Insertion alloc_row_image(vdbe::ProgramBuilder& p, const schema::BTreeTable& t) {
  Insertion ins;
  const schema::ColumnLayout layout = schema::ColumnLayout::from_btree(t);
  const size_t n = t.columns.size();
  const size_t base = p.alloc_registers(n + 2);
  ins.key_reg = base;
  ins.first_column_reg = base + 1;
  ins.record_reg = base + 1 + n;
  ins.num_record_columns = layout.record_len();
  ins.cols.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    ins.cols.push_back(ColMapping{std::nullopt, &t.columns[c], c, ins.first_column_reg + layout.physical(c)});
  }
  return ins;
}

namespace {

// The row whose rowid is in conflict_rowid_reg goes, with its entries in
// every index. `probed`: the index whose unique probe found the row, its
// cursor still on the row's entry; null when the rowid conflicted.
Result<void> emit_replace_delete_conflicting_row(vdbe::ProgramBuilder& p, const Resolver& r,
                                                 const InsertEmitCtx& ctx, const Insertion& replacing,
                                                 const IndexCursor* probed) {
  // An index's probe just found this row: not finding it in the table
  // means the table and its index disagree. The rowid's probe left the
  // table cursor on the row itself (the foreign key path below seeks it
  // again and halts there too).
  const auto found = p.allocate_label();
  if (probed || ctx.fk_connection) {
    p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = ctx.conflict_rowid_reg, .target_pc = found});
    const auto present = p.allocate_label();
    p.emit_insn(insn::Goto{.target_pc = present});
    QTRY_VOID(p.preassign_label_to_next_insn(found));
    p.emit_insn(insn::Halt{.err_code = 11, .description = "conflicting row is missing",
                           .on_error = std::nullopt, .description_reg = std::nullopt});
    QTRY_VOID(p.preassign_label_to_next_insn(present));
  }
  const auto& t = *ctx.table;
  std::vector<PreparedFkDeleteAction> actions;
  size_t deleted_rowid = ctx.conflict_rowid_reg;
  if (probed && ctx.index_cursors.size() == 1 && !ctx.fk_connection && !probed->index->index_method) {
    // The row's only index entry is the one the probe stands on: it goes
    // from there, and nothing needs the old row's values.
    p.emit_insn(insn::IdxDelete{.start_reg = 0, .num_regs = 0, .cursor_id = probed->cursor_id,
                                .raise_error_if_no_matching_entry = true});
  } else if (!ctx.index_cursors.empty() || ctx.fk_connection) {
    // The old row in registers: its index keys, partial-index conditions
    // and parent keys are computed from it as the new row's are.
    Insertion old = alloc_row_image(p, t);
    // The conflict register is reused by later probes: the deleted row's
    // rowid is kept apart for the actions that fire after it.
    old.key_reg = p.alloc_register();
    p.emit_insn(insn::Copy{.src_reg = ctx.conflict_rowid_reg, .dst_reg = old.key_reg, .extra_amount = 0});
    deleted_rowid = old.key_reg;
    for (const auto& m : old.cols) {
      if (m.column->is_generated() || m.column->is_rowid_alias()) continue;
      QTRY_VOID(emit_row_column(p, r, t, ctx.table_cursor_id, m.column_pos, m.reg));
    }
    QTRY_VOID(emit_virtual_columns(p, r, old, ctx));
    if (ctx.fk_connection) {
      actions = QTRY(prepare_fk_delete_actions(p, r, t, old, ctx.database_id, &replacing));
      QTRY_VOID(emit_fk_child_decrement_on_delete(p, r, t, old, ctx.database_id));
      // The probes moved no write cursor, but the row is sought again to be
      // sure of where the delete lands.
      p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = old.key_reg, .target_pc = found});
    }
    QTRY_VOID(emit_index_deletes(p, r, old, ctx, false));
  }
  if (ctx.cdc) {
    // The replaced row leaves the table: a delete.
    QTRY_VOID(emit_cdc_delete(p, r, *ctx.cdc, t.columns, ctx.table_cursor_id, deleted_rowid, t.is_strict, t.name));
  }
  p.emit_insn(insn::Delete{.cursor_id = ctx.table_cursor_id, .table_name = t.name, .is_part_of_update = true});
  if (ctx.replaced_reg) p.emit_insn(insn::Integer{.value = 1, .dest = *ctx.replaced_reg});
  if (!actions.empty()) {
    QTRY_VOID(fire_prepared_fk_delete_actions(std::move(actions), p, r, ctx.fk_connection, ctx.database_id));
  }
  return {};
}

ResolveType own_action(const std::optional<ResolveType>& clause) { return clause.value_or(ResolveType::Abort); }

struct Constraint {
  std::shared_ptr<schema::Index> index;  // null: the rowid
  std::optional<size_t> position;        // the first ON CONFLICT clause that targets it
};

// The order of the probes: targeted constraints first, by clause; then the
// others in schema order; those that REPLACE on their own last.
std::vector<Constraint> build_constraints_to_check(const Insertion& ins, const InsertEmitCtx& ctx,
                                                   const std::vector<ResolvedUpsert>& upserts) {
  const auto& t = *ctx.table;
  const bool or_written = ctx.explicit_on_conflict.has_value();
  std::vector<Constraint> out;
  out.reserve(ctx.index_cursors.size() + 1);
  auto position_of = [&](ResolvedUpsert::Target target, const schema::Index* ix) -> std::optional<size_t> {
    for (size_t i = 0; i < upserts.size(); ++i) {
      if (upserts[i].target == target && (!ix || upserts[i].index.get() == ix)) return i;
    }
    return std::nullopt;
  };
  if (ins.user_rowid() || !t.has_rowid) out.push_back({nullptr, position_of(ResolvedUpsert::Target::PrimaryKey, nullptr)});
  for (const auto& ic : ctx.index_cursors) {
    out.push_back({ic.index, position_of(ResolvedUpsert::Target::Index, ic.index.get())});
  }
  // Without ON CONFLICT targets the order stands; the stable algorithms
  // would still take a buffer each.
  if (!upserts.empty()) {
    std::stable_sort(out.begin(), out.end(), [](const Constraint& a, const Constraint& b) {
      if (a.position && b.position) return *a.position < *b.position;
      return a.position.has_value() && !b.position.has_value();
    });
  }
  auto replaces = [&](const Constraint& c) {
    const auto clause = c.index ? c.index->on_conflict : t.rowid_alias_conflict_clause;
    return clause == ResolveType::Replace;
  };
  const bool pk_targeted = position_of(ResolvedUpsert::Target::PrimaryKey, nullptr).has_value();
  if (t.rowid_alias_conflict_clause == ResolveType::Replace && !or_written && out.size() > 1 && !pk_targeted) {
    auto it = std::find_if(out.begin(), out.end(), [](const Constraint& c) { return !c.index; });
    if (it != out.end()) {
      Constraint pk = *it;
      out.erase(it);
      out.push_back(pk);
    }
  }
  if (!or_written && std::any_of(out.begin(), out.end(), replaces)) {
    std::stable_partition(out.begin(), out.end(), [&](const Constraint& c) { return !replaces(c); });
  }
  return out;
}

}  // namespace

size_t Insertion::column_register(size_t pos) const {
  // The rowid alias's own register holds NULL for the record; the key
  // register holds the row's rowid, given or generated.
  return cols[pos].column->is_rowid_alias() ? key_reg : cols[pos].reg;
}

std::string format_unique_violation_desc(const std::string& table, const std::vector<schema::IndexColumn>& columns) {
  if (columns.size() == 1) return dotted(table, columns[0].name);
  std::string names;
  for (size_t i = 0; i < columns.size(); ++i) names += (i ? ", " : "") + columns[i].name;
  return fmt::format("{}.({})", table, names);
}

Result<Insertion> user_facing_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                  const schema::BTreeTable& t, const std::vector<bool>* only) {
  Insertion shown = ins;
  if (!t.is_strict || !r.custom_types_enabled()) return shown;
  for (auto& m : shown.cols) {
    if (!m.column || m.column->is_rowid_alias() || m.column->is_generated()) continue;
    if (only && (m.column_pos >= only->size() || !(*only)[m.column_pos])) continue;
    if (!r.schema().get_type_def_unchecked(m.column->ty_str())) continue;
    const size_t reg = p.alloc_register();
    QTRY_VOID(emit_user_facing_column_value(p, m.reg, reg, *m.column, true, r));
    m.reg = reg;
  }
  return shown;
}

Result<void> emit_new_row_expr(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                               const InsertEmitCtx& ctx, X e, size_t dest) {
  // A parameter or a literal reads no column: no context for the row (a
  // list of its registers) to make for it.
  if (e.is<ast::Variable>() || e.is<ast::Literal>()) {
    QTRY(translate_expr_no_constant_opt(p, nullptr, e, dest, r, NoConstantOptReason::RegisterReuse));
    return {};
  }
  QTRY_VOID(bind_to_self_table(e, *ctx.table, ins.key_reg));
  SelfTableContext::Registers regs;
  regs.table = ctx.table;
  regs.registers.reserve(ins.cols.size());
  for (size_t c = 0; c < ins.cols.size(); ++c) regs.registers.push_back(ins.column_register(c));
  regs.rowid_reg = ins.key_reg;
  return r.with_self_table_context(SelfTableContext{std::move(regs)}, [&]() -> Result<void> {
    QTRY(translate_expr_no_constant_opt(p, nullptr, e, dest, r, NoConstantOptReason::RegisterReuse));
    return {};
  });
}

Result<void> emit_virtual_columns(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                  const InsertEmitCtx& ctx) {
  const auto& t = *ctx.table;
  if (!t.has_virtual_columns) return {};
  const auto order = QTRY(schema::columns_topo_sort(t));
  SelfTableContext::Registers regs;
  regs.table = ctx.table;
  regs.registers.reserve(ins.cols.size());
  for (size_t c = 0; c < ins.cols.size(); ++c) regs.registers.push_back(ins.column_register(c));
  regs.rowid_reg = ins.key_reg;
  return r.with_self_table_context(SelfTableContext{std::move(regs)}, [&]() -> Result<void> {
    for (size_t c : order) {
      const auto& col = t.columns[c];
      if (!col.is_generated()) continue;
      QTRY(translate_expr_no_constant_opt(p, nullptr, *col.generated_type.as_virtual()->expr, ins.cols[c].reg, r,
                                          NoConstantOptReason::RegisterReuse));
      p.emit_column_affinity(ins.cols[c].reg, col.affinity());
    }
    return {};
  });
}

Result<void> emit_notnulls(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins, const InsertEmitCtx& ctx,
                           NotNullColumns which) {
  const auto& t = *ctx.table;
  for (const auto& m : ins.cols) {
    const auto& col = *m.column;
    if (!col.notnull() || col.is_rowid_alias()) continue;
    if (which != NotNullColumns::All && col.is_generated() != (which == NotNullColumns::Generated)) continue;
    if (!ctx.assigned.empty() && !ctx.assigned[m.column_pos]) continue;
    const ResolveType action =
        ctx.explicit_on_conflict ? *ctx.explicit_on_conflict : col.notnull_conflict_clause().value_or(ResolveType::Abort);
    if (action == ResolveType::Replace && col.default_) {
      const auto present = p.allocate_label();
      p.emit_insn(insn::NotNull{.reg = m.reg, .target_pc = present});
      QTRY(translate_expr_no_constant_opt(p, nullptr, **col.default_, m.reg, r, NoConstantOptReason::RegisterReuse));
      if (!t.is_strict && col.affinity() != Affinity::Blob) p.emit_column_affinity(m.reg, col.affinity());
      QTRY_VOID(p.preassign_label_to_next_insn(present));
    }
    if (!col.name) return Err(TolveError::internal("a NOT NULL column has a name"));
    if (action == ResolveType::Ignore) {
      p.emit_insn(insn::IsNull{.reg = m.reg, .target_pc = ctx.row_done_label});
      continue;
    }
    const std::string desc = dotted(t.name, *col.name);
    if (!ctx.explicit_on_conflict && (action == ResolveType::Rollback || action == ResolveType::Fail)) {
      // The column's own ROLLBACK or FAIL rides along with the halt.
      const auto present = p.allocate_label();
      p.emit_insn(insn::NotNull{.reg = m.reg, .target_pc = present});
      p.emit_insn(insn::Halt{.err_code = kNotNullCode,
                             .description = fmt::format("NOT NULL constraint failed: {} (19)", desc),
                             .on_error = action, .description_reg = std::nullopt});
      QTRY_VOID(p.preassign_label_to_next_insn(present));
      continue;
    }
    p.emit_insn(insn::HaltIfNull{.target_reg = m.reg, .description = desc, .err_code = kNotNullCode});
  }
  return {};
}

namespace {

// UPDATE: whether a CHECK can see a change: it names an assigned column, a
// generated column, or the rowid when the rowid changes.
bool check_sees_change(const X& e, const schema::BTreeTable& t, const std::vector<bool>& assigned, bool rowid_changed) {
  bool sees = false;
  auto look = [&](const std::string& name) {
    if (auto c = t.get_column(name)) {
      sees = sees || c->second->is_generated() || assigned[c->first] || (rowid_changed && c->second->is_rowid_alias());
    } else if (is_rowid_name(name)) {
      sees = sees || rowid_changed;
    }
  };
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    if (const auto* id = n.as<X::Id>()) look(id->name.value);
    if (const auto* q = n.as<X::Qualified>()) look(q->column.value);
    if (const auto* q = n.as<X::DoublyQualified>()) look(q->column.value);
    return sees ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return sees;
}

}  // namespace

Result<void> emit_check_constraints(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                    const InsertEmitCtx& ctx) {
  const auto& t = *ctx.table;
  if (ctx.ignore_checks) return {};
  for (const auto& check : t.check_constraints) {
    if (!ctx.assigned.empty() && !check_sees_change(*check.expr, t, ctx.assigned, ins.user_rowid())) continue;
    const size_t reg = p.alloc_register();
    QTRY_VOID(emit_new_row_expr(p, r, ins, ctx, *check.expr, reg));
    const auto ok = p.allocate_label();
    p.emit_insn(insn::IsNull{.reg = reg, .target_pc = ok});
    p.emit_insn(insn::If{.reg = reg, .target_pc = ok, .jump_if_null = false});
    if (ctx.on_conflict == ResolveType::Ignore) {
      p.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
    } else {
      std::string desc;
      if (check.name) {
        desc = *check.name;
      } else {
        auto text = ast::to_sql(*check.expr);
        desc = text ? *text : std::string();
      }
      p.emit_insn(insn::Halt{.err_code = kCheckCode, .description = std::move(desc), .on_error = std::nullopt,
                             .description_reg = std::nullopt});
    }
    QTRY_VOID(p.preassign_label_to_next_insn(ok));
  }
  return {};
}

// The key of a table without rowid is its primary key: a second row with
// the same key is a conflict like any UNIQUE one.
Result<void> emit_primary_key_probe(vdbe::ProgramBuilder& p, const Insertion& ins, const InsertEmitCtx& ctx,
                                    ResolveType action, const ResolvedUpsert* clause, bool or_written) {
  const auto& t = *ctx.table;
  const size_t n = t.primary_key_columns.size();
  if (n == 0) return Err(TolveError::internal("a table without rowid has a primary key"));
  if (action == ResolveType::Replace) {
    return Err(TolveError::parse("UPSERT and REPLACE on WITHOUT ROWID tables are not supported"));
  }
  const size_t first = p.alloc_registers(n);
  std::string aff;
  std::string desc;
  for (size_t i = 0; i < n; ++i) {
    const auto& name = t.primary_key_columns[i].first;
    const auto col = t.get_column(name);
    if (!col) return Err(TolveError::internal(fmt::format("primary key column {} is missing", name)));
    p.emit_insn(insn::Copy{.src_reg = ins.column_register(col->first), .dst_reg = first + i, .extra_amount = 0});
    aff += affinity_letter(col->second->affinity_with_strict(t.is_strict));
    desc += fmt::format("{}{}.{}", i ? ", " : "", t.name, col->second->name.value_or(name));
  }
  p.emit_insn(insn::Affinity{.start_reg = first, .count = n, .affinities = std::move(aff)});
  const auto free = p.allocate_label();
  p.emit_insn(insn::NoConflict{.cursor_id = ctx.table_cursor_id, .target_pc = free, .record_reg = first, .num_regs = n});
  if (clause) {
    p.emit_insn(insn::Goto{.target_pc = clause->label});
  } else if (action == ResolveType::Ignore) {
    p.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
  } else {
    QTRY_VOID(emit_halt(p, kPrimaryKeyCode, desc, action, or_written));
  }
  return p.preassign_label_to_next_insn(free);
}

namespace {

// The two ways out of a probe that writes the row (ctx.row_written_by_probe):
// `entry` writes the probe's own index entry first, if it has one (told
// whether the probe's cursor stands where it goes). After a delete the
// probe's place is gone and the row's write seeks; a probe that found no
// conflict stands where the row goes.
template <class Entry>
Result<void> emit_probe_writes(vdbe::ProgramBuilder& p, const Insertion& ins, const InsertEmitCtx& ctx,
                               vdbe::BranchOffset free, Entry entry) {
  const auto written = p.allocate_label();
  auto write_row = [&](uint8_t flag) {
    if (!ctx.row_written_by_probe) return;
    p.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg, .record_reg = ins.record_reg,
                             .flag = vdbe::InsertFlags(flag), .table_name = ctx.table->name});
  };
  QTRY_VOID(entry(false));
  write_row(vdbe::InsertFlags::kSeekBeforeWrite);
  p.emit_insn(insn::Goto{.target_pc = written});
  QTRY_VOID(p.preassign_label_to_next_insn(free));
  QTRY_VOID(entry(true));
  write_row(0);
  return p.preassign_label_to_next_insn(written);
}

// The affinities a unique probe's key takes before the look-up. None when
// they change nothing: a stored column of a table that is not STRICT holds
// its column's affinity since the row's own Affinity, and a BLOB column or
// an expression takes none.
std::optional<std::string> probe_key_affinity(const schema::BTreeTable& t, const schema::Index& ix) {
  std::string aff;
  aff.reserve(ix.columns.size());
  bool changes = false;
  for (const auto& col : ix.columns) {
    if (col.pos_in_table == schema::IndexColumn::kExpression || col.pos_in_table >= t.columns.size()) {
      aff += 'A';
      continue;
    }
    const auto& c = t.columns[col.pos_in_table];
    // A STRICT table's ANY column keeps what it was given.
    aff += affinity_letter(c.affinity_with_strict(t.is_strict));
    changes = changes || (aff.back() != affinity_letter(Affinity::Blob) && (t.is_strict || c.is_generated()));
  }
  if (!changes) return std::nullopt;
  return aff;
}

}  // namespace

Result<ProbedKeys> emit_preflight_constraint_checks(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                                    const InsertEmitCtx& ctx,
                                                    const std::vector<ResolvedUpsert>& upserts) {
  const auto& t = *ctx.table;
  ProbedKeys probed(ctx.index_cursors.size());
  const bool or_written = ctx.explicit_on_conflict.has_value();
  const std::optional<size_t> catch_all =
      !upserts.empty() && upserts.back().target == ResolvedUpsert::Target::CatchAll
          ? std::optional<size_t>(upserts.size() - 1)
          : std::nullopt;
  for (const auto& c : build_constraints_to_check(ins, ctx, upserts)) {
    const std::optional<ResolveType> own = c.index ? c.index->on_conflict : t.rowid_alias_conflict_clause;
    const ResolveType action = or_written ? ctx.on_conflict : own_action(own);
    const bool replace_delete = action == ResolveType::Replace && upserts.empty();
    const ResolvedUpsert* clause = c.position ? &upserts[*c.position] : catch_all ? &upserts[*catch_all] : nullptr;
    if (!c.index && !t.has_rowid) {
      QTRY_VOID(emit_primary_key_probe(p, ins, ctx, action, clause, or_written));
      continue;
    }
    if (!c.index) {
      const auto free = p.allocate_label();
      if (ctx.own_rowid_reg) {
        p.emit_insn(insn::Eq{ins.key_reg, *ctx.own_rowid_reg, free, vdbe::CmpInsFlags{}, std::nullopt});
      }
      p.emit_insn(insn::NotExists{.cursor = ctx.table_cursor_id, .rowid_reg = ins.key_reg, .target_pc = free});
      auto alias = t.rowid_alias_column();
      const std::string name = alias && alias->second->name ? *alias->second->name : std::string("rowid");
      if (replace_delete) {
        // A probe that writes the row itself has no index entries, parent
        // keys or capture to delete: the delete reads the cursor's place.
        if (!ctx.row_written_by_probe) {
          p.emit_insn(insn::Copy{.src_reg = ins.key_reg, .dst_reg = ctx.conflict_rowid_reg, .extra_amount = 0});
        }
        QTRY_VOID(emit_replace_delete_conflicting_row(p, r, ctx, ins, nullptr));
      } else if (clause) {
        p.emit_insn(insn::Copy{.src_reg = ins.key_reg, .dst_reg = ctx.conflict_rowid_reg, .extra_amount = 0});
        p.emit_insn(insn::Goto{.target_pc = clause->label});
      } else if (action == ResolveType::Ignore) {
        p.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
      } else {
        QTRY_VOID(emit_halt(p, kPrimaryKeyCode, dotted(t.name, name), action, or_written));
      }
      if (replace_delete && ctx.row_written_by_probe) {
        QTRY_VOID(emit_probe_writes(p, ins, ctx, free, [](bool) -> Result<void> { return {}; }));
      } else {
        QTRY_VOID(p.preassign_label_to_next_insn(free));
      }
      continue;
    }
    const auto& ix = *c.index;
    // UPDATE writes every entry after the probes, once the row's old
    // entries are gone.
    const bool write_here = replace_delete && !ctx.own_rowid_reg;
    if (!ix.unique && !write_here) continue;
    const IndexCursor* ic = cursor_of(ctx, ix);
    if (!ic) return Err(TolveError::internal("every index of the table has its cursor"));
    if (!ic->rewritten) continue;
    const auto skip = QTRY(emit_partial_index_check(p, r, ins, ctx, ix));
    const size_t first = QTRY(emit_index_key(p, r, ins, ctx, ix));
    const size_t k = ix.columns.size();
    if (ix.unique) {
      if (auto aff = probe_key_affinity(t, ix)) {
        p.emit_insn(insn::Affinity{.start_reg = first, .count = k, .affinities = std::move(*aff)});
      } else if (!skip) {
        // The key is the entry's as the row's registers give it.
        probed[static_cast<size_t>(ic - ctx.index_cursors.data())] = first;
      }
      const auto free = p.allocate_label();
      p.emit_insn(insn::NoConflict{.cursor_id = ic->cursor_id, .target_pc = free, .record_reg = first, .num_regs = k});
      if (ctx.own_rowid_reg) {
        const size_t holder = p.alloc_register();
        p.emit_insn(insn::IdxRowId{.cursor_id = ic->cursor_id, .dest = holder});
        p.emit_insn(insn::Eq{holder, *ctx.own_rowid_reg, free, vdbe::CmpInsFlags{}, std::nullopt});
      }
      const std::string desc = format_unique_violation_desc(t.name, ix.columns);
      if (!upserts.empty()) {
        if (clause) {
          if (!clause->do_nothing) p.emit_insn(insn::IdxRowId{.cursor_id = ic->cursor_id, .dest = ctx.conflict_rowid_reg});
          p.emit_insn(insn::Goto{.target_pc = clause->label});
        } else {
          QTRY_VOID(emit_halt(p, kUniqueCode, desc, action, or_written));
        }
      } else if (replace_delete) {
        p.emit_insn(insn::IdxRowId{.cursor_id = ic->cursor_id, .dest = ctx.conflict_rowid_reg});
        QTRY_VOID(emit_replace_delete_conflicting_row(p, r, ctx, ins, ic));
      } else if (action == ResolveType::Ignore) {
        p.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
      } else {
        QTRY_VOID(emit_halt(p, kUniqueCode, desc, action, or_written));
      }
      if (write_here) {
        QTRY_VOID(emit_probe_writes(p, ins, ctx, free, [&](bool positioned) {
          return emit_index_insert(p, *ctx.table, ix, ic->cursor_id, first, positioned);
        }));
      } else {
        QTRY_VOID(p.preassign_label_to_next_insn(free));
      }
    } else if (write_here) {
      QTRY_VOID(emit_index_insert(p, *ctx.table, ix, ic->cursor_id, first));
    }
    if (skip) QTRY_VOID(p.preassign_label_to_next_insn(*skip));
  }
  return probed;
}

bool preflight_may_replace(const Insertion& ins, const InsertEmitCtx& ctx, const std::vector<ResolvedUpsert>& upserts) {
  if (!upserts.empty()) return false;
  const bool or_written = ctx.explicit_on_conflict.has_value();
  for (const auto& c : build_constraints_to_check(ins, ctx, upserts)) {
    const std::optional<ResolveType> own = c.index ? c.index->on_conflict : ctx.table->rowid_alias_conflict_clause;
    if ((or_written ? ctx.on_conflict : own_action(own)) == ResolveType::Replace) return true;
  }
  return false;
}

Result<void> emit_commit_phase(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                               const InsertEmitCtx& ctx, const std::vector<ResolvedUpsert>& upserts,
                               const ProbedKeys* probed) {
  const bool or_written = ctx.explicit_on_conflict.has_value();
  // A new row's unique probe that found no conflict leaves its cursor where
  // the entry belongs, and nothing moves that cursor before the write: the
  // write skips its own seek. An UPDATE deletes the old entries in between
  // and an upsert that updates may come back through other paths, so those
  // seek again. A REPLACE of another constraint moves the cursor only when
  // it deleted a row (its foreign key actions run inside that delete): the
  // register it sets then chooses the seeking write.
  const bool new_row = !ctx.own_rowid_reg &&
                       std::all_of(upserts.begin(), upserts.end(), [](const ResolvedUpsert& u) { return u.do_nothing; });
  const bool may_replace = preflight_may_replace(ins, ctx, upserts);
  const bool probes_hold = new_row && !may_replace;
  const std::optional<size_t> replaced = new_row && may_replace ? ctx.replaced_reg : std::nullopt;
  for (const auto& ic : ctx.index_cursors) {
    const auto& ix = *ic.index;
    if (!ic.rewritten) continue;
    // Entries the preflight wrote while it replaced conflicting rows.
    const ResolveType action = or_written ? ctx.on_conflict : own_action(ix.on_conflict);
    if (action == ResolveType::Replace && upserts.empty() && !ctx.own_rowid_reg) continue;
    const auto skip = QTRY(emit_partial_index_check(p, r, ins, ctx, ix));
    const size_t at = static_cast<size_t>(&ic - ctx.index_cursors.data());
    const size_t first = probed && at < probed->size() && (*probed)[at] ? *(*probed)[at]
                                                                         : QTRY(emit_index_key(p, r, ins, ctx, ix));
    if (replaced && ix.unique) {
      const auto moved = p.allocate_label();
      const auto written = p.allocate_label();
      p.emit_insn(insn::If{.reg = *replaced, .target_pc = moved, .jump_if_null = false});
      QTRY_VOID(emit_index_insert(p, *ctx.table, ix, ic.cursor_id, first, true));
      p.emit_insn(insn::Goto{.target_pc = written});
      QTRY_VOID(p.preassign_label_to_next_insn(moved));
      QTRY_VOID(emit_index_insert(p, *ctx.table, ix, ic.cursor_id, first));
      QTRY_VOID(p.preassign_label_to_next_insn(written));
    } else {
      QTRY_VOID(emit_index_insert(p, *ctx.table, ix, ic.cursor_id, first, probes_hold && ix.unique));
    }
    if (skip) QTRY_VOID(p.preassign_label_to_next_insn(*skip));
  }
  return {};
}

}  // namespace quarn_core::translate

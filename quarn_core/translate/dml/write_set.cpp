#include "quarn_core/translate/dml/write_set.h"

#include <span>

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/optimizer/term_shape.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/dml/returning.h"
#include "quarn_core/translate/dml/row_write.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;

std::shared_ptr<schema::BTreeTable> scratch_table(size_t columns) {
  std::vector<schema::Column> cols(columns);
  return std::make_shared<schema::BTreeTable>(
      schema::BTreeTable::new_(0, "ephemeral_scratch", {}, std::move(cols), true, false, false, {}, {}, {}, std::nullopt));
}

std::string aggregate_name(const Aggregate& a) {
  if (const auto* f = a.original_expr.as<X::FunctionCall>()) return f->name.value;
  if (const auto* f = a.original_expr.as<X::FunctionCallStar>()) return f->name.value;
  return std::string();
}

bool reads_no_column(const X& e) {
  bool clean = true;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    if (n.is<X::Id>() || n.is<X::Qualified>() || n.is<X::DoublyQualified>() || n.is<X::Column>() ||
        n.is<X::RowId>() || n.is<X::Exists>() || n.is<X::InSelect>() || n.is<X::Subquery>() || n.is<X::InTable>()) {
      clean = false;
    }
    return clean ? WalkDecision::Descend : WalkDecision::Prune;
  });
  return clean;
}

// UPDATE … FROM reads its FROM tables as one row source: a table named twice
// there, or a USING name that more than one other FROM table holds on its own,
// leaves a column with two meanings. Tables of the same name in different
// databases are told apart by their database, as qualified names can.
Result<void> check_update_from_column_ambiguity(std::span<const JoinedTable> from, const Resolver& resolver) {
  for (size_t i = 0; i < from.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (from[j].identifier != from[i].identifier || from[j].database_id != from[i].database_id) continue;
      const std::string db = resolver.get_database_name_by_index(from[i].database_id).value_or("main");
      return Err(TolveError::parse(fmt::format("ambiguous column name: {}.{}._ROWID_", db, from[i].identifier)));
    }
  }
  auto lists = [](const JoinedTable& t, const std::string& name) {
    if (!t.join_info) return false;
    for (const auto& u : t.join_info->using_) {
      if (quarn_common::eq_ignore_ascii_case(u.value, name)) return true;
    }
    return false;
  };
  for (size_t i = 0; i < from.size(); ++i) {
    if (!from[i].join_info) continue;
    for (const auto& u : from[i].join_info->using_) {
      size_t holders = 0;
      for (size_t j = 0; j < from.size(); ++j) {
        if (j == i || lists(from[j], u.value)) continue;
        for (const auto& c : from[j].table.columns()) {
          if (!c.hidden() && c.name && quarn_common::eq_ignore_ascii_case(*c.name, u.value)) {
            ++holders;
            break;
          }
        }
      }
      if (holders > 1) return Err(TolveError::parse(fmt::format("ambiguous column name: {}", u.value)));
    }
  }
  return {};
}

// The column a side of a comparison names on the target by itself (bare,
// or qualified with the target's name); null for anything else.
const ast::Name* column_named_on(const X& side, const ast::QualifiedName& target) {
  if (const auto* id = side.as<X::Id>()) return &id->name;
  const auto* q = side.as<X::Qualified>();
  if (!q || !quarn_common::eq_ignore_ascii_case(util::normalize_ident(q->table.value),
                                               util::normalize_ident(target.identifier()))) {
    return nullptr;
  }
  return &q->column;
}

}  // namespace

Result<WriteSet> emit_write_set(vdbe::ProgramBuilder& program, Resolver& resolver,
                                const std::shared_ptr<Connection>& connection, WriteSetSource&& source) {
  const bool indexed = source.indexed.has_value();
  ast::SelectTable target_table{ast::SelectTable::Table{
      ast::QualifiedName{source.target.db_name, source.target.name, std::nullopt},
      source.target.alias ? std::optional(ast::As{ast::As::Kind::As, *source.target.alias}) : std::nullopt,
      std::move(source.indexed)}};
  ast::FromClause from{ast::Box<ast::SelectTable>(std::move(target_table)), {}};
  const bool has_from = source.from.has_value();
  if (source.from) {
    from.joins.push_back(ast::JoinedSelectTable{ast::JoinOperator{ast::JoinOperator::Comma{}},
                                                std::move(source.from->select), std::nullopt});
    for (auto& j : source.from->joins) from.joins.push_back(std::move(j));
  }
  ast::OneSelect::Select core;
  const size_t columns = 1 + source.values.size();
  for (auto& v : source.values) {
    core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Expr{ast::Box<X>(std::move(v)), std::nullopt}});
  }
  // The last column stands for the target's rowid until the plan names it.
  core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Expr{
      ast::Box<X>(X(ast::Literal{ast::Literal::Null{}})), std::nullopt}});
  core.from = std::move(from);
  core.where_clause = std::move(source.where);
  ast::Select select;
  select.with = std::move(source.with);
  select.body.select.v = std::move(core);
  select.limit = std::move(source.limit);

  if (source.rowset && columns != 1) return Err(TolveError::internal("a RowSet holds rowids only"));
  std::optional<size_t> rowset_reg;
  size_t cursor = 0;
  QueryDestination destination;
  if (source.rowset && source.row_write) {
    rowset_reg = program.alloc_register();
    source.row_write->fallback_rowset_reg = *rowset_reg;
    destination.v = QueryDestination::RowWriter{source.row_write};
  } else if (source.rowset) {
    rowset_reg = program.alloc_register();
    destination.v = QueryDestination::RowSet{*rowset_reg};
  } else {
    cursor = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(plain_desc(columns)));
    destination.v = QueryDestination::EphemeralTable{
        cursor, scratch_table(columns), source.by_rowid ? EphemeralRowidMode::FromResultColumns : EphemeralRowidMode::Auto};
  }
  auto planned = prepare_select_plan(std::move(select), resolver, program, {}, std::move(destination), connection);
  if (!planned) return Err(std::move(planned).error());
  auto* sel = std::get_if<SelectPlan>(&planned->v);
  if (!sel || sel->table_references.joined_tables.empty() || sel->result_columns.size() != columns) {
    return Err(TolveError::internal("the rows to write are found by one SELECT over the target"));
  }
  if (has_from) {
    QTRY_VOID(check_update_from_column_ambiguity(std::span(sel->table_references.joined_tables).subspan(1), resolver));
  }
  if (!sel->aggregates.empty() || sel->group_by) {
    const std::string name = sel->aggregates.empty() ? std::string() : aggregate_name(sel->aggregates.front());
    return Err(TolveError::parse(fmt::format("misuse of aggregate function {}()", name)));
  }
  if (sel->window) return Err(TolveError::parse("misuse of window function"));
  // Rows written in the order the walk meets them are met in the table's
  // own order when no index narrows the walk: a walk of an index that only
  // covers the WHERE would hand rows whose writes may meet each other's
  // conflicts over in another order (and cost a seek a row to read them
  // whole).
  if (!indexed && (source.row_write || (!source.rowset && !source.by_rowid))) {
    auto& walked = sel->table_references.joined_tables.front();
    if (source.row_write) source.row_write->own_columns = walked.col_used_mask;
    for (size_t c = 0; c < walked.table.columns().size(); ++c) QTRY_VOID(walked.mark_column_used(c));
  }
  const auto& target = sel->table_references.joined_tables.front();
  sel->result_columns.back().expr = X::RowId{std::nullopt, target.internal_id};
  for (size_t i = 0; i < source.value_union_targets.size() && i + 1 < columns; ++i) {
    sel->result_columns[i].union_target = source.value_union_targets[i];
  }
  if (source.row_write) {
    // The loop empties the RowSet itself if it falls back to one.
  } else if (rowset_reg) {
    program.emit_insn(insn::Null{.dest = *rowset_reg, .dest_end = std::nullopt});
  } else {
    program.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = true});
  }
  program.enter_nested();
  auto emitted = emit_select_body(program, resolver, std::move(*sel));
  program.leave_nested();
  QTRY_VOID(std::move(emitted));
  const bool in_loop = source.row_write && source.row_write->chosen && !source.row_write->collects_rowids;
  if (source.row_write) program.loop_writes_table.reset();
  return WriteSet{cursor, columns - 1, source.by_rowid, in_loop ? std::nullopt : rowset_reg, in_loop};
}

std::optional<X> single_rowid_key(const X& where, const ast::QualifiedName& target, bool has_column_named_like_rowid,
                                  std::optional<std::string> alias_column) {
  const auto* bin = unwrap(where).as<X::Binary>();
  if (!bin || bin->op != ast::Operator::Equals) return std::nullopt;
  auto names_rowid = [&](const X& side) {
    const ast::Name* column = column_named_on(side, target);
    if (!column) return false;
    // Both compares ignore case.
    const std::string& n = column->value;
    if (alias_column && quarn_common::eq_ignore_ascii_case(n, *alias_column)) return true;
    return !has_column_named_like_rowid && is_rowid_name(n);
  };
  if (names_rowid(*bin->lhs) && reads_no_column(*bin->rhs)) return *bin->rhs;
  if (names_rowid(*bin->rhs) && reads_no_column(*bin->lhs)) return *bin->lhs;
  return std::nullopt;
}

bool reads_subquery(const X& e) {
  bool found = false;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    found = found || n.is<X::Exists>() || n.is<X::InSelect>() || n.is<X::Subquery>() || n.is<X::InTable>();
    return found ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return found;
}

std::shared_ptr<RowWrite> write_rows_in_loop(
    InsertEmitCtx& ctx, bool share_written_index, bool prefer_index_walk,
    std::function<Result<void>(size_t rowid_reg, vdbe::BranchOffset row_done)> write_row) {
  auto w = std::make_shared<RowWrite>();
  RowWrite* self = w.get();
  w->choose = [&ctx, self, share_written_index, prefer_index_walk](vdbe::ProgramBuilder& p, const JoinedTable& jt) {
    const auto& op = jt.op;
    // A walk backwards would step over the entry before a deleted one.
    bool forwards = false;
    if (const auto* scan = op.scan()) {
      const auto* b = std::get_if<Scan::BTreeTable>(&scan->v);
      forwards = b && b->iter_dir == IterationDirection::Forwards;
    } else if (const auto* search = op.search()) {
      const auto* seek = std::get_if<Search::Seek>(&search->v);
      forwards = !seek || seek->seek_def.iter_dir == IterationDirection::Forwards;
    }
    // Several indexes at once or an index method: the rowids are collected.
    if (!forwards || !jt.table.btree()) return false;
    const auto& ix = op.index();
    if (ix && (ix->ephemeral || ix->index_method)) return false;
    const IndexCursor* walked = nullptr;
    for (const auto& ic : ctx.index_cursors) {
      if (ix && ic.index->name == ix->name) walked = &ic;
    }
    if (walked && !share_written_index) return false;
    // An index walk meets the rows in random table order: writes in rowid
    // order, once the rowids are collected, touch each table page once
    // instead of again and again as the cache turns over. The entries of
    // the index walked still go as the walk meets them, from under its
    // cursor, where a delete in rowid order would seek each one again.
    if (ix && !prefer_index_walk && !walked) return false;
    const size_t id = jt.internal_id.id;
    p.set_cursor_key(ctx.table_cursor_id, vdbe::CursorKey::table(id));
    if (walked) {
      p.set_cursor_key(walked->cursor_id, vdbe::CursorKey::index_of(id, index_desc(ix)));
      ctx.walked_index_cursor = walked->cursor_id;
      self->collects_rowids = true;
      p.emit_insn(insn::Null{.dest = self->fallback_rowset_reg, .dest_end = std::nullopt});
      // Stopped half way, the statement leaves entries gone from this index
      // only, yet needs no statement journal of its own: a WHERE that can
      // fail calls a function, and a program calling one keeps its
      // journal; an interrupt or a failed read or write takes the whole
      // transaction, and the loop runs no trigger, key action or RETURNING.
    }
    p.loop_writes_table = id;
    return true;
  };
  w->emit_row = [&ctx, self, write_row = std::move(write_row)](vdbe::ProgramBuilder& p, size_t rowid_reg, bool on_row,
                                                               vdbe::BranchOffset row_done) -> Result<void> {
    if (self->collects_rowids) {
      p.emit_insn(insn::RowSetAdd{.rowset_reg = self->fallback_rowset_reg, .value_reg = rowid_reg});
      p.emit_insn(insn::IdxDelete{.start_reg = 0, .num_regs = 0, .cursor_id = *ctx.walked_index_cursor,
                                  .raise_error_if_no_matching_entry = true});
      return {};
    }
    // An index walk leaves the table cursor elsewhere (or due for a
    // deferred seek the writes would not wait for).
    if (!on_row) {
      p.emit_insn(insn::SeekRowid{.cursor_id = ctx.table_cursor_id, .src_reg = rowid_reg, .target_pc = row_done});
    }
    return write_row(rowid_reg, row_done);
  };
  return w;
}

std::optional<std::string> rowid_alias_name(const schema::BTreeTable& t) {
  auto alias = t.rowid_alias_column();
  if (alias && alias->second->name) return *alias->second->name;
  return std::nullopt;
}

bool has_column_named_like_rowid(const schema::BTreeTable& t) {
  for (const auto& c : t.columns) {
    if (c.name && is_rowid_name(*c.name)) return true;
  }
  return false;
}

Result<std::optional<size_t>> emit_single_rowid_key(vdbe::ProgramBuilder& p, const Resolver& r,
                                                    const schema::BTreeTable& t, const ast::QualifiedName& name,
                                                    const ast::OptExpr& where) {
  if (!where) return std::optional<size_t>();
  auto key = single_rowid_key(**where, name, has_column_named_like_rowid(t), rowid_alias_name(t));
  if (!key) return std::optional<size_t>();
  TableReferences none;
  QTRY(bind_and_rewrite_expr(*key, &none, nullptr, r, IdentifierBindingMode::ColumnsOnly));
  const size_t reg = p.alloc_register();
  QTRY(translate_expr(p, nullptr, *key, reg, r));
  return std::optional(reg);
}

namespace {

struct KeyTerm {
  size_t column;
  const X* value;
};

// The stored column of the target a side names by itself.
std::optional<size_t> target_column(const X& side, const schema::BTreeTable& t, const ast::QualifiedName& target) {
  const ast::Name* column = column_named_on(side, target);
  if (!column) return std::nullopt;
  const auto found = t.get_column(column->value);
  if (!found || found->second->is_generated() || found->second->is_rowid_alias()) return std::nullopt;
  return found->first;
}

// The WHERE as `column = value` terms joined by AND, each column once.
bool collect_key_terms(const X& e, const schema::BTreeTable& t, const ast::QualifiedName& target,
                       std::vector<KeyTerm>& terms) {
  const auto* bin = unwrap(e).as<X::Binary>();
  if (!bin) return false;
  if (bin->op == ast::Operator::And) {
    return collect_key_terms(*bin->lhs, t, target, terms) && collect_key_terms(*bin->rhs, t, target, terms);
  }
  if (bin->op != ast::Operator::Equals) return false;
  std::optional<size_t> column;
  const X* value = nullptr;
  if (auto c = target_column(*bin->lhs, t, target); c && is_plain_value(*bin->rhs)) {
    column = c;
    value = bin->rhs.get();
  } else if (auto c2 = target_column(*bin->rhs, t, target); c2 && is_plain_value(*bin->lhs)) {
    column = c2;
    value = bin->lhs.get();
  } else {
    return false;
  }
  for (const auto& k : terms) {
    if (k.column == *column) return false;
  }
  terms.push_back(KeyTerm{*column, value});
  return true;
}

}  // namespace

Result<std::optional<size_t>> emit_unique_index_key(vdbe::ProgramBuilder& p, const Resolver& r,
                                                   const schema::BTreeTable& t, const ast::QualifiedName& name,
                                                   const ast::OptExpr& where,
                                                   const std::vector<std::shared_ptr<schema::Index>>& indexes,
                                                   const schema::Schema& schema, size_t db) {
  // The plan listing reports the index search of the general path.
  if (!where || indexes.empty() || p.query_mode() == vdbe::QueryMode::ExplainQueryPlan) return std::optional<size_t>();
  std::vector<KeyTerm> terms;
  if (!collect_key_terms(**where, t, name, terms)) return std::optional<size_t>();
  // A custom-typed column stores its values encoded: the key would have to
  // be encoded the same way first.
  for (const auto& k : terms) {
    if (t.is_strict && schema.get_type_def(t.columns[k.column].ty_str(), true)) return std::optional<size_t>();
  }
  constexpr size_t kMaxKeyColumns = 8;
  const size_t n = terms.size();
  if (n > kMaxKeyColumns) return std::optional<size_t>();
  size_t columns[kMaxKeyColumns];
  for (size_t i = 0; i < n; ++i) columns[i] = terms[i].column;
  size_t at[kMaxKeyColumns];
  const std::shared_ptr<schema::Index>* chosen = nullptr;
  for (const auto& ix : indexes) {
    if (ix->unique && !ix->where_clause && !ix->index_method && !ix->ephemeral &&
        keys_exactly(*ix, t, std::span(columns, n), at)) {
      chosen = &ix;
      break;
    }
  }
  if (!chosen) return std::optional<size_t>();
  const KeyTerm* order[kMaxKeyColumns];
  for (size_t i = 0; i < n; ++i) order[i] = &terms[at[i]];
  const size_t key = p.alloc_registers(n);
  std::string letters(n, affinity_letter(Affinity::Blob));
  for (size_t i = 0; i < n; ++i) {
    // The key takes its affinity in place: its register is not a shared
    // constant.
    QTRY(translate_expr_no_constant_opt(p, nullptr, *order[i]->value, key + i, r, NoConstantOptReason::RegisterReuse));
    letters[i] = affinity_letter(t.columns[order[i]->column].affinity_with_strict(t.is_strict));
  }
  if (letters.find_first_not_of(affinity_letter(Affinity::Blob)) != std::string::npos) {
    p.emit_insn(insn::Affinity{.start_reg = key, .count = n, .affinities = std::move(letters)});
  }
  const size_t rowid = p.alloc_register();
  p.emit_insn(insn::Null{.dest = rowid, .dest_end = std::nullopt});
  const size_t cursor = p.alloc_cursor_index(std::nullopt, index_desc(*chosen));
  const vdbe::BranchOffset missing = p.allocate_label();
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = (*chosen)->root_page, .db = db});
  p.emit_insn(insn::NoConflict{.cursor_id = cursor, .target_pc = missing, .record_reg = key, .num_regs = n});
  p.emit_insn(insn::IdxRowId{.cursor_id = cursor, .dest = rowid});
  QTRY_VOID(p.preassign_label_to_next_insn(missing));
  // The writes open cursors of their own on the index.
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return std::optional(rowid);
}

Result<void> emit_row_column(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& t, size_t cursor,
                             size_t pos, size_t reg) {
  QTRY_VOID(p.emit_column_or_rowid(cursor, pos, reg));
  const auto& col = t.columns[pos];
  // A custom type's stored form is its own: it is decoded, not converted.
  if (col.type() == schema::Type::Real && !r.schema().get_type_def(col.ty_str(), t.is_strict)) {
    p.emit_insn(insn::RealAffinity{.register_ = reg});
  }
  return {};
}

// The row under the table cursor into `row` (its key register already
// holds the rowid), the virtual generated columns computed from it.
Result<void> emit_read_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& row, const InsertEmitCtx& ctx,
                           const std::vector<bool>* only) {
  for (const auto& m : row.cols) {
    if (m.column->is_generated()) continue;
    if (only && !(*only)[m.column_pos]) continue;
    if (m.column->is_rowid_alias()) {
      p.emit_insn(insn::SoftNull{.reg = m.reg});
      continue;
    }
    QTRY_VOID(emit_row_column(p, r, *ctx.table, ctx.table_cursor_id, m.column_pos, m.reg));
  }
  if (only) return {};
  return emit_virtual_columns(p, r, row, ctx);
}

std::optional<std::vector<bool>> index_key_columns(const InsertEmitCtx& ctx) {
  std::vector<bool> used(ctx.table->columns.size(), false);
  for (const auto& ic : ctx.index_cursors) {
    if (ic.cursor_id == ctx.walked_index_cursor) continue;
    const auto& ix = *ic.index;
    if (ix.where_clause || ix.index_method) return std::nullopt;
    for (const auto& col : ix.columns) {
      if (col.expr || col.pos_in_table >= used.size()) return std::nullopt;
      used[col.pos_in_table] = true;
    }
  }
  return used;
}

Result<RowLoop> open_row_loop(vdbe::ProgramBuilder& p, size_t table_cursor, std::optional<WriteSet> set,
                              std::optional<size_t> single_key_reg) {
  RowLoop l;
  l.next = p.allocate_label();
  l.done = p.allocate_label();
  l.top = p.allocate_label();
  l.rowid_reg = p.alloc_register();
  if (set && set->rowset_reg) {
    l.rowset_reg = set->rowset_reg;
    QTRY_VOID(p.preassign_label_to_next_insn(l.top));
    p.emit_insn(insn::RowSetRead{.rowset_reg = *set->rowset_reg, .pc_if_empty = l.done, .dest_reg = l.rowid_reg});
    p.emit_insn(insn::NotExists{.cursor = table_cursor, .rowid_reg = l.rowid_reg, .target_pc = l.next});
    return l;
  }
  if (set) {
    l.set_cursor = set->cursor;
    p.emit_insn(insn::Rewind{.cursor_id = set->cursor, .pc_if_empty = l.done});
    QTRY_VOID(p.preassign_label_to_next_insn(l.top));
    if (set->by_rowid) {
      p.emit_insn(insn::RowId{.cursor_id = set->cursor, .dest = l.rowid_reg});
    } else {
      p.emit_insn(insn::Column{.cursor_id = set->cursor, .column = set->num_values, .dest = l.rowid_reg,
                               .default_ = std::nullopt, .null_only = false, .lent = false});
    }
    // A row an earlier write of the statement removed is passed over.
    p.emit_insn(insn::NotExists{.cursor = table_cursor, .rowid_reg = l.rowid_reg, .target_pc = l.next});
    return l;
  }
  if (!single_key_reg) return Err(TolveError::internal("a row loop reads a write set or one rowid"));
  p.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = *single_key_reg, .target_pc = l.done});
  // The key as the row stores it, whatever form the statement gave.
  p.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = l.rowid_reg});
  return l;
}

Result<void> close_row_loop(vdbe::ProgramBuilder& p, const RowLoop& l) {
  QTRY_VOID(p.preassign_label_to_next_insn(l.next));
  if (l.set_cursor) p.emit_insn(insn::Next{.cursor_id = *l.set_cursor, .pc_if_next = l.top});
  if (l.rowset_reg) p.emit_insn(insn::Goto{.target_pc = l.top});
  QTRY_VOID(p.preassign_label_to_next_insn(l.done));
  return {};
}

}  // namespace quarn_core::translate

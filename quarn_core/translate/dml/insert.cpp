#include "quarn_core/translate/dml/insert.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/table.h"
#include "quarn_core/type_def.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/dml/dml_target.h"
#include "quarn_core/translate/emitter/emit_select.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/dml/insert_transfer.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/expr/structured_values.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/dml/returning.h"
#include "quarn_core/translate/dml/row_update.h"
#include "quarn_core/translate/dml/upsert.h"
#include "quarn_core/translate/select.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/translate/dml/trigger_exec.h"
#include "quarn_core/translate/dml/virtual_table_write.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using vdbe::BranchOffset;
using vdbe::to_u16;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

bool insertable(const schema::Column& c) { return !c.hidden() && !c.is_generated(); }

// The default a column takes when the statement gives it no value: its
// own DEFAULT; in a STRICT table without one, the DEFAULT of the first base
// type of its custom-type chain that has one (a uuid column gets a fresh
// UUID). A type that fails to resolve gives none.
const X* column_default(const schema::Schema& s, const schema::BTreeTable& t, const schema::Column& c) {
  if (c.default_) return &**c.default_;
  if (!t.is_strict) return nullptr;
  auto resolved = s.resolve_type_unchecked(c.ty_str());
  if (!resolved || !*resolved) return nullptr;
  for (const auto& def : (*resolved)->chain) {
    if (const auto* custom = def->as_custom(); custom && custom->default_) return &**custom->default_;
  }
  return nullptr;
}

// The value a column takes when the statement gives none: its default, else
// NULL.
X default_of(const schema::Schema& s, const schema::BTreeTable& t, const schema::Column& c) {
  if (const X* d = column_default(s, t, c)) return *d;
  return ast::Literal{ast::Literal::Null{}};
}

// ---- ON CONFLICT targets

// A target naming a plain column: its name (lower case) and COLLATE.
struct ConflictTarget {
  std::string column_name;
  std::optional<std::string> collation;
};

std::optional<ConflictTarget> extract_conflict_target(const X& e) {
  if (const auto* id = e.as<X::Id>()) return ConflictTarget{util::normalize_ident(id->name.value), std::nullopt};
  if (const auto* q = e.as<X::Qualified>()) return ConflictTarget{util::normalize_ident(q->column.value), std::nullopt};
  if (const auto* q = e.as<X::DoublyQualified>()) {
    return ConflictTarget{util::normalize_ident(q->column.value), std::nullopt};
  }
  if (const auto* p = e.as<X::Parenthesized>(); p && p->exprs.size() == 1) return extract_conflict_target(*p->exprs[0]);
  if (const auto* c = e.as<X::Collate>()) {
    auto inner = extract_conflict_target(*c->expr);
    if (inner) inner->collation = util::normalize_ident(c->collation.value);
    return inner;
  }
  return std::nullopt;
}

// An expression target without its parentheses and COLLATE.
std::pair<X, std::optional<std::string>> extract_target_expr(const X& e) {
  const X* cur = &e;
  while (const auto* p = cur->as<X::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = p->exprs[0].get();
  }
  if (const auto* c = cur->as<X::Collate>()) {
    auto inner = extract_target_expr(*c->expr);
    inner.second = util::normalize_ident(c->collation.value);
    return inner;
  }
  return {*cur, std::nullopt};
}

std::string effective_collation(const schema::IndexColumn& ic, const schema::BTreeTable& t) {
  if (ic.collation) return vdbe::collation_name(*ic.collation);
  if (auto c = t.get_column(ic.name)) {
    return vdbe::collation_name(c->second->declared_collation().value_or(CollationSeq::binary()));
  }
  return "binary";
}

Result<ResolvedUpsert> resolve_target(const ast::Upsert& clause, const schema::BTreeTable& t,
                                      const std::vector<std::shared_ptr<schema::Index>>& indexes) {
  ResolvedUpsert out;
  out.do_nothing = std::holds_alternative<ast::UpsertDo::Nothing>(clause.do_clause.v);
  if (!clause.index) return out;
  const auto& targets = clause.index->targets;
  if (targets.size() == 1) {
    auto alias = t.rowid_alias_column();
    auto ct = extract_conflict_target(*targets[0].expr);
    if (alias && ct && alias->second->name && quarn_common::eq_ignore_ascii_case(*alias->second->name, ct->column_name)) {
      out.target = ResolvedUpsert::Target::PrimaryKey;
      return out;
    }
  }
  std::optional<X> clause_where;
  if (clause.index->where_clause) {
    X w = **clause.index->where_clause;
    if (bind_to_self_table(w, t, 0)) clause_where = std::move(w);
  }
  for (const auto& ix : indexes) {
    if (!ix->unique || ix->columns.size() != targets.size()) continue;
    if (ix->where_clause) {
      if (!clause_where) continue;
      X w = **ix->where_clause;
      if (!bind_to_self_table(w, t, 0) || !util::exprs_are_equivalent(w, *clause_where)) continue;
    }
    std::vector<bool> taken(ix->columns.size(), false);
    size_t matched = 0;
    for (const auto& target : targets) {
      auto ct = extract_conflict_target(*target.expr);
      auto te = ct ? std::pair<X, std::optional<std::string>>{} : extract_target_expr(*target.expr);
      bool found = false;
      for (size_t k = 0; k < ix->columns.size() && !found; ++k) {
        if (taken[k]) continue;
        const auto& ic = ix->columns[k];
        const auto& collation = ct ? ct->collation : te.second;
        if (ct) {
          if (ic.expr || !quarn_common::eq_ignore_ascii_case(ic.name, ct->column_name)) continue;
        } else {
          if (!ic.expr || !util::exprs_are_equivalent(**ic.expr, te.first)) continue;
        }
        if (collation && !quarn_common::eq_ignore_ascii_case(effective_collation(ic, t), *collation)) continue;
        taken[k] = true;
        found = true;
      }
      if (!found) break;
      ++matched;
    }
    if (matched == targets.size()) {
      out.target = ResolvedUpsert::Target::Index;
      out.index = ix;
      return out;
    }
  }
  return Err(parse_error("ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint"));
}

// ---- binding

bool contains_subquery(const X& e) {
  bool found = false;
  (void)walk_expr(e, [&](const X& n) -> Result<WalkDecision> {
    if (n.is<X::Exists>() || n.is<X::InSelect>() || n.is<X::Subquery>()) found = true;
    return found ? WalkDecision::Prune : WalkDecision::Descend;
  });
  return found;
}

bool is_literal_or_parameter(const X& e) {
  if (e.is<ast::Literal>() || e.is<ast::Variable>()) return true;
  const auto* u = e.as<X::Unary>();
  return u && is_literal_or_parameter(*u->expr);
}

// The DEFAULT keyword of a VALUES row becomes the default of the column
// that receives its position.
void resolve_defaults_in_row(ast::ExprList& row, const schema::Schema& s, const schema::BTreeTable& t,
                             const std::vector<ast::Name>& columns) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i]->is<X::Default>()) continue;
    const schema::Column* col = nullptr;
    if (columns.empty()) {
      size_t n = 0;
      for (const auto& c : t.columns) {
        if (!insertable(c)) continue;
        if (n++ == i) {
          col = &c;
          break;
        }
      }
    } else if (i < columns.size()) {
      if (auto c = t.get_column(columns[i].value)) col = c->second;
    }
    *row[i] = col ? default_of(s, t, *col) : X(ast::Literal{ast::Literal::Null{}});
  }
}

struct Bound {
  // The single row's values; empty when the rows come from a loop.
  std::vector<X> values;
  bool single_row = false;
  bool multi_row = false;
  // Several VALUES rows of nothing but literals and parameters: computing
  // one can raise no error.
  bool literal_rows = false;
  // The single row reads subqueries: planned and emitted before its values.
  bool values_read_subqueries = false;
  std::vector<ResolvedUpsert> upserts;
};

Result<Bound> bind_insert(vdbe::ProgramBuilder& p, const Resolver& r, const schema::Schema& s, const schema::BTreeTable& t,
                          const std::vector<ast::Name>& columns, ast::InsertBody& body,
                          std::optional<ResolveType> or_conflict, const std::vector<std::shared_ptr<schema::Index>>& indexes) {
  Bound out;
  const ast::Upsert* upsert = nullptr;
  if (std::holds_alternative<ast::InsertBody::DefaultValues>(body.v)) {
    for (const auto& c : t.columns) {
      if (insertable(c)) out.values.push_back(default_of(s, t, c));
    }
    out.single_row = true;
  } else {
    auto& sel = std::get<ast::InsertBody::Select>(body.v);
    if (sel.upsert) upsert = sel.upsert->get();
    auto resolve_values = [&](ast::OneSelect& one) {
      if (auto* v = std::get_if<ast::OneSelect::Values>(&one.v)) {
        for (auto& row : v->rows) resolve_defaults_in_row(row, s, t, columns);
      }
    };
    resolve_values(sel.select.body.select);
    for (auto& c : sel.select.body.compounds) resolve_values(c.select);
    auto* values = std::get_if<ast::OneSelect::Values>(&sel.select.body.select.v);
    if (values && values->rows.empty()) return Err(parse_error("no values to insert"));
    const bool plain_values = values && sel.select.body.compounds.empty() && sel.select.order_by.empty() &&
                              !sel.select.limit && !sel.select.with;
    out.multi_row = !plain_values || values->rows.size() > 1;
    if (plain_values && out.multi_row) {
      out.literal_rows = std::all_of(values->rows.begin(), values->rows.end(), [](const ast::ExprList& row) {
        return std::all_of(row.begin(), row.end(), [](const auto& e) { return is_literal_or_parameter(*e); });
      });
    }
    if (!out.multi_row) {
      // Subqueries in the one row are computed into registers before the
      // row is written, so reading the target needs no copy of the row
      // (an upsert's read of the row it replaces stays a plain seek).
      for (const auto& e : values->rows[0]) {
        if (contains_subquery(*e)) out.values_read_subqueries = true;
      }
      TableReferences none;
      for (auto& e : values->rows[0]) {
        QTRY(bind_and_rewrite_expr(*e, &none, nullptr, r, IdentifierBindingMode::ColumnsOnly));
        out.values.push_back(std::move(*e));
      }
      out.single_row = true;
    }
  }
  if (or_conflict == ResolveType::Ignore) {
    // OR IGNORE: one clause without target that does nothing.
    ResolvedUpsert nothing;
    nothing.label = p.allocate_label();
    out.upserts.push_back(std::move(nothing));
    p.set_resolve_type(ResolveType::Ignore, true);
    return out;
  }
  p.set_resolve_type(or_conflict.value_or(ResolveType::Abort), or_conflict.has_value());
  for (const ast::Upsert* u = upsert; u; u = u->next ? u->next->get() : nullptr) {
    ResolvedUpsert resolved = QTRY(resolve_target(*u, t, indexes));
    if (const auto* set = std::get_if<ast::UpsertDo::Set>(&u->do_clause.v)) {
      std::vector<ast::Set> sets = set->sets;
      resolved.sets = QTRY(collect_assignments(sets, t));
      if (set->where_clause) resolved.where = **set->where_clause;
    }
    resolved.label = p.allocate_label();
    out.upserts.push_back(std::move(resolved));
  }
  return out;
}

// Registers of every column and the rowid, and the positions of the values
// that feed them.
Result<Insertion> build_insertion(vdbe::ProgramBuilder& p, const schema::BTreeTable& t,
                                  const std::vector<ast::Name>& columns, size_t num_values) {
  Insertion ins = alloc_row_image(p, t);
  const size_t n = t.columns.size();
  auto alias = t.rowid_alias_column();
  if (columns.empty()) {
    size_t insertable_count = 0;
    for (const auto& c : t.columns) insertable_count += insertable(c) ? 1 : 0;
    if (insertable_count != num_values) {
      return Err(parse_error(
          fmt::format("table {} has {} columns but {} values were supplied", t.name, insertable_count, num_values)));
    }
    size_t v = 0;
    for (size_t c = 0; c < n; ++c) {
      if (!insertable(t.columns[c])) continue;
      if (t.columns[c].is_rowid_alias()) {
        ins.key = Insertion::Key::RowidAlias;
        ins.key_value_index = v++;
      } else {
        ins.cols[c].value_index = v++;
      }
    }
    return ins;
  }
  for (size_t pos = 0; pos < columns.size(); ++pos) {
    const std::string name = util::normalize_ident(columns[pos].value);
    if (auto found = t.get_column(name)) {
      const auto& col = *found->second;
      if (col.is_generated()) return Err(parse_error(fmt::format("cannot INSERT into generated column \"{}\"", name)));
      if (col.is_rowid_alias()) {
        ins.key = Insertion::Key::RowidAlias;
        ins.key_value_index = pos;
      } else if (!ins.cols[found->first].value_index) {
        ins.cols[found->first].value_index = pos;
      }
    } else if (is_rowid_name(name) && t.has_rowid) {
      ins.key = alias ? Insertion::Key::RowidAlias : Insertion::Key::RowidName;
      ins.key_value_index = pos;
    } else {
      return Err(parse_error(fmt::format("table {} has no column named {}", t.name, name)));
    }
  }
  return ins;
}

// The value of one column when the statement gives it none.
Result<void> emit_missing_value(vdbe::ProgramBuilder& p, const Resolver& r, const schema::Schema& s,
                                const schema::BTreeTable& t, const ColMapping& m) {
  const auto& col = *m.column;
  const X* default_ = col.hidden() ? nullptr : column_default(s, t, col);
  if (col.is_rowid_alias()) {
    // The record stores NULL there; the rowid travels in the key register.
    p.emit_insn(insn::SoftNull{.reg = m.reg});
  } else if (col.is_generated()) {
    // Computed from the row later.
  } else if (!default_) {
    p.emit_insn(insn::Null{.dest = m.reg, .dest_end = std::nullopt});
  } else {
    QTRY(translate_expr(p, nullptr, *default_, m.reg, r));
  }
  return {};
}

// A REPLACE of one row deletes the rows its new one conflicts with, probe by
// probe, writing its own index entries as it goes. Nothing after its first
// delete can stop it with a constraint: NOT NULL, CHECK and the row's types
// are checked before the probes, and the probes that do not replace run
// before the first that does. Past that only a failed write stops it, which
// ends the transaction. Keys that are expressions, partial indexes, computed
// columns and index methods are evaluated between the writes, and keep the
// statement journal.
bool replace_has_nothing_to_undo(const schema::BTreeTable& t, const std::vector<std::shared_ptr<schema::Index>>& indexes) {
  if (std::any_of(t.columns.begin(), t.columns.end(), [](const schema::Column& c) { return c.is_generated(); })) {
    return false;
  }
  return std::all_of(indexes.begin(), indexes.end(), [&](const std::shared_ptr<schema::Index>& ix) {
    return !ix->where_clause && !ix->index_method &&
           std::all_of(ix->columns.begin(), ix->columns.end(),
                       [&](const schema::IndexColumn& c) { return c.pos_in_table < t.columns.size() && !c.expr; });
  });
}

// No check of the table can refuse a row of `bound` (each row goes in, or
// is skipped by OR IGNORE), so no row after the first stops the statement:
// its key is made here, no column is NOT NULL, CHECKed or typed, and no
// index holds computed keys or, but under IGNORE, unique ones.
bool rows_cannot_be_refused(const Bound& bound, const Insertion& ins, const schema::BTreeTable& t,
                            const std::vector<std::shared_ptr<schema::Index>>& indexes,
                            std::optional<ResolveType> or_conflict, bool ignore_checks) {
  if (!bound.literal_rows || ins.user_rowid() || !t.has_rowid || t.is_strict) return false;
  if (!replace_has_nothing_to_undo(t, indexes)) return false;  // computed index keys, generated columns
  if (!t.check_constraints.empty() && !ignore_checks) return false;
  if (std::any_of(t.columns.begin(), t.columns.end(),
                  [](const schema::Column& c) { return c.notnull() && !c.is_rowid_alias(); }))
    return false;
  const bool ignore = or_conflict == ResolveType::Ignore;
  if (or_conflict && !ignore && or_conflict != ResolveType::Abort) return false;
  return ignore || (t.unique_sets.empty() && std::none_of(indexes.begin(), indexes.end(), [](const auto& ix) {
                      return ix->unique;
                    }));
}

}  // namespace

Result<void> translate_insert(ast::Stmt::Insert stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection) {
  const std::string& written = stmt.tbl_name.name.value;
  const DmlTarget target = QTRY(find_dml_target(resolver, program, connection, stmt.tbl_name, written, DmlEvent::Insert));
  const size_t db = target.db;
  const auto& schema = target.schema;
  const auto* found = &target.table;
  if (found->virtual_table()) return translate_virtual_insert(std::move(stmt), target, resolver, program, connection);
  const auto* bt = found->btree();
  if (!bt) return Err(parse_error("no such table: " + written));
  const std::shared_ptr<schema::BTreeTable> table = *bt;
  const auto& t = *table;
  const std::vector<std::shared_ptr<schema::Index>> indexes = schema->get_indices(t.name);

  Bound bound = QTRY(bind_insert(program, resolver, *schema, t, stmt.columns, stmt.body, stmt.or_conflict, indexes));

  program.begin_write_on_database(db, schema->schema_version);
  const bool in_fk = table_in_enforced_fk(connection, target);
  if (!t.has_rowid) {
    if (in_fk) return Err(parse_error("foreign keys on WITHOUT ROWID tables are not supported"));
    if (stmt.or_conflict == ResolveType::Replace || !bound.upserts.empty()) {
      return Err(parse_error("UPSERT and REPLACE on WITHOUT ROWID tables are not supported"));
    }
    if (!indexes.empty()) return Err(parse_error("secondary indexes on WITHOUT ROWID tables are not supported"));
  }
  const bool has_triggers = has_triggers_including_temp(resolver, db, DmlEvent::Insert, nullptr, t);
  const auto trigger_override = trigger_conflict_override(program, stmt.or_conflict);

  InsertEmitCtx ctx;
  ctx.table = table;
  ctx.database_id = db;
  ctx.explicit_on_conflict = stmt.or_conflict;
  ctx.on_conflict = stmt.or_conflict.value_or(ResolveType::Abort);
  ctx.ignore_checks = connection && connection->ignore_check_constraints.load(std::memory_order_acquire);
  if (in_fk) ctx.fk_connection = connection;
  ctx.implicit_sequence = QTRY(implicit_autoincrement_sequence(resolver, connection, t, db));
  for (const auto& ix : indexes) {
    ctx.index_cursors.push_back(IndexCursor{ix, program.alloc_cursor_index(std::nullopt, index_desc(ix))});
  }
  const BranchOffset loop_start = program.allocate_label();
  ctx.row_done_label = program.allocate_label();
  const BranchOffset loop_exit = program.allocate_label();
  ctx.key_ready_label = program.allocate_label();
  ctx.key_generation_label = program.allocate_label();
  ctx.end_label = program.allocate_label();
  ctx.conflict_rowid_reg = program.alloc_register();

  auto returning = QTRY(prepare_returning(program, t, stmt.returning));
  ctx.cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), t.name));
  if (ctx.cdc && !t.has_rowid) return Err(parse_error("CDC on WITHOUT ROWID tables is not supported"));
  ctx.table_cursor_id = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  auto open_table_and_indexes = [&] {
    emit_open_write_cursors(program, ctx, t.root_page, db);
  };

  // ---- a compatible table's rows copied as stored
  if (!bound.single_row && bound.upserts.empty() && !has_triggers && !in_fk && !returning && !ctx.cdc &&
      !(connection && connection->mv_store_for_db(db))) {
    if (auto plan = QTRY(plan_insert_transfer(resolver, program, stmt, table, indexes, db))) {
      auto row_by_row = QTRY(emit_insert_transfer(program, *plan, table, db, ctx.end_label));
      if (!row_by_row) {
        QTRY_VOID(program.preassign_label_to_next_insn(ctx.end_label));
        return {};
      }
      QTRY_VOID(program.preassign_label_to_next_insn(*row_by_row));
    }
  }

  // ---- the row source
  const size_t count = stmt.columns.empty()
                           ? static_cast<size_t>(std::count_if(t.columns.begin(), t.columns.end(),
                                                               [](const auto& c) { return !c.is_generated(); }))
                           : stmt.columns.size();
  auto count_error = [&](size_t got) {
    return parse_error(fmt::format("table {} has {} columns but {} values were supplied", t.name, count, got));
  };
  std::optional<size_t> yield_reg;
  std::optional<size_t> temp_cursor;
  std::optional<BranchOffset> source_exhausted;
  BranchOffset temp_loop_start, temp_loop_end;
  size_t row_start = 0;
  size_t num_values = 0;
  bool plain_values_rows = false;
  if (bound.single_row) {
    num_values = bound.values.size();
    if (!stmt.columns.empty() && num_values != count) return Err(count_error(num_values));
  } else {
    // A loop that inserts no row still leaves the table's sqlite_sequence
    // row, as sqlite3 does.
    if (t.has_autoincrement && !ctx.implicit_sequence) {
      QTRY_VOID(ensure_sequence_initialized(program, resolver, t.sqlite_sequence_name(), db));
    }
    auto& sel = std::get<ast::InsertBody::Select>(stmt.body.v);
    if (stmt.with) {
      if (!sel.select.with) sel.select.with = ast::With{};
      sel.select.with->recursive = sel.select.with->recursive || stmt.with->recursive;
      for (const auto& cte : stmt.with->ctes) sel.select.with->ctes.push_back(cte);
    }
    // A plain multi-row VALUES: each value's column is known, and
    // union_value in it packs into that column's UNION type.
    std::vector<std::shared_ptr<const schema::TypeDef>> union_targets;
    if (const auto* rows = std::get_if<ast::OneSelect::Values>(&sel.select.body.select.v);
        rows && sel.select.body.compounds.empty() && !sel.select.with) {
      plain_values_rows = true;
      std::vector<const schema::Column*> targets;
      if (stmt.columns.empty()) {
        for (const auto& c : t.columns) {
          if (!c.is_generated()) targets.push_back(&c);
        }
      } else {
        for (const auto& name : stmt.columns) {
          auto c = t.get_column(name.value);
          targets.push_back(c ? c->second : nullptr);
        }
      }
      bool any = false;
      for (const auto* c : targets) {
        union_targets.push_back(c ? union_type_of(*c, resolver) : nullptr);
        any = any || union_targets.back() != nullptr;
      }
      if (!any) union_targets.clear();
    }
    resolver.values_union_targets = std::move(union_targets);
    yield_reg = program.alloc_register();
    const BranchOffset definition_end = program.allocate_label(), body_start = program.allocate_label();
    program.emit_insn(insn::InitCoroutine{.yield_reg = *yield_reg, .jump_on_definition = definition_end,
                                          .start_offset = body_start});
    QTRY_VOID(program.preassign_label_to_next_insn(body_start));
    program.enter_nested();
    auto plan = prepare_select_plan(std::move(sel.select), resolver, program, {},
                                    QueryDestination{QueryDestination::CoroutineYield{*yield_reg, ctx.end_label}},
                                    connection);
    if (!plan) {
      resolver.values_union_targets.clear();
      program.leave_nested();
      return Err(std::move(plan).error());
    }
    // Rows read from the target, or from tables a trigger may write, are
    // copied away before the first write.
    const bool reads_target = has_triggers || plan->reads_table(db, t.name);
    auto produced = emit_select_plan(std::move(*plan), resolver, program, connection);
    resolver.values_union_targets.clear();
    program.leave_nested();
    num_values = QTRY(std::move(produced));
    program.clear_result_columns();
    if (num_values != count) return Err(count_error(num_values));
    if (!program.result_cols_start_reg) return Err(TolveError::internal("the SELECT recorded its result registers"));
    row_start = *program.result_cols_start_reg;
    program.emit_insn(insn::EndCoroutine{.yield_reg = *yield_reg});
    QTRY_VOID(program.preassign_label_to_next_insn(definition_end));
    if (reads_target) {
      temp_cursor = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(plain_desc(num_values)));
      temp_loop_start = program.allocate_label();
      temp_loop_end = program.allocate_label();
      program.emit_insn(insn::OpenEphemeral{.cursor_id = *temp_cursor, .is_table = true});
      QTRY_VOID(program.preassign_label_to_next_insn(loop_start));
      const BranchOffset copy_done = program.allocate_label();
      program.emit_insn(insn::Yield{.yield_reg = *yield_reg, .end_offset = copy_done, .subtype_clear_start_reg = 0,
                                    .subtype_clear_count = 0});
      const size_t rec = program.alloc_register(), key = program.alloc_register();
      program.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(row_start)), .count = QTRY(to_u16(num_values)),
                                         .dest_reg = QTRY(to_u16(rec)), .index_name = std::nullopt,
                                         .affinity_str = std::nullopt});
      program.emit_insn(insn::NewRowid{.cursor = *temp_cursor, .rowid_reg = key, .prev_largest_reg = 0});
      program.emit_insn(insn::Insert{.cursor = *temp_cursor, .key_reg = key, .record_reg = rec,
                                     .flag = vdbe::InsertFlags(6), .table_name = ""});
      program.emit_insn(insn::Goto{.target_pc = loop_start});
      QTRY_VOID(program.preassign_label_to_next_insn(copy_done));
    }
  }

  Insertion ins = QTRY(build_insertion(program, t, stmt.columns, num_values));
  // The rows of a plain VALUES list give every stored column in table
  // order: the row is built where the co-routine leaves each value, which
  // it writes whole again for the next row, with no copy per value. Only
  // where nothing else reads the row image's registers between the rows.
  // The rowid alias among them takes its value into the key register, and
  // its place in the record is nulled as it would be in the row image.
  if (plain_values_rows && !temp_cursor && !has_triggers && !returning && bound.upserts.empty() &&
      !t.is_strict && ins.key != Insertion::Key::RowidName && num_values == ins.cols.size() &&
      ins.num_record_columns == num_values) {
    bool in_order = true;
    for (size_t c = 0; c < ins.cols.size() && in_order; ++c) {
      const std::optional<size_t> value = t.columns[c].is_rowid_alias() ? ins.key_value_index : ins.cols[c].value_index;
      in_order = value == c && ins.cols[c].reg == ins.first_column_reg + c;
    }
    if (in_order) {
      ins.first_column_reg = row_start;
      for (size_t c = 0; c < ins.cols.size(); ++c) ins.cols[c].reg = row_start + c;
    }
  }
  if (t.has_autoincrement && !ctx.implicit_sequence) QTRY_VOID(init_autoincrement(program, resolver, ctx));
  open_table_and_indexes();

  // ---- the values of one row
  auto emit_value = [&](size_t value_index, size_t reg) -> Result<void> {
    if (bound.single_row) {
      if (value_index >= bound.values.size()) {
        return Err(TolveError::internal(fmt::format("value index out of bounds: {}", value_index)));
      }
      QTRY(translate_expr_no_constant_opt(program, nullptr, bound.values[value_index], reg, resolver,
                                          NoConstantOptReason::RegisterReuse));
    } else if (temp_cursor) {
      program.emit_insn(insn::Column{.cursor_id = *temp_cursor, .column = value_index, .dest = reg,
                                     .default_ = std::nullopt, .null_only = false, .lent = false});
    } else if (row_start + value_index != reg) {
      program.emit_insn(insn::Copy{.src_reg = row_start + value_index, .dst_reg = reg, .extra_amount = 0});
    }
    return {};
  };
  if (temp_cursor) {
    program.emit_insn(insn::Rewind{.cursor_id = *temp_cursor, .pc_if_empty = temp_loop_end});
    QTRY_VOID(program.preassign_label_to_next_insn(temp_loop_start));
  } else if (yield_reg) {
    QTRY_VOID(program.preassign_label_to_next_insn(loop_start));
    source_exhausted = program.allocate_label();
    program.emit_insn(insn::Yield{.yield_reg = *yield_reg, .end_offset = *source_exhausted,
                                  .subtype_clear_start_reg = 0, .subtype_clear_count = 0});
  }
  std::vector<NonFromClauseSubquery> value_subqueries;
  if (bound.values_read_subqueries) {
    // Each becomes a subroutine that the read of its value calls; the row
    // has no table of its own for them to see.
    TableReferences none;
    std::vector<X*> exprs;
    for (auto& e : bound.values) exprs.push_back(&e);
    QTRY_VOID(plan_row_subqueries(program, value_subqueries, none, std::move(exprs), SubqueryOrigin::SelectList,
                                  resolver, connection, bound.single_row));
    // One row's values run their subqueries one at a time, each to its end:
    // they read the tables through shared cursors.
    if (bound.single_row) program.begin_shared_read_cursors();
    auto emitted = emit_subqueries_due(program, resolver, value_subqueries, {}, std::nullopt,
                                       SubqueryEvalPhase::BeforeLoop);
    program.end_shared_read_cursors();
    QTRY_VOID(std::move(emitted));
  }
  if (ins.key_value_index) QTRY_VOID(emit_value(*ins.key_value_index, ins.key_reg));
  for (const auto& m : ins.cols) {
    if (m.value_index) {
      // union_value('variant', v) in the value packs into the column's
      // UNION type.
      const auto outer = resolver.union_target;
      resolver.union_target = m.column ? union_type_of(*m.column, resolver) : nullptr;
      auto done = emit_value(*m.value_index, m.reg);
      resolver.union_target = outer;
      QTRY_VOID(std::move(done));
    } else {
      QTRY_VOID(emit_missing_value(program, resolver, *schema, t, m));
    }
  }

  // ---- affinity, the rowid, the checks
  // Where nothing reads the row's values before its record is made (no
  // index key, CHECK, generated column, trigger or upsert), the record
  // applies the affinities as it packs them.
  const bool affinity_in_record =
      !t.is_strict && !has_triggers && ctx.index_cursors.empty() && !t.has_virtual_columns &&
      (t.check_constraints.empty() || ctx.ignore_checks) &&
      std::all_of(bound.upserts.begin(), bound.upserts.end(), [](const ResolvedUpsert& u) { return u.do_nothing; });
  std::optional<std::string> record_letters = affinity_in_record ? row_affinity_letters(ins, t)
                                                                 : emit_row_affinity_for_record(program, ins, t);
  if (has_triggers) {
    // BEFORE triggers see the rowid the statement gives, -1 when the row
    // is to get a new one.
    const size_t rowid = program.alloc_register();
    const BranchOffset given = program.allocate_label();
    if (ins.user_rowid()) {
      program.emit_insn(insn::Copy{.src_reg = ins.key_reg, .dst_reg = rowid, .extra_amount = 0});
      program.emit_insn(insn::NotNull{.reg = rowid, .target_pc = given});
    }
    program.emit_insn(insn::Integer{.value = -1, .dest = rowid});
    QTRY_VOID(program.preassign_label_to_next_insn(given));
    TriggerContext before{trigger_row_image(ins, t), std::nullopt, table, trigger_override};
    if (auto alias = t.rowid_alias_column()) (*before.new_registers)[alias->first] = rowid;
    before.new_registers->back() = rowid;
    QTRY_VOID(fire_triggers(program, resolver, DmlEvent::Insert, ast::TriggerTime::Before, nullptr, before,
                            connection, db, ctx.row_done_label));
  }
  QTRY_VOID(emit_row_key(program, resolver, ins, ctx));
  if (t.is_strict) {
    // NOT NULL first: its IGNORE skips the row and its REPLACE default is
    // what the column's type is checked on.
    QTRY_VOID(emit_notnulls(program, resolver, ins, ctx, NotNullColumns::Stored));
    std::vector<std::pair<size_t, size_t>> column_regs;
    for (const auto& m : ins.cols) column_regs.emplace_back(m.column_pos, m.reg);
    QTRY_VOID(emit_strict_row_checks(program, resolver, table, ins.first_column_reg, ins.num_record_columns,
                                     column_regs, nullptr));
  }
  if (ins.user_rowid()) QTRY_VOID(emit_autoincrement_for_user_rowid(program, resolver, ins, ctx));
  QTRY_VOID(emit_virtual_columns(program, resolver, ins, ctx));
  // NOT NULL before CHECK: a row breaking both reports its NULL, and a
  // REPLACE default is in place before CHECK reads the column.
  QTRY_VOID(emit_notnulls(program, resolver, ins, ctx, t.is_strict ? NotNullColumns::Generated : NotNullColumns::All));
  QTRY_VOID(emit_check_constraints(program, resolver, ins, ctx));
  bool replace_possible = false;
  if (bound.upserts.empty()) {
    if (stmt.or_conflict) {
      replace_possible = *stmt.or_conflict == ResolveType::Replace;
    } else {
      replace_possible = t.rowid_alias_conflict_clause == ResolveType::Replace;
      for (const auto& ix : indexes) replace_possible = replace_possible || ix->on_conflict == ResolveType::Replace;
    }
  }
  // A REPLACE whose only conflict can be the rowid, with nothing to write
  // or check between the probe and the row (no index, no foreign key, no
  // capture): the row that holds the rowid goes where the probe found it,
  // and each way writes the row at once, the cursor on the new row's place
  // or moved by the delete.
  const bool rowid_replace_only = replace_possible && t.has_rowid && ctx.index_cursors.empty() && !in_fk &&
                                  !ctx.cdc && bound.upserts.empty();
  // Likewise a new rowid and one unique index of plain columns that
  // REPLACEs: its probe writes the entry and then the row, each way.
  auto replaces_by_probe_alone = [&] {
    if (!replace_possible || !t.has_rowid || ins.user_rowid() || in_fk || ctx.cdc || !bound.upserts.empty() ||
        ctx.index_cursors.size() != 1) {
      return false;
    }
    const schema::Index& ix = *ctx.index_cursors[0].index;
    const ResolveType action = stmt.or_conflict.value_or(ix.on_conflict.value_or(ResolveType::Abort));
    return action == ResolveType::Replace && ix.unique && !ix.where_clause && !ix.index_method &&
           std::all_of(ix.columns.begin(), ix.columns.end(),
                       [&](const schema::IndexColumn& c) { return !c.expr && c.pos_in_table < t.columns.size(); });
  };
  ctx.row_written_by_probe = (rowid_replace_only && ins.user_rowid()) || replaces_by_probe_alone();
  if (replace_possible && t.has_rowid && !rowid_replace_only && !ctx.row_written_by_probe) {
    ctx.replaced_reg = program.alloc_register();
    program.emit_insn(insn::Integer{.value = 0, .dest = *ctx.replaced_reg});
  }
  auto emit_record = [&]() -> Result<void> {
    program.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(ins.first_column_reg)),
                                       .count = QTRY(to_u16(ins.num_record_columns)),
                                       .dest_reg = QTRY(to_u16(ins.record_reg)), .index_name = std::nullopt,
                                       .affinity_str = std::move(record_letters)});
    return {};
  };
  auto emit_row_insert = [&](uint8_t flag) {
    program.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = ins.key_reg,
                                   .record_reg = ins.record_reg, .flag = vdbe::InsertFlags(flag), .table_name = t.name});
  };
  const bool fk_multi_write = bound.multi_row || has_triggers;
  if (rowid_replace_only && !ins.user_rowid()) {
    QTRY_VOID(emit_record());
    emit_row_insert(0);  // a new rowid: nothing to replace
  } else if (ctx.row_written_by_probe) {
    QTRY_VOID(emit_record());
    // The row (and the entry of a unique index) are written by the probe
    // that may replace: no key is left over.
    (void)QTRY(emit_preflight_constraint_checks(program, resolver, ins, ctx, bound.upserts));
  } else {
    const ProbedKeys probed = QTRY(emit_preflight_constraint_checks(program, resolver, ins, ctx, bound.upserts));

    // ---- the writes
    QTRY_VOID(emit_record());
    if (in_fk) QTRY_VOID(emit_fk_child_insert_checks(program, resolver, t, ins, fk_multi_write, db));
    QTRY_VOID(emit_commit_phase(program, resolver, ins, ctx, bound.upserts, &probed));
  }
  if (rowid_replace_only || ctx.row_written_by_probe) {
    // Written above.
  } else if (ctx.replaced_reg) {
    // Only a row whose probes deleted another has its cursor moved off the
    // new row's place.
    const BranchOffset moved = program.allocate_label();
    const BranchOffset written = program.allocate_label();
    program.emit_insn(insn::If{.reg = *ctx.replaced_reg, .target_pc = moved, .jump_if_null = false});
    emit_row_insert(0);
    program.emit_insn(insn::Goto{.target_pc = written});
    QTRY_VOID(program.preassign_label_to_next_insn(moved));
    emit_row_insert(vdbe::InsertFlags::kSeekBeforeWrite);
    QTRY_VOID(program.preassign_label_to_next_insn(written));
  } else {
    emit_row_insert(replace_possible ? vdbe::InsertFlags::kSeekBeforeWrite : 0);
  }
  // RETURNING sees the table with the row (its subqueries may read it),
  // before the AFTER triggers run.
  if (returning) QTRY_VOID(emit_returning_row(program, resolver, connection, ins, ctx, *returning));
  if (has_triggers) {
    // The row is stored encoded by now; the triggers see it decoded.
    const Insertion shown = QTRY(user_facing_row(program, resolver, ins, t));
    TriggerContext after{trigger_row_image(shown, t), std::nullopt, table, trigger_override};
    QTRY_VOID(fire_triggers(program, resolver, DmlEvent::Insert, ast::TriggerTime::After, nullptr, after, connection,
                            db, ctx.row_done_label));
  }
  // One row whose every check runs before its first write has nothing to
  // undo when a check stops it, and a failed write ends the transaction:
  // such a statement keeps no statement journal, nor do rows no check can
  // refuse. Triggers, foreign keys, DO UPDATE, RETURNING, AUTOINCREMENT,
  // change capture and other row loops all write or fail after the first
  // write; REPLACE does where its keys are computed between its writes.
  const bool rows_may_fail =
      !bound.single_row && (replace_possible || !target.schema->get_dependent_materialized_views(t.name).empty() ||
                            !rows_cannot_be_refused(bound, ins, t, indexes, stmt.or_conflict, ctx.ignore_checks));
  const bool writes_after_checks =
      rows_may_fail || has_triggers || in_fk || returning || t.has_autoincrement ||
      (replace_possible && !replace_has_nothing_to_undo(t, indexes)) || ctx.cdc ||
      std::any_of(bound.upserts.begin(), bound.upserts.end(), [](const ResolvedUpsert& u) { return !u.do_nothing; });
  if (!writes_after_checks) program.set_flag(vdbe::ProgramBuilder::kStmtJournalRequired, false);
  if (in_fk) {
    QTRY_VOID(emit_parent_side_fk_decrement_on_insert(program, resolver, t, ins, replace_possible, fk_multi_write, db));
  }
  QTRY_VOID(emit_autoincrement_after_row(program, resolver, ins, ctx));
  if (ctx.cdc) {
    std::optional<size_t> after;
    if (capture_after_images(program)) {
      after = QTRY(emit_cdc_patch_record(program, t, ins.first_column_reg, ins.record_reg, ins.key_reg));
    }
    QTRY_VOID(emit_cdc_insns(program, resolver, CaptureChange::Insert, *ctx.cdc, ins.key_reg, std::nullopt, after,
                             std::nullopt, t.name));
  }
  if (!bound.upserts.empty()) program.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
  for (const auto& u : bound.upserts) {
    QTRY_VOID(program.preassign_label_to_next_insn(u.label));
    if (u.do_nothing) {
      program.emit_insn(insn::Goto{.target_pc = ctx.row_done_label});
    } else {
      QTRY_VOID(emit_upsert(program, resolver, ins, ctx, u, returning ? &*returning : nullptr, connection));
    }
  }

  // ---- the epilogue
  QTRY_VOID(program.preassign_label_to_next_insn(ctx.row_done_label));
  if (temp_cursor) {
    program.emit_insn(insn::Next{.cursor_id = *temp_cursor, .pc_if_next = temp_loop_start});
    QTRY_VOID(program.preassign_label_to_next_insn(temp_loop_end));
    program.emit_insn(insn::Close{.cursor_id = *temp_cursor});
  } else if (yield_reg) {
    program.emit_insn(insn::Goto{.target_pc = loop_start});
    QTRY_VOID(program.preassign_label_to_next_insn(*source_exhausted));
  }
  QTRY_VOID(program.preassign_label_to_next_insn(loop_exit));
  if (ctx.autoincrement) program.emit_insn(insn::Close{.cursor_id = ctx.autoincrement->sequence_cursor_id});
  if (ctx.cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *ctx.cdc));
  QTRY_VOID(emit_returning_results(program, returning));
  QTRY_VOID(program.preassign_label_to_next_insn(ctx.end_label));
  return {};
}

}  // namespace quarn_core::translate

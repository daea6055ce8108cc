#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_class.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_internal.h"
#include "quarn_core/translate/optimizer/index_method_plan.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/operation.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"

namespace quarn_core::translate {

using namespace detail;
using X = ast::Expr;

namespace {

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

Result<void> self_table_column(ProgramBuilder& p, const X::Column& c, size_t t, const Resolver& r) {
  const auto& scope = r.self_table_scope();
  if (!scope) return Err(parse_error("SELF_TABLE column reference outside of generated column context"));
  if (const auto* regs = std::get_if<SelfTableContext::Registers>(&scope->context.v)) {
    const size_t src = QTRY(regs->column_register(c.column));
    p.emit_insn(insn::Copy{.src_reg = src, .dst_reg = t, .extra_amount = 0});
    // The row's value compares under its column's collation, as it would
    // read from the table (SET c = (b > 'x') with b NOCASE).
    if (scope->table && c.column < scope->table->columns.size()) {
      const auto coll = scope->table->columns[c.column].declared_collation();
      p.collation_context = ProgramBuilder::CollationContext{coll.value_or(CollationSeq::binary()), false};
    }
    return {};
  }
  const auto& cur = std::get<SelfTableContext::Cursor>(scope->context.v);
  const TableReferences refs = cur.refs;
  const X column = X::Column{std::nullopt, cur.id, c.column, c.is_rowid_alias};
  QTRY(translate_expr(p, &refs, column, t, r));
  return {};
}

}  // namespace

std::optional<size_t> detail::self_table_column_register(const ast::Expr& e, const Resolver& r) {
  const auto* c = e.as<X::Column>();
  if (!c || c->table.id != 0) return std::nullopt;
  const auto& scope = r.self_table_scope();
  if (!scope) return std::nullopt;
  const auto* regs = std::get_if<SelfTableContext::Registers>(&scope->context.v);
  if (!regs) return std::nullopt;
  auto reg = regs->column_register(c->column);
  if (!reg) return std::nullopt;
  return *reg;
}

namespace {

// The index cursor of a joined table read through an index, when that
// index holds table column `column`: (cursor, position in the index).
std::optional<std::pair<size_t, size_t>> index_read(const ProgramBuilder& p, const JoinedTable& jt, size_t column,
                                                    bool covering) {
  const auto& ix = jt.op.index();
  if (!ix || ix->index_method) return std::nullopt;
  const auto& col = jt.table.columns()[column];
  if (col.is_generated() && !covering) return std::nullopt;
  for (size_t k = 0; k < ix->columns.size(); ++k) {
    if (ix->columns[k].pos_in_table != column) continue;
    // An automatic index stores its key columns converted to the affinity
    // of the comparison that seeks them: such a column is read from the
    // table row, which holds the value as it is.
    if (ix->ephemeral) {
      const auto* search = jt.op.search();
      const auto* seek = search ? std::get_if<Search::Seek>(&search->v) : nullptr;
      if (!seek) return std::nullopt;
      const auto affinities = synthesized_seek_affinity_str(ix->columns.size(), ix->has_rowid, seek->seek_def);
      if (affinities && k < (*affinities)->size() && (**affinities)[k] != 'A') return std::nullopt;
    }
    auto cursor = p.resolve_any_index_cursor_id_for_table_safe(jt.internal_id.id);
    if (!cursor) return std::nullopt;
    return std::pair{*cursor, k};
  }
  return std::nullopt;
}

// The index cursor of table `table_id` whose entries hold the column
// named `column`.
std::optional<std::pair<size_t, size_t>> outer_index_read(const ProgramBuilder& p, size_t table_id,
                                                          std::string_view column) {
  const auto& refs = p.cursor_ref();
  for (size_t i = 0; i < refs.size(); ++i) {
    const auto& k = refs[i].key;
    if (!k || k->table_reference_id != table_id || !k->index || k->is_build) continue;
    const auto& cols = k->index->columns;
    for (size_t j = 0; j < cols.size(); ++j) {
      if (util::normalize_ident(cols[j].name) == util::normalize_ident(column)) return std::pair{i, j};
    }
  }
  return std::nullopt;
}

// The rarer kinds of column read, out of line: most read a stored
// table's column or its rowid alias.
[[gnu::noinline]] Result<size_t> rowid_column(ProgramBuilder& p, const TableReferences* refs, const X::RowId& rowid,
                                              size_t t) {
  if (!refs) return Err(TolveError::internal("a rowid read needs the table references"));
  const schema::Table* table = refs->find_table_by_internal_id(rowid.table);
  if (!table) return Err(TolveError::internal("a rowid read's table is in scope"));
  const auto* bt = table->btree();
  if (!table->virtual_table() && (!bt || !(*bt)->has_rowid)) return Err(parse_error("no such column: rowid"));
  if (const auto* row = p.table_row_registers(rowid.table.id); row && row->rowid) {
    p.emit_insn(insn::Copy{.src_reg = ProgramBuilder::read_row_rowid(*row), .dst_reg = t, .extra_amount = 0});
    return t;
  }
  const JoinedTable* jt = refs->find_joined_table_by_internal_id(rowid.table);
  // An enclosing query's table may be read through a covering index only.
  const bool index_only = jt ? jt->utilizes_covering_index()
                             : !p.resolve_cursor_id_safe(vdbe::CursorKey::table(rowid.table.id));
  if (index_only) {
    if (auto cursor = p.resolve_any_index_cursor_id_for_table_safe(rowid.table.id)) {
      p.emit_insn(insn::IdxRowId{.cursor_id = *cursor, .dest = t});
      return t;
    }
  }
  auto cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::table(rowid.table.id));
  if (!cursor) return Err(TolveError::internal("the table cursor of a rowid read is open"));
  p.emit_insn(insn::RowId{.cursor_id = *cursor, .dest = t});
  return t;
}

[[gnu::noinline]] Result<size_t> covered_column(ProgramBuilder& p, const TableReferences& refs, const X::Column& c,
                                                size_t t) {
  // A value the table's index method delivers with each row.
  const JoinedTable* jt = refs.find_joined_table_by_internal_id(c.table);
  const auto* q = jt ? jt->op.index_method_query() : nullptr;
  const auto covered = q ? q->covered_columns.find(c.column) : decltype(q->covered_columns.end()){};
  if (!q || covered == q->covered_columns.end()) return Err(parse_error("column index out of bounds"));
  auto cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::index_of(jt->internal_id.id, index_desc(q->index)));
  if (!cursor) return Err(TolveError::internal("the index-method cursor is open"));
  p.emit_insn(insn::Column{.cursor_id = *cursor, .column = covered->second, .dest = t,
                           .default_ = std::nullopt, .null_only = false, .lent = false});
  return t;
}

[[gnu::noinline]] Result<size_t> virtual_table_column(ProgramBuilder& p, const X::Column& c, size_t t) {
  auto cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::table(c.table.id));
  if (!cursor) return Err(TolveError::internal("the virtual table's cursor is open"));
  p.emit_insn(insn::VColumn{.cursor_id = *cursor, .column = c.column, .dest = t});
  return t;
}

[[gnu::noinline]] Result<size_t> subquery_column(ProgramBuilder& p, const schema::FromClauseSubquery& sq,
                                                 const X::Column& c, const schema::Column& col, size_t t) {
  const auto start = p.get_subquery_result_reg(c.table.id);
  if (!start && !sq.result_columns_start_reg) {
    return Err(TolveError::internal("the subquery's result registers are set"));
  }
  p.emit_insn(insn::Copy{.src_reg = start.value_or(*sq.result_columns_start_reg) + c.column, .dst_reg = t,
                         .extra_amount = 0});
  // A compound's REAL column reads an integer another arm yields as a
  // real, however the subquery is read (one arm's REAL values are reals).
  if (col.type() == schema::Type::Real && sq.plan && sq.plan->compound()) {
    p.emit_insn(insn::RealAffinity{.register_ = t});
  }
  return t;
}

[[gnu::cold, gnu::noinline]] TolveError row_lacks_column(const schema::BTreeTable& bt, size_t column) {
  return TolveError::internal(fmt::format("the row of {} in registers lacks column {}", bt.name, column));
}

// A virtual generated column is computed from its own row.
[[gnu::noinline]] Result<size_t> generated_column(ProgramBuilder& p, const TableReferences& refs, const X::Column& c,
                                                  const schema::Column& col, size_t t, const Resolver& r) {
  SelfTableContext::Cursor ctx{refs, c.table};
  QTRY(r.with_self_table_context(SelfTableContext{std::move(ctx)},
                                 [&] { return translate_expr(p, &refs, *col.generated_type.as_virtual()->expr, t, r); }));
  p.emit_column_affinity(t, col.affinity());
  if (auto coll = col.declared_collation()) p.collation_context = ProgramBuilder::CollationContext{*coll, false};
  return t;
}

}  // namespace

namespace detail {

Result<size_t> translate_column(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t t,
                                const Resolver& r) {
  if (const auto* rowid = e.as<X::RowId>()) return rowid_column(p, refs, *rowid, t);
  const auto& c = *e.as<X::Column>();
  if (c.table.id == 0) {
    QTRY_VOID(self_table_column(p, c, t, r));
    return t;
  }
  if (!refs) return Err(TolveError::internal("a column read needs the table references"));
  const schema::Table* table = refs->find_table_by_internal_id(c.table);
  if (!table) return Err(TolveError::internal("a column read's table is in scope"));
  if (c.column >= kCoveredColumnBase) return covered_column(p, *refs, c, t);
  const auto& cols = table->columns();
  if (c.column >= cols.size()) return Err(parse_error("column index out of bounds"));
  const schema::Column& col = cols[c.column];
  // A column compares under its declared collation, BINARY when it names
  // none: as the left operand it wins over the right one's column
  // collation (b < e with e NOCASE compares as BINARY).
  p.collation_context = ProgramBuilder::CollationContext{col.declared_collation().value_or(CollationSeq::binary()), false};
  if (table->virtual_table()) return virtual_table_column(p, c, t);
  if (const auto* sq = table->subquery()) return subquery_column(p, **sq, c, col, t);
  const auto& bt = **table->btree();
  const auto* row = p.table_row_registers(c.table.id);
  if (row && c.is_rowid_alias && row->rowid) {
    p.emit_insn(insn::Copy{.src_reg = ProgramBuilder::read_row_rowid(*row), .dst_reg = t, .extra_amount = 0});
    return t;
  }
  const std::optional<size_t> row_reg =
      row && c.column < row->columns.size() ? row->columns[c.column] : std::optional<size_t>{};
  // The table's cursor does not follow a row held in registers.
  if (row && !row_reg && !(col.is_generated() && col.generated_type.as_virtual())) {
    return Err(row_lacks_column(bt, c.column));
  }
  const JoinedTable* jt = refs->find_joined_table_by_internal_id(c.table);
  const bool covering = jt && jt->utilizes_covering_index();
  std::optional<std::pair<size_t, size_t>> from_index;
  if (jt) from_index = index_read(p, *jt, c.column, covering);
  auto table_cursor = p.resolve_cursor_id_safe(vdbe::CursorKey::table(c.table.id));
  // An enclosing query's table read through a covering index only: a
  // correlated subquery reads the column from that index's entry.
  if (!jt && !table_cursor && !c.is_rowid_alias && col.name) from_index = outer_index_read(p, c.table.id, *col.name);
  if (c.is_rowid_alias) {
    if (!table_cursor) {
      if (auto ix = p.resolve_any_index_cursor_id_for_table_safe(c.table.id)) {
        p.emit_insn(insn::IdxRowId{.cursor_id = *ix, .dest = t});
        return t;
      }
    }
    if (!table_cursor) return Err(TolveError::internal("the table cursor of a rowid alias read is open"));
    p.emit_insn(insn::RowId{.cursor_id = *table_cursor, .dest = t});
    return t;
  }
  if (row_reg) {
    p.emit_insn(insn::Copy{.src_reg = *row_reg, .dst_reg = t, .extra_amount = 0});
  } else if (from_index) {
    p.emit_insn(insn::Column{.cursor_id = from_index->first, .column = from_index->second, .dest = t,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
  } else if (col.is_generated()) {
    return generated_column(p, *refs, c, col, t, r);
  } else {
    if (!table_cursor) return Err(TolveError::internal("the table cursor of a column read is open"));
    QTRY_VOID(p.emit_column_or_rowid(*table_cursor, c.column, t));
  }
  if (col.type() == schema::Type::Real && !r.schema().get_type_def(col.ty_str(), bt.is_strict)) {
    p.emit_insn(insn::RealAffinity{.register_ = t});
  }
  // A custom-typed value is shown decoded unless the caller works on the
  // stored form (type operators).
  if (bt.is_strict && r.custom_types_enabled() && !r.keep_encoded) {
    QTRY_VOID(emit_user_facing_column_value(p, t, t, col, true, r));
  }
  return t;
}

}  // namespace detail

}  // namespace quarn_core::translate

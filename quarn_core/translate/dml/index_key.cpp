/*
 * Emits the bytecode that turns one table row into the values of an index entry, and derives
 * record affinity letters and a uniqueness error's column text from the same index definition. The
 * key loop hands each index column to a single-column emitter, which copies a register, reads the
 * table cursor or translates an expression, depending on the column and on where the row lives.
 * The two string helpers emit nothing.
 */
#include "quarn_core/translate/dml/index_key.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace insn = vdbe::insn;

Result<void> emit_index_column_value(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const SelfTableContext& row, const schema::BTreeTable& table,
                                     const schema::IndexColumn& column, size_t dest) {
  // A generated column is plain too: it has a table position as well as an expression, so it
  // passes the bounds check here and gets its affinity at the end.
  const bool plain = column.pos_in_table != schema::IndexColumn::kExpression;
  if (plain && column.pos_in_table >= table.columns.size()) {
    return Err(TolveError::internal("index column outside its table"));
  }
  if (!column.expr) {
    if (!plain) return Err(TolveError::internal("an expression index column has its expression"));
    if (const auto* regs = std::get_if<SelfTableContext::Registers>(&row.v)) {
      const size_t src = QTRY(regs->column_register(column.pos_in_table));
      program.emit_insn(insn::Copy{.src_reg = src, .dst_reg = dest, .extra_amount = 0});
      return {};
    }
    const auto& cur = std::get<SelfTableContext::Cursor>(row.v);
    const size_t cursor = QTRY(program.resolve_cursor_id(vdbe::CursorKey::table(cur.id.id)));
    return program.emit_column_or_rowid(cursor, column.pos_in_table, dest);
  }
  // Names of the table's columns become references to the row's own
  // columns; a generated column's expression is stored that way already.
  ast::Expr e = **column.expr;
  // Rewrites the local copy `e`, leaving the index's own expression as it was.
  QTRY_VOID(schema::resolve_gencol_expr_columns(e, table.columns));
  // Stays null for a row in registers, whose columns are then found through the self-table context
  // alone.
  const TableReferences* refs = nullptr;
  if (const auto* cur = std::get_if<SelfTableContext::Cursor>(&row.v)) refs = &cur->refs;
  QTRY(resolver.with_self_table_context(row, [&] { return translate_expr(program, refs, e, dest, resolver); }));
  if (plain) program.emit_column_affinity(dest, table.columns[column.pos_in_table].affinity());
  return {};
}

Result<void> emit_index_key_values(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                   const SelfTableContext& row, const schema::BTreeTable& table,
                                   const schema::Index& index, size_t dest) {
  for (size_t i = 0; i < index.columns.size(); ++i) {
    // The caller must have reserved one consecutive register per index column from `dest`.
    QTRY_VOID(emit_index_column_value(program, resolver, row, table, index.columns[i], dest + i));
  }
  return {};
}

std::optional<std::string> index_real_letters(const schema::BTreeTable& table, const schema::Index& index) {
  // The extra letter is for the rowid: an index on a TEXT and then a REAL column gives "AEA".
  std::string letters(index.columns.size() + 1, 'A');
  bool any = false;
  for (size_t i = 0; i < index.columns.size(); ++i) {
    const size_t pos = index.columns[i].pos_in_table;
    // The range test comes first, so a position outside the table is never looked up and keeps its
    // 'A'.
    if (pos >= table.columns.size() || table.columns[pos].affinity_with_strict(table.is_strict) != Affinity::Real) {
      continue;
    }
    letters[i] = affinity_letter(Affinity::Real);
    any = true;
  }
  if (!any) return std::nullopt;
  return letters;
}

std::string format_unique_violation_desc(std::string_view table_name, const schema::Index& index) {
  // Names are joined as they stand, without quoting.
  std::string out(table_name);
  out += '.';
  if (index.columns.size() == 1) return out + index.columns[0].name;
  out += '(';
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i) out += ", ";
    out += index.columns[i].name;
  }
  return out + ')';
}

}  // namespace quarn_core::translate

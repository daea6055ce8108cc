/*
 * Compiles writes to a module's table into VUpdate instructions, each reading its arguments from a
 * block of consecutive registers. INSERT fills the block straight from its VALUES rows. UPDATE and
 * DELETE describe their rows and values as a WriteSetSource and share emit_writes, which stores
 * them in a scratch table first and then loops over it. The order of the arguments is the contract
 * between these steps: the old rowid comes first, then the new rowid, then the columns by
 * position.
 */
#include "quarn_core/translate/dml/virtual_table_write.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/dml/dml_target.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/dml/write_set.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
namespace ast = quarn_parser::ast;
using X = ast::Expr;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// Only a module's table that its module lets be written.
bool writable(const VirtualTable& vt) {
  const auto* m = vt.module_table();
  return m && !m->module->implementation->readonly;
}

// A cursor on the table, opened and entered into the transaction.
size_t open_for_write(vdbe::ProgramBuilder& program, const std::shared_ptr<VirtualTable>& vt) {
  std::vector<std::optional<std::string>> names;
  names.reserve(vt->columns.size());
  for (const auto& c : vt->columns) names.push_back(c.name);
  const size_t cursor = program._alloc_cursor_id(
      std::nullopt, vdbe::CursorType{vdbe::CursorType::VirtualTable{vt->name, std::move(names), vt}});
  program.emit_insn(insn::VOpen{.cursor_id = cursor});
  // Follows VOpen because it names the table through the cursor opened there.
  program.emit_insn(insn::VBegin{.cursor_id = cursor});
  return cursor;
}

// Zero means that the statement has no OR clause. The enum is shifted by one to keep its first
// value apart from that: 0 becomes 1.
uint16_t conflict_action(const std::optional<quarn_common::ResolveType>& r) {
  return r ? static_cast<uint16_t>(static_cast<uint16_t>(*r) + 1) : 0;
}

// The position of each named column among the arguments after the two
// rowids; the rowid's names give the new-rowid argument (-1).
Result<std::vector<int64_t>> insert_targets(const VirtualTable& vt, const std::vector<ast::Name>& names) {
  std::vector<int64_t> out;
  // Hidden columns are left out, but the positions still count them: for columns a, hidden h and b
  // the targets are 0 and 2.
  if (names.empty()) {
    for (size_t i = 0; i < vt.columns.size(); ++i) {
      if (!vt.columns[i].hidden()) out.push_back(static_cast<int64_t>(i));
    }
    return out;
  }
  for (const auto& n : names) {
    const std::string& name = n.value;
    std::optional<size_t> found;
    // Columns are searched before the rowid names, so a column called rowid takes the value
    // itself.
    for (size_t i = 0; i < vt.columns.size() && !found; ++i) {
      if (vt.columns[i].name && quarn_common::eq_ignore_ascii_case(*vt.columns[i].name, name)) found = i;
    }
    if (found) {
      out.push_back(static_cast<int64_t>(*found));
    } else if (is_rowid_name(util::normalize_ident(name))) {
      out.push_back(-1);
    } else {
      return Err(parse_error(fmt::format("table {} has no column named {}", vt.name, name)));
    }
  }
  return out;
}

}  // namespace

Result<void> translate_virtual_insert(ast::Stmt::Insert stmt, const DmlTarget& target, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>&) {
  // The caller must have resolved the target to a virtual table, as the result is dereferenced
  // unchecked.
  const std::shared_ptr<VirtualTable>& vt = *target.table.virtual_table();
  if (!writable(*vt)) return Err(TolveError::constraint("Table is read-only: " + vt->name));
  if (!stmt.returning.empty()) return Err(parse_error("RETURNING is not supported for virtual tables"));
  std::vector<ast::ExprList> rows;
  const bool default_values = std::holds_alternative<ast::InsertBody::DefaultValues>(stmt.body.v);
  if (auto* s = std::get_if<ast::InsertBody::Select>(&stmt.body.v)) {
    if (s->upsert) return Err(parse_error("Unsupported INSERT body for virtual tables"));
    auto* values = std::get_if<ast::OneSelect::Values>(&s->select.body.select.v);
    // A single plain VALUES list is accepted; a compound, WITH, ORDER BY or LIMIT around it is
    // refused.
    if (!values || !s->select.body.compounds.empty() || s->select.with || !s->select.order_by.empty() ||
        s->select.limit) {
      return Err(parse_error("Virtual tables only support VALUES clause in INSERT"));
    }
    rows = std::move(values->rows);
  } else {
    // DEFAULT VALUES becomes one empty row, so no slot is marked as given below and the whole
    // block is NULL.
    rows.emplace_back();
  }
  const auto targets = QTRY(insert_targets(*vt, stmt.columns));
  // All rows are measured before the first instruction is emitted. DEFAULT VALUES is exempt, since
  // its empty row would not match the target count.
  for (const auto& row : rows) {
    if (row.size() == targets.size() || default_values) continue;
    if (stmt.columns.empty()) {
      return Err(parse_error(fmt::format("table {} has {} columns but {} values were supplied", vt->name,
                                         targets.size(), row.size())));
    }
    return Err(parse_error(fmt::format("{} values for {} columns", row.size(), targets.size())));
  }
  const size_t cursor = open_for_write(program, vt);
  // Two rowids come before the columns: a table of three columns takes five registers.
  const size_t count = vt->columns.size() + 2;
  const size_t start = program.alloc_registers(count);
  // Every row of the list is inserted, one update each.
  for (const auto& row : rows) {
    std::vector<bool> given(count, false);
    for (size_t i = 0; i < row.size(); ++i) {
      // Target -1 is the new rowid in slot 1, and column 0 lands in slot 2. No target maps to slot
      // 0, so the old rowid stays NULL, which marks an insert.
      const size_t slot = targets[i] < 0 ? 1 : 2 + static_cast<size_t>(targets[i]);
      given[slot] = true;
      // Not hoisted: the registers are filled again for every row.
      QTRY(translate_expr_no_constant_opt(program, nullptr, *row[i], start + slot, resolver, NoConstantOptReason::RegisterReuse));
    }
    // Whatever the statement did not name is passed as NULL, including hidden columns missing from
    // the default list.
    for (size_t slot = 0; slot < count; ++slot) {
      if (!given[slot]) program.emit_insn(insn::Null{.dest = start + slot, .dest_end = std::nullopt});
    }
    program.emit_insn(insn::VUpdate{.cursor_id = cursor, .arg_count = count, .start_reg = start,
                                    .conflict_action = conflict_action(stmt.or_conflict)});
  }
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

namespace {

// The rows the statement writes, each with `values` computed from it, then
// one update per row: (old rowid, values...).
Result<void> emit_writes(vdbe::ProgramBuilder& program, Resolver& resolver,
                         const std::shared_ptr<Connection>& connection, const std::shared_ptr<VirtualTable>& vt,
                         WriteSetSource source, uint16_t conflict) {
  // The values cover every argument but the old rowid: for three columns an UPDATE has four values
  // and five arguments, a DELETE one value and two arguments. Counted here because source is moved
  // from on the next line.
  const size_t count = source.values.size() + 1;
  const WriteSet set = QTRY(emit_write_set(program, resolver, connection, std::move(source)));
  // The loop below reads values and rowid as columns of a scratch table, which a RowSet or a set
  // keyed by rowid would not provide in this form.
  if (set.rowset_reg || set.by_rowid) return Err(TolveError::internal("a virtual table's rows are kept in scan order"));
  // Opened after the write set is complete, so collecting the rows and writing them do not
  // overlap.
  const size_t cursor = open_for_write(program, vt);
  const size_t start = program.alloc_registers(count);
  const auto done = program.allocate_label();
  const auto loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = set.cursor, .pc_if_empty = done});
  // Placed after Rewind, so Next returns to the first column read and does not start the set over.
  QTRY_VOID(program.preassign_label_to_next_insn(loop));
  // The set keeps the target's rowid behind the values: with four values in columns 0 to 3 it is
  // column 4, yet it goes first in the block.
  program.emit_insn(insn::Column{.cursor_id = set.cursor, .column = set.num_values, .dest = start,
                                 .default_ = std::nullopt, .null_only = false, .lent = false});
  for (size_t i = 0; i < set.num_values; ++i) {
    program.emit_insn(insn::Column{.cursor_id = set.cursor, .column = i, .dest = start + 1 + i,
                                   .default_ = std::nullopt, .null_only = false, .lent = false});
  }
  program.emit_insn(insn::VUpdate{.cursor_id = cursor, .arg_count = count, .start_reg = start,
                                  .conflict_action = conflict});
  program.emit_insn(insn::Next{.cursor_id = set.cursor, .pc_if_next = loop});
  // Placed before Close, so an empty set skips the updates but still closes the write cursor.
  QTRY_VOID(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

// Qualified with the target's identifier, so a column of the same name in an UPDATE's FROM tables
// does not make it ambiguous. The quotes keep a name that is also a keyword an identifier.
X column_of(const ast::QualifiedName& target, std::string_view column) {
  return X(X::Qualified{ast::Name('"', target.identifier()), ast::Name('"', std::string(column))});
}

}  // namespace

Result<void> translate_virtual_update(ast::Update stmt, const DmlTarget& target, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  const std::shared_ptr<VirtualTable>& vt = *target.table.virtual_table();
  if (!stmt.returning.empty()) return Err(parse_error("UPDATE ... RETURNING on a virtual table is not supported"));
  if (!writable(*vt)) return Err(TolveError(TolveError::Kind::ReadOnly));
  if (!stmt.order_by.empty()) return Err(parse_error("ORDER BY is not supported in UPDATE of a virtual table"));
  // The new rowid, then every column: its SET value or its value as it was.
  std::vector<std::optional<X>> values(vt->columns.size() + 1);
  for (auto& set : stmt.sets) {
    if (set.col_names.size() != 1) return Err(parse_error("row values are not supported in UPDATE of a virtual table"));
    const std::string& name = set.col_names[0].value;
    std::optional<size_t> slot;
    for (size_t i = 0; i < vt->columns.size() && !slot; ++i) {
      // Slot 0 is the new rowid, so column i belongs in slot i + 1.
      if (vt->columns[i].name && quarn_common::eq_ignore_ascii_case(*vt->columns[i].name, name)) slot = i + 1;
    }
    if (!slot && is_rowid_name(util::normalize_ident(name))) slot = 0;
    if (!slot) return Err(parse_error("no such column: " + name));
    // A later assignment to the same column replaces the earlier one: SET a = 1, a = 2 writes 2.
    values[*slot] = std::move(*set.expr);
  }
  WriteSetSource source;
  // The module receives the whole row, so each slot without an assignment reads its own old value.
  // The order of the pushes is the order of the arguments.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) {
      source.values.push_back(std::move(*values[i]));
    } else if (i == 0) {
      // An unassigned rowid is passed as its old value, making old and new rowid equal, so the row
      // keeps its place.
      source.values.push_back(column_of(stmt.tbl_name, "rowid"));
    } else {
      source.values.push_back(column_of(stmt.tbl_name, vt->columns[i - 1].name.value_or("")));
    }
  }
  source.target = stmt.tbl_name;
  // The FROM tables join the SELECT that collects the rows, which lets the SET values and the
  // WHERE read them.
  source.from = std::move(stmt.from);
  source.where = std::move(stmt.where_clause);
  source.limit = std::move(stmt.limit);
  source.with = std::move(stmt.with);
  return emit_writes(program, resolver, connection, vt, std::move(source), conflict_action(stmt.or_conflict));
}

Result<void> translate_virtual_delete(ast::Stmt::Delete stmt, const DmlTarget& target, Resolver& resolver,
                                      vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  const std::shared_ptr<VirtualTable>& vt = *target.table.virtual_table();
  if (!writable(*vt)) return Err(TolveError(TolveError::Kind::ReadOnly));
  if (!stmt.returning.empty()) return Err(parse_error("RETURNING is not supported for virtual tables"));
  WriteSetSource source;
  // (rowid, NULL): a delete.
  source.values.push_back(X(ast::Literal{ast::Literal::Null{}}));
  source.target = stmt.tbl_name;
  source.where = std::move(stmt.where_clause);
  source.limit = std::move(stmt.limit);
  source.with = std::move(stmt.with);
  // A delete takes no conflict action, hence the zero that conflict_action gives for no OR clause.
  return emit_writes(program, resolver, connection, vt, std::move(source), 0);
}

}  // namespace quarn_core::translate

/*
 * Compiles a RETURNING list into bytecode that buffers computed rows in an ephemeral table and
 * reads them back later. prepare_returning binds the list once and fixes the cursor and the
 * register block that the other functions share through Returning. emit_returning_row then works
 * on its own copy of the bound expressions, pointing them at the registers of the row just
 * written, so it can be called from several places in one statement. emit_returning_results comes
 * last, because its scan closes the buffer.
 */
#include "quarn_core/translate/dml/returning.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/dml/write_set.h"
#include "quarn_core/translate/expr/subquery.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using X = ast::Expr;
using vdbe::to_u16;

// Rowid names in RETURNING were bound to register 0: they read the key.
void point_rowid_at(X& e, size_t key_reg) {
  (void)walk_expr_mut(e, [&](X& n) -> Result<WalkDecision> {
    // prepare_returning binds before any row has a key register, so 0 stands in for it; other
    // registers are left as they are.
    if (auto* r = n.as<X::Register>(); r && r->reg == 0) r->reg = key_reg;
    return WalkDecision::Descend;
  });
}

// Plans the subqueries of `exprs` over the written row and compiles each as
// a subroutine that each read of its value calls. The row is the
// statement's table under its name, with the internal id of the list's own
// column references (the self table), so that an IN's left operand and a
// subquery's outer reference name one table, read from the row's
// registers. Each place that writes a row compiles its own: an uncorrelated
// subquery runs once per place, as in SQLite.
Result<void> compile_returning_subqueries(vdbe::ProgramBuilder& p, Resolver& r,
                                          const std::shared_ptr<Connection>& connection, const Insertion& shown,
                                          const InsertEmitCtx& ctx, std::vector<X>& exprs) {
  const TableInternalId self(schema::kSelfTable);
  TableReferences refs;
  refs.add_joined_table(JoinedTable::new_table(schema::Table(ctx.table), ctx.table->name, self));
  std::vector<NonFromClauseSubquery> subqueries;
  std::vector<X*> planned;
  for (auto& e : exprs) planned.push_back(&e);
  QTRY_VOID(plan_row_subqueries(p, subqueries, refs, std::move(planned), SubqueryOrigin::DmlReturning, r, connection));
  SelfTableContext::Registers row;
  row.table = ctx.table;
  row.registers.reserve(shown.cols.size());
  for (size_t c = 0; c < shown.cols.size(); ++c) row.registers.push_back(shown.column_register(c));
  row.rowid_reg = shown.key_reg;
  // The registers stand in for the self table only while the subqueries are compiled. The result
  // is held in `emitted` rather than returned at once, so that the mapping is cleared on failure
  // too.
  p.set_table_row_registers(self.id, vdbe::ProgramBuilder::TableRowRegisters{shown.key_reg, {}, {}});
  auto emitted = r.with_self_table_context(SelfTableContext{std::move(row)}, [&] {
    return emit_subqueries_due(p, r, subqueries, {}, std::nullopt, SubqueryEvalPhase::BeforeLoop);
  });
  p.clear_table_row_registers(self.id);
  return emitted;
}

}  // namespace

std::shared_ptr<const vdbe::TableDesc> plain_desc(size_t n) {
  auto d = std::make_shared<vdbe::TableDesc>();
  // Storage position i matches the i-th register packed by MakeRecord, so column i reads back
  // expression i.
  for (size_t i = 0; i < n; ++i) d->columns.push_back(vdbe::TableColumnDesc{.name = std::nullopt, .collation = std::nullopt,
                                                                          .is_rowid_alias = false, .storage_pos = i,
                                                                          .default_value = std::nullopt});
  return d;
}

Result<std::optional<Returning>> prepare_returning(vdbe::ProgramBuilder& p, const schema::BTreeTable& t,
                                                   std::vector<ast::ResultColumn>& list) {
  if (list.empty()) return std::optional<Returning>();
  Returning out;
  for (auto& rc : list) {
    if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) {
      // The name is taken from this copy before binding rewrites it: `a + 1 AS b` is called b, a
      // bare `a` keeps its own name, and an unaliased `a + 1` is named by its SQL text, or by an
      // empty string if that text cannot be produced.
      X x = *e->expr;
      std::string name;
      if (e->alias) {
        name = e->alias->name.value;
      } else if (const auto* id = x.as<X::Id>()) {
        name = id->name.value;
      } else {
        auto text = ast::to_sql(x);
        name = text ? *text : std::string();
      }
      QTRY_VOID(bind_to_self_table(x, t, 0));
      out.exprs.push_back(std::move(x));
      out.names.push_back(std::move(name));
      continue;
    }
    if (std::holds_alternative<ast::ResultColumn::TableStar>(rc.v)) {
      return Err(TolveError::parse("RETURNING may not use \"TABLE.*\" wildcards"));
    }
    // *: every visible column.
    for (size_t c = 0; c < t.columns.size(); ++c) {
      // Skipping leaves c as the position in the table: with columns a, a hidden h, and b, the
      // star yields columns 0 and 2, not 0 and 1.
      if (t.columns[c].hidden()) continue;
      out.exprs.push_back(X::Column{std::nullopt, ast::TableInternalId(schema::kSelfTable), c,
                                    t.columns[c].is_rowid_alias()});
      out.names.push_back(t.columns[c].name.value_or(""));
    }
  }
  for (const auto& e : out.exprs) out.has_subqueries = out.has_subqueries || reads_subquery(e);
  // Sized only now that stars are expanded: `*, a + 1` over two visible columns needs three buffer
  // columns and three registers.
  out.cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(plain_desc(out.exprs.size())));
  out.regs = p.alloc_registers(out.exprs.size());
  p.emit_insn(insn::OpenEphemeral{.cursor_id = out.cursor, .is_table = true});
  return std::optional(std::move(out));
}

Result<void> emit_returning_row(vdbe::ProgramBuilder& p, Resolver& r, const std::shared_ptr<Connection>& connection,
                                const Insertion& ins, const InsertEmitCtx& ctx, const Returning& ret) {
  // RETURNING shows the row as users see it.
  const Insertion shown = QTRY(user_facing_row(p, r, ins, *ctx.table));
  // A fresh copy for each call, since the rowid registers are patched and the expressions moved
  // from below; ret.exprs must stay as bound for the next call.
  std::vector<X> exprs = ret.exprs;
  for (auto& e : exprs) point_rowid_at(e, ins.key_reg);
  if (ret.has_subqueries) QTRY_VOID(compile_returning_subqueries(p, r, connection, shown, ctx, exprs));
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Each item owns exactly one register, ret.regs + i. An item two values wide would spill into
    // the register of the next item, so it is refused before any code for it is emitted.
    const size_t width = QTRY(expr_vector_size(exprs[i]));
    if (width != 1) return Err(TolveError::parse(fmt::format("sub-select returns {} columns - expected 1", width)));
    QTRY_VOID(emit_new_row_expr(p, r, shown, ctx, std::move(exprs[i]), ret.regs + i));
    // Arrays are shown in their text form.
    bool array = expr_is_array(ret.exprs[i], nullptr);
    // Looks at ret.exprs[i] because exprs[i] has been moved from. For a direct column of the
    // written table, the declared dimensions replace the general answer.
    if (const auto* c = ret.exprs[i].as<X::Column>(); c && c->table.id == schema::kSelfTable) {
      array = c->column < ctx.table->columns.size() && ctx.table->columns[c->column].array_dimensions() > 0;
    }
    if (!array) continue;
    const auto skip = p.allocate_label();
    // A NULL array skips the decoding and is returned as NULL.
    p.emit_insn(insn::IsNull{.reg = ret.regs + i, .target_pc = skip});
    p.emit_insn(insn::ArrayDecode{.reg = ret.regs + i});
    QTRY_VOID(p.preassign_label_to_next_insn(skip));
  }
  const size_t n = ret.exprs.size();
  const size_t rec = p.alloc_register(), key = p.alloc_register();
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(ret.regs)), .count = QTRY(to_u16(n)),
                               .dest_reg = QTRY(to_u16(rec)), .index_name = std::nullopt, .affinity_str = std::nullopt});
  // A new rowid for every buffered row keeps rows with equal values apart: two written rows that
  // both return 5 give two result rows.
  p.emit_insn(insn::NewRowid{.cursor = ret.cursor, .rowid_reg = key, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = ret.cursor, .key_reg = key, .record_reg = rec, .flag = vdbe::InsertFlags(4),
                           .table_name = ""});
  return {};
}

Result<void> emit_returning_scan_back(vdbe::ProgramBuilder& p, const Returning& ret) {
  const auto done = p.allocate_label(), top = p.allocate_label();
  // With nothing buffered, control goes straight to `done`, which stands before the Close, so the
  // cursor is closed on either path.
  p.emit_insn(insn::Rewind{.cursor_id = ret.cursor, .pc_if_empty = done});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  for (size_t i = 0; i < ret.exprs.size(); ++i) {
    // Reuses the registers the rows were computed in, which is possible because no row is being
    // built any more.
    p.emit_insn(insn::Column{.cursor_id = ret.cursor, .column = i, .dest = ret.regs + i,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
  }
  p.emit_insn(insn::ResultRow{.start_reg = ret.regs, .count = ret.exprs.size()});
  p.emit_insn(insn::Next{.cursor_id = ret.cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  p.emit_insn(insn::Close{.cursor_id = ret.cursor});
  return {};
}

void name_returning_columns(vdbe::ProgramBuilder& p, const Returning& ret) {
  // Names and expressions were appended in pairs, so the i-th name labels the i-th register of
  // ResultRow.
  for (const auto& name : ret.names) p.add_result_column_name(name);
}

Result<void> emit_returning_results(vdbe::ProgramBuilder& p, const std::optional<Returning>& ret) {
  if (!ret) return {};
  // Comes ahead of the scan so that a violated immediate foreign key stops the statement before
  // its first result row; emit_returning_scan_back makes no such check itself.
  p.emit_insn(vdbe::insn::FkCheck{.deferred = false});
  QTRY_VOID(emit_returning_scan_back(p, *ret));
  name_returning_columns(p, *ret);
  return {};
}

}  // namespace quarn_core::translate

#include "quarn_core/translate/dml/returning.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/dml/insert_emit.h"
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
    if (auto* r = n.as<X::Register>(); r && r->reg == 0) r->reg = key_reg;
    return WalkDecision::Descend;
  });
}

}  // namespace

std::shared_ptr<const vdbe::TableDesc> plain_desc(size_t n) {
  auto d = std::make_shared<vdbe::TableDesc>();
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
      if (t.columns[c].hidden()) continue;
      out.exprs.push_back(X::Column{std::nullopt, ast::TableInternalId(schema::kSelfTable), c,
                                    t.columns[c].is_rowid_alias()});
      out.names.push_back(t.columns[c].name.value_or(""));
    }
  }
  out.cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(plain_desc(out.exprs.size())));
  out.regs = p.alloc_registers(out.exprs.size());
  p.emit_insn(insn::OpenEphemeral{.cursor_id = out.cursor, .is_table = true});
  return std::optional(std::move(out));
}

Result<void> emit_returning_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                const InsertEmitCtx& ctx, const Returning& ret) {
  // RETURNING shows the row as users see it.
  const Insertion shown = QTRY(user_facing_row(p, r, ins, *ctx.table));
  for (size_t i = 0; i < ret.exprs.size(); ++i) {
    X e = ret.exprs[i];
    point_rowid_at(e, ins.key_reg);
    QTRY_VOID(emit_new_row_expr(p, r, shown, ctx, std::move(e), ret.regs + i));
    // Arrays are shown in their text form.
    bool array = expr_is_array(ret.exprs[i], nullptr);
    if (const auto* c = ret.exprs[i].as<X::Column>(); c && c->table.id == schema::kSelfTable) {
      array = c->column < ctx.table->columns.size() && ctx.table->columns[c->column].array_dimensions() > 0;
    }
    if (!array) continue;
    const auto skip = p.allocate_label();
    p.emit_insn(insn::IsNull{.reg = ret.regs + i, .target_pc = skip});
    p.emit_insn(insn::ArrayDecode{.reg = ret.regs + i});
    QTRY_VOID(p.preassign_label_to_next_insn(skip));
  }
  const size_t n = ret.exprs.size();
  const size_t rec = p.alloc_register(), key = p.alloc_register();
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(ret.regs)), .count = QTRY(to_u16(n)),
                               .dest_reg = QTRY(to_u16(rec)), .index_name = std::nullopt, .affinity_str = std::nullopt});
  p.emit_insn(insn::NewRowid{.cursor = ret.cursor, .rowid_reg = key, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = ret.cursor, .key_reg = key, .record_reg = rec, .flag = vdbe::InsertFlags(4),
                           .table_name = ""});
  return {};
}

Result<void> emit_returning_scan_back(vdbe::ProgramBuilder& p, const Returning& ret) {
  const auto done = p.allocate_label(), top = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = ret.cursor, .pc_if_empty = done});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  for (size_t i = 0; i < ret.exprs.size(); ++i) {
    p.emit_insn(insn::Column{.cursor_id = ret.cursor, .column = i, .dest = ret.regs + i, .default_ = std::nullopt});
  }
  p.emit_insn(insn::ResultRow{.start_reg = ret.regs, .count = ret.exprs.size()});
  p.emit_insn(insn::Next{.cursor_id = ret.cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  p.emit_insn(insn::Close{.cursor_id = ret.cursor});
  return {};
}

void name_returning_columns(vdbe::ProgramBuilder& p, const Returning& ret) {
  for (const auto& name : ret.names) p.add_result_column_name(name);
}

Result<void> emit_returning_results(vdbe::ProgramBuilder& p, const std::optional<Returning>& ret) {
  if (!ret) return {};
  p.emit_insn(vdbe::insn::FkCheck{.deferred = false});
  QTRY_VOID(emit_returning_scan_back(p, *ret));
  name_returning_columns(p, *ret);
  return {};
}

}  // namespace quarn_core::translate

#include "quarn_core/translate/schema/index_build.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/dml/index_key.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace insn = vdbe::insn;
using vdbe::BranchOffset;

Result<void> emit_refill_index(vdbe::ProgramBuilder& program, const Resolver& resolver, size_t db,
                               const std::shared_ptr<schema::BTreeTable>& table, const schema::Index& index,
                               size_t index_cursor, vdbe::RegisterOrLiteral index_root, IndexClear clear) {
  // A method that keeps its own storage takes each row's values as they
  // come: there is no key order to build in.
  const bool direct = index.index_method && !index.index_method->definition().is_backing_btree;
  const size_t n = index.columns.size();
  // The table as the one table of a statement, so that key expressions and
  // the partial-index condition compile against its cursor.
  const ast::TableInternalId ref_id(program.next_table_reference_id());
  TableReferences refs;
  refs.add_joined_table(JoinedTable::new_table(schema::Table(table), util::normalize_ident(table->name), ref_id,
                                               std::nullopt, db));
  const size_t table_cursor = QTRY(program.alloc_cursor_id_keyed(vdbe::CursorKey::table(ref_id.id),
                                                                 vdbe::CursorType::table(table_desc(table))));
  const size_t sorter = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::sorter());
  const size_t key = program.alloc_registers(n + 1);
  const size_t record = program.alloc_register();
  const size_t sorted = program.alloc_register();
  const uint16_t key16 = QTRY(vdbe::to_u16(key));
  const uint16_t count16 = QTRY(vdbe::to_u16(n + 1));
  const uint16_t record16 = QTRY(vdbe::to_u16(record));

  std::vector<vdbe::SortKeySpec> specs;
  specs.reserve(n);
  for (const auto& c : index.columns) specs.emplace_back(c.order, c.collation, std::nullopt);
  if (!direct) {
    program.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = n, .order_collations_nulls = std::move(specs),
                                       .comparators = {}, .comparator_funcs = {}, .top_n = 0, .distinct = false});
  }
  program.emit_insn(insn::OpenRead{.cursor_id = table_cursor, .root_page = table->root_page, .db = db});
  if (direct) program.emit_insn(insn::OpenWrite{.cursor_id = index_cursor, .root_page = index_root, .db = db});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(),
                     skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = table_cursor, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(loop));
  if (auto where = QTRY(index.bind_where_expr(ref_id, *table))) {
    const BranchOffset take = program.allocate_label();
    QTRY_VOID(translate_condition_expr(program, &refs, *where,
                                       ConditionMetadata{.jump_if_condition_is_true = false,
                                                         .jump_target_when_true = take,
                                                         .jump_target_when_false = skip,
                                                         .jump_target_when_null = skip},
                                       resolver));
    QTRY_VOID(program.preassign_label_to_next_insn(take));
  }
  const SelfTableContext row{SelfTableContext::Cursor{refs, ref_id}};
  for (size_t i = 0; i < n; ++i) {
    const auto& column = index.columns[i];
    auto r = emit_index_column_value(program, resolver, row, *table, column, key + i);
    // An expression that names its columns right can still fail to compile
    // (a call with the wrong number of arguments): it is no valid key.
    if (!r && r.error().is(TolveError::Kind::ParseError) && column.pos_in_table == schema::IndexColumn::kExpression) {
      return Err(TolveError::parse("Error: invalid expression in CREATE INDEX: " + column.name));
    }
    QTRY_VOID(std::move(r));
  }
  program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = key + n});
  program.emit_insn(insn::MakeRecord{.start_reg = key16, .count = count16, .dest_reg = record16,
                                     .index_name = index.name, .affinity_str = index_real_letters(*table, index)});
  if (direct) {
    program.emit_insn(insn::IdxInsert{.cursor_id = index_cursor, .record_reg = record, .unpacked_start = key,
                                      .unpacked_count = count16, .flags = vdbe::IdxInsertFlags{}});
  } else {
    program.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = record});
  }
  QTRY_VOID(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Next{.cursor_id = table_cursor, .pc_if_next = loop});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  if (direct) {
    program.emit_insn(insn::Close{.cursor_id = sorter});
    program.emit_insn(insn::Close{.cursor_id = table_cursor});
    program.emit_insn(insn::Close{.cursor_id = index_cursor});
    return {};
  }

  if (clear == IndexClear::Btree) {
    if (index_root.kind != vdbe::RegisterOrLiteral::Kind::Literal) {
      return Err(TolveError::internal("an index cleared at once needs its root page"));
    }
    program.emit_insn(insn::ClearBtree{.db = db, .root = index_root.n});
  } else if (clear == IndexClear::Entries) {
    const BranchOffset emptied = program.allocate_label(), again = program.allocate_label();
    program.emit_insn(insn::OpenWrite{.cursor_id = index_cursor, .root_page = index_root, .db = db});
    program.emit_insn(insn::Rewind{.cursor_id = index_cursor, .pc_if_empty = emptied});
    QTRY_VOID(program.preassign_label_to_next_insn(again));
    program.emit_insn(insn::Delete{.cursor_id = index_cursor, .table_name = "", .is_part_of_update = true});
    program.emit_insn(insn::Next{.cursor_id = index_cursor, .pc_if_next = again});
    QTRY_VOID(program.preassign_label_to_next_insn(emptied));
    program.emit_insn(insn::Close{.cursor_id = index_cursor});
  }
  program.emit_insn(insn::OpenWrite{.cursor_id = index_cursor, .root_page = index_root, .db = db});
  const BranchOffset done = program.allocate_label(), next = program.allocate_label();
  program.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = done});
  if (index.unique) {
    // Each key after the first is compared with the one taken before it;
    // a key holding NULL never equals another.
    const BranchOffset first = program.allocate_label(), take = program.allocate_label();
    QTRY_VOID(program.preassign_label_to_next_insn(first));
    program.emit_insn(insn::Goto{.target_pc = take});
    QTRY_VOID(program.preassign_label_to_next_insn(next));
    program.emit_insn(insn::SorterCompare{.cursor_id = sorter, .pc_when_nonequal = first,
                                          .sorted_record_reg = sorted, .num_regs = n});
    program.emit_insn(insn::Halt{.err_code = 2067,
                                 .description = format_unique_violation_desc(util::normalize_ident(table->name), index),
                                 .on_error = std::nullopt, .description_reg = std::nullopt});
    QTRY_VOID(program.preassign_label_to_next_insn(take));
  } else {
    QTRY_VOID(program.preassign_label_to_next_insn(next));
  }
  // No cursor reads the sorted row: IdxInsert takes the register, which
  // shows the sorter's bytes unless the next key is compared with it after
  // the sorter moves on (a unique index).
  program.emit_insn(
      insn::SorterData{.cursor_id = sorter, .dest_reg = sorted, .pseudo_cursor = sorter, .lend = !index.unique});
  // Keys come in order, so each goes at the index's end without a seek,
  // the cursor standing where the last append left it; equal keys from
  // different sorter runs may come with their rowids out of order, and
  // those are sought.
  program.emit_insn(insn::IdxInsert{.cursor_id = index_cursor, .record_reg = sorted, .unpacked_start = std::nullopt,
                                    .unpacked_count = std::nullopt,
                                    .flags = vdbe::IdxInsertFlags{vdbe::IdxInsertFlags::kAppend}});
  program.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = next});
  QTRY_VOID(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Close{.cursor_id = sorter});
  program.emit_insn(insn::Close{.cursor_id = table_cursor});
  program.emit_insn(insn::Close{.cursor_id = index_cursor});
  return {};
}

}  // namespace quarn_core::translate

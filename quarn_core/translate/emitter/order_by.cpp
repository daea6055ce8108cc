/*
 * Compiles a sort in three steps that share the metadata kept in the context: init fixes the
 * record layout and opens the sorter, sorter_insert compiles the insertion of a produced row, and
 * emit compiles the loop that reads the records back. They must run in that order, since the last
 * two return an error when the metadata is absent. The layout is held as one remapping per result
 * column, naming its field in the record, so that insertion and read-back agree.
 */
#include "quarn_core/translate/emitter/order_by.h"

#include <fmt/format.h>

#include "quarn_core/expr_equivalence.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/custom_types.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/emitter/result_row.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::to_u16;

// Columns of the record that are not result columns read from a key.
size_t record_width(const SelectPlan& plan, const SortMetadata& m) {
  // For ORDER BY a with result columns a and b and no sequence number, the key counts 1, a adds 0
  // and b adds 1: two fields.
  size_t n = plan.order_by.size() + (m.has_sequence ? 1 : 0);
  for (const auto& r : m.remappings) n += r.deduplicated ? 0 : 1;
  return n;
}

// The top-N sorter pays when the LIMIT is a small constant: it holds at
// most LIMIT + OFFSET rows (the result). A negative, computed or huge LIMIT
// sorts everything.
std::optional<uint64_t> small_literal_limit(const SelectPlan& plan) {
  auto literal = [](const LimitExpr& e) -> std::optional<int64_t> {
    // An absent expression counts as 0, so a missing OFFSET adds nothing to the bound. A missing
    // LIMIT is turned away before the lambda is called.
    if (!e) return 0;
    const auto* lit = e->as<ast::Literal>();
    const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
    if (!num) return std::nullopt;
    auto v = util::parse_numeric_literal(num->text);
    if (!v || !v->is_integer() || v->as_integer() < 0) return std::nullopt;
    return v->as_integer();
  };
  if (!plan.limit) return std::nullopt;
  const auto limit = literal(plan.limit);
  const auto offset = literal(plan.offset);
  // LIMIT 10 OFFSET 20 gives a bound of 30, because the skipped rows must be held too. LIMIT 0
  // gives none, and neither does LIMIT 10000 OFFSET 1.
  if (!limit || !offset || *limit < 1 || *limit + *offset > 10000) return std::nullopt;
  return static_cast<uint64_t>(*limit + *offset);
}

}  // namespace

Result<void> sorter_insert(vdbe::ProgramBuilder& p, size_t start, size_t count, size_t cursor, size_t record) {
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(start)), .count = QTRY(to_u16(count)),
                               .dest_reg = QTRY(to_u16(record)),
                               .index_name = std::nullopt, .affinity_str = std::nullopt});
  p.emit_insn(insn::SorterInsert{.cursor_id = cursor, .record_reg = record});
  return {};
}

Result<void> EmitOrderBy::init(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan, bool has_group_by) {
  for (const auto& t : plan.order_by) {
    QTRY_VOID(check_custom_type_order_by(t.expr, &plan.table_references, ctx.resolver));
  }
  SortMetadata m;
  // The top-N form is the same sorter with a bound: it compares under the
  // same orders, collations and NULL placement, and keeps ties in arrival
  // order itself.
  const std::optional<uint64_t> top_n = small_literal_limit(plan);
  // Grouping, DISTINCT and aggregates each rule the bound out; top_n is then 0.
  m.use_heap_sort = !has_group_by && !plan.distinctness.is_distinct() && plan.aggregates.empty() && top_n;
  m.top_n = m.use_heap_sort ? *top_n : 0;
  // The sorter keeps equal keys in arrival order in memory (its merge puts
  // later chunks first once it spills); grouped rows carry an arrival number
  // when a term is a plain value.
  bool plain_term = false;
  for (const auto& t : plan.order_by) {
    bool aggregate = false;
    for (const auto& a : plan.aggregates) aggregate = aggregate || util::exprs_are_equivalent(a.original_expr, t.expr);
    // One term that is neither an aggregate of the plan nor a constant is enough. In a grouped
    // query, ORDER BY count(*) alone gets no arrival number, while ORDER BY count(*), a gets one
    // when a is a column.
    plain_term = plain_term || (!aggregate && !is_constant(t.expr, ctx.resolver));
  }
  m.has_sequence = has_group_by && plain_term;
  const size_t keys = plan.order_by.size();
  size_t next = keys + (m.has_sequence ? 1 : 0);
  // Only columns without an equal key advance `next`, so the fields after the keys have no gaps
  // and record_width arrives at the same total. For ORDER BY b with result columns a, b, c and no
  // sequence number, a gets field 1, b is read from key 0 and c gets field 2.
  for (const auto& rc : plan.result_columns) {
    std::optional<size_t> key;
    for (size_t j = 0; j < keys && !key; ++j) {
      // The search stops at the first equal term, so a column that matches two keys is read from
      // the earlier one.
      if (util::exprs_are_equivalent(plan.order_by[j].expr, rc.expr)) key = j;
    }
    if (key) {
      m.remappings.push_back(OrderByRemapping{*key, true});
    } else {
      m.remappings.push_back(OrderByRemapping{next++, false});
    }
  }
  m.sort_cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::sorter());
  m.reg_sorter_data = p.alloc_register();
  std::vector<vdbe::SortKeySpec> specs;
  std::vector<std::optional<vdbe::SortComparatorType>> comparators;
  std::vector<std::optional<functions::FuncCtx>> funcs;
  // The three vectors run in parallel, one entry per sort key, and must stay equally long.
  for (const auto& t : plan.order_by) {
    auto coll = QTRY(key_collation(t.expr, plan.table_references, ctx.resolver.symbol_table()));
    specs.emplace_back(t.order, coll, t.nulls);
    comparators.push_back(custom_type_comparator(t.expr, &plan.table_references, ctx.resolver));
    funcs.push_back(QTRY(custom_type_less_function(t.expr, &plan.table_references, ctx.resolver)));
  }
  // The arrival number is the last key, so it decides only between rows that tie on every ORDER BY
  // term.
  if (m.has_sequence) {
    specs.emplace_back(SortOrder::Asc, CollationSeq::binary(), std::nullopt);
    comparators.push_back(std::nullopt);
    funcs.push_back(std::nullopt);
  }
  // `columns` counts the sort keys, not the record's fields. Braced initializers are evaluated in
  // order, so the size is taken before specs is moved from.
  p.emit_insn(insn::SorterOpen{.cursor_id = m.sort_cursor, .columns = specs.size(),
                               .order_collations_nulls = std::move(specs), .comparators = std::move(comparators),
                               .comparator_funcs = std::move(funcs), .top_n = m.top_n, .distinct = false});
  ctx.sort_meta = std::move(m);
  return {};
}

Result<void> EmitOrderBy::sorter_insert(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (!ctx.sort_meta) return Err(TolveError::internal("sort metadata must exist"));
  const SortMetadata& m = *ctx.sort_meta;
  if (m.remappings.size() != plan.result_columns.size()) {
    return Err(TolveError::internal("remapping must exist for all result columns"));
  }
  const size_t keys = plan.order_by.size();
  const size_t width = record_width(plan, m);
  const size_t start = p.alloc_registers(width);
  // The keys come first in the record, and the top check below reads just these registers.
  for (size_t i = 0; i < keys; ++i) {
    QTRY(translate_expr(p, &plan.table_references, plan.order_by[i].expr, start + i, ctx.resolver));
  }
  std::optional<vdbe::BranchOffset> done;
  if (m.use_heap_sort) {
    // Once the sorter holds LIMIT + OFFSET rows, a row whose keys do not
    // sort before the last of them (nearly all of a large input) is dropped
    // on its keys alone, before its other columns are read.
    done = p.allocate_label();
    p.emit_insn(insn::SorterTopCheck{.cursor_id = m.sort_cursor, .start_reg = start, .count = keys, .target_pc = *done});
  }
  // This never meets the top check: a sequence number needs a GROUP BY, which rules the bounded
  // sorter out.
  if (m.has_sequence) p.emit_insn(insn::Sequence{.cursor_id = m.sort_cursor, .target_reg = start + keys});
  for (size_t k = 0; k < plan.result_columns.size(); ++k) {
    if (m.remappings[k].deduplicated) continue;
    QTRY(translate_expr(p, &plan.table_references, plan.result_columns[k].expr, start + m.remappings[k].orderby_sorter_idx,
                        ctx.resolver));
  }
  if (plan.distinctness.is_distinct()) {
    const auto& d = std::get<Distinctness::Distinct>(plan.distinctness.v);
    if (!d.ctx) return Err(TolveError::internal("distinct context must exist"));
    const size_t n = plan.result_columns.size();
    // Deduplication takes the result columns as one run of registers in column order, but the
    // record may scatter them. For ORDER BY b with result columns a, b, c the fields are 1, 0, 2,
    // so the values are copied to a fresh run; with result columns a, c they are 1, 2 and are used
    // in place.
    bool consecutive = true;
    for (size_t k = 1; k < n; ++k) {
      consecutive = consecutive && m.remappings[k].orderby_sorter_idx == m.remappings[k - 1].orderby_sorter_idx + 1;
    }
    size_t first = start + (n ? m.remappings[0].orderby_sorter_idx : 0);
    if (!consecutive) {
      first = p.alloc_registers(n);
      for (size_t k = 0; k < n; ++k) {
        p.emit_insn(insn::Copy{.src_reg = start + m.remappings[k].orderby_sorter_idx, .dst_reg = first + k,
                               .extra_amount = 0});
      }
    }
    // The conflict label is placed by emit_loop_body after all of this code, so a duplicate passes
    // over the insertion.
    d.ctx->emit_deduplication_insns(p, n, first);
  }
  if (done) {
    QTRY_VOID(translate::sorter_insert(p, start, width, m.sort_cursor, m.reg_sorter_data));
    return p.preassign_label_to_next_insn(*done);
  }
  return translate::sorter_insert(p, start, width, m.sort_cursor, m.reg_sorter_data);
}

Result<void> EmitOrderBy::emit(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const SelectPlan& plan) {
  if (!ctx.sort_meta) return Err(TolveError::internal("sort metadata must exist"));
  const SortMetadata& m = *ctx.sort_meta;
  if (!ctx.result_cols_start_reg) return Err(TolveError::internal("result registers must be initialized"));
  const auto loop = p.allocate_label();
  const auto next = p.allocate_label();
  const auto end = p.allocate_label();
  if (p.query_mode() == vdbe::QueryMode::ExplainQueryPlan) {
    p.emit_explain(m.use_heap_sort ? "USE TEMP B-TREE FOR ORDER BY" : "USE SORTER FOR ORDER BY", false);
  }
  const size_t width = record_width(plan, m);
  // The pseudo cursor reads its fields from reg_sorter_data, which SorterData refills for each
  // row, so opening it once before the loop is enough.
  const size_t read = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::pseudo(width));
  p.emit_insn(insn::OpenPseudo{.cursor_id = read, .content_reg = m.reg_sorter_data, .num_fields = width});
  p.emit_insn(insn::SorterSort{.cursor_id = m.sort_cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(loop));
  // OFFSET is tested before the record is fetched, and a skipped row also jumps over the LIMIT
  // count. With LIMIT 3 OFFSET 2, rows 1 and 2 go to `next`, rows 3 to 5 are sent, and the counter
  // reaches zero after row 5.
  if (ctx.offset_reg) p.emit_insn(insn::IfPos{.reg = *ctx.offset_reg, .target_pc = next, .decrement_by = 1});
  p.emit_insn(insn::SorterData{
      .cursor_id = m.sort_cursor, .dest_reg = m.reg_sorter_data, .pseudo_cursor = read, .lend = false});
  const size_t start = *ctx.result_cols_start_reg;
  for (size_t i = 0; i < plan.result_columns.size(); ++i) {
    QTRY_VOID(p.emit_column_or_rowid(read, m.remappings[i].orderby_sorter_idx, start + i));
  }
  if (std::holds_alternative<QueryDestination::ResultRows>(plan.query_destination.v)) {
    QTRY_VOID(emit_array_decode_for_results(p, plan.result_columns, start, &plan.table_references));
  }
  QTRY_VOID(emit_columns_to_destination(p, plan.query_destination, start, plan.result_columns.size()));
  if (plan.limit) {
    if (!ctx.limit_ctx) return Err(TolveError::internal("limit_ctx must be Some if plan.limit is Some"));
    // `end` lies behind SorterNext, so a spent LIMIT leaves the remaining sorted rows unread.
    p.emit_insn(insn::DecrJumpZero{.reg = ctx.limit_ctx->limit_reg, .target_pc = end});
  }
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::SorterNext{.cursor_id = m.sort_cursor, .pc_if_next = loop});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  return {};
}

}  // namespace quarn_core::translate

#include "quarn_core/translate/main_loop/hash_join_loop.h"

#include <string>

#include "quarn_core/btree_table.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_collation.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/main_loop/materialized_build_input.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/planner.h"
#include "quarn_core/translate/translate_ctx.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::BranchOffset;

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }

bool is_numeric(Affinity a) { return a == Affinity::Integer || a == Affinity::Real || a == Affinity::Numeric; }

// The affinity both sides of a key take before they are hashed and
// compared: numeric when either side is numeric, none between two
// text or blob sides, else the one side's that has one.
char key_affinity(const ExprAffinityInfo& a, const ExprAffinityInfo& b) {
  if (a.has_affinity && b.has_affinity) {
    return is_numeric(a.affinity) || is_numeric(b.affinity) ? affinity_letter(Affinity::Numeric)
                                                            : affinity_letter(Affinity::Blob);
  }
  if (a.has_affinity) return affinity_letter(a.affinity);
  if (b.has_affinity) return affinity_letter(b.affinity);
  return affinity_letter(Affinity::Blob);
}

// The collation of a key: the written operands' explicit COLLATE, left
// first, then the collation of the left operand's column (BINARY when it
// declares none), then the right one's; BINARY otherwise.
CollationSeq key_collation(const ast::Expr& left, const ast::Expr& right, const TableReferences& tables,
                           const Resolver& resolver) {
  const auto* syms = resolver.symbol_table();
  const auto l = get_collseq_parts_from_expr_with_symbols(left, tables, syms);
  const auto r = get_collseq_parts_from_expr_with_symbols(right, tables, syms);
  if (!l || !r) return CollationSeq::binary();
  if (l->explicit_collation) return *l->explicit_collation;
  if (r->explicit_collation) return *r->explicit_collation;
  for (const ast::Expr* e : {&left, &right}) {
    auto c = value_collation(*e, tables, syms);
    if (c && *c) return **c;
  }
  return CollationSeq::binary();
}

Result<uint16_t> narrow(size_t v) {
  if (v > 0xFFFF) return Err(internal("value exceeds u16::MAX"));
  return static_cast<uint16_t>(v);
}

// The build table's columns the query reads, each carried as stored in
// its hash entry, so that a match needs no seek of the build table; none
// when a virtual generated column is read (its inputs are not tracked).
std::optional<std::vector<size_t>> payload_columns(const JoinedTable& bjt, const schema::BTreeTable& bt) {
  std::vector<size_t> columns;
  for (size_t pos : bjt.col_used_mask) {
    if (pos >= bt.columns.size()) return std::nullopt;
    const auto& col = bt.columns[pos];
    if (col.is_rowid_alias()) continue;
    if (col.is_generated() && col.generated_type.as_virtual()) return std::nullopt;
    columns.push_back(pos);
  }
  return columns;
}

// Adds the row whose keys start at `keys` (and whose payload the probe
// metadata names) from `cursor` to the hash table, and to the bloom filter.
// Its operands, which a later read of the build rowid amends.
std::shared_ptr<vdbe::HashBuildData> emit_hash_build(vdbe::ProgramBuilder& p, const HashJoinOp& op,
                                                     const HashProbeMetadata& h,
                                                     const std::vector<CollationSeq>& collations, bool bloom,
                                                     size_t cursor, size_t keys, bool keep_rowid) {
  auto data = std::make_shared<vdbe::HashBuildData>();
  data->cursor_id = cursor;
  data->key_start_reg = keys;
  data->num_keys = op.join_keys.size();
  data->hash_table_id = h.hash_table_id;
  data->mem_budget = op.mem_budget;
  data->collations = collations;
  data->track_matched = op.join_type != HashJoinType::Inner;
  data->payload_start_reg = h.payload_start_reg;
  data->num_payload = h.num_payload;
  data->probe_carry_reg = h.probe_carry_reg;
  data->num_probe_carry = h.num_probe_carry;
  data->keep_rowid = keep_rowid;
  p.emit_insn(insn::HashBuild{.data = data});
  if (bloom) p.emit_insn(insn::FilterAdd{.cursor_id = cursor, .key_reg = keys, .num_keys = op.join_keys.size()});
  return data;
}

// Fills the hash table from the build table, once per execution. The
// build's operands: a match that seeks the build table by rowid keeps it,
// a build row in registers keeps it only once something reads it.
Result<std::shared_ptr<vdbe::HashBuildData>> emit_build(vdbe::ProgramBuilder& p, TranslateCtx& ctx,
                                                        const TableReferences& tables,
                                                        const std::vector<WhereTerm>& where, const HashJoinOp& op,
                                                        HashProbeMetadata& h,
                                                        const std::vector<CollationSeq>& collations,
                                                        const std::string& affinities, bool bloom,
                                                        size_t build_scan_cursor, const std::vector<size_t>& payload) {
  const JoinedTable& bjt = tables.joined_tables[op.build_table_idx];
  const auto& bt = **bjt.table.btree();
  const BranchOffset once_exit = p.allocate_label();
  const BranchOffset top = p.allocate_label();
  const BranchOffset next = p.allocate_label();
  const BranchOffset end = p.allocate_label();
  p.emit_insn(insn::Once{.target_pc_when_reentered = once_exit});
  p.emit_insn(insn::OpenRead{.cursor_id = build_scan_cursor, .root_page = bt.root_page, .db = bjt.database_id});
  p.emit_insn(insn::Rewind{.cursor_id = build_scan_cursor, .pc_if_empty = end});
  // The build's expressions read the build scan's row.
  p.override_table_cursor(bjt.internal_id.id, build_scan_cursor);
  std::shared_ptr<vdbe::HashBuildData> data;
  auto body = [&]() -> Result<void> {
    QTRY_VOID(p.preassign_label_to_next_insn(top));
    // A row the build table's own WHERE terms reject can match nothing
    // that survives them. Not under FULL OUTER: such a row still decides
    // whether a probe row had a partner.
    if (op.join_type != HashJoinType::FullOuter) {
      for (const auto& term : where) {
        // A subquery's value is computed where the plan places it, not in
        // this loop: such a term is checked there only.
        if (term.from_outer_join || expr_holds_subquery_result(term.expr)) continue;
        const BitSet mask = QTRY(table_mask_from_expr(term.expr, tables, {}));
        if (!mask.contains(op.build_table_idx) || mask.count() != 1) continue;
        const BranchOffset on_true = p.allocate_label();
        QTRY_VOID(translate_condition_expr(p, &tables, term.expr,
                                           ConditionMetadata{.jump_if_condition_is_true = false,
                                                             .jump_target_when_true = on_true,
                                                             .jump_target_when_false = next,
                                                             .jump_target_when_null = next},
                                           ctx.resolver));
        QTRY_VOID(p.preassign_label_to_next_insn(on_true));
      }
    }
    const size_t keys = p.alloc_registers(op.join_keys.size());
    for (size_t i = 0; i < op.join_keys.size(); ++i) {
      QTRY(translate_expr_no_constant_opt(p, &tables, get_build_expr(op.join_keys[i], where), keys + i, ctx.resolver,
                                          NoConstantOptReason::RegisterReuse));
    }
    p.emit_insn(insn::Affinity{.start_reg = keys, .count = op.join_keys.size(), .affinities = affinities});
    if (h.row_in_registers && !payload.empty()) {
      const size_t start = p.alloc_registers(payload.size());
      for (size_t i = 0; i < payload.size(); ++i) QTRY_VOID(p.emit_column_or_rowid(build_scan_cursor, payload[i], start + i));
      h.payload_start_reg = start;
      h.num_payload = payload.size();
    }
    data = emit_hash_build(p, op, h, collations, bloom, build_scan_cursor, keys, !h.row_in_registers);
    return {};
  };
  auto built = body();
  p.clear_table_cursor_override(bjt.internal_id.id);
  QTRY_VOID(std::move(built));
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::Next{.cursor_id = build_scan_cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::HashBuildFinalize{.hash_table_id = h.hash_table_id});
  QTRY_VOID(p.preassign_label_to_next_insn(once_exit));
  return data;
}

// Fills the hash table from a materialized build input, once per
// execution: the keys and the covered tables' values come from the input's
// columns, in that order. Returns the input's cursor.
Result<size_t> emit_materialized_build(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                                       const std::vector<WhereTerm>& where, const HashJoinOp& op, HashProbeMetadata& h,
                                       const std::vector<CollationSeq>& collations, const std::string& affinities,
                                       bool bloom, const std::vector<size_t>& covered) {
  const BranchOffset once_exit = p.allocate_label();
  const BranchOffset top = p.allocate_label();
  const BranchOffset end = p.allocate_label();
  p.emit_insn(insn::Once{.target_pc_when_reentered = once_exit});
  // A plan's text shows the input's program once, before the loops.
  const bool program = p.query_mode() != vdbe::QueryMode::ExplainQueryPlan;
  const size_t input = QTRY(emit_materialized_build_input(p, ctx, tables, where, op, covered, program));
  p.emit_insn(insn::Rewind{.cursor_id = input, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  const size_t n = op.join_keys.size();
  const size_t keys = p.alloc_registers(n);
  for (size_t i = 0; i < n; ++i) QTRY_VOID(p.emit_column_or_rowid(input, i, keys + i));
  p.emit_insn(insn::Affinity{.start_reg = keys, .count = n, .affinities = affinities});
  const auto payload = materialized_columns(tables, covered);
  const size_t start = p.alloc_registers(payload.size());
  for (size_t i = 0; i < payload.size(); ++i) QTRY_VOID(p.emit_column_or_rowid(input, n + i, start + i));
  h.payload_start_reg = start;
  h.num_payload = payload.size();
  // The input's own rowid is no row's: the covered tables' rowids ride in
  // the payload.
  (void)emit_hash_build(p, op, h, collations, bloom, input, keys, false);
  p.emit_insn(insn::Next{.cursor_id = input, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::HashBuildFinalize{.hash_table_id = h.hash_table_id});
  QTRY_VOID(p.preassign_label_to_next_insn(once_exit));
  return input;
}

// A probe row without a partner (FULL OUTER): once, with the build side
// NULL, when the probe found no match that passed the ON terms.
Result<void> emit_unmatched_probe_row(vdbe::ProgramBuilder& p, const HashProbeMetadata& h,
                                      const UnmatchedRowTerms& terms, BranchOffset skip) {
  p.emit_insn(insn::IfPos{.reg = h.matched_reg, .target_pc = skip, .decrement_by = 0});
  p.emit_insn(insn::NullRow{.cursor_id = h.build_cursor});
  if (h.row_in_registers) {
    p.emit_insn(insn::Null{.dest = h.build_rowid_reg, .dest_end = std::nullopt});
    if (h.payload_start_reg) {
      p.emit_insn(insn::Null{.dest = *h.payload_start_reg, .dest_end = *h.payload_start_reg + h.num_payload - 1});
    }
  }
  QTRY_VOID(terms(skip));
  p.emit_insn(insn::Gosub{.target_pc = h.label_body, .return_reg = *h.body_return_reg});
  return {};
}

// Every build row (of the table, or of the loaded partition) that matched
// nothing, once, with the probe side NULL.
Result<void> emit_unmatched_build_rows(vdbe::ProgramBuilder& p, const HashProbeMetadata& h, size_t probe_cursor,
                                       const UnmatchedRowTerms& terms) {
  const BranchOffset done = p.allocate_label();
  const BranchOffset row = p.allocate_label();
  const BranchOffset skip = p.allocate_label();
  p.emit_insn(insn::NullRow{.cursor_id = probe_cursor});
  if (h.probe_in_registers) {
    p.emit_insn(insn::Null{.dest = h.probe_rowid_reg, .dest_end = std::nullopt});
    if (h.probe_carry_reg) {
      p.emit_insn(insn::Null{.dest = *h.probe_carry_reg, .dest_end = *h.probe_carry_reg + h.num_probe_carry - 1});
    }
  }
  p.emit_insn(insn::HashScanUnmatched{.hash_table_id = h.hash_table_id,
                                      .dest_reg = h.build_rowid_reg,
                                      .target_pc = done,
                                      .payload_dest_reg = h.payload_start_reg,
                                      .num_payload = h.num_payload});
  QTRY_VOID(p.preassign_label_to_next_insn(row));
  if (!h.row_in_registers) {
    p.emit_insn(insn::SeekRowid{.cursor_id = h.build_cursor, .src_reg = h.build_rowid_reg, .target_pc = skip});
  }
  QTRY_VOID(terms(skip));
  p.emit_insn(insn::Gosub{.target_pc = h.label_body, .return_reg = *h.body_return_reg});
  QTRY_VOID(p.preassign_label_to_next_insn(skip));
  p.emit_insn(insn::HashNextUnmatched{.hash_table_id = h.hash_table_id,
                                      .dest_reg = h.build_rowid_reg,
                                      .target_pc = done,
                                      .payload_dest_reg = h.payload_start_reg,
                                      .num_payload = h.num_payload});
  p.emit_insn(insn::Goto{.target_pc = row});
  return p.preassign_label_to_next_insn(done);
}

}  // namespace

Result<void> emit_hash_join_head(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables,
                                 const std::vector<WhereTerm>& where, size_t idx) {
  const JoinedTable& jt = tables.joined_tables[idx];
  const HashJoinOp* op = jt.op.hash_join();
  if (!op) return Err(internal("a hash-join head needs a hash join"));
  const JoinedTable& bjt = tables.joined_tables[op->build_table_idx];
  const auto* btp = bjt.table.btree();
  if (!btp) return Err(internal("a hash join builds from a stored table"));
  const auto probe_cursor = resolve_cursors(p, jt).first;
  if (!probe_cursor) return Err(internal("Probe table must have a cursor"));
  std::vector<size_t> covered;
  if (ctx.loops[idx].hash_probe) covered = ctx.loops[idx].hash_probe->materialized_tables;
  const bool materialized = !covered.empty();
  const auto build_cursor = resolve_cursors(p, bjt).first;
  if (!build_cursor && !materialized) return Err(internal("a hash join's build table must have a cursor"));
  const auto& labels = ctx.loops[idx].labels;
  const auto* ptp = jt.table.btree();

  HashProbeMetadata h;
  h.hash_table_id = bjt.internal_id.id;
  h.build_cursor = build_cursor.value_or(0);
  h.materialized_tables = covered;
  h.num_keys = op->join_keys.size();
  h.join_type = static_cast<uint8_t>(op->join_type);
  const bool outer = op->join_type != HashJoinType::Inner;
  const bool full = op->join_type == HashJoinType::FullOuter;

  std::string affinities;
  std::vector<CollationSeq> collations;
  bool bloom = op->use_bloom_filter;
  for (const auto& key : op->join_keys) {
    const ast::Expr& build = get_build_expr(key, where);
    const ast::Expr& probe = get_probe_expr(key, where);
    affinities += key_affinity(get_expr_affinity_info(build, &tables, &ctx.resolver),
                               get_expr_affinity_info(probe, &tables, &ctx.resolver));
    const bool build_left = key.build_side == BinaryExprSide::Lhs;
    collations.push_back(build_left ? key_collation(build, probe, tables, ctx.resolver)
                                    : key_collation(probe, build, tables, ctx.resolver));
    // The bloom filter hashes bytes: only BINARY keys can use it.
    const auto kind = collations.back().kind;
    if (kind != CollationSeq::Kind::Binary && kind != CollationSeq::Kind::Unset) bloom = false;
  }
  // The probe row's columns go to registers before the build is emitted:
  // the hash table learns there which registers a set-aside row carries.
  std::optional<std::vector<size_t>> probe_columns;
  if (ptp) probe_columns = payload_columns(jt, **ptp);
  h.probe_in_registers = probe_columns.has_value();
  h.probe_rowid_reg = p.alloc_register();
  if (probe_columns && !probe_columns->empty()) {
    h.probe_carry_reg = p.alloc_registers(probe_columns->size());
    h.num_probe_carry = probe_columns->size();
  }
  size_t build_scan_cursor = 0;
  std::optional<std::vector<size_t>> payload;
  std::shared_ptr<vdbe::HashBuildData> build_data;
  if (materialized) {
    h.row_in_registers = true;
    build_scan_cursor = QTRY(emit_materialized_build(p, ctx, tables, where, *op, h, collations, affinities, bloom, covered));
    h.build_cursor = build_scan_cursor;
  } else {
    build_scan_cursor = p.alloc_cursor_id_keyed_if_not_exists(vdbe::CursorKey{bjt.internal_id.id, nullptr, true},
                                                              vdbe::CursorType::table(table_desc(*btp)));
    payload = payload_columns(bjt, **btp);
    h.row_in_registers = payload.has_value();
    build_data = QTRY(emit_build(p, ctx, tables, where, *op, h, collations, affinities, bloom, build_scan_cursor,
                                 payload ? *payload : std::vector<size_t>{}));
  }

  if (outer) p.emit_insn(insn::HashResetMatched{.hash_table_id = h.hash_table_id});
  // Only the grace phase after the probe loop sets the flag, and it clears
  // it when done: once per entry of the loop is enough.
  h.grace_reg = p.alloc_register();
  p.emit_insn(insn::Integer{.value = 0, .dest = h.grace_reg});
  p.emit_insn(insn::Rewind{.cursor_id = *probe_cursor, .pc_if_empty = labels.loop_end});
  QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_start));
  h.key_start_reg = p.alloc_registers(h.num_keys);
  for (size_t i = 0; i < h.num_keys; ++i) {
    QTRY(translate_expr_no_constant_opt(p, &tables, get_probe_expr(op->join_keys[i], where), h.key_start_reg + i,
                                        ctx.resolver, NoConstantOptReason::RegisterReuse));
  }
  p.emit_insn(insn::Affinity{.start_reg = h.key_start_reg, .count = h.num_keys, .affinities = affinities});
  h.label_probe_done = p.allocate_label();
  if (bloom && !full) {
    p.emit_insn(insn::Filter{.cursor_id = build_scan_cursor, .target_pc = h.label_probe_done, .key_reg = h.key_start_reg,
                             .num_keys = h.num_keys});
  }
  if (full) {
    h.matched_reg = p.alloc_register();
    p.emit_insn(insn::Integer{.value = 0, .dest = h.matched_reg});
  }
  p.emit_insn(insn::RowId{.cursor_id = *probe_cursor, .dest = h.probe_rowid_reg});
  if (h.probe_carry_reg) {
    for (size_t i = 0; i < probe_columns->size(); ++i) {
      QTRY_VOID(p.emit_column_or_rowid(*probe_cursor, (*probe_columns)[i], *h.probe_carry_reg + i));
    }
  }
  h.build_rowid_reg = p.alloc_register();
  std::optional<uint16_t> payload_reg;
  if (h.payload_start_reg) {
    QTRY(narrow(*h.payload_start_reg + h.num_payload - 1));
    payload_reg = QTRY(narrow(*h.payload_start_reg));
  }
  h.label_no_match = full ? p.allocate_label() : h.label_probe_done;
  p.emit_insn(insn::HashProbe{.hash_table_id = QTRY(narrow(h.hash_table_id)),
                              .key_start_reg = QTRY(narrow(h.key_start_reg)),
                              .num_keys = QTRY(narrow(h.num_keys)),
                              .dest_reg = QTRY(narrow(h.build_rowid_reg)),
                              .target_pc = h.label_no_match,
                              .payload_dest_reg = payload_reg,
                              .num_payload = QTRY(narrow(h.num_payload)),
                              .probe_rowid_reg = QTRY(narrow(h.probe_rowid_reg))});
  h.label_match_loop = p.allocate_label();
  QTRY_VOID(p.preassign_label_to_next_insn(h.label_match_loop));
  if (h.probe_in_registers) {
    // Everything from here on reads the probe row from its registers.
    vdbe::ProgramBuilder::TableRowRegisters row;
    row.rowid = h.probe_rowid_reg;
    row.columns.resize((*ptp)->columns.size());
    for (size_t i = 0; i < probe_columns->size(); ++i) row.columns[(*probe_columns)[i]] = *h.probe_carry_reg + i;
    p.set_table_row_registers(jt.internal_id.id, std::move(row));
  }
  // Inner joins run the body inline: its skips (OFFSET, DISTINCT) and the
  // failing conditions both go on with the next match. Outer joins run it
  // as a subroutine, whose skips end at its Return.
  h.label_next_match = outer ? p.allocate_label() : labels.next;
  if (materialized) {
    // Everything from here on reads the covered tables' rows from the
    // match's registers.
    const auto columns = materialized_columns(tables, covered);
    for (size_t t : covered) {
      vdbe::ProgramBuilder::TableRowRegisters row;
      row.columns.resize(tables.joined_tables[t].table.columns().size());
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].table_idx != t) continue;
        if (columns[i].column) {
          row.columns[*columns[i].column] = *h.payload_start_reg + i;
        } else {
          row.rowid = *h.payload_start_reg + i;
        }
      }
      p.set_table_row_registers(tables.joined_tables[t].internal_id.id, std::move(row));
    }
  } else if (h.row_in_registers) {
    // Everything from here on reads the build row from the match's
    // registers.
    vdbe::ProgramBuilder::TableRowRegisters row;
    row.rowid = h.build_rowid_reg;
    row.rowid_kept_by = build_data;
    row.columns.resize((*btp)->columns.size());
    const auto& columns = *payload;
    for (size_t i = 0; i < columns.size(); ++i) row.columns[columns[i]] = *h.payload_start_reg + i;
    p.set_table_row_registers(bjt.internal_id.id, std::move(row));
  } else {
    p.emit_insn(insn::SeekRowid{.cursor_id = h.build_cursor, .src_reg = h.build_rowid_reg, .target_pc = h.label_next_match});
  }
  ctx.loops[idx].hash_probe = std::move(h);
  return {};
}

BranchOffset hash_join_next_match(const TranslateCtx& ctx, size_t idx) {
  return ctx.loops[idx].hash_probe->label_next_match;
}

void emit_hash_join_matched(vdbe::ProgramBuilder& p, TranslateCtx& ctx, size_t idx) {
  const auto& h = *ctx.loops[idx].hash_probe;
  if (h.join_type == static_cast<uint8_t>(HashJoinType::Inner)) return;
  p.emit_insn(insn::HashMarkMatched{.hash_table_id = h.hash_table_id});
  if (h.join_type == static_cast<uint8_t>(HashJoinType::FullOuter)) {
    p.emit_insn(insn::Integer{.value = 1, .dest = h.matched_reg});
  }
}

void emit_hash_join_body_start(vdbe::ProgramBuilder& p, TranslateCtx& ctx, size_t idx) {
  auto& h = *ctx.loops[idx].hash_probe;
  if (h.join_type == static_cast<uint8_t>(HashJoinType::Inner)) return;
  h.body_return_reg = p.alloc_register();
  h.label_body = p.allocate_label();
  h.label_after_body = p.allocate_label();
  p.emit_insn(insn::Gosub{.target_pc = h.label_body, .return_reg = *h.body_return_reg});
  p.emit_insn(insn::Goto{.target_pc = h.label_after_body});
  (void)p.preassign_label_to_next_insn(h.label_body);
}

Result<void> emit_hash_join_tail(vdbe::ProgramBuilder& p, TranslateCtx& ctx, const TableReferences& tables, size_t idx,
                                 const UnmatchedRowTerms& terms) {
  const auto& meta = ctx.loops[idx].hash_probe;
  if (!meta) return Err(internal("should have hash context for build table"));
  const HashProbeMetadata& h = *meta;
  const auto& labels = ctx.loops[idx].labels;
  const auto probe_cursor = resolve_cursors(p, tables.joined_tables[idx]).first;
  if (!probe_cursor) return Err(internal("Probe table must have a cursor"));
  const auto type = static_cast<HashJoinType>(h.join_type);
  const bool outer = type != HashJoinType::Inner;
  const bool full = type == HashJoinType::FullOuter;
  const uint16_t id = QTRY(narrow(h.hash_table_id));
  std::optional<uint16_t> payload_reg;
  if (h.payload_start_reg) {
    QTRY(narrow(*h.payload_start_reg + h.num_payload - 1));
    payload_reg = QTRY(narrow(*h.payload_start_reg));
  }
  if (outer) {
    // The body subroutine ends here; its skips end here too.
    QTRY_VOID(p.preassign_label_to_next_insn(labels.next));
    p.emit_insn(insn::Return{.return_reg = *h.body_return_reg, .can_fallthrough = false});
    QTRY_VOID(p.preassign_label_to_next_insn(h.label_after_body));
  }
  QTRY_VOID(p.preassign_label_to_next_insn(h.label_next_match));
  // While the spilled partitions are joined, a finished match goes on in
  // that phase's own walk.
  const BranchOffset grace_next = p.allocate_label();
  p.emit_insn(insn::IfPos{.reg = h.grace_reg, .target_pc = grace_next, .decrement_by = 0});
  p.emit_insn(insn::HashNext{.hash_table_id = h.hash_table_id,
                             .dest_reg = h.build_rowid_reg,
                             .target_pc = full ? h.label_no_match : h.label_probe_done,
                             .payload_dest_reg = h.payload_start_reg,
                             .num_payload = h.num_payload});
  p.emit_insn(insn::Goto{.target_pc = h.label_match_loop});
  if (full) {
    QTRY_VOID(p.preassign_label_to_next_insn(h.label_no_match));
    // A row whose partition is on disk was set aside for the spill phase,
    // which decides whether it has a partner.
    p.emit_insn(insn::IsNull{.reg = h.probe_rowid_reg, .target_pc = h.label_probe_done});
    QTRY_VOID(emit_unmatched_probe_row(p, h, terms, h.label_probe_done));
  }
  QTRY_VOID(p.preassign_label_to_next_insn(h.label_probe_done));
  p.emit_insn(insn::Next{.cursor_id = *probe_cursor, .pc_if_next = labels.loop_start});
  QTRY_VOID(p.preassign_label_to_next_insn(labels.loop_end));
  if (outer) QTRY_VOID(emit_unmatched_build_rows(p, h, *probe_cursor, terms));

  // The partitions that spilled: each is loaded in turn and the probe rows
  // set aside for it are matched against it.
  const BranchOffset no_spill = p.allocate_label();
  const BranchOffset next_partition = p.allocate_label();
  const BranchOffset next_probe = p.allocate_label();
  const BranchOffset probes_done = p.allocate_label();
  const BranchOffset grace_done = p.allocate_label();
  const BranchOffset grace_no_match = full ? p.allocate_label() : next_probe;
  p.emit_insn(insn::HashGraceInit{.hash_table_id = id, .target_pc = no_spill});
  p.emit_insn(insn::Integer{.value = 1, .dest = h.grace_reg});
  QTRY_VOID(p.preassign_label_to_next_insn(next_partition));
  p.emit_insn(insn::HashGraceLoadPartition{.hash_table_id = id, .target_pc = grace_done});
  QTRY_VOID(p.preassign_label_to_next_insn(next_probe));
  if (full) p.emit_insn(insn::Integer{.value = 0, .dest = h.matched_reg});
  p.emit_insn(insn::HashGraceNextProbe{.hash_table_id = id,
                                       .key_start_reg = QTRY(narrow(h.key_start_reg)),
                                       .num_keys = QTRY(narrow(h.num_keys)),
                                       .probe_rowid_dest = QTRY(narrow(h.probe_rowid_reg)),
                                       .target_pc = probes_done});
  if (!h.probe_in_registers) {
    p.emit_insn(insn::SeekRowid{.cursor_id = *probe_cursor, .src_reg = h.probe_rowid_reg, .target_pc = next_probe});
  }
  p.emit_insn(insn::HashProbe{.hash_table_id = id,
                              .key_start_reg = QTRY(narrow(h.key_start_reg)),
                              .num_keys = QTRY(narrow(h.num_keys)),
                              .dest_reg = QTRY(narrow(h.build_rowid_reg)),
                              .target_pc = grace_no_match,
                              .payload_dest_reg = payload_reg,
                              .num_payload = QTRY(narrow(h.num_payload)),
                              .probe_rowid_reg = std::nullopt});
  p.emit_insn(insn::Goto{.target_pc = h.label_match_loop});
  QTRY_VOID(p.preassign_label_to_next_insn(grace_next));
  p.emit_insn(insn::HashNext{.hash_table_id = h.hash_table_id,
                             .dest_reg = h.build_rowid_reg,
                             .target_pc = grace_no_match,
                             .payload_dest_reg = h.payload_start_reg,
                             .num_payload = h.num_payload});
  p.emit_insn(insn::Goto{.target_pc = h.label_match_loop});
  if (full) {
    QTRY_VOID(p.preassign_label_to_next_insn(grace_no_match));
    QTRY_VOID(emit_unmatched_probe_row(p, h, terms, next_probe));
    p.emit_insn(insn::Goto{.target_pc = next_probe});
  }
  QTRY_VOID(p.preassign_label_to_next_insn(probes_done));
  if (outer) QTRY_VOID(emit_unmatched_build_rows(p, h, *probe_cursor, terms));
  p.emit_insn(insn::HashGraceAdvancePartition{.hash_table_id = id, .target_pc = grace_done});
  p.emit_insn(insn::Goto{.target_pc = next_partition});
  QTRY_VOID(p.preassign_label_to_next_insn(grace_done));
  p.emit_insn(insn::Integer{.value = 0, .dest = h.grace_reg});
  return p.preassign_label_to_next_insn(no_spill);
}

}  // namespace quarn_core::translate

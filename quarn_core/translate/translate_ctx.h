#pragma once
// TranslateCtx: the state one SELECT body's emission shares between its
// steps: the loop labels of every joined table, the result and aggregate
// registers, the LIMIT and OFFSET counters, and the resolver the body's
// expressions compile with.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/key_info.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/insn_operands.h"
#include "quarn_parser/src/ast/box.h"

namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

struct LimitCtx {
  size_t limit_reg = 0;
  // Whether init_limit loads the LIMIT value (a caller that shares one
  // counter loads it itself).
  bool initialize_counter = true;
};

// Where each result column lives in the ORDER BY sort record.
struct OrderByRemapping {
  size_t orderby_sorter_idx = 0;
  // The column equals an ORDER BY key and is read back from the key.
  bool deduplicated = false;
};

// The ORDER BY sort of one SELECT: record layout is the keys, the sequence
// number (with has_sequence), then the result columns not deduplicated.
struct SortMetadata {
  size_t sort_cursor = 0;
  size_t reg_sorter_data = 0;
  std::vector<OrderByRemapping> remappings;
  bool has_sequence = false;
  // The sorter keeps only the first LIMIT + OFFSET rows (top_n of them).
  bool use_heap_sort = false;
  uint64_t top_n = 0;
};

// The GROUP BY machinery of one SELECT. Rows arrive through a sorter
// ordered by the keys, or straight from the loop when the input already
// comes in group order.
struct GroupBySorterSource {
  size_t pseudo_cursor = 0;
  size_t sorter_cursor = 0;
  size_t sorter_record_reg = 0;
  size_t sorter_column_count = 0;
  size_t output_start_reg = 0;
};
struct GroupByMainLoopSource {
  size_t input_start_reg = 0;
  size_t output_start_reg = 0;
};

struct GroupByMetadata {
  using Sorter = GroupBySorterSource;
  using MainLoop = GroupByMainLoopSource;
  std::variant<Sorter, MainLoop> row_source;
  vdbe::BranchOffset label_output_subroutine;
  vdbe::BranchOffset label_skip_output;
  vdbe::BranchOffset label_group_columns_done;
  vdbe::BranchOffset label_output_has_data;
  vdbe::BranchOffset label_group_by_end;
  vdbe::BranchOffset label_clear_subroutine;
  vdbe::BranchOffset label_sort_loop_start;
  vdbe::BranchOffset label_sort_loop_end;
  vdbe::BranchOffset label_same_group;
  size_t row_values_start_reg = 0;
  size_t reg_clear_return = 0;
  size_t reg_abort_flag = 0;
  size_t clear_start_reg = 0;
  size_t reg_output_return = 0;
  size_t reg_data_flag = 0;
  size_t reg_prev_keys = 0;
  // The group sorter's records carry an arrival number after the keys.
  bool has_sequence = false;
};

// A value a grouped row carries besides the aggregates: the GROUP BY keys
// first, then the bare column references; `needed` when the output reads it.
struct NonAggregateExpr {
  ast::Expr expr;
  bool needed = false;
};

struct LoopLabels {
  vdbe::BranchOffset loop_start;
  vdbe::BranchOffset next;
  vdbe::BranchOffset loop_end;
};

// The match flag of a table joined LEFT or FULL OUTER: reset before its
// loop, set once a row passed its ON terms; the NULL row runs when it is
// still 0 after the loop.
struct LeftJoinMetadata {
  size_t reg_match_flag = 0;
  vdbe::BranchOffset label_match_flag_set_true;  // after the ON terms
  vdbe::BranchOffset label_match_flag_check_value;  // the NULL-row check
};

// A table joined semi or anti: where an outer row without a partner
// resumes (anti: the deeper loops and the body), and the advance of its
// outer table, the nearest one before it that is neither.
struct SemiAntiJoinMetadata {
  vdbe::BranchOffset label_no_match;
  vdbe::BranchOffset label_outer_next;
};

// The loop over the values of an IN-list seek, around the seeks themselves.
struct InSeekMetadata {
  vdbe::BranchOffset label_in_loop;
  vdbe::BranchOffset label_next_value;
  size_t value_cursor = 0;
};

// One hash-join probe, by its probe table. Every match re-enters at
// `label_match_loop`; the probe table's conditions go on with the next
// match at `label_next_match`. Outer joins run the deeper loops and the
// body as a subroutine (`label_body` .. its Return), so that the build rows
// without a partner, and for FULL OUTER the probe rows without one, can
// run it too.
struct HashProbeMetadata {
  size_t hash_table_id = 0;
  size_t build_cursor = 0;  // the build table's own cursor, positioned on matches
  size_t key_start_reg = 0;
  size_t num_keys = 0;
  size_t probe_rowid_reg = 0;
  size_t grace_reg = 0;        // 1 while the spilled partitions are probed
  size_t build_rowid_reg = 0;  // the matching build row
  size_t matched_reg = 0;      // FULL OUTER: whether the probe row found a partner
  // The build row's stored columns ride in the hash entries: a match is
  // read from these registers and the build table is never sought.
  bool row_in_registers = false;
  std::optional<size_t> payload_start_reg;
  size_t num_payload = 0;
  // The probe row's stored columns in registers, read by everything after
  // the probe: a probe row set aside for the spilled partitions takes them
  // along, so that the grace phase never seeks the probe table. None
  // (probe_in_registers false) when a virtual generated column is read.
  bool probe_in_registers = false;
  std::optional<size_t> probe_carry_reg;
  size_t num_probe_carry = 0;
  // A build input joined once from the tables before the probe (in FROM
  // order): those tables' rows come with the matches.
  std::vector<size_t> materialized_tables;
  vdbe::BranchOffset label_match_loop;
  vdbe::BranchOffset label_next_match;
  vdbe::BranchOffset label_probe_done;  // on to the next probe row
  vdbe::BranchOffset label_no_match;    // FULL OUTER: the probe found nothing
  std::optional<size_t> body_return_reg;
  vdbe::BranchOffset label_body;
  vdbe::BranchOffset label_after_body;
  uint8_t join_type = 0;  // HashJoinType
};

// A table joined FULL OUTER through a seek: the deeper loops and the body
// run as a subroutine; the rowid of every row that passed the ON terms
// goes into a row set, and after the outer loop a scan of the table runs
// the subroutine for the rows the set lacks. The body reads the table's
// row from registers, which either pass can fill. `label_advance` steps
// the seek, the loop's own `next` ends the subroutine.
struct FullJoinSeekMetadata {
  size_t rowset_reg = 0;
  size_t rowid_reg = 0;
  std::vector<std::pair<size_t, size_t>> columns;  // (table column, register)
  size_t body_return_reg = 0;
  vdbe::BranchOffset label_advance;
  vdbe::BranchOffset label_after_body;
  vdbe::BranchOffset label_body;
};

// The window of one SELECT level while it streams its source. A row's
// window values are known once the next row is not its peer: the rows of
// the current peer group wait until then. The first waits in `hold_regs`;
// a second one moves both into the buffer table (`reg_spilled` set). When
// the output reads nothing of the rows but the window values, only their
// number is kept. When every function is a row counter, nothing waits and
// each row is output as it comes (`streaming`).
struct WindowMetadata {
  size_t reg_accumulators = 0;  // one per window function
  size_t reg_results = 0;       // one per window function
  size_t input_start = 0;       // the source's row registers
  // The source columns the output reads outside the window calls, by
  // index; streaming, the output reads them from the source's registers,
  // otherwise from `hold_regs` onwards, in this order.
  std::vector<size_t> source_columns;
  bool streaming = false;
  size_t hold_regs = 0;
  size_t reg_group_rows = 0;  // rows in the current peer group (1 for any with a buffer table)
  size_t reg_spilled = 0;     // 1 while the peer group is in the buffer table
  size_t reg_buffer_rowid = 0;  // the last key given to a buffer table row
  std::optional<size_t> partition_regs;
  size_t partition_count = 0;
  std::optional<size_t> prev_order_regs;
  std::optional<size_t> order_regs;
  size_t reg_return = 0;
  vdbe::BranchOffset label_replay;
  vdbe::BranchOffset label_window_end;
  std::optional<size_t> buffer_cursor;
  std::string buffer_table_name;
};

// What the loop over one table of the FROM list keeps while it is emitted:
// held together so that a query's tables take one list, not five. A hash
// probe and a FULL OUTER seek are rare and many times the size of the
// rest: boxed, every prepare does not make and clear their room.
struct TableLoop {
  LoopLabels labels;
  std::optional<LeftJoinMetadata> left_join;
  std::optional<InSeekMetadata> in_seek;
  std::optional<SemiAntiJoinMetadata> semi_anti;
  quarn_parser::ast::Box<HashProbeMetadata> hash_probe;
  quarn_parser::ast::Box<FullJoinSeekMetadata> full_seek;
};

class TranslateCtx {
 public:
  // The block compiles with a fork of `parent`, made in place: the fork
  // is the block's own from its start, with no move of it on the way.
  TranslateCtx(vdbe::ProgramBuilder& program, const Resolver& parent, size_t num_tables,
               bool keep_expr_cache = false);
  // Labels and slots for tables joined to the block after it was set up.
  void grow_tables(vdbe::ProgramBuilder& program, size_t num_tables);

  vdbe::BranchOffset label_main_loop_end;
  // One entry per joined table, by position in the joined tables.
  // One entry per table of the FROM list, in its original order.
  std::vector<TableLoop> loops;
  std::optional<size_t> result_cols_start_reg;
  std::optional<size_t> agg_start_reg;
  std::optional<LimitCtx> limit_ctx;
  std::optional<size_t> offset_reg;
  std::optional<size_t> offset_limit_reg;
  // Aggregation without GROUP BY with columns outside the aggregates: set
  // once those columns were captured from a row.
  std::optional<size_t> bare_columns_flag_reg;
  std::optional<SortMetadata> sort_meta;
  // Boxed, made by a GROUP BY or a window alone: inline, they were 416
  // bytes of every SELECT body's frame.
  ast::Box<GroupByMetadata> group_by_meta;
  ast::Box<WindowMetadata> window_meta;
  std::vector<NonAggregateExpr> non_aggregate_exprs;
  std::vector<ast::Expr> agg_leaf_columns;
  Resolver resolver;
};

}  // namespace quarn_core::translate

#pragma once
// TranslateCtx: the state one SELECT body's emission shares between its
// steps: the loop labels of every joined table, the result and aggregate
// registers, the LIMIT and OFFSET counters, and the resolver the body's
// expressions compile with.
#include <cstddef>
#include <optional>
#include <vector>

#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/insn_operands.h"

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

// The loop over the values of an IN-list seek, around the seeks themselves.
struct InSeekMetadata {
  vdbe::BranchOffset label_in_loop;
  vdbe::BranchOffset label_next_value;
  size_t value_cursor = 0;
};

class TranslateCtx {
 public:
  TranslateCtx(vdbe::ProgramBuilder& program, Resolver resolver, size_t num_tables);

  vdbe::BranchOffset label_main_loop_end;
  // One entry per joined table, by position in the joined tables.
  std::vector<LoopLabels> labels_main_loop;
  // By position in the joined tables, like the labels.
  std::vector<std::optional<LeftJoinMetadata>> meta_left_joins;
  std::vector<std::optional<InSeekMetadata>> meta_in_seeks;
  std::optional<size_t> result_cols_start_reg;
  std::optional<size_t> agg_start_reg;
  std::optional<LimitCtx> limit_ctx;
  std::optional<size_t> offset_reg;
  std::optional<size_t> offset_limit_reg;
  Resolver resolver;
};

}  // namespace quarn_core::translate

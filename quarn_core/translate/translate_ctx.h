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

class TranslateCtx {
 public:
  TranslateCtx(vdbe::ProgramBuilder& program, Resolver resolver, size_t num_tables);

  vdbe::BranchOffset label_main_loop_end;
  // One entry per joined table, by position in the joined tables.
  std::vector<LoopLabels> labels_main_loop;
  std::optional<size_t> result_cols_start_reg;
  std::optional<size_t> agg_start_reg;
  std::optional<LimitCtx> limit_ctx;
  std::optional<size_t> offset_reg;
  std::optional<size_t> offset_limit_reg;
  Resolver resolver;
};

}  // namespace quarn_core::translate

#pragma once
// Window functions over the default frame (RANGE BETWEEN UNBOUNDED
// PRECEDING AND CURRENT ROW, the whole partition without ORDER BY).
//
// A SELECT with windows is planned as a stack of FROM-clause subqueries, one
// level per window: each level reads a source subquery that yields the
// values it still needs, sorted by the window's PARTITION BY and ORDER BY;
// the innermost source keeps the query's FROM, WHERE, GROUP BY and
// aggregates. While a level streams its source, the aggregates run through
// each partition; a row waits only for the end of its peer group, then the
// group's rows are output with the values of that moment, so peers share a
// value. A lone peer waits in registers, larger groups in a buffer table,
// and rows the output reads nothing of but the window values are only
// counted. Row counters need no peers: their rows go out as they come.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/window.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
class Resolver;
class TranslateCtx;
struct SelectPlan;
struct Window;

// The planned window of a definition. Only the default frame is accepted.
// A definition built on a named window of `named` takes that window's
// PARTITION BY and, unless it has its own, its ORDER BY.
Result<Window> new_window(std::optional<std::string> name, const ast::Window& def, const std::vector<Window>& named);
// Same PARTITION BY and ORDER BY: the calls over them can share one window.
bool windows_are_equivalent(const Window& a, const Window& b);

// Rebuilds `plan` over window sources; the subqueries of the innermost
// source are planned on the way. Windows no call uses are dropped.
Result<void> plan_windows(vdbe::ProgramBuilder& program, SelectPlan& plan, Resolver& resolver,
                          const std::shared_ptr<Connection>& connection, std::vector<Window> windows);

// Before the loops: the buffer table and the registers of the window.
Result<void> init_window(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
// The loop body: partition and peer changes output the waiting rows, the
// row waits and the aggregates are stepped; row counters output it at once.
Result<void> emit_window_loop_body(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);
// After the loops: the subroutine that outputs the waiting rows, entered
// once more for the last peer group.
Result<void> emit_window_results(vdbe::ProgramBuilder& program, TranslateCtx& ctx, const SelectPlan& plan);

}  // namespace quarn_core::translate

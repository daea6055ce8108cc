#pragma once
// A plan's short text: table by table, in join order, how it reads its data.
// Written to the debug log once the optimizer has chosen the accesses; the
// vocabulary is that of EXPLAIN QUERY PLAN, the layout its own.
#include <string>

namespace quarn_core::translate {

struct SelectPlan;

std::string plan_text(const SelectPlan& plan);
// The plan's text in the debug log, once the optimizer has chosen it.
void log_optimized_plan(const SelectPlan& plan);

}  // namespace quarn_core::translate

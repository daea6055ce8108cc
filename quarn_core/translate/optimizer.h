#pragma once
// The optimizer's debug log: the text of each plan once its accesses and
// join order are chosen, logged under the optimizer's own target.
namespace quarn_core::translate {

struct SelectPlan;

void log_optimized_plan(const SelectPlan& plan);

}  // namespace quarn_core::translate

/*
 * Sends plan_text's rendering of a plan to the debug log.
 */
#include "quarn_core/translate/optimizer.h"

#include "quarn_core/log.h"
#include "quarn_core/translate/emitter/display.h"

namespace quarn_core::translate {

// Passed as an argument, so braces in the text stay literal.
void log_optimized_plan(const SelectPlan& plan) { QDEBUG("{}", plan_text(plan)); }

}  // namespace quarn_core::translate

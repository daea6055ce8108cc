#pragma once
// The compound statements' rules as functions over grain lists and payloads:
// UNION, INTERSECT and EXCEPT combine the operands' grain lists (a grain is
// known by its hash text), and COALESCE asks whether a branch answered.
#include <cstdint>
#include <string>
#include <vector>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/grain_result.h"
#include "orrindb-cal/src/result_payload.h"

namespace orrindb_cal {

// The grains an operand contributes: the list of a grains or assembled
// payload, nothing for any other kind.
std::vector<CalGrainResult> operand_grains(CalResultPayload&& payload);

// Folds the operands left to right. Union appends the operand's grains whose
// hash the accumulated list did not hold before this operand (so an
// operand's own repeats all stay); intersect and except filter the
// accumulated list in its own order. No operands give an empty list.
std::vector<CalGrainResult> combine_set_operands(SetOperator op, std::vector<std::vector<CalGrainResult>> operands);

// A grains payload of the list, `total_available` its length.
CalResultPayload grains_payload(std::vector<CalGrainResult> grains);

// Whether a COALESCE branch's payload counts as an answer: grains with at
// least one grain, exists true, a non-zero count, a history with a version,
// and every other kind.
bool branch_has_results(const CalResultPayload& payload);

// The warning of a COALESCE won by branch `position` (1-based) with
// `skipped` branches not run.
std::string coalesce_warning(uint64_t position, uint64_t skipped);

}  // namespace orrindb_cal

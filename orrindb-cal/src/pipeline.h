#pragma once
// The result pipeline: the stages written after a statement (SELECT, ORDER
// BY, LIMIT, OFFSET, COUNT, FIRST, SUBJECTS, OBJECTS, HASHES, GROUP BY,
// PROJECT and the post-pipeline WHERE), applied in written order to the
// grains of a grains payload. Every other payload kind passes through
// untouched, so a COUNT ends the grain stages that follow it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/result_payload.h"

namespace orrindb_cal {

// The new payload, and the field of the last GROUP BY that ran (the
// renderer regroups by it). LIMIT never keeps more than `max_limit`.
std::pair<CalResultPayload, std::optional<std::string>> apply_pipeline(CalResultPayload payload,
                                                                      std::span<const PipelineStage> stages,
                                                                      uint64_t max_limit);

// ORDER BY's comparison of two grains by a field: a grain lacking the field
// first; numbers as doubles (NaN equal to everything), texts by bytes, false
// before true; any other pair by compact JSON text, so the text "10" (its
// quote first) sorts before the number 9. Negative, zero or positive.
int compare_by_field(const CalGrainResult& a, const CalGrainResult& b, std::string_view field);

// GROUP BY's key of a grain: a text field's text, any other value's compact
// JSON, the empty text when the field is missing.
std::string group_key(const CalGrainResult& grain, std::string_view field);

}  // namespace orrindb_cal

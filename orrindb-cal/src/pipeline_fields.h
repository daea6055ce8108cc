#pragma once
// The field names a RECALL pipeline may name, and the suggestion offered for
// one it may not. A name passes when it is one of the 26 fields every grain
// result can carry, when it holds a colon (namespaced and domain fields), or
// when it is a CAL field of the grain type the RECALL names. Filter stages
// are not checked here; their conditions are matched field by field later.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"

namespace orrindb_cal {

// Whether `field` is one of the 26 common fields.
bool is_common_field(std::string_view field);

// CAL-E060 for a field the pipeline may not name on the type (index 0 to
// 10, or 11 for none), carrying `span` and the suggestion as its hint.
CalResult<void> validate_pipeline_fields(uint8_t grain_type, std::string_view field, std::optional<Span> span);

// Every field named by select, order_by, group_by and project stages, in
// stage order; the first refusal.
CalResult<void> validate_pipeline(uint8_t grain_type, std::span<const PipelineStage> stages);

// The type's first CAL field that contains `field` or is contained in it;
// else, for a field of some other type, "'{}' exists on a different grain
// type, not on {}"; else none.
std::optional<std::string> suggest_field(std::string_view field, uint8_t grain_type);

}  // namespace orrindb_cal

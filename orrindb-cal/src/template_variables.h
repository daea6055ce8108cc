#pragma once
// The variable namespace of output templates: what every name a template may
// write resolves to for the current grain, the render context and the scope.
// A name that cannot be resolved (a grain name outside any grain, a budget
// name without an assembly) is Null, never an error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orrindb-cal/src/template_render_context.h"
#include "orrindb-cal/src/template_value.h"

namespace orrindb_cal {

// `current` is the grain an each block or an element part is rendered for,
// null outside them; `index` is its position.
ResolvedValue resolve_variable(std::string_view name, const CalGrainResult* current, size_t index,
                               const RenderContext& ctx, const RenderScope& scope);

// The text a name stands for when it is the grain's hash or type or one of
// its fields holding a JSON string (bare or after "grain."): the renderer
// writes it without building a value. Null for every other name and value.
const std::string* direct_string(std::string_view name, const CalGrainResult& grain);

// A name after "grain." for the current grain: type, hash, score, content,
// is_full, is_summary, relative_time, humanized_relation or a field name.
ResolvedValue resolve_grain_var(std::string_view rest, const CalGrainResult& grain, int64_t now,
                                DisclosureLevel level);

// A field by the JSON kind of its value: integers that fit as Int, other
// numbers as Float, arrays as lists of texts (non-strings as compact JSON),
// objects as their compact JSON text. Null when the fields are not an object
// or lack the name.
ResolvedValue resolve_from_fields(const nlohmann::json& fields, std::string_view name);

// The one-line content of a grain, chosen by its type; absent when the
// chosen text is empty or missing.
std::optional<std::string> project_content(const CalGrainResult& grain);

// The relation words of grain.humanized_relation and of a fact's content:
// the text after the last colon, underscores as blanks.
std::string relation_words(std::string_view relation);

}  // namespace orrindb_cal

#pragma once
// The output-template language. Tags open with "{{"; everything else is text
// kept byte for byte. Tag kinds: {{/name}} closes a block, {{! comment}},
// {{else}}, {{^field}}...{{/field}}, {{#each grains}}, {{#if field}},
// {{#grain_type "fact"}}, {{#field}}...{{/field}} and {{variable | filter arg}}.
//
// Templates come from CAL text and from rows of the memory file, so every
// input is hostile: a source or section over 4096 bytes is refused before any
// work, blocks nest at most five deep (which bounds the recursion), and every
// refusal is a CalError (E040, E041, E042, E043, E049, E117). Pure functions;
// nothing is shared between calls.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-cal/src/ast.h"
#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/template_nodes.h"

namespace orrindb_cal {

inline constexpr size_t kMaxTemplateBytes = 4096;
inline constexpr size_t kMaxTemplateDepth = 5;
inline constexpr size_t kMaxDateFormatBytes = 256;
inline constexpr uint64_t kMaxTruncateArg = 100000;

// A sectioned source as sections, anything else as a plain template. A
// sectioned source is never retried as a plain one; the size limit applies to
// each section alone.
CalResult<Template> parse_template_any(std::string_view source);
// A plain template.
CalResult<Template> parse_template(std::string_view source);

// The six section bodies when the CAL lexer reads the source as nothing but
// section keywords, each with a braced body (a keyword written twice keeps its
// last body); absent otherwise. The bodies come from the NFC-normalised text.
std::optional<TemplateSectionSources> parse_sectioned_source(std::string_view source);
// Every present section parsed, in slot order; the first failure is returned.
CalResult<TemplateSections> parse_sections(const TemplateSectionSources& sources);
// One section's body (or the text of FORMAT template "...").
CalResult<TemplateNodes> parse_section(std::string_view text);

// The names of variables and of if and inverted fields, in document order.
CalResult<void> validate_variables(const TemplateNodes& nodes);
// One of the fixed names, a "grain.", "assembly.", "budget." or "source."
// name, or a user variable "$name"; otherwise CAL-E042.
CalResult<void> validate_variable_name(std::string_view name);

// The text trimmed; absent when that is empty; without its enclosing quotes
// when it is at least two characters between matching double quotes or
// apostrophes (no escapes are processed).
std::optional<std::string> unquote(std::string_view text);

// Whether the name is one of the 68 grain field names a template may use.
bool is_template_grain_field(std::string_view name);

// Whether the name is one of the ten template filters.
bool is_template_filter(std::string_view name);

}  // namespace orrindb_cal

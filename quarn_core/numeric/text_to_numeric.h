#pragma once
// The numeric reading of a text used by CAST AS NUMERIC and by the schema
// compiler's checks of numeric defaults.
#include <optional>
#include <string_view>

#include "quarn_core/value.h"

namespace quarn_core::numeric {

// An INTEGER or REAL value, or nothing when the text holds no number; with
// `strict` the number must be the whole trimmed text.
std::optional<types::Value> checked_cast_text_to_numeric(std::string_view text, bool strict);

// Trims the Unicode white space characters at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace quarn_core::numeric

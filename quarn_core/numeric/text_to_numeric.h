#pragma once
// The numeric reading of a text used by CAST AS NUMERIC and by the schema
// compiler's checks of numeric defaults.
#include <cstddef>
#include <optional>
#include <string_view>

#include "quarn_core/numeric/numeric.h"

namespace quarn_core::numeric {

// An integer or a real, or nothing when the text holds no number; with
// `strict` the number must be the whole trimmed text.
std::optional<Numeric> checked_cast_text_to_numeric(std::string_view text, bool strict);

// Trims the Unicode white space characters at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);
// The byte length of the Unicode white space character that starts at s[i],
// 0 when none starts there.
size_t unicode_space_len(std::string_view s, size_t i);

}  // namespace quarn_core::numeric

#pragma once
// JSON string literals as the layers above the engine write them: in double
// quotes, with only the escapes JSON needs (\" \\ \b \f \n \r \t, \u00XX for
// the other control characters) and everything else as its own bytes.
#include <string>
#include <string_view>

namespace orrindb_text {

// What becomes of bytes that are not well-formed UTF-8: kept as they are, or
// each such byte replaced by U+FFFD so that the text written is valid UTF-8.
enum class IllFormed { Keep, Replace };

void append_json_string(std::string& out, std::string_view s, IllFormed ill_formed = IllFormed::Keep);

}  // namespace orrindb_text

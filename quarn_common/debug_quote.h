#pragma once
// The debug form of a text, shared by the syntax tree's debug texts, the
// parser's messages and the engine's error and value types.
#include <string>
#include <string_view>

namespace quarn_common {

// Appends s double-quoted, with quotes, backslashes and control characters
// escaped (\t \r \n \0 and \u{hex} for the rest).
void append_debug_quote(std::string& out, std::string_view s);

// s in its debug form, as append_debug_quote writes it.
std::string debug_quote(std::string_view s);

}  // namespace quarn_common

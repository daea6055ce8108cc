#pragma once
// Debug forms shared by the engine's error and value types.
#include <string>
#include <string_view>

namespace quarn_core {

// A text in its debug form: double-quoted, with quotes, backslashes and
// control characters escaped (\t \r \n \0 and \u{hex} for the rest).
std::string debug_quote(std::string_view s);

}  // namespace quarn_core

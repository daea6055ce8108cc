#pragma once
// Bytes read as UTF-8, for the lexer, the engine's text values and JSON alike.
#include <string>
#include <string_view>

namespace quarn_common {

// `in` with each invalid UTF-8 sequence replaced by one U+FFFD: the longest
// prefix that could still have begun a valid sequence is replaced as a whole,
// and reading resumes at the byte that broke it.
std::string utf8_lossy(std::string_view in);

}  // namespace quarn_common

#pragma once
// Text helpers shared by the lexer, the error texts and the tree's debug
// forms (UTF-8 decoding itself is orrindb-text's).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-core/unicode_text.h"

namespace orrindb_cal {

// Number of Unicode scalar values; an ill-formed byte counts as one.
uint64_t scalar_count(std::string_view s);

// The debug form of a text: in double quotes, with \" \\ \t \r \n \0 escaped
// and unprintable characters and combining marks written as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t cp);
// Whether the text is empty or Unicode white space only (ill-formed bytes are
// not white space).
bool is_blank(std::string_view s);
// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// ASCII letters folded to lower or upper case; other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace orrindb_cal

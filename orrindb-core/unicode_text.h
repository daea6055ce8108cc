#pragma once
// Unicode character rules shared by the store's tokenizer, CAL and the
// analysis engine, so that every layer splits and lower-cases text alike.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-text/utf8.h"

namespace orrindb_core {

// Decodes the scalar value at s[i] and advances i; an ill-formed sequence
// reads as U+FFFD and advances by one byte.
char32_t next_scalar(std::string_view s, size_t& i);
using orrindb_text::append_utf8;

// ASCII letters and digits; beyond ASCII the Alphabetic property or a number
// category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Leading and trailing White_Space removed; an ill-formed byte is no white
// space.
std::string_view trim_white_space(std::string_view s);
// The words of a configured command line: maximal runs of characters that
// are not White_Space, bytes kept as they are. There is no quoting, so a
// command line can never make a word the user did not see.
std::vector<std::string> split_command_line(std::string_view line);

// The full Unicode default lower-case mapping of the whole string (one
// character may become several; a capital sigma ending a word becomes the
// final small sigma). Ill-formed UTF-8 comes out with U+FFFD in its place.
std::string to_lower_full(std::string_view s);

}  // namespace orrindb_core

#pragma once
// Unicode text rules the engine applies to keys, signatures and reasons:
// White_Space trimming, full lower-casing, counting scalar values, and the
// quoted form in which error details show a caller's text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessor {

// Decodes the scalar value at s[i] and advances i; an ill-formed sequence
// reads as U+FFFD and advances by one byte.
char32_t next_scalar(std::string_view s, size_t& i);

bool is_white_space(char32_t c);       // the Unicode White_Space property
bool is_alphanumeric(char32_t c);      // Alphabetic, or a number (Nd, Nl, No)

// Leading and trailing White_Space removed.
std::string_view trim_white_space(std::string_view s);
// The full Unicode lower-case mapping (one character may become several; a
// capital sigma at the end of a word becomes the final small sigma).
std::string to_lower_full(std::string_view s);
// Trimmed, then lower-cased: how keys, subjects and relations are compared.
std::string normalize_text(std::string_view s);
// Number of Unicode scalar values.
size_t scalar_count(std::string_view s);
// The first n scalar values.
std::string_view first_scalars(std::string_view s, size_t n);

// The quoted form: in double quotes, with \" \\ \t \r \n \0 escaped and any
// other character that is not printable written as \u{hex}.
std::string quoted_form(std::string_view s);
// [quoted, quoted, ...]
std::string quoted_form_list(std::span<const std::string> items);

}  // namespace tessor

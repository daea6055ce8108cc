#pragma once
// Unicode white space in UTF-8 text, for the places that trim or split by it.
#include <string_view>
#include <vector>

namespace quarn_core::time {

// Length in bytes of the white-space character at the start of s, or 0.
size_t unicode_space_len(std::string_view s);
std::string_view trim_unicode_space(std::string_view s);
// Splits at runs of white space, skipping empty fields; at most max_fields
// fields are returned (later ones are dropped).
std::vector<std::string_view> split_unicode_space(std::string_view s, size_t max_fields);

}  // namespace quarn_core::time

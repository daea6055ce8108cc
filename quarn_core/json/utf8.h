#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_core::json {

bool is_valid_utf8(std::string_view s);
// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts
// there (a sequence cut short by the end of `s` is not valid).
size_t utf8_sequence_length(std::string_view s, size_t i);
// Appends code point `cp` encoded as UTF-8.
void append_utf8(std::string& out, uint32_t cp);
// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace quarn_core::json

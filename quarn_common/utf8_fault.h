#pragma once
// Where a text stops being UTF-8, described as decoders commonly word it:
// "invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8 byte
// sequence from index 9". Messages that quote a program's output or a
// host's text name the first bad byte this way.
#include <optional>
#include <string>
#include <string_view>

namespace quarn_common {

// The description of the first fault in `s`, or none when all of it is
// UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::string> utf8_fault(std::string_view s);

}  // namespace quarn_common

#pragma once
// UTF-8 as the layers above the engine read and write it: strict decoding
// (no overlong forms, no surrogates, nothing above U+10FFFF), encoding, and
// the lossy repair that replaces each maximal ill-formed part by U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace orrindb_text {

// Decodes the sequence at s[i] into `cp`. Returns its length in bytes, or 0
// when the bytes there are not well-formed UTF-8; `bad`, when given, then
// receives the length of the maximal ill-formed part (at least 1).
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp, size_t* bad = nullptr);

void append_utf8(std::string& out, char32_t cp);

bool is_ascii(std::string_view s);
bool is_valid_utf8(std::string_view s);
// `s` with every maximal ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace orrindb_text

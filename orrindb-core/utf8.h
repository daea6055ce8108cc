#pragma once
// Strict UTF-8 checking (no overlong forms, no surrogates, nothing above
// U+10FFFF) and the lossy repair that replaces each ill-formed part by U+FFFD.
#include <string>
#include <string_view>

namespace orrindb_core {

bool is_ascii(std::string_view s);
bool is_valid_utf8(std::string_view s);
// `s` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace orrindb_core

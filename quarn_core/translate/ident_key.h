#pragma once
// A name as written, compared with a lookup key (the form normalize_ident
// gives) without building that form: a query names its tables and columns
// again and again, and each compare used to make a string.
#include <string_view>

namespace quarn_core::translate {

// Whether `key` equals util::normalize_ident(ident): the ASCII capitals of
// `ident` lowered, every other byte as it is; `key` taken as it stands.
constexpr bool ident_key_equals(std::string_view key, std::string_view ident) {
  if (key.size() != ident.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = ident[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (key[i] != c) return false;
  }
  return true;
}

}  // namespace quarn_core::translate

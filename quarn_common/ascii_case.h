#pragma once
// Comparing SQL words: keywords, pragma and type names match whatever the
// case of their ASCII letters; other bytes must be equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_common {

constexpr bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A hash and an equality for maps keyed by names in ASCII lower case that
// are looked up by the name as written: the probe folds while it hashes and
// compares, so no folded copy of it is built per lookup.
struct AsciiFoldHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      h = (h ^ c) * 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};
struct AsciiFoldEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return eq_ignore_ascii_case(a, b); }
};

// `s` with its ASCII capitals made small; other bytes as they are.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quarn_common

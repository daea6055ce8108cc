/*
 * Masks key material by scanning the text, not parsing it, so text that would not compile is
 * handled the same way. One pass matches words and URI parameters without regard to ASCII case and
 * collects the byte ranges to hide; the ranges are then sorted, and the text between them is
 * copied around the masks.
 */
#include "quarn_core/statement/redact_sql.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quarn_core::statement {

namespace {

constexpr std::string_view kMask = "***";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Bytes from 0x80 up count as word characters, so a keyword glued to a UTF-8 letter is not a whole
// word.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the word `w` (lower case) stands at i as a whole word.
bool word_at(std::string_view s, size_t i, std::string_view w) {
  if (i + w.size() > s.size() || (i > 0 && is_word(s[i - 1]))) return false;
  for (size_t k = 0; k < w.size(); ++k) {
    if (lower(s[i + k]) != w[k]) return false;
  }
  return i + w.size() == s.size() || !is_word(s[i + w.size()]);
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// The end of the command that holds position i: the next semicolon outside
// quotes, or the end of the text.
size_t command_end(std::string_view s, size_t i) {
  // The scan starts with no quote open, so i must lie outside quotes.
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // A doubled quote closes and reopens at once: the semicolon in 'a'';b' stays hidden.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == ';') {
      return i;
    }
  }
  return s.size();
}

// Half-open byte range of the input: end itself is kept.
struct Span {
  size_t begin, end;
};

}  // namespace

std::string redact_sql(std::string_view sql) {
  std::vector<Span> masks;
  constexpr std::array<std::string_view, 4> kKeyPragmas = {"hexrekey", "hexkey", "rekey", "key"};
  for (size_t i = 0; i < sql.size(); ++i) {
    if (word_at(sql, i, "pragma")) {
      // PRAGMA [schema.]name (= value | (value))
      size_t j = skip_space(sql, i + 6);
      size_t name = j;
      while (j < sql.size() && (is_word(sql[j]) || sql[j] == '.' || sql[j] == '"' || sql[j] == '`')) {
        // Restarting after each dot leaves the last part, so main.key is compared as key.
        if (sql[j] == '.') name = j + 1;
        ++j;
      }
      bool keyed = false;
      for (auto w : kKeyPragmas) keyed = keyed || (word_at(sql, name, w) && name + w.size() == j);
      if (keyed) {
        const size_t v = skip_space(sql, j);
        if (v < sql.size() && (sql[v] == '=' || sql[v] == '(')) masks.push_back({v + 1, command_end(sql, v)});
      }
    } else if (word_at(sql, i, "attach")) {
      const size_t end = command_end(sql, i);
      for (size_t k = i + 6; k < end; ++k) {
        if (word_at(sql, k, "key")) {
          masks.push_back({k + 3, end});
          break;
        }
      }
    } else if ((sql[i] == '?' || sql[i] == '&')) {
      for (std::string_view w : {std::string_view("hexkey="), std::string_view("key=")}) {
        bool match = i + 1 + w.size() <= sql.size();
        for (size_t k = 0; match && k < w.size(); ++k) match = lower(sql[i + 1 + k]) == w[k];
        if (!match) continue;
        size_t e = i + 1 + w.size();
        while (e < sql.size() && sql[e] != '&' && sql[e] != '\'' && sql[e] != '"' && sql[e] != '#' && !is_space(sql[e])) ++e;
        masks.push_back({i + 1 + w.size(), e});
        break;
      }
    }
  }
  if (masks.empty()) return std::string(sql);
  // Ranges can be found out of order: in ATTACH 'f?key=a' AS x KEY 'b' the KEY range is pushed
  // first but begins later.
  std::sort(masks.begin(), masks.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (const auto& m : masks) {
    if (m.begin < at) continue;
    out.append(sql.substr(at, m.begin - at));
    out.append(kMask);
    at = std::max(m.end, m.begin);
  }
  out.append(sql.substr(at));
  return out;
}

}  // namespace quarn_core::statement

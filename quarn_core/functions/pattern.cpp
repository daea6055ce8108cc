#include "quarn_core/functions/pattern.h"

#include "quarn_core/json/utf8.h"

namespace quarn_core::functions {

namespace {

// One character of UTF-8 text. A byte that starts no valid sequence stands
// for itself, outside the code point range so that it equals only itself.
struct Char {
  uint32_t cp;
  size_t len;
};
Char char_at(std::string_view s, size_t i) {
  size_t n = json::utf8_sequence_length(s, i);
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    case 4: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    default: return {0x110000 + b(0), 1};
  }
}

uint32_t fold(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
unsigned char fold_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool same(uint32_t a, uint32_t b, bool no_case) { return a == b || (no_case && fold(a) == fold(b)); }

bool bytes_equal(std::string_view a, std::string_view b, bool no_case) {
  if (a.size() != b.size()) return false;
  if (!no_case) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_byte(static_cast<unsigned char>(a[i])) != fold_byte(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether `lit` occurs in `s`, ASCII letters folded when no_case.
bool contains(std::string_view s, std::string_view lit, bool no_case) {
  if (lit.empty()) return true;
  if (!no_case) return s.find(lit) != std::string_view::npos;
  const unsigned char f = fold_byte(static_cast<unsigned char>(lit[0]));
  const unsigned char alt = f >= 'a' && f <= 'z' ? static_cast<unsigned char>(f - 32) : f;
  for (size_t i = 0; i + lit.size() <= s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != f && c != alt) continue;
    if (bytes_equal(s.substr(i, lit.size()), lit, true)) return true;
  }
  return false;
}

bool is_continuation(std::string_view s, size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Matches `u` against the set whose body starts at pattern[i] (just after
// the opener). Sets `end` to the position after the closing ']', or npos
// when the set is not closed.
bool match_set(std::string_view p, size_t i, uint32_t u, size_t* end) {
  bool invert = false;
  if (i < p.size() && p[i] == '^') {
    invert = true;
    ++i;
  }
  bool found = false;
  uint32_t prev = 0;
  bool have_prev = false;
  if (i < p.size() && p[i] == ']') {
    found = u == ']';
    prev = ']';
    have_prev = true;
    ++i;
  }
  while (i < p.size()) {
    Char c = char_at(p, i);
    if (c.cp == ']') {
      *end = i + 1;
      return found != invert;
    }
    if (c.cp == '-' && have_prev && i + 1 < p.size() && p[i + 1] != ']') {
      Char hi = char_at(p, i + 1);
      if (u >= prev && u <= hi.cp) found = true;
      i += 1 + hi.len;
      have_prev = false;
      continue;
    }
    if (c.cp == u) found = true;
    prev = c.cp;
    have_prev = true;
    i += c.len;
  }
  *end = std::string_view::npos;
  return false;
}

std::string_view cut_nul(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// The shapes that need no matcher; nothing when the pattern has another.
std::optional<bool> cheap_shape(std::string_view p, std::string_view s, const CompareInfo& info) {
  auto wild = [&](char c) {
    return static_cast<uint32_t>(c) == info.match_all || static_cast<uint32_t>(c) == info.match_one ||
           (info.set_open && static_cast<uint32_t>(c) == info.set_open);
  };
  size_t count = 0, first = std::string_view::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (wild(p[i])) {
      if (++count > 2) return std::nullopt;
      if (count == 1) first = i;
    }
  }
  const char all = static_cast<char>(info.match_all);
  if (count == 2) {
    // %literal%: the literal anywhere in the subject. A valid UTF-8 literal
    // matched bytewise lands on character boundaries, as the matcher would.
    if (p.size() < 2 || p.front() != all || p.back() != all) return std::nullopt;
    std::string_view lit = p.substr(1, p.size() - 2);
    if (!json::is_valid_utf8(lit)) return std::nullopt;
    return contains(s, lit, info.no_case);
  }
  if (count == 0) return bytes_equal(p, s, info.no_case);
  if (first == p.size() - 1 && p[first] == all) {
    std::string_view prefix = p.substr(0, first);
    if (s.size() < prefix.size() || is_continuation(s, prefix.size())) return std::nullopt;
    return bytes_equal(prefix, s.substr(0, prefix.size()), info.no_case);
  }
  if (first == 0 && p[0] == all) {
    std::string_view suffix = p.substr(1);
    if (s.size() < suffix.size() || is_continuation(s, s.size() - suffix.size())) return std::nullopt;
    return bytes_equal(suffix, s.substr(s.size() - suffix.size()), info.no_case);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  Char c = char_at(s, 0);
  if (c.len != s.size()) return std::nullopt;
  return c.cp;
}

PatternResult pattern_compare(std::string_view p, std::string_view s, const CompareInfo& info,
                              std::optional<uint32_t> escape) {
  const bool nc = info.no_case;
  size_t pi = 0, si = 0;
  bool have_restart = false;
  size_t rp = 0, rs = 0;
  auto is_esc = [&](uint32_t c) { return escape && c == *escape; };
  for (;;) {
    bool mismatch = false;
    if (pi < p.size()) {
      Char t = char_at(p, pi);
      const bool has_u = si < s.size();
      Char u = has_u ? char_at(s, si) : Char{0, 0};
      if (is_esc(t.cp)) {
        pi += t.len;
        if (pi >= p.size()) return PatternResult::NoMatch;
        Char lit = char_at(p, pi);
        if (!has_u || !same(lit.cp, u.cp, nc)) {
          mismatch = true;
        } else {
          pi += lit.len;
          si += u.len;
        }
      } else if (t.cp == info.match_all) {
        size_t q = pi;
        while (q < p.size() && char_at(p, q).cp == info.match_all) q += char_at(p, q).len;
        if (q >= p.size()) return PatternResult::Match;
        if (!has_u) {
          mismatch = true;
        } else {
          Char l = char_at(p, q);
          pi = q;
          have_restart = true;
          rp = q;
          rs = si + u.len;
          if (l.cp != info.match_one && !is_esc(l.cp) && !(info.set_open && l.cp == info.set_open) &&
              !same(u.cp, l.cp, nc)) {
            bool found = false;
            for (size_t k = si + u.len; k < s.size();) {
              Char c = char_at(s, k);
              if (same(c.cp, l.cp, nc)) {
                found = true;
                break;
              }
              k += c.len;
            }
            if (!found) return PatternResult::NoWildcardMatch;
          }
        }
      } else if (info.set_open && t.cp == info.set_open && has_u) {
        size_t end;
        if (match_set(p, pi + t.len, u.cp, &end) && end != std::string_view::npos) {
          pi = end;
          si += u.len;
        } else {
          mismatch = true;
        }
      } else if (!has_u) {
        mismatch = true;
      } else if (t.cp == info.match_one || same(t.cp, u.cp, nc)) {
        pi += t.len;
        si += u.len;
      } else {
        mismatch = true;
      }
    } else {
      if (si >= s.size()) return PatternResult::Match;
      mismatch = true;
    }
    if (!mismatch) continue;
    if (!have_restart || rs >= s.size()) return PatternResult::NoMatch;
    pi = rp;
    si = rs;
    rs += char_at(s, rs).len;
  }
}

Result<bool> exec_like(std::string_view pattern, std::string_view subject, std::optional<uint32_t> escape) {
  if (pattern.size() >= kMaxPatternBytes) return Err(TolveError::constraint("LIKE or GLOB pattern too complex"));
  std::string_view p = cut_nul(pattern), s = cut_nul(subject);
  bool escaped = false;
  if (escape) {
    for (size_t i = 0; i < p.size() && !escaped;) {
      Char c = char_at(p, i);
      escaped = c.cp == *escape;
      i += c.len;
    }
  }
  if (!escaped) {
    if (auto r = cheap_shape(p, s, kLikeInfo)) return *r;
  }
  return pattern_compare(p, s, kLikeInfo, escaped ? escape : std::nullopt) == PatternResult::Match;
}

Result<bool> exec_glob(std::string_view pattern, std::string_view subject) {
  if (pattern.size() >= kMaxPatternBytes) return Err(TolveError::constraint("GLOB pattern too complex"));
  std::string_view p = cut_nul(pattern), s = cut_nul(subject);
  if (auto r = cheap_shape(p, s, kGlobInfo)) return *r;
  return pattern_compare(p, s, kGlobInfo, std::nullopt) == PatternResult::Match;
}

}  // namespace quarn_core::functions

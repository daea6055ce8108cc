#include "quarn_core/functions/pattern.h"

#include <bit>
#include <cstring>
#include <string>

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

// Whether `lit` (no NUL in it) occurs in `s` before its first NUL, ASCII
// letters folded when no_case: the subject is read once, without cutting
// it at the NUL first. The first byte is looked for alone, eight bytes at a
// time beside the NUL: a letter's two cases are the bytes that give its
// lower case with 0x20 set. A candidate whose rest would cross the NUL
// fails its comparison, the literal holding none.
bool contains_before_nul(std::string_view s, std::string_view lit, bool no_case) {
  if (lit.empty()) return true;
  if (lit.size() > s.size()) return false;
  const unsigned char f = no_case ? fold_byte(static_cast<unsigned char>(lit[0])) : static_cast<unsigned char>(lit[0]);
  const unsigned char mask = no_case && f >= 'a' && f <= 'z' ? 0x20 : 0;
  const std::string_view rest = lit.substr(1);
  const size_t last = s.size() - lit.size();
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  // A byte equal to `f` once `mask` is set, or a NUL: the lowest flagged
  // byte of a word is always a true one (the borrow of the zero-byte test
  // only reaches bytes above a real zero).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const uint64_t want = kOnes * f, set = kOnes * mask;
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  size_t i = 0;
  while (i <= last) {
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, b + i, sizeof w);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const uint64_t hits = zero_bytes((w | set) ^ want) | zero_bytes(w);
      if (!hits) {
        i += 8;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(hits)) / 8;
      if (i > last) return false;
    }
    const unsigned char c = b[i];
    if (c == 0) return false;
    if ((c | mask) == f && bytes_equal(s.substr(i + 1, rest.size()), rest, no_case)) return true;
    ++i;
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

// The shapes that need no matcher, found in the pattern alone; a subject
// is then compared by match_shape().
struct Shape {
  enum class Kind : uint8_t { Other, Exact, Prefix, Suffix, Contains };
  Kind kind = Kind::Other;
  std::string_view lit;  // the pattern's literal part
};

Shape shape_of(std::string_view p, const CompareInfo& info) {
  auto wild = [&](char c) {
    return static_cast<uint32_t>(c) == info.match_all || static_cast<uint32_t>(c) == info.match_one ||
           (info.set_open && static_cast<uint32_t>(c) == info.set_open);
  };
  size_t count = 0, first = std::string_view::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (wild(p[i])) {
      if (++count > 2) return {};
      if (count == 1) first = i;
    }
  }
  const char all = static_cast<char>(info.match_all);
  if (count == 2) {
    // %literal%: the literal anywhere in the subject. A valid UTF-8 literal
    // matched bytewise lands on character boundaries, as the matcher would.
    if (p.size() < 2 || p.front() != all || p.back() != all) return {};
    std::string_view lit = p.substr(1, p.size() - 2);
    if (!json::is_valid_utf8(lit)) return {};
    return {Shape::Kind::Contains, lit};
  }
  if (count == 0) return {Shape::Kind::Exact, p};
  if (first == p.size() - 1 && p[first] == all) return {Shape::Kind::Prefix, p.substr(0, first)};
  if (first == 0 && p[0] == all) return {Shape::Kind::Suffix, p.substr(1)};
  return {};
}

// Nothing when the subject needs the matcher after all.
std::optional<bool> match_shape(const Shape& sh, std::string_view s, bool no_case) {
  const std::string_view lit = sh.lit;
  switch (sh.kind) {
    case Shape::Kind::Other: return std::nullopt;
    case Shape::Kind::Exact: return bytes_equal(lit, s, no_case);
    case Shape::Kind::Contains: return contains_before_nul(s, lit, no_case);
    case Shape::Kind::Prefix:
      if (s.size() < lit.size() || is_continuation(s, lit.size())) return std::nullopt;
      return bytes_equal(lit, s.substr(0, lit.size()), no_case);
    case Shape::Kind::Suffix:
      if (s.size() < lit.size() || is_continuation(s, s.size() - lit.size())) return std::nullopt;
      return bytes_equal(lit, s.substr(s.size() - lit.size()), no_case);
  }
  return std::nullopt;
}

// A LIKE pattern read once: a filter applies the same one row after row.
struct LikePlan {
  std::string pattern;  // as given, NULs included
  std::optional<uint32_t> escape;
  std::string_view cut;  // the pattern up to its first NUL
  bool escaped = false;  // the escape character occurs in it
  Shape shape;  // views into `pattern`

  void read(std::string_view given, std::optional<uint32_t> esc) {
    pattern.assign(given);
    escape = esc;
    cut = cut_nul(pattern);
    escaped = false;
    if (escape) {
      for (size_t i = 0; i < cut.size() && !escaped;) {
        Char c = char_at(cut, i);
        escaped = c.cp == *escape;
        i += c.len;
      }
    }
    shape = escaped ? Shape{} : shape_of(cut, kLikeInfo);
  }
  // Whether `given` is the pattern read, asked once a row: a short
  // pattern (most are) is compared in line, without the call.
  bool holds(std::string_view given, std::optional<uint32_t> esc) const {
    const size_t n = given.size();
    if (n != pattern.size() || esc != escape) return false;
    if (n > 16) return given == std::string_view(pattern);
    for (size_t k = 0; k < n; ++k) {
      if (given[k] != pattern[k]) return false;
    }
    return true;
  }
};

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

Result<void> check_like_pattern(std::string_view pattern) {
  if (pattern.size() >= kMaxPatternBytes) return Err(TolveError::constraint("LIKE or GLOB pattern too complex"));
  return {};
}

Result<void> check_glob_pattern(std::string_view pattern) {
  if (pattern.size() >= kMaxPatternBytes) return Err(TolveError::constraint("GLOB pattern too complex"));
  return {};
}

namespace {
// The match once the pattern is known to be within the bound.
bool like_matches(std::string_view pattern, std::string_view subject, std::optional<uint32_t> escape) {
  thread_local LikePlan plan;
  if (!plan.holds(pattern, escape)) plan.read(pattern, escape);
  if (plan.shape.kind == Shape::Kind::Contains) return contains_before_nul(subject, plan.shape.lit, kLikeInfo.no_case);
  std::string_view s = cut_nul(subject);
  if (auto r = match_shape(plan.shape, s, kLikeInfo.no_case)) return *r;
  return pattern_compare(plan.cut, s, kLikeInfo, plan.escaped ? escape : std::nullopt) == PatternResult::Match;
}
}  // namespace

Result<bool> exec_like(std::string_view pattern, std::string_view subject, std::optional<uint32_t> escape) {
  // The bound checked here first: a filter calls this once a row.
  if (pattern.size() >= kMaxPatternBytes) [[unlikely]]
    QTRY_VOID(check_like_pattern(pattern));
  return like_matches(pattern, subject, escape);
}

bool like_within_bound(std::string_view pattern, std::string_view subject) {
  return like_matches(pattern, subject, std::nullopt);
}

Result<bool> exec_glob(std::string_view pattern, std::string_view subject) {
  QTRY_VOID(check_glob_pattern(pattern));
  const std::string_view p = cut_nul(pattern);
  const Shape shape = shape_of(p, kGlobInfo);
  if (shape.kind == Shape::Kind::Contains) return contains_before_nul(subject, shape.lit, kGlobInfo.no_case);
  const std::string_view s = cut_nul(subject);
  if (auto r = match_shape(shape, s, kGlobInfo.no_case)) return *r;
  return pattern_compare(p, s, kGlobInfo, std::nullopt) == PatternResult::Match;
}

}  // namespace quarn_core::functions

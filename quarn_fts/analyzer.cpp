/*
 * Cuts a text into tokens and hands each one to a callback. for_each_token picks the method: runs
 * of characters of one kind, overlapping groups of characters, or the whole text at once. analyze
 * is the same walk with each token copied into a vector. Offsets are byte offsets into the given
 * text, while positions count tokens from 0.
 */
#include "quarn_fts/analyzer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <limits>

namespace quarn_fts {

namespace {

// Indexed by the numeric value of AnalyzerKind in both directions, so the order must match the
// enumerators: "raw" at index 1 is Raw.
constexpr std::array<std::string_view, 5> kNames = {"default", "raw", "simple", "whitespace", "ngram"};

struct CodePoint {
  UChar32 c;  // negative for an invalid byte
  uint32_t start;
  uint32_t end;
};

// U8_NEXT moves past at least one byte even on ill-formed input, so loops that continue at `end`
// make progress.
CodePoint next_code_point(std::string_view s, uint32_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, at, n, c);
  return {c, i, static_cast<uint32_t>(at)};
}

void append_code_point(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(len));
}

// An invalid byte has a negative code: it ends a run of letters and digits, but counts as part of
// a run of non-space.
bool letter_or_digit(UChar32 c) { return c >= 0 && u_isalnum(c); }
bool not_space(UChar32 c) { return c < 0 || !u_isUWhiteSpace(c); }

// Setting bit 0x20 folds capitals onto small letters without letting neighbours in: '@' (0x40)
// becomes 0x60, just below 'a', and '[' (0x5b) becomes 0x7b, just above 'z'.
bool ascii_alnum(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
// White space of the ASCII range as Unicode's White_Space property has it.
bool ascii_space(uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

enum class RunKind { LetterOrDigit, NotSpace };

// Maximal runs of characters of `kind`; `lower` folds each to lower case.
// ASCII is classified without ICU, which the rest of Unicode needs.
void runs(std::string_view text, RunKind kind, bool lower, const std::function<void(const TokenRef&)>& f) {
  std::string folded;
  uint32_t start = 0, position = 0;
  bool in_run = false;
  // When lower-casing, the token's text is a view of `folded`, which is cleared right after the
  // callback. Start and end still measure the original bytes: the three-byte Kelvin sign folds to
  // a one-byte "k" but keeps a range of three.
  auto close = [&](uint32_t end) {
    TokenRef t{lower ? std::string_view(folded) : text.substr(start, end - start), start, end, position++};
    f(t);
    folded.clear();
    in_run = false;
  };
  const auto size = static_cast<uint32_t>(text.size());
  for (uint32_t i = 0; i < size;) {
    const auto b = static_cast<uint8_t>(text[i]);
    bool inside;
    CodePoint cp;
    if (b < 0x80) {
      inside = kind == RunKind::LetterOrDigit ? ascii_alnum(b) : !ascii_space(b);
      cp = {b, i, i + 1};
    } else {
      cp = next_code_point(text, i);
      inside = kind == RunKind::LetterOrDigit ? letter_or_digit(cp.c) : not_space(cp.c);
    }
    if (inside) {
      if (!in_run) {
        in_run = true;
        start = cp.start;
      }
      if (lower) {
        if (b < 0x80) folded.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b | 0x20 : b));
        else if (cp.c < 0) folded.append(text.substr(cp.start, cp.end - cp.start));
        else append_code_point(folded, u_tolower(cp.c));
      }
    } else if (in_run) {
      close(cp.start);
    }
    i = cp.end;
  }
  // A run that reaches the end of the text meets no separator to close it.
  if (in_run) close(size);
}

// Decoding first lets groups be cut at character boundaries. "abcd" gives ab, abc, bc, bcd, cd at
// positions 0 to 4; a single character gives nothing.
void ngrams(std::string_view text, const std::function<void(const TokenRef&)>& f) {
  std::vector<CodePoint> cps;
  for (uint32_t i = 0; i < text.size();) {
    cps.push_back(next_code_point(text, i));
    i = cps.back().end;
  }
  uint32_t position = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    for (size_t len = 2; len <= 3 && i + len <= cps.size(); ++len) {
      const uint32_t start = cps[i].start, end = cps[i + len - 1].end;
      f(TokenRef{text.substr(start, end - start), start, end, position++});
    }
  }
}

}  // namespace

std::optional<AnalyzerKind> analyzer_by_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<AnalyzerKind>(i);
  return std::nullopt;
}

std::string_view analyzer_name(AnalyzerKind kind) { return kNames[static_cast<size_t>(kind)]; }

void for_each_token(AnalyzerKind kind, std::string_view text, const std::function<void(const TokenRef&)>& f) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) text = text.substr(0, std::numeric_limits<uint32_t>::max());
  switch (kind) {
    case AnalyzerKind::Default: return runs(text, RunKind::LetterOrDigit, true, f);
    case AnalyzerKind::Simple: return runs(text, RunKind::LetterOrDigit, false, f);
    case AnalyzerKind::Whitespace: return runs(text, RunKind::NotSpace, false, f);
    case AnalyzerKind::Ngram: return ngrams(text, f);
    case AnalyzerKind::Raw:
      if (!text.empty()) f(TokenRef{text, 0, static_cast<uint32_t>(text.size()), 0});
      return;
  }
}

std::vector<Token> analyze(AnalyzerKind kind, std::string_view text) {
  std::vector<Token> out;
  for_each_token(kind, text,
                 [&](const TokenRef& t) { out.push_back(Token{std::string(t.text), t.start, t.end, t.position}); });
  return out;
}

}  // namespace quarn_fts

#include "quarn_fts/analyzer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <limits>

namespace quarn_fts {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"default", "raw", "simple", "whitespace", "ngram"};

struct CodePoint {
  UChar32 c;  // negative for an invalid byte
  uint32_t start;
  uint32_t end;
};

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

// Runs of characters for which `inside` holds; `lower` folds each to lower case.
template <class Inside>
std::vector<Token> runs(std::string_view text, Inside inside, bool lower) {
  std::vector<Token> out;
  Token cur;
  bool in_run = false;
  auto close = [&](uint32_t end) {
    cur.end = end;
    cur.position = static_cast<uint32_t>(out.size());
    out.push_back(std::move(cur));
    cur = Token{};
    in_run = false;
  };
  for (uint32_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    if (inside(cp.c)) {
      if (!in_run) {
        in_run = true;
        cur.start = cp.start;
      }
      if (cp.c < 0) cur.text.append(text.substr(cp.start, cp.end - cp.start));
      else if (lower) append_code_point(cur.text, u_tolower(cp.c));
      else cur.text.append(text.substr(cp.start, cp.end - cp.start));
    } else if (in_run) {
      close(cp.start);
    }
    i = cp.end;
  }
  if (in_run) close(static_cast<uint32_t>(text.size()));
  return out;
}

bool letter_or_digit(UChar32 c) { return c >= 0 && u_isalnum(c); }
bool not_space(UChar32 c) { return c < 0 || !u_isUWhiteSpace(c); }

std::vector<Token> ngrams(std::string_view text) {
  std::vector<CodePoint> cps;
  for (uint32_t i = 0; i < text.size();) {
    cps.push_back(next_code_point(text, i));
    i = cps.back().end;
  }
  std::vector<Token> out;
  for (size_t i = 0; i < cps.size(); ++i) {
    for (size_t len = 2; len <= 3 && i + len <= cps.size(); ++len) {
      Token t;
      t.start = cps[i].start;
      t.end = cps[i + len - 1].end;
      t.text.assign(text.substr(t.start, t.end - t.start));
      t.position = static_cast<uint32_t>(out.size());
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

std::optional<AnalyzerKind> analyzer_by_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<AnalyzerKind>(i);
  return std::nullopt;
}

std::string_view analyzer_name(AnalyzerKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::vector<Token> analyze(AnalyzerKind kind, std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) text = text.substr(0, std::numeric_limits<uint32_t>::max());
  switch (kind) {
    case AnalyzerKind::Default: return runs(text, letter_or_digit, true);
    case AnalyzerKind::Simple: return runs(text, letter_or_digit, false);
    case AnalyzerKind::Whitespace: return runs(text, not_space, false);
    case AnalyzerKind::Ngram: return ngrams(text);
    case AnalyzerKind::Raw:
      if (text.empty()) return {};
      return {Token{std::string(text), 0, static_cast<uint32_t>(text.size()), 0}};
  }
  return {};
}

}  // namespace quarn_fts

#include "quarn_core/index_method/fts_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace quarn_core::index_method {

namespace {

struct CodePoint {
  UChar32 c;  // negative for an invalid byte
  size_t start;
  size_t end;
};

// The next code point at `i`; an invalid sequence yields one byte.
CodePoint next_code_point(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, at, n, c);
  return {c, i, static_cast<size_t>(at)};
}

void append_lower(std::string& out, UChar32 c) {
  const UChar32 l = u_tolower(c);
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, l, err);
  if (!err) out.append(buf, static_cast<size_t>(len));
}

void word_tokens(std::string_view text, const std::function<void(const FtsToken&)>& f) {
  std::string word;
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    const bool alnum = cp.c >= 0 && u_isalnum(cp.c);
    if (alnum) {
      if (!in_word) {
        in_word = true;
        start = cp.start;
        word.clear();
      }
      append_lower(word, cp.c);
    } else if (in_word) {
      in_word = false;
      f(FtsToken{word, start, cp.start});
    }
    i = cp.end;
  }
  if (in_word) f(FtsToken{word, start, text.size()});
}

void whitespace_tokens(std::string_view text, const std::function<void(const FtsToken&)>& f) {
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    const bool space = cp.c >= 0 && u_isUWhiteSpace(cp.c);
    if (!space && !in_word) {
      in_word = true;
      start = cp.start;
    } else if (space && in_word) {
      in_word = false;
      f(FtsToken{text.substr(start, cp.start - start), start, cp.start});
    }
    i = cp.end;
  }
  if (in_word) f(FtsToken{text.substr(start), start, text.size()});
}

void ngram_tokens(std::string_view text, const std::function<void(const FtsToken&)>& f) {
  std::vector<CodePoint> cps;
  for (size_t i = 0; i < text.size();) {
    cps.push_back(next_code_point(text, i));
    i = cps.back().end;
  }
  std::string gram;
  for (size_t i = 0; i < cps.size(); ++i) {
    for (size_t len = 2; len <= 3 && i + len <= cps.size(); ++len) {
      gram.clear();
      for (size_t k = i; k < i + len; ++k) {
        if (cps[k].c >= 0) append_lower(gram, cps[k].c);
        else gram.append(text.substr(cps[k].start, cps[k].end - cps[k].start));
      }
      f(FtsToken{gram, cps[i].start, cps[i + len - 1].end});
    }
  }
}

std::unordered_set<std::string> word_set(std::string_view query) {
  std::unordered_set<std::string> words;
  word_tokens(query, [&](const FtsToken& t) { words.emplace(t.text); });
  return words;
}

}  // namespace

void for_each_token(FtsTokenizer tokenizer, std::string_view text, const std::function<void(const FtsToken&)>& f) {
  switch (tokenizer) {
    case FtsTokenizer::Default:
    case FtsTokenizer::Simple: word_tokens(text, f); return;
    case FtsTokenizer::Raw:
      if (!text.empty()) f(FtsToken{text, 0, text.size()});
      return;
    case FtsTokenizer::Whitespace: whitespace_tokens(text, f); return;
    case FtsTokenizer::Ngram: ngram_tokens(text, f); return;
  }
}

bool fts_match(std::string_view text, std::string_view query) {
  if (text.empty() || query.empty()) return false;
  const auto words = word_set(query);
  if (words.empty()) return false;
  bool found = false;
  // The splitter has no early exit; the remaining words are only compared.
  word_tokens(text, [&](const FtsToken& t) {
    if (!found && words.contains(std::string(t.text))) found = true;
  });
  return found;
}

std::string fts_highlight(std::string_view text, std::string_view query, std::string_view before,
                          std::string_view after) {
  if (text.empty() || query.empty()) return std::string(text);
  const auto words = word_set(query);
  if (words.empty()) return std::string(text);
  std::vector<std::pair<size_t, size_t>> ranges;
  word_tokens(text, [&](const FtsToken& t) {
    if (words.contains(std::string(t.text))) ranges.emplace_back(t.start, t.end);
  });
  if (ranges.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + ranges.size() * (before.size() + after.size()));
  size_t last = 0;
  for (const auto& [start, end] : ranges) {
    if (end > text.size() || start < last) continue;
    out.append(text.substr(last, start - last));
    out.append(before);
    out.append(text.substr(start, end - start));
    out.append(after);
    last = end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace quarn_core::index_method

/*
 * Splits UTF-8 text into tokens and, with no index at hand, tests texts against a query or marks
 * the query's words in one. Matching parses the query, keeps the last parse per thread, records
 * where its words stand in each text, then walks the query tree over those positions. Highlighting
 * does not use the parser: it runs the same word splitter over query and text and compares the
 * lower-cased words. Token offsets are byte offsets into the source text, so callers can cut the
 * original spelling out of it.
 */
#include "quarn_core/index_method/fts_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quarn_fts/analyzer.h"
#include "quarn_fts/query_parser.h"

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
  // U8_NEXT moves `at` past what it read even when the sequence is bad, so loops that continue
  // from `end` always make progress.
  U8_NEXT(p, at, n, c);
  return {c, i, static_cast<size_t>(at)};
}

// The lower-cased form can differ in byte length from the source: U+212A takes 3 bytes, its lower
// case k only 1. Token ranges must therefore come from the source offsets, not from the length of
// the word built here.
void append_lower(std::string& out, UChar32 c) {
  const UChar32 l = u_tolower(c);
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, l, err);
  if (!err) out.append(buf, static_cast<size_t>(len));
}

// "Ab-c" gives ab at [0, 2) and c at [3, 4). All tokens view the one `word` buffer, which the next
// word overwrites, so a callback that keeps a token's text must copy it.
void word_tokens(std::string_view text, const std::function<void(const FtsToken&)>& f) {
  std::string word;
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    // An invalid byte has a negative `c` and so ends a word, like punctuation.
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
  // A word that runs to the end of the text has no separator after it to emit it.
  if (in_word) f(FtsToken{word, start, text.size()});
}

void whitespace_tokens(std::string_view text, const std::function<void(const FtsToken&)>& f) {
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    // Here an invalid byte counts as not being white space and stays inside its token.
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

// Code points are collected first so that grams are counted in characters, not bytes. "abc" gives
// ab, abc, bc in that order; a text of one character gives nothing.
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
        // Bad bytes have no lower case and are copied as they stand.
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

namespace {

// A query read for row-by-row matching: the tree, and the words it names.
struct ParsedQuery {
  std::string text;
  quarn_fts::Result<quarn_fts::Query> query;
  std::unordered_set<std::string> words;
};

// The field names a query's words are prefixed with, so that the parser
// accepts them: whatever a name is, its words are matched in every text.
std::vector<std::string> field_names(std::string_view q) {
  // For title:rust the word built up to the colon, title, is taken as a name. A backslash makes
  // the next character part of the word, so a\:b:c gives the one name a:b.
  std::vector<std::string> out;
  std::string word;
  bool escaped = false;
  for (size_t i = 0; i <= q.size(); ++i) {
    const char c = i < q.size() ? q[i] : ' ';
    if (escaped) {
      word += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ':') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else if (std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '"' || c == '+' ||
               c == '-' || c == '^') {
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// Words of excluded clauses are collected too, since matches() looks those up as well.
void collect_words(const quarn_fts::Query& q, std::unordered_set<std::string>& out) {
  for (const auto& w : q.words) out.insert(w);
  for (const auto& c : q.clauses) collect_words(c.query, out);
}

// Rows of one statement tend to repeat the query, so the last parse is kept per thread, a failed
// one included. The reference holds until this thread asks for a different text.
const ParsedQuery& parse_for_rows(std::string_view text) {
  thread_local std::optional<ParsedQuery> last;
  if (last && last->text == text) return *last;
  quarn_fts::Schema schema;
  const auto own = schema.add_text_field("text", quarn_fts::AnalyzerKind::Default);
  for (auto& name : field_names(text)) (void)schema.add_text_field(std::move(name), quarn_fts::AnalyzerKind::Default);
  quarn_fts::QueryParser parser(schema, {own ? *own : quarn_fts::FieldId{1}});
  last.emplace(ParsedQuery{std::string(text), parser.parse(text), {}});
  if (last->query) collect_words(*last->query, last->words);
  return *last;
}

// The words of the query that each text holds, with their positions.
using TextWords = std::vector<std::unordered_map<std::string, std::vector<uint32_t>>>;

// Needs at least one word and one offset per word, which matches() checks before calling.
bool holds_phrase(const std::unordered_map<std::string, std::vector<uint32_t>>& text, const quarn_fts::Query& q) {
  auto first = text.find(q.words[0]);
  if (first == text.end()) return false;
  for (uint32_t p : first->second) {
    bool all = true;
    for (size_t i = 1; i < q.words.size() && all; ++i) {
      auto it = text.find(q.words[i]);
      // Only distances between offsets count: with offsets 0 and 2 and the first word at 4, the
      // second must stand at 6. The sum is 64 bits wide so that it cannot wrap round to a small
      // stored position.
      const uint64_t want = uint64_t{p} + q.offsets[i] - q.offsets[0];
      all = it != text.end() && std::find(it->second.begin(), it->second.end(), want) != it->second.end();
    }
    if (all) return true;
  }
  return false;
}

// As the searcher decides whether a document matches (scores aside).
bool matches(const quarn_fts::Query& q, const TextWords& texts) {
  using quarn_fts::Occur;
  using K = quarn_fts::Query::Kind;
  switch (q.kind) {
    case K::Term:
      return q.words.size() == 1 &&
             std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.contains(q.words[0]); });
    case K::Phrase:
      // Each text is tried alone, so a phrase cannot begin in one and end in another.
      return !q.words.empty() && q.offsets.size() == q.words.size() &&
             std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return holds_phrase(t, q); });
    case K::Boolean: break;
  }
  if (q.clauses.empty()) return false;
  bool has_must = false, has_should = false, any_should = false;
  for (const auto& c : q.clauses) {
    switch (c.occur) {
      case Occur::Must:
        has_must = true;
        if (!matches(c.query, texts)) return false;
        break;
      case Occur::MustNot:
        if (matches(c.query, texts)) return false;
        break;
      case Occur::Should:
        has_should = true;
        // Once a Must clause is seen, Should clauses no longer affect the result and are not
        // evaluated.
        if (!any_should && !has_must) any_should = matches(c.query, texts);
        break;
    }
  }
  // Failed Must and matched MustNot clauses have already returned. Must a with Should b matches a
  // text holding only a; Should a with Should b needs one of them.
  return has_must || !has_should || any_should;
}

}  // namespace

Result<bool> fts_match_texts(std::span<const std::string_view> texts, std::string_view query) {
  const ParsedQuery& parsed = parse_for_rows(query);
  if (!parsed.query) return Err(TolveError::internal("FTS parse error: " + parsed.query.error().message));
  if (parsed.query->matches_nothing()) return false;
  TextWords words(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    quarn_fts::for_each_token(quarn_fts::AnalyzerKind::Default, texts[i], [&](const quarn_fts::TokenRef& t) {
      // Words the query does not name are dropped, which keeps the maps small. Positions are
      // appended per text, under its own index.
      if (parsed.words.contains(std::string(t.text))) words[i][std::string(t.text)].push_back(t.position);
    });
  }
  return matches(*parsed.query, words);
}

bool fts_match(std::string_view text, std::string_view query) {
  const std::string_view texts[] = {text};
  auto r = fts_match_texts(texts, query);
  // A parse error becomes false here; callers that must report it use fts_match_texts.
  return r && *r;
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
    // Keeps `last` at or below `start`, without which the unsigned length in the next line would
    // wrap.
    if (end > text.size() || start < last) continue;
    out.append(text.substr(last, start - last));
    out.append(before);
    // Copies the source bytes, not the lower-cased token: "a Cat" with query cat and brackets as
    // marks becomes "a [Cat]".
    out.append(text.substr(start, end - start));
    out.append(after);
    last = end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace quarn_core::index_method

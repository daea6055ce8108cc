#pragma once
// Analyzers turn a field's text into the tokens the index keeps: each token's
// text, its byte range in the input and its position (the token's number in
// the field). Queries are analyzed by the field's own analyzer.
//
//   "default"     maximal runs of Unicode letters and digits, lower-cased
//   "raw"         the whole value as one token (none for an empty value)
//   "simple"      maximal runs of Unicode letters and digits, case kept
//   "whitespace"  maximal runs of characters other than white space, case kept
//   "ngram"       every run of 2 and 3 characters at every start, case kept
//
// Invalid UTF-8 never yields a token that splits a character: each bad byte
// counts as one character that is neither letter, digit nor white space.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_fts {

enum class AnalyzerKind : uint8_t { Default, Raw, Simple, Whitespace, Ngram };

struct Token {
  std::string text;
  uint32_t start = 0;  // byte offsets into the analyzed text
  uint32_t end = 0;
  uint32_t position = 0;
};

std::optional<AnalyzerKind> analyzer_by_name(std::string_view name);
std::string_view analyzer_name(AnalyzerKind kind);

// The tokens of `text` in text order. Texts longer than 4 GiB are cut there
// (offsets are 32-bit).
std::vector<Token> analyze(AnalyzerKind kind, std::string_view text);

// The same tokens, handed one by one to `f` without a copy each; the text
// view is valid during the call only.
struct TokenRef {
  std::string_view text;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t position = 0;
};
void for_each_token(AnalyzerKind kind, std::string_view text, const std::function<void(const TokenRef&)>& f);

}  // namespace quarn_fts

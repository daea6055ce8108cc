#pragma once
// The word splitting of full-text search, and the two full-text functions
// that work on one text without an index.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quarn_core::index_method {

// One word of a text: its lower-cased form and its byte range in the text.
struct FtsToken {
  std::string_view text;  // valid until the next token is produced
  size_t start = 0;
  size_t end = 0;
};

// How an index splits its documents; queries are split the same way.
enum class FtsTokenizer : uint8_t {
  Default,     // maximal runs of letters and digits of any script, lower-cased
  Raw,         // the whole text as one token
  Simple,      // as Default
  Whitespace,  // runs of characters other than white space, as written
  Ngram,       // every run of 2 and 3 characters, lower-cased
};

// Calls `f` for every token of `text` in text order. Invalid UTF-8 never
// produces a token that splits a character: each bad byte stands alone.
void for_each_token(FtsTokenizer tokenizer, std::string_view text, const std::function<void(const FtsToken&)>& f);

// Whether the text shares a word with the query (the default splitting).
bool fts_match(std::string_view text, std::string_view query);
// The text with every word of the query wrapped in `before` and `after`,
// written as it stands in the text.
std::string fts_highlight(std::string_view text, std::string_view query, std::string_view before,
                          std::string_view after);

}  // namespace quarn_core::index_method

#pragma once
// The word splitting of full-text search, and the two full-text functions
// that work on one text without an index.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quarn_core/result.h"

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

// Whether the texts, one document whose values are the texts, match the
// query as a full-text index with the default analyzer answers it: the
// library's query language, where plain words are alternatives (the
// document matches when it shares any of them), a phrase is matched
// inside one text, and AND, OR, NOT, +, - and grouping mean what they mean
// there. A field prefix (title:word) is read, but the texts carry no
// names: its words may stand in any of them. A query that does not parse
// fails with "FTS parse error: {}".
Result<bool> fts_match_texts(std::span<const std::string_view> texts, std::string_view query);
// The same for one text; a query that does not parse matches nothing.
bool fts_match(std::string_view text, std::string_view query);
// The text with every word of the query wrapped in `before` and `after`,
// written as it stands in the text.
std::string fts_highlight(std::string_view text, std::string_view query, std::string_view before,
                          std::string_view after);

}  // namespace quarn_core::index_method

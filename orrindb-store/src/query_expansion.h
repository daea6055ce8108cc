#pragma once
// Query expansion: a few alternative wordings of a query, each searched by
// the text leg of hybrid recall besides the query itself. Pure text work:
// no table is read and nothing is kept between calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orrindb_store {

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  // Never the normalised query itself, no duplicates, at most the
  // expander's limit; empty when there is no alternative. Cannot fail.
  virtual std::vector<std::string> expand(std::string_view query) const = 0;
};

// English: each word replaced on its own by its listed synonyms (in word
// order, then table order), then one variant with common suffixes stripped
// from every word. Words are the query's white-space pieces with their
// leading and trailing non-alphanumeric characters stripped (inner ones
// stay: e-mail) and lower-cased.
class EnglishExpander final : public QueryExpander {
 public:
  explicit EnglishExpander(size_t max_variants) : max_variants_(max_variants) {}
  std::vector<std::string> expand(std::string_view query) const override;

 private:
  size_t max_variants_;
};

// The suffix rule, once per word (byte lengths): "ing" off a word of at
// least 6, else "ed" or "es" off one of at least 5, else "s" off one of at
// least 4.
std::string strip_english_suffix(std::string_view word);

}  // namespace orrindb_store

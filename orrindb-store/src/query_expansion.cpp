/*
 * Turns a query into lower-cased words, swaps one word at a time for a synonym from a fixed table,
 * and ends with one variant whose words all went through the suffix rule. Variants and query are
 * compared as words joined by single spaces, so case, spacing and edge punctuation alone make no
 * new variant. With a limit of 4, "Buy a car?" gives "purchase a car", then "buy a vehicle"; the
 * suffix variant equals the query and is dropped.
 */
#include "orrindb-store/src/query_expansion.h"

#include <array>
#include <unordered_set>
#include <utility>

#include "orrindb-core/unicode_text.h"

namespace orrindb_store {
namespace {

// Words must be lower case, since the lookup compares them exactly with lower-cased query words.
// Alternatives fill from the front: the first empty place ends the row.
struct Synonyms {
  std::string_view word;
  std::array<std::string_view, 3> alternatives;  // unused places empty
};

// child, doctor and physician list themselves first: that alternative
// reproduces the query and falls to the deduplication.
constexpr std::array<Synonyms, 25> kSynonyms = {{
    {"buy", {"purchase"}},
    {"bought", {"purchase"}},
    {"purchased", {"purchase"}},
    {"purchase", {"buy"}},
    {"car", {"vehicle"}},
    {"automobile", {"vehicle"}},
    {"vehicle", {"car"}},
    {"kid", {"child", "children"}},
    {"kids", {"child", "children"}},
    {"child", {"child", "children"}},
    {"job", {"work", "employer"}},
    {"big", {"large"}},
    {"small", {"little"}},
    {"cell", {"mobile", "phone"}},
    {"cellphone", {"mobile", "phone"}},
    {"mobile", {"cell", "phone"}},
    {"phone", {"cell", "mobile", "telephone"}},
    {"email", {"mail"}},
    {"e-mail", {"mail"}},
    {"home", {"residence", "address"}},
    {"house", {"residence", "address"}},
    {"doctor", {"doctor", "physician"}},
    {"physician", {"doctor", "physician"}},
    {"spouse", {"wife", "husband", "partner"}},
    {"birthday", {"birthdate", "born"}},
}};

const Synonyms* synonyms_of(std::string_view word) {
  for (const Synonyms& s : kSynonyms)
    if (s.word == word) return &s;
  return nullptr;
}

// `piece` without its leading and trailing non-alphanumeric characters.
std::string_view strip_edges(std::string_view piece) {
  // begin at piece.size() means nothing alphanumeric was found yet. end is the offset after the
  // last such character, so a multi-byte one is kept whole; punctuation alone leaves end at 0 and
  // gives an empty view.
  size_t begin = piece.size(), end = 0;
  for (size_t i = 0; i < piece.size();) {
    const size_t at = i;
    if (orrindb_core::is_alphanumeric(orrindb_core::next_scalar(piece, i))) {
      if (begin == piece.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? piece.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string> words_of(std::string_view query) {
  std::vector<std::string> words;
  auto take = [&](std::string_view piece) {
    std::string_view core = strip_edges(piece);
    if (!core.empty()) words.push_back(orrindb_core::to_lower_full(core));
  };
  size_t start = 0;
  for (size_t i = 0; i < query.size();) {
    const size_t at = i;
    if (orrindb_core::is_white_space(orrindb_core::next_scalar(query, i))) {
      take(query.substr(start, at - start));
      start = i;
    }
  }
  take(query.substr(start));
  return words;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out += words[i];
  }
  return out;
}

}  // namespace

std::string strip_english_suffix(std::string_view w) {
  if (w.size() >= 6 && w.ends_with("ing")) return std::string(w.substr(0, w.size() - 3));
  // A word too short for one rule falls to the next: "does", 4 bytes, misses the "es" rule and
  // becomes "doe".
  if (w.size() >= 5 && (w.ends_with("ed") || w.ends_with("es"))) return std::string(w.substr(0, w.size() - 2));
  if (w.size() >= 4 && w.ends_with("s")) return std::string(w.substr(0, w.size() - 1));
  return std::string(w);
}

std::vector<std::string> EnglishExpander::expand(std::string_view query) const {
  std::vector<std::string> out;
  std::vector<std::string> words = words_of(query);
  // offer adds before it tests the limit, so a limit of 0 has to stop here or one variant would
  // still come out.
  if (words.empty() || max_variants_ == 0) return out;
  std::unordered_set<std::string> seen = {join(words)};
  auto offer = [&](std::string variant) {
    if (seen.insert(variant).second) out.push_back(std::move(variant));
    return out.size() >= max_variants_;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const Synonyms* row = synonyms_of(words[i]);
    if (!row) continue;
    for (std::string_view alt : row->alternatives) {
      if (alt.empty()) break;
      // Each variant starts from the query's own words, so two replacements never combine.
      std::vector<std::string> variant = words;
      variant[i] = alt;
      if (offer(join(variant))) return out;
    }
  }
  // Reached only if the synonyms left room under the limit.
  std::vector<std::string> stemmed;
  stemmed.reserve(words.size());
  for (const std::string& w : words) stemmed.push_back(strip_english_suffix(w));
  (void)offer(join(stemmed));
  return out;
}

}  // namespace orrindb_store

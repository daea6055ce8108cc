#include "orrindb-store/src/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orrindb_store {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

using Terms = std::vector<std::string>;

TEST(Tokenizer, SplitsAtEveryNonAlphanumericAndLowerCases) {
  struct Case {
    std::string text;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" ,.!? -- ", {}},
      {"Hello, World! e-mail x2", {"hello", "world", "e", "mail", "x2"}},
      {"snake_case it's 2024-01-05", {"snake", "case", "it", "s", "2024", "01", "05"}},
      // Full lower-casing of the whole run, with the final sigma at its end.
      {"Ärger ΟΔΟΣ ΣΑΣ", {"ärger", "οδος", "σας"}},
      // Digits of other scripts (Nd), letter numbers (Nl) and other numbers (No).
      {"٣٤ ४२ ๕ Ⅻ ½ x²", {"٣٤", "४२", "๕", "ⅻ", "½", "x²"}},
      // Emoji, symbols and control characters separate; non-Latin letters join.
      {"a😀b\tc€d 東京タワー", {"a", "b", "c", "d", "東京タワー"}},
      // An ill-formed byte separates like any other non-letter.
      {std::string("ab\xFF" "cd"), {"ab", "cd"}},
      // Runs are counted in scalar values, before lower-casing: 64 two-byte
      // letters stay, 65 go whole, and a run that lower-casing lengthens
      // (İ becomes i and a combining dot) is not measured again.
      {repeat("a", 64), {repeat("a", 64)}},
      {repeat("a", 65) + " ok", {"ok"}},
      {"x " + repeat("É", 64), {"x", repeat("é", 64)}},
      {repeat("é", 65), {}},
      {repeat("İ", 64), {repeat("i\xCC\x87", 64)}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.text.substr(0, 80);
}

TEST(Tokenizer, TokenFreqsCountsDistinctTermsAndLength) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, uint64_t>> terms;  // sorted
    uint64_t doc_len;
  };
  const std::vector<Case> cases = {
      {"", {}, 0},
      {"the cat saw the cat", {{"cat", 2}, {"saw", 1}, {"the", 2}}, 5},
      {"Cat CAT cat", {{"cat", 3}}, 3},
      // A dropped run adds nothing to the length.
      {repeat("z", 65) + " z", {{"z", 1}}, 1},
  };
  for (const Case& c : cases) {
    TokenFreqs f = token_freqs(c.text);
    std::sort(f.terms.begin(), f.terms.end());
    EXPECT_EQ(f.terms, c.terms) << c.text;
    EXPECT_EQ(f.doc_len, c.doc_len) << c.text;
  }
}

}  // namespace
}  // namespace orrindb_store

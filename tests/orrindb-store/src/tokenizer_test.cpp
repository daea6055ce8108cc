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
      // Lowered with the full mapping into the one buffer, beside ASCII.
      {"ÄRGER Ärger ärger ΟΔΟΣ x", {{"x", 1}, {"ärger", 3}, {"οδος", 1}}, 5},
      // Lowered longer than the text (İ is two bytes, i and a combining dot
      // three), with ASCII after it.
      {"İİ x İİ", {{"i\xCC\x87i\xCC\x87", 2}, {"x", 1}}, 3},
  };
  // More distinct terms than a scan is kept for, each seen again after the
  // switch to a map.
  Case many{"", {}, 0};
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 40; ++i) many.text += "T" + std::to_string(i) + " ";
  for (int i = 0; i < 40; ++i) many.terms.emplace_back("t" + std::to_string(i), 2);
  std::sort(many.terms.begin(), many.terms.end());
  many.doc_len = 80;
  std::vector<Case> all = cases;
  all.push_back(many);
  // Counted into one TokenFreqs after another, as the store does, and each
  // on its own.
  TokenFreqs reused;
  for (const Case& c : all) {
    for (bool reuse : {false, true}) {
      TokenFreqs fresh;
      TokenFreqs& f = reuse ? reused : fresh;
      if (reuse) {
        token_freqs(c.text, f);
      } else {
        f = token_freqs(c.text);
      }
      std::vector<std::pair<std::string, uint64_t>> got;
      for (const auto& [term, n] : f.terms) got.emplace_back(term, n);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.terms) << c.text << (reuse ? " (reused)" : "");
      EXPECT_EQ(f.doc_len, c.doc_len) << c.text;
    }
  }
}

}  // namespace
}  // namespace orrindb_store

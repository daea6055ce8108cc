/*
 * Looks analyzers up by name, runs them over small inputs and compares the text, byte range and
 * position of each token with a hand-written table. One loop drives the table: the name becomes a
 * kind, then kind and input go to analyze. A second test takes names to a kind and back, and
 * checks that lookup is case-sensitive and refuses an empty name.
 */
#include "quarn_fts/analyzer.h"

#include <gtest/gtest.h>

namespace quarn_fts {
namespace {

struct Expect {
  std::string text;
  // Half-open byte range: "World" at 7 to 12 in "Hello, World 42!" covers bytes 7 through 11.
  uint32_t start, end;
};

struct Case {
  const char* analyzer;
  std::string input;
  std::vector<Expect> tokens;
};

TEST(Analyzer, TokensAndByteOffsets) {
  const std::vector<Case> cases = {
      {"default", "Hello, World 42!", {{"hello", 0, 5}, {"world", 7, 12}, {"42", 13, 15}}},
      // é is two bytes, 日本 six; the offsets are bytes of the input.
      {"default", "Café ÉTÉ 日本語 x", {{"café", 0, 5}, {"été", 6, 11}, {"日本語", 12, 21}, {"x", 22, 23}}},
      {"default", "ΣΊΣΥΦΟΣ-straße", {{"σίσυφοσ", 0, 14}, {"straße", 15, 22}}},
      {"default", "", {}},
      {"default", " ,.; ", {}},
      // An invalid byte separates words and is never part of one.
      {"default", "ab\xff" "cd", {{"ab", 0, 2}, {"cd", 3, 5}}},
      {"simple", "Hello, World 42!", {{"Hello", 0, 5}, {"World", 7, 12}, {"42", 13, 15}}},
      {"simple", "Café-ÉTÉ", {{"Café", 0, 5}, {"ÉTÉ", 6, 11}}},
      {"whitespace", "  Hello,  World\u3000日本!\t", {{"Hello,", 2, 8}, {"World", 10, 15}, {"日本!", 18, 25}}},
      {"whitespace", "a\xff b", {{"a\xff", 0, 2}, {"b", 3, 4}}},
      {"raw", "  Whole Value ", {{"  Whole Value ", 0, 14}}},
      {"raw", "", {}},
      {"ngram", "AbC", {{"Ab", 0, 2}, {"AbC", 0, 3}, {"bC", 1, 3}}},
      {"ngram", "日本語", {{"日本", 0, 6}, {"日本語", 0, 9}, {"本語", 3, 9}}},
      {"ngram", "é", {}},
      {"ngram", "a b", {{"a ", 0, 2}, {"a b", 0, 3}, {" b", 1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.analyzer) + ": " + c.input);
    auto kind = analyzer_by_name(c.analyzer);
    ASSERT_TRUE(kind.has_value());
    auto got = analyze(*kind, c.input);
    // Fatal on a mismatch, because the loop below uses the result's index on the expected tokens
    // too.
    ASSERT_EQ(got.size(), c.tokens.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.tokens[i].text);
      EXPECT_EQ(got[i].start, c.tokens[i].start);
      EXPECT_EQ(got[i].end, c.tokens[i].end);
      // Positions count up from 0 without gaps, even for ngram, whose tokens overlap in bytes.
      EXPECT_EQ(got[i].position, i);
    }
  }
}

TEST(Analyzer, NamesAreExact) {
  for (const char* n : {"default", "raw", "simple", "whitespace", "ngram"}) {
    auto k = analyzer_by_name(n);
    ASSERT_TRUE(k.has_value()) << n;
    EXPECT_EQ(analyzer_name(*k), n);
  }
  EXPECT_FALSE(analyzer_by_name("Simple").has_value());
  EXPECT_FALSE(analyzer_by_name("").has_value());
}

}  // namespace
}  // namespace quarn_fts

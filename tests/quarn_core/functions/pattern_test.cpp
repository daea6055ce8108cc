#include "quarn_core/functions/pattern.h"

#include <gtest/gtest.h>

#include <string>

using namespace quarn_core;
using namespace quarn_core::functions;

namespace {
std::string like(std::string_view pat, std::string_view s, std::optional<uint32_t> esc = std::nullopt) {
  auto r = exec_like(pat, s, esc);
  return r ? (*r ? "1" : "0") : r.error().to_string();
}
std::string glob(std::string_view pat, std::string_view s) {
  auto r = exec_glob(pat, s);
  return r ? (*r ? "1" : "0") : r.error().to_string();
}
}  // namespace

TEST(Pattern, Like) {
  struct Case { const char* pat; const char* subject; const char* want; } cases[] = {
      {"abc", "ABC", "1"},  {"\xC3\xA9", "\xC3\x89", "0"}, {"a%", "abc", "1"},   {"%c", "abc", "1"},
      {"a_c", "abc", "1"},  {"%", "abc", "1"},             {"%", "", "1"},       {"_", "", "0"},
      {"", "abc", "0"},     {"", "", "1"},                  {"a%c%e", "abxcde", "1"}, {"a%c%e", "abxcdf", "0"},
      {"%b%", "ABC", "1"},  {"_\xC3\xA9", "x\xC3\xA9", "1"}, {"%\xC3\xA9", "x\xC3\xA9", "1"},
      {"a%", "\xC3\xA9", "0"}, {"%a_", "aab", "1"},         {"%%%a", "ba", "1"},  {"a%%", "a", "1"},
      // A literal anywhere: its first byte's other case, bytes one bit
      // apart that are no letters, the literal at the very end or longer
      // than the subject.
      {"%Bc%", "xabCd", "1"}, {"%@%", "a`b", "0"},         {"%`%", "a@b", "0"},  {"%[%", "a{b", "0"},
      {"%cd%", "abcD", "1"},  {"%bcd%", "abc", "0"},        {"%bb%", "abab", "0"}, {"%ab%", "aab", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(like(c.pat, c.subject), c.want) << c.pat << " / " << c.subject;
}

TEST(Pattern, LikeEscape) {
  EXPECT_EQ(like("a\\%c", "a%c", '\\'), "1");
  EXPECT_EQ(like("a\\%c", "abc", '\\'), "0");
  EXPECT_EQ(like("ab\\", "ab", '\\'), "0");
  EXPECT_EQ(like("ab\\", "ab\\", '\\'), "0");
  EXPECT_EQ(like("%x_%", "ax_b", 'x'), "1");
  EXPECT_EQ(like("%x_%", "axyb", 'x'), "0");
  // An escape that does not occur leaves the cheap shapes in charge.
  EXPECT_EQ(like("a%", "abc", '#'), "1");
}

// A pattern is read once and kept for the rows after it: one that comes
// back with another escape, or one in the same buffer rewritten, is read
// again.
TEST(Pattern, LikeReadsAChangedPatternAgain) {
  struct Step { const char* pat; std::optional<uint32_t> esc; const char* subject; const char* want; } steps[] = {
      {"a\\%c", '\\', "a%c", "1"}, {"a\\%c", std::nullopt, "a%c", "0"}, {"a\\%c", std::nullopt, "a\\xc", "1"},
      {"a\\%c", '\\', "a\\xc", "0"}, {"%x%", std::nullopt, "row7x", "1"}, {"%x%", std::nullopt, "row8y", "0"},
      {"%y%", std::nullopt, "row8y", "1"}, {"%x", std::nullopt, "row7x", "1"}, {"x%", std::nullopt, "row7x", "0"},
  };
  std::string buffer;
  for (const auto& st : steps) {
    buffer.assign(st.pat);
    EXPECT_EQ(like(buffer, st.subject, st.esc), st.want) << st.pat << " / " << st.subject;
  }
}

TEST(Pattern, Glob) {
  struct Case { const char* pat; const char* subject; const char* want; } cases[] = {
      {"abc", "ABC", "0"},    {"[a-c]", "b", "1"},   {"[^a-c]", "b", "0"}, {"[]]", "]", "1"},
      {"[a-]", "-", "1"},     {"[a-c", "b", "0"},    {"*b?", "abcbc", "1"}, {"*b?", "abcb", "0"},
      {"*bc", "abcbc", "1"},  {"*bc", "abcbd", "0"}, {"a*", "a", "1"},     {"?", "\xC3\xA9", "1"},
      {"[\xC3\xA0-\xC3\xAA]", "\xC3\xA9", "1"},     {"[^]]", "a", "1"},   {"*[0-9]*", "ab3c", "1"},
      {"*[0-9]*", "abc", "0"}, {"a[b-]c", "a-c", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.pat, c.subject), c.want) << c.pat << " / " << c.subject;
}

TEST(Pattern, NulCutsAndLimits) {
  EXPECT_EQ(like("ab", std::string_view("ab\0c", 4)), "1");
  EXPECT_EQ(glob(std::string_view("ab\0x", 4), "ab"), "1");
  EXPECT_EQ(like(std::string(50000, '%'), "x"), "1");
  EXPECT_EQ(like(std::string(50001, 'a'), "x"), "Runtime error: LIKE or GLOB pattern too complex");
  std::string cut = "a" + std::string(1, '\0') + std::string(49999, 'a');
  EXPECT_EQ(glob(cut, "a"), "Runtime error: GLOB pattern too complex");
}

TEST(Pattern, EarlyExitWhenLiteralMissing) {
  EXPECT_EQ(pattern_compare("%x%", "abcdef", kLikeInfo, std::nullopt), PatternResult::NoWildcardMatch);
  EXPECT_EQ(pattern_compare("%x%", "abxdef", kLikeInfo, std::nullopt), PatternResult::Match);
  // Long subjects without the literal fail fast; with it the single restart
  // point keeps the work linear in practice.
  std::string big(100000, 'a');
  EXPECT_EQ(like("%b%", big), "0");
  EXPECT_EQ(like("%a%b", big), "0");
}

// The name argument of the struct and union functions: a string literal,
// its surrounding apostrophes removed and inner doubled ones kept.
#include <gtest/gtest.h>

#include "../../parse_helpers.h"
#include "quarn_core/translate/expr/structured_values.h"

namespace quarn_test {
namespace {

using quarn_core::translate::extract_string_literal;

TEST(StructuredValueNames, StringLiteralArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {"'x'", "x"},
      {"'''a'''", "a"},
      {"'it''s'", "it''s"},
      {"''", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = extract_string_literal(parse_expr(text));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want);
  }
  for (const char* text : {"1", "x", "('x')", "'a' || 'b'"}) {
    SCOPED_TRACE(text);
    auto got = extract_string_literal(parse_expr(text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Parse error: expected a string literal argument");
  }
}

}  // namespace
}  // namespace quarn_test

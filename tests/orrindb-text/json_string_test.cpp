/*
 * Checks how text is appended as a quoted JSON string, and what becomes of bytes that are not
 * valid UTF-8.
 */
#include "orrindb-text/json_string.h"

#include <gtest/gtest.h>

namespace orrindb_text {
namespace {

std::string quoted(std::string_view s, IllFormed ill_formed = IllFormed::Keep) {
  std::string out;
  append_json_string(out, s, ill_formed);
  return out;
}

TEST(JsonString, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(quoted(""), R"("")");
  EXPECT_EQ(quoted("say \"hi\" \\ /"), R"("say \"hi\" \\ /")");
  EXPECT_EQ(quoted("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  // The explicit length keeps the leading NUL in the view. 0x7f stays as it is.
  EXPECT_EQ(quoted(std::string_view("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(quoted("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
}

TEST(JsonString, IllFormedBytesKeptOrEachReplaced) {
  EXPECT_EQ(quoted("a\xE2\x82z"), "\"a\xE2\x82z\"");
  // The two bytes of the cut-off sequence give two U+FFFD, one for each byte.
  EXPECT_EQ(quoted("a\xE2\x82z", IllFormed::Replace), "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"");
  EXPECT_EQ(quoted("\xC3\xA9\n", IllFormed::Replace), "\"\xC3\xA9\\n\"");
}

}  // namespace
}  // namespace orrindb_text

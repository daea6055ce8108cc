// JSON and JSON5 text to JSONB: the bytes produced and the positioned errors.
#include <gtest/gtest.h>

#include "json_test_util.h"
#include "quarn_core/json/jsonb.h"

using namespace quarn_core::json;
using json_test::hex;

// The low half of the first byte is the element type and the high half the payload size, so {a:1}
// is 4C, then 17 61 for the key and 13 31 for the value. A size above 11 moves to a following
// byte: twelve letters start with C7 0C. Numbers keep their spelling, "5." included, except that a
// leading '+' is dropped. Strings keep their escapes undecoded, and one JSON5 escape or a raw tab
// is enough to change the type from 8 or 7 to 9.
TEST(JsonReader, ProducesTheExpectedElements) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"[]", "0B"},
      {"{}", "0C"},
      {" null ", "00"},
      {"NaN", "00"},
      {"nan", "00"},
      {"true", "01"},
      {"[1,]", "2B1331"},
      {"{a:1}", "4C17611331"},
      {"{'a':1,}", "4C17611331"},
      {"+1", "1331"},
      {"+1.5", "35312E35"},
      {"+.5", "262E35"},
      {"+0x10", "4430783130"},
      {"0x1F", "4430783146"},
      {"-0x1f", "542D30783166"},
      {".5", "262E35"},
      {"5.", "26352E"},
      {"1e5", "3531653"
               "5"},
      {"-0", "232D30"},
      {"-Infinity", "962D392E30652B393939"},
      {"'a\\vb'", "49615C7662"},
      {"'a\\nb'", "48615C6E62"},
      {"'a\\vb\\nc'", "79615C76625C6E63"},
      {"\"a\tb\"", "39610962"},
      {"'say \"hi\"'", "87736179202268692"
                      "2"},
      {"'say \"hi\"\\n'", "A97361792022686922"
                          "5C6E"},
      {"\"abcdefghijkl\"", "C70C6162636465666768696A6B6C"},
      {"/* c */ [1 // x\n]", "2B1331"},
      {"{\\\":1}", "5C285C221331"},  // unquoted key opening with an escape
      {"{a/*c*/:1}", "4C17611331"},      // a comment ends an unquoted key
      {"{a//c\n:1}", "4C17611331"},
      {"{ab /**/ : 1}", "5C2761621331"},
  };
  for (const auto& c : cases) {
    auto j = Jsonb::from_str(c.text);
    ASSERT_TRUE(j) << c.text << ": " << j.error().message;
    EXPECT_EQ(hex(j->data()), c.bytes) << c.text;
  }
}

TEST(JsonReader, ReportsMessageAndPosition) {
  struct Case {
    const char* text;
    const char* message;
    long position;  // -1: none
  } cases[] = {
      {"", "Unexpected input after json", -1},
      {"   ", "Unexpected end of input", 3},
      {"1 x", "Unexpected input after json", 2},
      {"[,1]", "Unexpected character", 1},
      {"[1,,2]", "Two commas in a row", 3},
      {"[1", "Unexpected end of input", 2},
      {"[1,", "Unexpected end of input after comma", 3},
      {"{'a' 1}", "Expected : after object key", 5},
      {"{'a':1 'b':2}", "Should be , or }}", 7},
      {"{'a':1,,}", "Two commas in a row", 7},
      {"{'a':1,", "Unexpected end of input after comma in object", 7},
      {"{", "Unexpected end of input", 1},
      {"0x", "Invalid hex digit", 2},
      {"01", "Leading zero is not allowed", 1},
      {"1e", "malformed JSON", 2},
      {"-", "Not a digit", 1},
      {".", "Not a digit", 1},
      {"1.2.3", "Unexpected input after json", 3},
      {"Inf", "incomplete infinity", 0},
      {"Infinite", "Invalid number", 0},
      {"nul", "Expected null or nan", 0},
      {"NULL", "Expected null or nan", 0},
      {"tru", "Expected true", 0},
      {"fals", "Expected false", 0},
      {"'it''s'", "Unexpected input after json", 4},
      {"\"abc", "Unexpected end of input", 4},
      {"\"a\\q\"", "Invalid escape sequence", 4},
      {"\"\\u12x4\"", "Invalid unicode escape sequence", 3},
      {"\"\\u1", "Incomplete unicode escape sequence", 3},
      {"\"\\xZ1\"", "Invalid hex escape sequence", 3},
      {"\"\\x1", "Incopmlete hex escape sequence", 3},
      {"{ab\"c:1}", "Unexpected input", 4},
      {"@", "Unexpected character", 0},
      {"[1 /* open", "Expected , or ]", 3},
  };
  for (const auto& c : cases) {
    auto j = Jsonb::from_str(c.text);
    ASSERT_FALSE(j) << c.text;
    EXPECT_EQ(j.error().message, c.message) << c.text;
    // No position is an empty optional, so it needs its own check; -1 cast to size_t would be
    // compared as a huge offset.
    if (c.position < 0)
      EXPECT_FALSE(j.error().position) << c.text;
    else
      EXPECT_EQ(j.error().position, static_cast<size_t>(c.position)) << c.text;
  }
}

TEST(JsonReader, NestingLimitIs500Containers) {
  // Builds n containers around a 0, which does not count as a level. Each object needs a key
  // before the next value, and everything is closed so that depth is the only possible error.
  auto nested = [](size_t n, char open, char close) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += open == '{' ? "{\"a\":" : "[";
    s += "0";
    for (size_t i = 0; i < n; ++i) s.push_back(close);
    return s;
  };
  EXPECT_TRUE(Jsonb::from_str(nested(500, '[', ']')));
  EXPECT_EQ(Jsonb::from_str(nested(501, '[', ']')).error().message, "Too deep");
  EXPECT_TRUE(Jsonb::from_str(nested(500, '{', '}')));
  EXPECT_EQ(Jsonb::from_str(nested(501, '{', '}')).error().message, "Too deep");
}

// In this mode the input is not parsed as JSON but becomes the content of one string. The test
// fixes no particular text type, only that unescaping the payload gives back the backslash, quote
// and newline exactly.
TEST(JsonReader, AsStringModeKeepsTheTextExactly) {
  std::string text = "a\\b\"c\n";
  auto j = Jsonb::from_str_with_mode(text, JsonConvMode::AsString);
  ASSERT_TRUE(j);
  auto [h, hl] = *j->read_header(0);
  ASSERT_TRUE(is_text_type(h.element_type));
  // The payload starts right after the header, whose length read_header returns beside it.
  std::string_view content(reinterpret_cast<const char*>(j->data().data() + hl), h.payload_size);
  EXPECT_EQ(unescape_string(content), text);
}

// A surrogate pair becomes one four-byte character, while a lone half or an escape with bad digits
// vanishes. A backslash at the very end is kept. CRLF counts as a single line continuation, and
// U+2027, the neighbour of U+2028, keeps its backslash, so all three bytes must be compared.
TEST(JsonReader, UnescapeString) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\u00e9", "a\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\ud83dx", "x"},
      {"\\ude00y", "y"},
      // JSON5 escapes and line continuations (LF, CR, CRLF, U+2028, U+2029)
      {"\\'\\v", "'\v"},
      {"a\\\nb\\\rc\\\r\nd\\\xe2\x80\xa8" "e\\\xe2\x80\xa9" "f", "abcdef"},
      {"\\\xe2\x80\xa7", "\\\xe2\x80\xa7"},
      {"\\x41\\n\\t\\\"\\\\\\/", "A\n\t\"\\/"},
      {"end\\", "end\\"},
      {"\\uZZZZ!", "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_string(c.in), c.out) << c.in;
  // Kept out of the table because the result holds a NUL: as a C string the expected value would
  // end after the "a".
  EXPECT_EQ(unescape_string(std::string_view("a\\0b", 4)), std::string("a\0b", 3));
}

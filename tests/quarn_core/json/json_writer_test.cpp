// JSONB to JSON text: canonical forms of every JSON5 element, escaping, and
// the compact and indented layouts.
#include <gtest/gtest.h>

#include "json_test_util.h"
#include "quarn_core/json/jsonb.h"

using namespace quarn_core::json;
using json_test::unhex;

// The first byte of an element holds its type in the low four bits and its payload size in the
// high four; size codes from 12 up announce size bytes that follow. So 262E35 is type 6 with the
// two bytes ".5", and the writer adds the zero that JSON demands. C412 carries 18 bytes of hex
// text, which still fit 64 bits; one more digit, in C413, reaches 2^64 and turns into 9.0e999.
TEST(JsonWriter, RendersCanonicalJson) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"4B13314C176101", "[1,{\"a\":true}]"},
      {"0B", "[]"},
      {"4430783146", "31"},
      {"542D30783166", "-31"},
      {"542B30783130", "16"},
      {"C412307846464646464646464646464646464646", "18446744073709551615"},
      {"C41330783130303030303030303030303030303030", "9.0e999"},
      {"C4142D30783130303030303030303030303030303030", "-9.0e999"},
      {"262E35", "0.5"},
      {"362D2E35", "-0.5"},
      {"26352E", "5.0"},
      {"46312E6535", "1.0e5"},
      {"86392E30652B393939", "9.0e+999"},
      {"1431", "1"},
      {"476122625C", "\"a\\\"b\\\\\""},
      {"4761225C22", "\"a\\\"\\\\\\\"\""},
      {"48615C2262", "\"a\\\"b\""},
      {"5969745C2773", "\"it's\""},  // TEXT5 it\'s
      {"495C783431", "\"\\u0041\""},
      {"295C30", "\"\\u0000\""},
      {"295C76", "\"\\u000b\""},
      {"49615C0A62", "\"ab\""},
      {"39610962", "\"a\\tb\""},
      {"2A611F", "\"a\\u001f\""},
      {"3761085C", "\"a\\b\\\\\""},
      {"2981FF", "\"\xc2\x81\xc3\xbf\""},
      {"3A615C6E", "\"a\\\\n\""},
  };
  for (const auto& c : cases) {
    // The constructor takes raw bytes and the test does not call validate_element, so the cases
    // show what the writer alone accepts. 2981FF is not UTF-8, yet each payload byte comes out as
    // the code point of its value.
    Jsonb j(unhex(c.bytes));
    auto t = j.to_string();
    ASSERT_TRUE(t) << c.bytes << ": " << t.error().text();
    EXPECT_EQ(*t, c.text) << c.bytes;
  }
}

TEST(JsonWriter, PrettyLayout) {
  Jsonb j = json_test::parse("[1,{\"a\":true}]");
  // nullopt selects four spaces per level. An empty container still puts its closing bracket on a
  // line of its own.
  EXPECT_EQ(*j.to_string_pretty(std::nullopt), "[\n    1,\n    {\n        \"a\": true\n    }\n]");
  EXPECT_EQ(*json_test::parse("[]").to_string_pretty(std::nullopt), "[\n]");
  EXPECT_EQ(*json_test::parse("[[]]").to_string_pretty(std::nullopt), "[\n    [\n    ]\n]");
  EXPECT_EQ(*json_test::parse("{\"a\":[1]}").to_string_pretty("\t"), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
}

TEST(JsonWriter, RefusesMalformedElements) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"2C13311331", "malformed JSON"},
      {"4431473147", "malformed JSON"},
      {"4430783147", "Failed to parse hex digit: 1G"},
      {"142D", "malformed JSON"},
      {"162E", "Integer is less then 2 chars: ."},
      {"262F35", "Unable to serialize float5: /5"},
      {"5331", "Invalid JSONB: number extends beyond data"},
      {"5761", "Invalid JSONB: string extends beyond data"},
      {"1780", "Failed to serialize string!"},
      {"1331FF", nullptr},  // bytes after the root are ignored
  };
  for (const auto& c : cases) {
    Jsonb j(unhex(c.bytes));
    auto t = j.to_string();
    if (!c.error) {
      EXPECT_TRUE(t) << c.bytes;
      continue;
    }
    ASSERT_FALSE(t) << c.bytes << " gave " << *t;
    EXPECT_EQ(t.error().text(), c.error) << c.bytes;
  }
}

TEST(JsonWriter, ShortInfinityTouchesOnlyInfinityElements) {
  // The string holds the same text that Infinity renders to, so a replacement run over the
  // finished output would change it too. Only the two numbers may become 9e999.
  Jsonb j = json_test::parse("[Infinity,-Infinity,\"9.0e+999\"]");
  EXPECT_EQ(*j.to_string(), "[9.0e+999,-9.0e+999,\"9.0e+999\"]");
  EXPECT_EQ(*j.to_string_short_infinity(std::nullopt), "[9e999,-9e999,\"9.0e+999\"]");
}

// The strict JSON reader and record decoder: the reader's messages, the
// rendering of values met, positions, duplicates and the nesting limit.
#include <gtest/gtest.h>

#include "tessor/src/json_decode.h"
#include "tessor/src/json_write.h"
#include "tessor/src/model.h"
#include "tessor/src/recommendation.h"
#include "tessor/src/summary.h"

using namespace tessor;

namespace {

// The text reader's message for a document, or "" when it reads.
std::string read_error(std::string_view text) {
  auto r = read_json_text(text);
  // The same text is passed again so that the error can be described by line and column.
  return r ? "" : r.error().describe(text);
}

// Runs any record decoder through decode_text and keeps just its message, which carries the
// position in the text.
template <class F>
std::string decode_error(std::string_view text, F&& decode) {
  // The decoded value is replaced by a dummy 0, so decoders with different result types share one
  // decode_text<int>; an error passes through unchanged.
  auto r = decode_text<int>(text, [&](const JsonNode& n) -> Decoded<int> {
    auto v = decode(n);
    if (!v) return std::unexpected(v.error());
    return 0;
  });
  return r ? "" : r.error();
}

// Drops the value and keeps the error, which gives every decoder the one signature that the case
// table's function pointer needs.
template <class T>
Decoded<bool> ok_of(Decoded<T> v) {
  if (!v) return std::unexpected(v.error());
  return true;
}

}  // namespace

TEST(JsonReader, SyntaxMessagesWithPositions) {
  // Lines and columns count from 1. When the text ends too early the column is one past its last
  // character, so "" gives 1 and "tru" gives 4. Otherwise it is mostly the offending character, as
  // the bracket in "[1,]" at 4, while a number out of range is reported where it starts.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1\n \"b\":2}", "expected `,` or `}` at line 2 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(JsonReader, NumbersStringsAndNesting) {
  // The first two are the largest unsigned and the smallest signed 64-bit integers and keep
  // integer kinds; one past the former becomes a float. 3.0 is a float because of how it is
  // written, and -0 because an integer cannot hold a negative zero. The escaped surrogate pair
  // must join into a single character.
  auto n = read_json_text(R"([18446744073709551615, -9223372036854775808, 18446744073709551616, 3.0, -0, "\u00e9\ud834\udd1e"])");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->items[0].kind, JsonNode::Kind::UInt);
  EXPECT_EQ(n->items[1].kind, JsonNode::Kind::Int);
  EXPECT_EQ(n->items[2].kind, JsonNode::Kind::Float);  // beyond 64 bits
  EXPECT_EQ(n->items[3].kind, JsonNode::Kind::Float);
  EXPECT_EQ(n->items[4].kind, JsonNode::Kind::Float);
  EXPECT_EQ(n->items[5].text, "é𝄞");

  // A number too small for a double reads as zero, while one too large is an error. The comparison
  // does not tell -0.0 from 0.0.
  auto tiny = read_json_text("-1e-999");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->float_value, 0.0);
  // The leading zeros take off a few dozen powers of ten, far too few to bring an exponent of 999
  // back into the range of a double.
  EXPECT_EQ(read_error("0.00000000000000000000000000000000001e999"), "number out of range at line 1 column 1");

  // 128 open brackets are the deepest that still read; the 129th is refused at its own column.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(read_error(deep), "");
  std::string deeper(129, '[');
  deeper += std::string(129, ']');
  EXPECT_EQ(read_error(deeper), "recursion limit exceeded at line 1 column 129");

  // The same limit holds for in-memory values.
  Json v = Json::array();
  // Starts from an empty array and wraps it 129 times, giving 130 levels. Values built in memory
  // have no text, so the message comes without a position.
  for (int i = 0; i < 129; ++i) v = Json::array({v});
  auto node = node_from_json(v);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message, "recursion limit exceeded");
}

TEST(JsonDecode, ValuesMetAndExpectations) {
  struct Case {
    const char* text;
    // A plain function pointer, which works because the lambdas below capture nothing.
    Decoded<bool> (*decode)(const JsonNode&);
    const char* message;
  };
  auto i64 = [](const JsonNode& n) -> Decoded<bool> { return ok_of(decode_i64(n)); };
  auto u64 = [](const JsonNode& n) -> Decoded<bool> { return ok_of(decode_u64(n)); };
  auto u32 = [](const JsonNode& n) -> Decoded<bool> { return ok_of(decode_u32(n)); };
  auto f64 = [](const JsonNode& n) -> Decoded<bool> { return ok_of(decode_f64(n)); };
  auto str = [](const JsonNode& n) -> Decoded<bool> { return ok_of(decode_string(n)); };
  auto sev = [](const JsonNode& n) -> Decoded<bool> { return ok_of(decode_severity(n)); };
  // "invalid type" means the wrong kind of value, and "invalid value" the right kind outside the
  // range: 3.0 is the wrong type for i64 although it is whole, while 9223372036854775808 is an
  // integer one past the i64 maximum. Floats are shown without an exponent, so 1e20 appears
  // written out. A severity may be a string or a map with a single key, whose value must then be
  // null.
  const Case cases[] = {
      {"1.5", i64, "invalid type: floating point `1.5`, expected i64"},
      {"3.0", i64, "invalid type: floating point `3.0`, expected i64"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"null", str, "invalid type: null, expected a string"},
      {"\"x\"", f64, "invalid type: string \"x\", expected f64"},
      {"true", str, "invalid type: boolean `true`, expected a string"},
      {"3", str, "invalid type: integer `3`, expected a string"},
      {"{}", str, "invalid type: map, expected a string"},
      {"[]", str, "invalid type: sequence, expected a string"},
      {"1e20", str, "invalid type: floating point `100000000000000000000.0`, expected a string"},
      {"\"High\"", sev, "unknown variant `High`, expected one of `info`, `low`, `medium`, `high`"},
      {"{\"high\":1}", sev, "invalid type: integer `1`, expected unit"},
      {"{}", sev, "invalid value: map, expected map with a single key"},
      {"3", sev, "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) {
    auto node = read_json_text(c.text);
    ASSERT_TRUE(node) << c.text;
    auto r = c.decode(*node);
    // Every row must fail; without this stop, the error would be read from a result that has none.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  auto high = read_json_text("{\"high\":null}");
  // The map form with null names the same value as the plain string "high".
  EXPECT_EQ(decode_severity(*high), Severity::High);
  // Two names are joined by "or" alone, unlike the four severities above, which are introduced by
  // "one of".
  EXPECT_EQ(one_of(std::vector<std::string_view>{"a", "b"}), "`a` or `b`");
}

TEST(JsonDecode, RecordsFromTextCarryPositions) {
  EXPECT_EQ(decode_error("{\"template_id\":\"a\",\n\"template_id\":\"b\"}", decode_summary),
            "duplicate field `template_id` at line 2 column 1");
  // A missing field is known just when the object ends, so the position is that of the closing
  // brace, column 11.
  EXPECT_EQ(decode_error("{\"args\":{}}", decode_summary), "missing field `template_id` at line 1 column 11");
  // A value of the wrong type is reported where the value starts, after the 15 characters of
  // brace, key and colon.
  EXPECT_EQ(decode_error("{\"template_id\":7}", decode_summary),
            "invalid type: integer `7`, expected a string at line 1 column 16");
  EXPECT_EQ(decode_error("[]", decode_summary), "invalid length 0, expected struct Summary with 2 elements at line 1 column 2");
  // The position is the closing bracket at column 10 and not the extra element at 9.
  EXPECT_EQ(decode_error("[\"t\",{},3]", decode_summary),
            "invalid length 3, expected fewer elements in array at line 1 column 10");
  EXPECT_EQ(decode_error("\"s\"", decode_summary), "invalid type: string \"s\", expected struct Summary at line 1 column 1");
  // args may be left out of the array form, whereas the empty array above fails because
  // template_id is required.
  EXPECT_EQ(decode_error("[\"t\"]", decode_summary), "");
  EXPECT_EQ(decode_error(R"({"kind":"llm","kind":"builtin"})", decode_origin), "duplicate field `kind` at line 1 column 15");
  // The first model starts at column 15 and the repeat at 27, so a repeat is caught for later keys
  // as well as for the tag.
  EXPECT_EQ(decode_error(R"({"kind":"llm","model":"a","model":"b"})", decode_origin),
            "duplicate field `model` at line 1 column 27");
  EXPECT_EQ(decode_error(R"({"analyzer":"a","analyzer":"b"})", decode_recommendation),
            "duplicate field `analyzer` at line 1 column 17");
}

TEST(JsonWrite, CompactSortedShortest) {
  // The keys are given out of order and come out sorted. The floats probe where the form changes:
  // 1e15 is written in full with ".0", 1e16 with an exponent, 0.0001 plainly and 1.5e-7 with an
  // exponent. A NaN becomes null, and of the two control characters 0x01 is escaped while 0x7f is
  // written as it is.
  Json v = {{"b", 40.0}, {"a", Json::array({1, -2, 0.85, 1e20, 1.5e-7, 0.0001, 1e16, 1e15})},
            {"c", "q\"\\\n\x01\x7f é"}, {"d", nullptr}, {"e", std::nan("")}};
  EXPECT_EQ(write_json(v),
            "{\"a\":[1,-2,0.85,1e20,1.5e-7,0.0001,1e16,1000000000000000.0],\"b\":40.0,"
            "\"c\":\"q\\\"\\\\\\n\\u0001\x7f é\",\"d\":null,\"e\":null}");
  // The plain form has no exponent and no trailing ".0", so 1.0 gives "1" where write_json would
  // give "1.0".
  EXPECT_EQ(format_plain_float(0.4), "0.4");
  EXPECT_EQ(format_plain_float(1.0), "1");
  EXPECT_EQ(format_plain_float(1e20), "100000000000000000000");
  EXPECT_EQ(format_json_float(0.6666666666666666), "0.6666666666666666");
}

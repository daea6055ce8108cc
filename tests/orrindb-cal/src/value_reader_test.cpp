/*
 * Checks how JSON text is read into query values, parameters, stored queries and templates, and
 * plain JSON objects and lists. Most cases compare either the value read or the exact refusal
 * message, so the wording of errors is part of what is fixed here. Records can be given as an
 * object with named fields or as an array in a set order, and both forms are covered. One test
 * sends values through write_json and back, which ties the reader to the writer.
 */
#include "orrindb-cal/src/value_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orrindb-cal/src/ast_json.h"

namespace orrindb_cal {
namespace {

// Folds success and failure into one string, so that a single table can hold both. It uses the
// bare message, without the line and column that to_string() adds.
std::string value_result(std::string_view json) {
  auto r = read_value(json);
  if (!r) return "error: " + r.error().message;
  return r->debug();
}

TEST(CalValueReader, Values) {
  // The field order is free and unknown fields are skipped, but a repeated kind or value is
  // refused. A kind may also be an index counted from 0: 1 is number, 2 boolean and 4 hash, so 6
  // is out of range. Indexes work for elements inside an array value, while the same
  // {"kind":2,"value":true} at the top level is refused. In the array form, ["string"] is reported
  // as length 1, tag included, but ["string","a","b"] as length 2, which counts what follows the
  // tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"string","value":"a"})", "String { value: \"a\" }"},
      {R"({"value":"a","kind":"string"})", "String { value: \"a\" }"},
      {R"( {"kind":"string","value":"a","extra":[1,{"x":2}]} )", "String { value: \"a\" }"},
      {R"({"kind":"number","value":3})", "Number { value: 3.0 }"},
      {R"({"kind":"number","value":-12345678901234567890})", "Number { value: -1.2345678901234567e19 }"},
      {R"({"kind":"number","value":2.5e-3})", "Number { value: 0.0025 }"},
      {R"({"kind":"boolean","value":false})", "Boolean { value: false }"},
      {R"({"kind":"hash","value":"ab"})", "Hash { value: \"ab\" }"},
      {R"({"kind":"parameter","name":"p","value":1})", "Parameter { name: \"p\" }"},
      {R"({"kind":"array","values":[{"kind":"string","value":"a"},["number",1],{"kind":2,"value":true},[4,"h"]]})",
       "Array { values: [String { value: \"a\" }, Number { value: 1.0 }, Boolean { value: true }, Hash { value: \"h\" }] }"},
      {R"(["string","x"])", "String { value: \"x\" }"},
      // refusals
      {R"({"value":"a"})", "error: missing field `kind`"},
      {R"({"kind":"string","kind":"string","value":"a"})", "error: duplicate field `kind`"},
      {R"({"kind":"string","value":"a","value":"b"})", "error: duplicate field `value`"},
      {R"({"kind":"string"})", "error: missing field `value`"},
      {R"({"kind":"array","value":[]})", "error: missing field `values`"},
      {R"({"kind":"String","value":"a"})",
       "error: unknown variant `String`, expected one of `string`, `number`, `boolean`, `array`, `hash`, `parameter`"},
      {R"({"kind":2,"value":true})", "error: invalid type: integer `2`, expected variant identifier"},
      {R"({"kind":"array","values":[{"kind":6,"value":1}]})",
       "error: invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"kind":"array","values":[{"kind":-1,"value":1}]})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"array","values":[{"kind":1.5,"value":1}]})",
       "error: invalid type: floating point `1.5`, expected variant identifier"},
      {R"(["string"])", "error: invalid length 1, expected struct variant Value::String with 1 element"},
      {R"(["number"])", "error: invalid length 1, expected struct variant Value::Number with 1 element"},
      {R"(["string","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"([])", "error: missing field `kind`"},
      {R"("a")", "error: invalid type: string \"a\", expected internally tagged enum Value"},
      {R"(5)", "error: invalid type: integer `5`, expected internally tagged enum Value"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum Value"},
      {R"({"kind":"number","value":null})", "error: invalid type: null, expected f64"},
      {R"({"kind":"number","value":"1"})", "error: invalid type: string \"1\", expected f64"},
      {R"({"kind":"string","value":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"kind":"boolean","value":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"array","values":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"kind":"string","value":"a"} x)", "error: trailing characters"},
      {R"({"kind":"string","value":"a)", "error: EOF while parsing a string"},
      {R"({"kind":"string",})", "error: trailing comma"},
      {R"({"kind":"number","value":1e999})", "error: number out of range"},
      {"{\"kind\":\"string\",\"value\":\"\xFF\"}", "error: invalid unicode code point"},
      {R"({"kind":"string","value":"\ud800"})", "error: unexpected end of hex escape"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(value_result(json), want) << json;
}

TEST(CalValueReader, ErrorsCarryWhereReadingStopped) {
  // The missing field is known only when the object closes, so the position is that of the brace:
  // third line, first column.
  auto r = read_value("{\n  \"kind\": \"string\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `value` at line 3 column 1");
}

TEST(CalValueReader, QueryParams) {
  // The unknown field x is ignored, as it is for values.
  auto obj = read_query_param(R"({"name":"user","default":{"kind":"number","value":10},"x":1})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (QueryParam{"user", Value::of_number(10)}));
  // The array form holds the name, then the default, and must give the same parameter as the
  // object form.
  auto arr = read_query_param(R"(["user", {"kind":"number","value":10}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *obj);
  // A default that is left out and one that is null both read as no default. In the array form the
  // null has to be written, because ["u"] alone is refused below.
  for (const char* none : {R"({"name":"u"})", R"({"name":"u","default":null})", R"(["u", null])"}) {
    auto p = read_query_param(none);
    ASSERT_TRUE(p) << none;
    EXPECT_FALSE(p->default_value);
  }
  // A duplicate is refused even when both defaults are null, so the reader tracks whether a field
  // was seen and not whether it holds a value. Too few array elements give a length error, but a
  // third element counts as trailing characters.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"default":null})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","default":null,"default":null})", "duplicate field `default`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"(["u"])", "invalid length 1, expected struct QueryParam with 2 elements"},
      {R"([])", "invalid length 0, expected struct QueryParam with 2 elements"},
      {R"(["u", null, 1])", "trailing characters"},
      {R"("u")", "invalid type: string \"u\", expected struct QueryParam"},
  };
  for (const auto& [json, want] : refusals) {
    auto p = read_query_param(json);
    ASSERT_FALSE(p) << json;
    EXPECT_EQ(p.error().message, want) << json;
  }
  // One list may mix the object and array forms.
  auto list = read_query_params(R"([{"name":"a"},["b",{"kind":"string","value":"x"}]])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // The unknown field nom is skipped, so what gets reported is the absent name. One bad element
  // refuses the whole list.
  auto bad_list = read_query_params(R"([{"name":"a"},{"nom":"b"}])");
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad_list.error().message, "missing field `name`");
}

TEST(CalValueReader, WhatTheWriterProducesReadsBackEqual) {
  // Picks values that are easy to lose in text: quotes, a backslash, a newline, a control byte,
  // UTF-8 bytes, the smallest positive double and empty or nested arrays. The space after \x01
  // also ends the hex escape, which would otherwise take in the c and a that follow.
  const std::vector<Value> values = {
      Value::string("a \"quoted\" \\ text\n\x01 caf\xC3\xA9"), Value::of_number(0.1), Value::of_number(-0.0),
      Value::of_number(1e300), Value::of_number(5e-324), Value::of_number(123456789012345.0),
      Value::of_boolean(true), Value::hash("deadbeef"), Value::parameter("p"),
      Value::array({Value::array({}), Value::array({Value::string("x"), Value::of_number(2)})})};
  for (const Value& v : values) {
    std::string text;
    write_json(text, v);
    auto back = read_value(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v) << text;
    // The same value goes through again as a parameter's default, because the writer and reader
    // have separate overloads and functions for parameters.
    QueryParam p{"name", v};
    std::string ptext;
    write_json(ptext, p);
    auto pback = read_query_param(ptext);
    ASSERT_TRUE(pback) << ptext;
    EXPECT_EQ(*pback, p);
  }
  // NaN is the exception to the round trip: it is written as null, and a number value refuses
  // null.
  std::string nan_text;
  write_json(nan_text, Value::of_number(NAN));
  EXPECT_EQ(nan_text, R"({"kind":"number","value":null})");
  EXPECT_FALSE(read_value(nan_text));
}

TEST(CalValueReader, FieldReaders) {
  // The result has two layers: the outer one says whether reading succeeded, the inner optional
  // whether there was a value. The parse is dereferenced unchecked, so each literal passed in must
  // be valid JSON.
  auto u = [](const char* json) { return read_optional_u64(*parse_json(json)); };
  // A null is a successful read of no value, not an error.
  EXPECT_EQ(*u("null"), std::nullopt);
  EXPECT_EQ(*u("18446744073709551615"), 18446744073709551615ull);
  // Negative zero is accepted as 0, while -5 is refused as a value out of range and not as a wrong
  // type.
  EXPECT_EQ(*u("-0"), 0u);
  EXPECT_EQ(u("-5").error().message, "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(u("1.5").error().message, "invalid type: floating point `1.5`, expected u64");
  // The way a number is written decides its kind: 1e3 is a whole number, but the exponent makes it
  // a floating point, so it is refused.
  EXPECT_EQ(u("1e3").error().message, "invalid type: floating point `1000.0`, expected u64");
  // This is one more than the largest uint64_t. It no longer fits an integer and is read as a
  // double, which is why the message shows a rounded value.
  EXPECT_EQ(u("18446744073709551616").error().message, "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(u("\"1\"").error().message, "invalid type: string \"1\", expected u64");
  EXPECT_EQ(read_optional_string(*parse_json("7")).error().message, "invalid type: integer `7`, expected a string");
  // The message names the offending element, here the second, and not the list.
  EXPECT_EQ(read_string_list(*parse_json("[\"a\",1]")).error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_string_list(*parse_json("{}")).error().message, "invalid type: map, expected a sequence");
}

TEST(CalValueReader, StoredRecords) {
  auto q = read_persisted_query(R"({"body":"RECALL facts","other":1})");
  ASSERT_TRUE(q);
  // Only body is required. The rest fall back to no parameters, an empty description and no times.
  EXPECT_EQ(*q, (PersistedQuery{"RECALL facts", {}, "", std::nullopt, std::nullopt}));
  auto full = read_persisted_query(
      R"({"updated_at":5,"params":[{"name":"u"}],"description":"d","last_run_at":null,"body":"b"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->params.size(), 1u);
  EXPECT_EQ(full->updated_at, 5u);
  EXPECT_EQ(full->description, "d");
  EXPECT_EQ(read_persisted_query(R"({"params":[]})").error().message, "missing field `body`");
  EXPECT_EQ(read_persisted_query(R"({"body":"a","body":"b"})").error().message, "duplicate field `body`");

  // A template is stricter than a query: description and grain_types must both be present, though
  // the next array cases show that the list itself may be empty.
  auto t = read_persisted_template(R"({"source":"s","description":"d","grain_types":["fact"],"parent":null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->grain_types, std::vector<std::string>{"fact"});
  EXPECT_FALSE(t->parent);
  EXPECT_EQ(read_persisted_template(R"({"source":"s","description":"d"})").error().message,
            "missing field `grain_types`");
  EXPECT_EQ(read_persisted_template(R"({"source":"s","grain_types":[]})").error().message,
            "missing field `description`");

  // The array form: the values in the record's order, the optional ones
  // from the end may be left out.
  EXPECT_EQ(*read_persisted_query(R"(["b","d",[["u",null]],1,2])"),
            (PersistedQuery{"b", {{"u", std::nullopt}}, "d", 1, 2}));
  // The array order differs from the member order of the struct: in the array the description
  // comes second and the parameters third, while the initializers here put the parameters second.
  // Shortening the array to the body gives the same defaults as the object form.
  EXPECT_EQ(*read_persisted_query(R"(["b"])"), (PersistedQuery{"b", {}, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_persisted_query("[]").error().message, "invalid length 0, expected struct PersistedQuery with 5 elements");
  EXPECT_EQ(read_persisted_query(R"(["b","d",[],1,2,3])").error().message, "trailing characters");
  // Here the array and the struct initializer run in the same order, and a null in the fifth place
  // reads as no value.
  EXPECT_EQ(*read_persisted_template(R"(["s","d","p",["fact"],null,4])"),
            (PersistedTemplate{"s", "d", "p", {"fact"}, std::nullopt, 4}));
  EXPECT_EQ(*read_persisted_template(R"(["s","d",null,[]])"),
            (PersistedTemplate{"s", "d", std::nullopt, {}, std::nullopt, std::nullopt}));
  // Only the last two elements may be dropped. With three, the required grain type list in fourth
  // place is missing, and the message still states the full count of 6.
  EXPECT_EQ(read_persisted_template(R"(["s","d",null])").error().message,
            "invalid length 3, expected struct PersistedTemplate with 6 elements");
  EXPECT_EQ(read_persisted_query("7").error().message, "invalid type: integer `7`, expected struct PersistedQuery");
}

TEST(CalValueReader, DeepNestingIsAnErrorNotACrash) {
  // The brackets are never closed, so the expected message also shows that the depth limit stops
  // the reading before the end of the text does.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  auto r = read_value(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Each of the 40 rounds adds two brackets, one for a list and one for a value in array form.
  // With the outer object and the innermost empty list that makes 82 levels, which must stay
  // within the limit.
  std::string ok = R"({"kind":"array","values":)";
  std::string tail = "}";
  for (int i = 0; i < 40; ++i) {
    ok += R"([["array",)";
    tail = "]]" + tail;
  }
  ok += "[]" + tail;
  EXPECT_TRUE(read_value(ok)) << read_value(ok).error().message;
}

// JSON text read into the grain model's JSON value, as the Python methods
// hand fields objects and lists to grain building.
TEST(CalValueReader, ModelJson) {
  // Keys come back sorted. A repeated key keeps the last value, so {"k":1,"k":2} gives 2, whereas
  // read_value refuses duplicates. An integer above the uint64_t range turns into a double, and
  // 1e2 is a double as well, but -0 becomes the integer 0. A sequence is refused only after it was
  // read, so the position for [1] is column 3.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"({"u":18446744073709551615,"n":-9223372036854775808,"big":18446744073709551616})",
       R"({"big":1.8446744073709552e+19,"n":-9223372036854775808,"u":18446744073709551615})"},
      {R"({"f":1.0,"e":1e2,"z":-0})", R"({"e":100.0,"f":1.0,"z":0})"},
      {R"({"deep":{"x":[{"y":{}}]}})", R"({"deep":{"x":[{"y":{}}]}})"},
      {"[1]", "error: invalid type: sequence, expected a map at line 1 column 3"},
      {"{\"a\": nul}", "error: expected ident at line 1 column 7"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, want] : objects) {
    auto r = read_json_object(text);
    // Unlike value_result, this compares to_string(), so the line and column are checked too.
    EXPECT_EQ(r ? r->dump() : "error: " + r.error().to_string(), want) << text;
  }
  auto list = read_json_array(R"([{"a":1},2])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), R"([{"a":1},2])");
  // An object is refused where a list is expected, but an empty list is valid.
  EXPECT_FALSE(read_json_array("{}"));
  EXPECT_TRUE(read_json_array("[]"));
  // Numbers keep their kind: integers as integers, fractions as doubles.
  auto kinds = read_json_object(R"({"i":-5,"u":5,"d":0.5})");
  ASSERT_TRUE(kinds);
  // In nlohmann::json, is_number_integer() is true for unsigned numbers as well, so the second
  // check is needed to show that -5 is stored as signed.
  EXPECT_TRUE((*kinds)["i"].is_number_integer() && !(*kinds)["i"].is_number_unsigned());
  EXPECT_TRUE((*kinds)["u"].is_number_unsigned());
  EXPECT_TRUE((*kinds)["d"].is_number_float());
}

}  // namespace
}  // namespace orrindb_cal

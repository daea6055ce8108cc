// The JSON SQL functions over SQL values: results, result kinds and subtypes,
// and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "json_test_util.h"
#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"

using namespace quarn_core;
using namespace quarn_core::json;

namespace {

// Calls the JSON functions directly with hand-built arguments and compares each outcome as a short
// string. One-letter helpers build the arguments, show() turns a Result into text that also gives
// its kind, and run() walks a table of cases, handing each one a new cache cell. Checks that need
// state across several calls, such as cached documents, aggregate buffers and nesting limits, are
// written out step by step instead. Binary documents appear as hex in SQLite's JSONB layout: the
// low four bits of a header byte give the element type, the high four bits its payload size or how
// that size is stored.
ValueRef T(std::string_view s) { return ValueRef::text(s); }
// The subtype decides whether text is taken as a JSON document or as a plain string. In
// json_array, J("[1]") gives the nested array [[1]] while T("[1]") gives the string element
// ["[1]"].
ValueRef J(std::string_view s) { return ValueRef::text(s, TextSubtype::Json); }
ValueRef I(int64_t i) { return ValueRef::integer(i); }
ValueRef F(double d) { return ValueRef::real(d); }
const ValueRef N = ValueRef::null();
// A braced list passed here becomes a temporary vector that lives until the end of the full
// expression. The bytes therefore outlast the JSON call only when that call is part of the same
// expression; otherwise keep the vector in a named variable, as several tests do.
ValueRef B(const std::vector<uint8_t>& b) { return ValueRef::blob(b); }

// A compact description of a result: NULL, i:5, r:1.5, t:abc, j:[1] (JSON
// subtype), b:0B, or err:<Display>.
std::string show(const Result<Value>& r) {
  // The error is tested first because dereferencing a failed result is not allowed. The prefix
  // then keeps kinds apart that would otherwise print alike: the integer 1, the text 1 and the
  // JSON text 1 show as i:1, t:1 and j:1.
  if (!r) return "err:" + r.error().to_string();
  const Value& v = *r;
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return "i:" + std::to_string(v.as_integer());
  if (v.is_float()) return "r:" + v.to_string();
  if (v.is_text()) return (v.as_text().is_json() ? "j:" : "t:") + v.as_text().to_string();
  return "b:" + json_test::hex(v.as_blob());
}

// The call receives the cache cell as a parameter so that run() controls its lifetime. Lambdas for
// functions that take no cache leave the parameter unnamed. Those that capture by reference rely
// on locals of the test body, which outlive the run() call.
struct Case {
  std::string name;
  std::function<Result<Value>(JsonCacheCell&)> call;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new cell for each case means no case can pass or fail because of a document that an
    // earlier one cached. Tests about the cache itself must not go through run().
    JsonCacheCell cache;
    EXPECT_EQ(show(c.call(cache)), c.expected) << c.name;
  }
}

using V = std::vector<ValueRef>;

}  // namespace

TEST(JsonSqlConversions, JsonAndJsonbOfSqlValues) {
  // 4C is an object with 4 payload bytes, 17 61 the one-byte text a, and 13 31 the one-byte
  // integer 1, so the blob is {"a":1}.
  auto jsonb_blob = json_test::unhex("4C17611331");
  // The first byte, 0x5B, is the character [ and also a valid JSONB header: an array with 5
  // payload bytes, exactly what follows. The blob must still be read as text, which ends at the
  // zero byte, so the invalid UTF-8 after it does no harm and the result is [1].
  auto zero_tail = std::vector<uint8_t>{'[', '1', ']', 0, 0xFF, 0xFE};
  // A blob may hold JSONB or text, and the blob cases pin how the two are told apart. The bytes 33
  // 31 32 33 are the text 3123 but also a JSONB integer with 3 digits, and the expected 123 shows
  // that JSONB wins. The bytes of {} start with 7B, which would announce 7 payload bytes where one
  // follows, so they are read as text. Text that already has the JSON subtype passes through
  // get_json unparsed, even when broken, whereas jsonb has to parse it and reports the error.
  run({
      {"json(NULL)", [](auto&) { return get_json(N, std::nullopt); }, "NULL"},
      {"jsonb(NULL)", [](auto& c) { return jsonb(N, c); }, "b:00"},
      {"json(' [1, 2] ')", [](auto&) { return get_json(T(" [1, 2] "), std::nullopt); }, "j:[1,2]"},
      {"json('abc')", [](auto&) { return get_json(T("abc"), std::nullopt); }, "err:Parse error: malformed JSON"},
      {"json(1.0)", [](auto&) { return get_json(F(1.0), std::nullopt); }, "j:1.0"},
      {"json(100)", [](auto&) { return get_json(I(100), std::nullopt); }, "j:100"},
      {"json(1e16)", [](auto&) { return get_json(F(1e16), std::nullopt); }, "j:1.0e+16"},
      {"json(0.000001)", [](auto&) { return get_json(F(0.000001), std::nullopt); }, "j:1.0e-6"},
      {"json(0.00001)", [](auto&) { return get_json(F(0.00001), std::nullopt); }, "j:0.00001"},
      {"json(-0.0)", [](auto&) { return get_json(F(-0.0), std::nullopt); }, "j:-0.0"},
      {"json(1.2345e300)", [](auto&) { return get_json(F(1.2345e300), std::nullopt); }, "j:1.2345e+300"},
      {"json(123456.789)", [](auto&) { return get_json(F(123456.789), std::nullopt); }, "j:123456.789"},
      {"json(9e999)", [](auto&) { return get_json(F(INFINITY), std::nullopt); }, "j:9e999"},
      {"json(-9e999)", [](auto&) { return get_json(F(-INFINITY), std::nullopt); }, "j:-9e999"},
      {"json of a string holding 9.0e+999",
       [](auto&) { return get_json(T("[\"9.0e+999\",Infinity]"), std::nullopt); }, "j:[\"9.0e+999\",9e999]"},
      {"json of JSON text passes unchecked", [](auto&) { return get_json(J("[1,"), std::nullopt); }, "j:[1,"},
      {"jsonb of bad JSON text", [](auto& c) { return jsonb(J("[1,"), c); }, "err:Parse error: malformed JSON"},
      {"json_pretty", [](auto&) { return get_json(T("{\"a\":[1]}"), "  "); }, "j:{\n  \"a\": [\n    1\n  ]\n}"},
      {"json(jsonb blob)", [&](auto&) { return get_json(B(jsonb_blob), std::nullopt); }, "j:{\"a\":1}"},
      {"json(text blob)", [](auto&) { return get_json(B({'{', '}'}), std::nullopt); }, "j:{}"},
      {"json(zero tail blob)", [&](auto&) { return get_json(B(zero_tail), std::nullopt); }, "j:[1]"},
      {"json(non-UTF-8 blob)", [](auto&) { return get_json(B({0x80, 0x81}), std::nullopt); },
       "err:Parse error: malformed JSON"},
      {"json(empty blob)", [](auto&) { return get_json(B({}), std::nullopt); },
       "err:Parse error: Unexpected input after json"},
      {"json(blob 3 digits)", [](auto&) { return get_json(B({0x33, '1', '2', '3'}), std::nullopt); }, "j:123"},
      {"json(bad text blob)", [](auto&) { return get_json(B({'[', '1'}), std::nullopt); },
       "err:Parse error: Unexpected end of input"},
  });
}

TEST(JsonSqlConversions, ElementToSqlValue) {
  // Parses the text and converts its root element, so each check below covers one element type.
  // The type is passed separately from the document and has to match the element there.
  auto conv = [](const char* text) {
    Jsonb j = json_test::parse(text);
    return json_string_to_db_type(j, *j.element_type(), JsonOutputKind::SqlValue);
  };
  EXPECT_EQ(show(conv("true")), "i:1");
  EXPECT_EQ(show(conv("false")), "i:0");
  EXPECT_EQ(show(conv("null")), "NULL");
  EXPECT_EQ(show(conv("\"a\\\"b\"")), "t:a\"b");
  // The number does not fit in 64 bits, so it becomes a real, shown with 15 significant digits.
  // The hexadecimal 0x1F below does fit and stays an integer.
  EXPECT_EQ(show(conv("123456789012345678901234567890")), "r:1.23456789012346e+29");
  EXPECT_EQ(show(conv("0x1F")), "i:31");
  // Infinity does not come back as an SQL real but as JSON text, written as a literal too large
  // for a double.
  EXPECT_EQ(show(conv("Infinity")), "j:9e999");
  EXPECT_EQ(show(conv("-Infinity")), "j:-9e999");
  EXPECT_EQ(show(conv("[1]")), "j:[1]");
  Jsonb a = json_test::parse("[1]");
  // Binary output hands back the element's own bytes: 2B is an array with 2 payload bytes, and 13
  // 31 is the integer 1 inside it.
  EXPECT_EQ(show(json_string_to_db_type(a, ElementType::Array, JsonOutputKind::Binary)), "b:2B1331");
}

TEST(JsonSqlConversions, PathArguments) {
  // Tells three outcomes apart: an error, no path at all (an SQL NULL argument), and a parsed
  // path. Only keys and array indexes are written out, so the root adds nothing and $.a[1] shows
  // as .a[1].
  auto show_path = [](ValueRef v, bool strict) -> std::string {
    auto p = json_path_from_db_value(v, strict);
    if (!p) return "err:" + p.error().to_string();
    if (!*p) return "none";
    std::string s;
    for (const auto& e : (*p)->elements) {
      if (e.kind == PathElement::Kind::Key) s += "." + std::string(e.label());
      if (e.kind == PathElement::Kind::ArrayIndex) s += "[" + std::to_string(*e.index) + "]";
    }
    return s;
  };
  // In strict mode text must start with $, and numbers are refused with an error that quotes them.
  // NULL is not an error in this mode; it gives no path.
  EXPECT_EQ(show_path(N, true), "none");
  EXPECT_EQ(show_path(I(5), true), "err:Runtime error: JSON path error near: \"5\"");
  EXPECT_EQ(show_path(F(1.5), true), "err:Runtime error: JSON path error near: \"1.5\"");
  EXPECT_EQ(show_path(T("$.a[1]"), true), ".a[1]");
  EXPECT_EQ(show_path(T("a.b"), true), "err:Parse error: Bad json path: a.b");
  // Without strict mode, text that lacks the leading $ is accepted as a label. This rendering
  // cannot tell the single key a.b from the keys a and b, so this line and the next expect the
  // same string; the two arrow cases on a document with both forms, in the Extraction test, show
  // the difference.
  EXPECT_EQ(show_path(T("a.b"), false), ".a.b");
  EXPECT_EQ(show_path(T("$.a.b"), false), ".a.b");
  EXPECT_EQ(show_path(I(1), false), "[1]");
  EXPECT_EQ(show_path(I(-1), false), "[-1]");
  // 4294967297 is 2^32 + 1, and only its low 32 bits are kept, which leaves index 1.
  EXPECT_EQ(show_path(I(4294967297), false), "[1]");
  // A real is turned into a key, never an index, even when it is whole: 2.0 becomes the key 2, and
  // 1e20 is written out in full digits. This is why the arrow case with 1.0 on an array finds
  // nothing, while the integer 1 finds the second element.
  EXPECT_EQ(show_path(F(1.5), false), ".1.5");
  EXPECT_EQ(show_path(F(2.0), false), ".2");
  EXPECT_EQ(show_path(F(1e20), false), ".100000000000000000000");
  // Blobs are refused even without strict mode, and the message carries the raw byte rather than a
  // hex form.
  std::vector<uint8_t> blob{1};
  EXPECT_EQ(show_path(B(blob), false), "err:Runtime error: JSON path error near: \"\x01\"");
}

TEST(JsonSqlFunctions, ConstructionAndInspection) {
  // 2B is an array with 2 payload bytes holding 13 31, so this is [1] in binary form.
  auto jb = json_test::unhex("2B1331");
  // Blob handling differs by function: json_array and json_quote refuse the same blob that
  // json_object embeds as [1]. json_object keeps duplicate labels in order, and the odd-count case
  // calls jsonb_object, whose message still names json_object(). json_quote returns plain text
  // unless its input already has the JSON subtype. is_json_valid returns a Value, so it is wrapped
  // in a Result to fit the table; NULL stays NULL rather than 0. Error positions count from 1,
  // with 0 for valid input: the four characters [1,2 end too early, which gives 5.
  run({
      {"json_array()", [](auto&) { return json_array({}); }, "j:[]"},
      {"jsonb_array()", [](auto&) { return jsonb_array({}); }, "b:0B"},
      {"json_object()", [](auto&) { return json_object({}); }, "j:{}"},
      {"jsonb_object()", [](auto&) { return jsonb_object({}); }, "b:0C"},
      {"json_array(1,2.5,NULL,json('[1]'))", [](auto&) { return json_array(V{I(1), F(2.5), N, J("[1]")}); },
       "j:[1,2.5,null,[1]]"},
      {"json_array('[1]')", [](auto&) { return json_array(V{T("[1]")}); }, "j:[\"[1]\"]"},
      {"json_array(blob)", [&](auto&) { return json_array(V{B(jb)}); },
       "err:Runtime error: JSON cannot hold BLOB values"},
      {"json_object('a', jsonb('[1]'))", [&](auto&) { return json_object(V{T("a"), B(jb)}); }, "j:{\"a\":[1]}"},
      {"json_object dup", [](auto&) { return json_object(V{T("a"), I(1), T("a"), I(2)}); }, "j:{\"a\":1,\"a\":2}"},
      {"json_object(1,2)", [](auto&) { return json_object(V{I(1), I(2)}); },
       "err:Runtime error: json_object() labels must be TEXT"},
      {"json_object odd", [](auto&) { return jsonb_object(V{T("a")}); },
       "err:Runtime error: json_object() requires an even number of arguments"},
      {"json_object json label", [](auto&) { return json_object(V{J("[1]"), I(1)}); }, "j:{\"[1]\":1}"},
      {"json_quote a\"b", [](auto&) { return json_quote(T("a\"b")); }, "t:\"a\\\"b\""},
      {"json_quote LF", [](auto&) { return json_quote(T("a\nb")); }, "t:\"a\\nb\""},
      {"json_quote control", [](auto&) { return json_quote(T("\x01\x1f")); }, "t:\"\\u0001\\u001f\""},
      {"json_quote(NULL)", [](auto&) { return json_quote(N); }, "t:null"},
      {"json_quote(json)", [](auto&) { return json_quote(J("[1]")); }, "j:[1]"},
      {"json_quote(3)", [](auto&) { return json_quote(I(3)); }, "t:3"},
      {"json_quote(100.0)", [](auto&) { return json_quote(F(100.0)); }, "t:100.0"},
      {"json_quote(inf)", [](auto&) { return json_quote(F(INFINITY)); }, "t:9.0e+999"},
      {"json_quote(blob)", [&](auto&) { return json_quote(B(jb)); }, "err:Runtime error: JSON cannot hold BLOB values"},
      {"json_valid('[1,2]')", [](auto&) { return Result<Value>(is_json_valid(T("[1,2]"))); }, "i:1"},
      {"json_valid('[1,')", [](auto&) { return Result<Value>(is_json_valid(T("[1,"))); }, "i:0"},
      {"json_valid('')", [](auto&) { return Result<Value>(is_json_valid(T(""))); }, "i:0"},
      {"json_valid(NULL)", [](auto&) { return Result<Value>(is_json_valid(N)); }, "NULL"},
      {"json_valid(1)", [](auto&) { return Result<Value>(is_json_valid(I(1))); }, "i:1"},
      {"json_valid(jsonb)", [&](auto&) { return Result<Value>(is_json_valid(B(jb))); }, "i:1"},
      {"json_valid(x'00')", [](auto&) { return Result<Value>(is_json_valid(B({0}))); }, "i:1"},
      {"json_valid(x'ff')", [](auto&) { return Result<Value>(is_json_valid(B({0xFF}))); }, "i:0"},
      {"json_error_position ok", [](auto&) { return json_error_position(T("[1,2]")); }, "i:0"},
      {"json_error_position bad", [](auto&) { return json_error_position(T("[1,2")); }, "i:5"},
      {"json_error_position(12)", [](auto&) { return json_error_position(I(12)); }, "i:0"},
      {"json_error_position('')", [](auto&) { return json_error_position(T("")); },
       "err:Internal error: failed to determine json error position"},
      {"json_error_position(blob)", [&](auto&) { return json_error_position(B(jb)); }, "err:Parse error: Unsupported"},
  });
}

TEST(JsonSqlFunctions, TypeAndArrayLength) {
  // The array has one element for each type name that is easy to confuse: 2.0 must report real and
  // not integer, and true reports its own value as the name. A JSON null gives the text null,
  // while a missing path gives SQL NULL.
  const char* doc = "{\"a\":[1,2.0,true,null]}";
  run({
      {"type", [&](auto&) { return json_type(T(doc), std::nullopt); }, "t:object"},
      {"type $.a", [&](auto&) { return json_type(T(doc), T("$.a")); }, "t:array"},
      {"type $.a[0]", [&](auto&) { return json_type(T(doc), T("$.a[0]")); }, "t:integer"},
      {"type $.a[1]", [&](auto&) { return json_type(T(doc), T("$.a[1]")); }, "t:real"},
      {"type $.a[2]", [&](auto&) { return json_type(T(doc), T("$.a[2]")); }, "t:true"},
      {"type $.a[3]", [&](auto&) { return json_type(T(doc), T("$.a[3]")); }, "t:null"},
      {"type $.b", [&](auto&) { return json_type(T(doc), T("$.b")); }, "NULL"},
      {"type NULL path", [&](auto&) { return json_type(T(doc), N); }, "NULL"},
      {"type abc", [](auto&) { return json_type(T("abc"), std::nullopt); }, "err:Parse error: malformed JSON"},
      {"type of type", [](auto&) {
         // The value is kept in a local so that the reference taken from it stays valid during
         // json_array. The expected quotes around integer show that json_type returns plain text,
         // without the JSON subtype; with it, the word would be taken as a document.
         auto t = *json_type(T("1"), std::nullopt);
         return json_array(V{t.as_ref()});
       }, "j:[\"integer\"]"},
      {"length", [](auto& c) { return json_array_length(T("[1,2,3]"), std::nullopt, c); }, "i:3"},
      {"length object", [](auto& c) { return json_array_length(T("{\"a\":1}"), std::nullopt, c); }, "i:0"},
      {"length path", [](auto& c) { return json_array_length(T("[1,[2,3]]"), T("$[1]"), c); }, "i:2"},
      {"length missing", [](auto& c) { return json_array_length(T("[1]"), T("$[5]"), c); }, "NULL"},
      {"length NULL path", [](auto& c) { return json_array_length(T("[1]"), N, c); }, "NULL"},
  });
}

TEST(JsonSqlFunctions, Extraction) {
  // With three elements, $[#-1] is index 3 - 1 = 2 and gives 30, while $[#-0] is index 3, one past
  // the end, and gives NULL.
  const char* arr = "[10,20,30]";
  // The member n holds a JSON null so that the arrow operators can be told apart: -> returns it as
  // the JSON text null, and ->> turns it into SQL NULL, just as for a missing key.
  const char* obj = "{\"a\":\"xyz\",\"b\":{\"c\":true},\"n\":null}";
  // With one path, json_extract returns an SQL value, so true becomes 1. With several it returns a
  // JSON array in which a missing path leaves null, yet a path that is itself NULL makes the whole
  // result NULL. Only the arrow operators accept a bare label or an integer, where -1 counts from
  // the end. The last cases show that keys are compared after their escapes are resolved, whether
  // the escape is in the document or in a quoted path label.
  run({
      {"extract NULL doc", [](auto& c) { return json_extract(N, V{T("$")}, c); }, "NULL"},
      {"extract no path", [](auto& c) { return json_extract(T("[1]"), V{}, c); }, "NULL"},
      {"$[1]", [&](auto& c) { return json_extract(T(arr), V{T("$[1]")}, c); }, "i:20"},
      {"$[#-1]", [&](auto& c) { return json_extract(T(arr), V{T("$[#-1]")}, c); }, "i:30"},
      {"$[#-0]", [&](auto& c) { return json_extract(T(arr), V{T("$[#-0]")}, c); }, "NULL"},
      {"$[5]", [&](auto& c) { return json_extract(T(arr), V{T("$[5]")}, c); }, "NULL"},
      {"two paths", [&](auto& c) { return json_extract(T(arr), V{T("$[0]"), T("$[5]")}, c); }, "j:[10,null]"},
      {"NULL among paths", [&](auto& c) { return json_extract(T(arr), V{T("$[0]"), N}, c); }, "NULL"},
      {"integer path", [&](auto& c) { return json_extract(T(arr), V{I(1)}, c); },
       "err:Runtime error: JSON path error near: \"1\""},
      {"$.a", [&](auto& c) { return json_extract(T(obj), V{T("$.a")}, c); }, "t:xyz"},
      {"$.b.c", [&](auto& c) { return json_extract(T(obj), V{T("$.b.c")}, c); }, "i:1"},
      {"$.b", [&](auto& c) { return json_extract(T(obj), V{T("$.b")}, c); }, "j:{\"c\":true}"},
      {"jsonb_extract $.b", [&](auto& c) { return jsonb_extract(T(obj), V{T("$.b")}, c); }, "j:{\"c\":true}"},
      {"-> a", [&](auto& c) { return json_arrow_extract(T(obj), T("a"), c); }, "j:\"xyz\""},
      {"->> a", [&](auto& c) { return json_arrow_shift_extract(T(obj), T("a"), c); }, "t:xyz"},
      {"-> $.b.c", [&](auto& c) { return json_arrow_extract(T(obj), T("$.b.c"), c); }, "j:true"},
      {"->> $.b.c", [&](auto& c) { return json_arrow_shift_extract(T(obj), T("$.b.c"), c); }, "i:1"},
      {"-> zz", [&](auto& c) { return json_arrow_extract(T(obj), T("zz"), c); }, "NULL"},
      {"-> n", [&](auto& c) { return json_arrow_extract(T(obj), T("n"), c); }, "j:null"},
      {"->> n", [&](auto& c) { return json_arrow_shift_extract(T(obj), T("n"), c); }, "NULL"},
      {"-> 1", [&](auto& c) { return json_arrow_extract(T(arr), I(1), c); }, "j:20"},
      {"-> -1", [&](auto& c) { return json_arrow_extract(T(arr), I(-1), c); }, "j:30"},
      {"->> 0", [&](auto& c) { return json_arrow_shift_extract(T(arr), I(0), c); }, "i:10"},
      {"-> 1.0", [&](auto& c) { return json_arrow_extract(T(arr), F(1.0), c); }, "NULL"},
      {"-> a.b", [](auto& c) { return json_arrow_extract(T("{\"a.b\":1,\"a\":{\"b\":2}}"), T("a.b"), c); }, "j:1"},
      {"-> $.a.b", [](auto& c) { return json_arrow_extract(T("{\"a.b\":1,\"a\":{\"b\":2}}"), T("$.a.b"), c); },
       "j:2"},
      {"extract abc", [](auto& c) { return json_extract(T("abc"), V{T("$")}, c); }, "err:Parse error: malformed JSON"},
      {"-> abc", [](auto& c) { return json_arrow_extract(T("abc"), T("a"), c); }, "err:Parse error: malformed JSON"},
      {"comment after unquoted key", [](auto& c) { return json_extract(T("{a/*c*/:1}"), V{T("$.a")}, c); }, "i:1"},
      {"JSON5-escaped key", [](auto& c) { return json_extract(T("{\"a\\'b\":1}"), V{T("$.a'b")}, c); }, "i:1"},
      {"JSON5 escape in a quoted label",
       [](auto& c) { return json_extract(T("{\"a'b\":1}"), V{T("$.\"a\\'b\"")}, c); }, "i:1"},
  });
}

TEST(JsonSqlFunctions, Modification) {
  // With a present and b absent, this document separates the three edit modes: set writes both,
  // insert writes only b, and replace writes only a. An edit that does not apply returns the
  // document unchanged instead of an error.
  const char* doc = "{\"a\":1}";
  // On [1,2,3] the path $[#-0] means index 3, so set appends there, while replace and remove find
  // nothing to change. Each path and value pair is applied in turn to the result of the one
  // before: removing $[0] twice leaves [3]. A pair that fails must leave no trace, so $.a[3] on {}
  // may not leave an empty a behind, and the next pair still runs. The blob 00 is a JSONB null,
  // which json_set refuses and jsonb_set embeds, giving 3C 17 61 00, an object with key a and that
  // null.
  run({
      {"set a", [&](auto& c) { return json_set(V{T(doc), T("$.a"), I(2)}, c); }, "j:{\"a\":2}"},
      {"set b", [&](auto& c) { return json_set(V{T(doc), T("$.b"), I(2)}, c); }, "j:{\"a\":1,\"b\":2}"},
      {"insert a", [&](auto& c) { return json_insert(V{T(doc), T("$.a"), I(2)}, c); }, "j:{\"a\":1}"},
      {"insert b", [&](auto& c) { return json_insert(V{T(doc), T("$.b"), I(2)}, c); }, "j:{\"a\":1,\"b\":2}"},
      {"replace a", [&](auto& c) { return json_replace(V{T(doc), T("$.a"), I(2)}, c); }, "j:{\"a\":2}"},
      {"replace b", [&](auto& c) { return json_replace(V{T(doc), T("$.b"), I(2)}, c); }, "j:{\"a\":1}"},
      {"insert $", [&](auto& c) { return json_insert(V{T(doc), T("$"), I(2)}, c); }, "j:{\"a\":1}"},
      {"insert [#-1]", [](auto& c) { return json_insert(V{T("[1,2]"), T("$[#-1]"), I(3)}, c); }, "j:[1,2]"},
      {"insert [#]", [](auto& c) { return json_insert(V{T("[1,2]"), T("$[#]"), I(3)}, c); }, "j:[1,2,3]"},
      {"set [#-0]", [](auto& c) { return json_set(V{T("[1,2,3]"), T("$[#-0]"), I(9)}, c); }, "j:[1,2,3,9]"},
      {"replace [#-0]", [](auto& c) { return json_replace(V{T("[1,2,3]"), T("$[#-0]"), I(9)}, c); }, "j:[1,2,3]"},
      {"remove [#-0]", [](auto& c) { return json_remove(V{T("[1,2,3]"), T("$[#-0]")}, c); }, "j:[1,2,3]"},
      {"set [0]", [](auto& c) { return json_set(V{T("[1,2]"), T("$[0]"), I(9)}, c); }, "j:[9,2]"},
      {"insert lone path", [&](auto& c) { return json_insert(V{T(doc), T("$.a")}, c); }, "j:{\"a\":1}"},
      {"set text", [&](auto& c) { return json_set(V{T(doc), T("$.a"), T("x")}, c); }, "j:{\"a\":\"x\"}"},
      {"set json", [&](auto& c) { return json_set(V{T(doc), T("$.a"), J("[1]")}, c); }, "j:{\"a\":[1]}"},
      {"set '[1]'", [&](auto& c) { return json_set(V{T(doc), T("$.a"), T("[1]")}, c); }, "j:{\"a\":\"[1]\"}"},
      {"set blob", [&](auto& c) { return json_set(V{T(doc), T("$.a"), B({0})}, c); },
       "err:Runtime error: JSON cannot hold BLOB values"},
      {"jsonb_set blob", [&](auto& c) { return jsonb_set(V{T(doc), T("$.a"), B({0})}, c); }, "b:3C176100"},
      {"set NULL path", [&](auto& c) { return json_set(V{T(doc), N, I(5)}, c); }, "j:{\"a\":1}"},
      {"set NULL value", [&](auto& c) { return json_set(V{T(doc), T("$.a"), N}, c); }, "j:{\"a\":null}"},
      {"set int path", [&](auto& c) { return json_set(V{T(doc), I(5), I(1)}, c); },
       "err:Runtime error: JSON path error near: \"5\""},
      {"set NULL doc", [](auto& c) { return json_set(V{N, T("$.a"), I(1)}, c); }, "NULL"},
      {"set failing pair then good pair",
       [](auto& c) { return json_set(V{T("{}"), T("$.a[3]"), I(1), T("$.b"), I(2)}, c); }, "j:{\"b\":2}"},
      {"insert deep failure", [](auto& c) { return json_insert(V{T("{}"), T("$.a.b[5]"), I(1)}, c); }, "j:{}"},
      {"remove NULL doc", [](auto& c) { return json_remove(V{N, T("$.a")}, c); }, "NULL"},
      {"jsonb_remove NULL doc", [](auto& c) { return jsonb_remove(V{N, T("$.a")}, c); }, "b:00"},
      {"remove $", [&](auto& c) { return json_remove(V{T(doc), T("$")}, c); }, "NULL"},
      {"remove nothing", [](auto& c) { return json_remove(V{T("[ 1 ]")}, c); }, "j:[1]"},
      {"remove twice", [](auto& c) { return json_remove(V{T("[1,2,3]"), T("$[0]"), T("$[0]")}, c); }, "j:[3]"},
      {"patch", [](auto& c) { return json_patch(T("{\"a\":1,\"b\":2}"), T("{\"a\":null,\"c\":3}"), c); },
       "j:{\"b\":2,\"c\":3}"},
      {"patch 'null'", [&](auto& c) { return json_patch(T(doc), T("null"), c); }, "t:null"},
      {"patch ' null '", [&](auto& c) { return json_patch(T(doc), T(" null "), c); }, "NULL"},
      {"patch scalar", [](auto& c) { return json_patch(T("[1]"), T("5"), c); }, "j:5"},
      {"patch non-object target", [](auto& c) { return json_patch(T("[1]"), T("{\"a\":1}"), c); }, "j:{\"a\":1}"},
      {"patch NULL", [&](auto& c) { return json_patch(T(doc), N, c); }, "NULL"},
      {"patch NULL target", [&](auto& c) { return json_patch(N, T(doc), c); }, "NULL"},
      {"patch blob", [&](auto& c) { return json_patch(T(doc), B({0x0C}), c); },
       "err:Runtime error: blob is not supported!"},
      {"jsonb_patch blob target", [&](auto& c) { return jsonb_patch(B({0x0C}), T(doc), c); },
       "err:Runtime error: blob is not supported!"},
      {"jsonb_patch", [&](auto& c) { return jsonb_patch(T(doc), T("{\"b\":2}"), c); }, "b:8C17611331176213" "32"},
      {"patch JSON5-escaped key", [](auto& c) { return json_patch(T("{\"a'b\":0}"), T("{\"a\\'b\":1}"), c); },
       "j:{\"a'b\":1}"},
  });
}

// An edit that would nest containers deeper than the walkers accept is an
// error, not a document that cannot be read back.
TEST(JsonSqlFunctions, EditsNestNoDeeperThanTheReaderAccepts) {
  // Builds a path of n nested keys. steps(3) is $.b.b.b, and setting it to 1 on {} gives
  // {"b":{"b":{"b":1}}}, so a path of n steps needs n objects, the root included.
  auto steps = [](size_t n) {
    std::string p = "$";
    for (size_t i = 0; i < n; ++i) p += ".b";
    return p;
  };
  // The longest path that must work and the shortest that must fail. With a scalar value,
  // kMaxDepth steps nest exactly kMaxDepth containers.
  const std::string ok = steps(Jsonb::kMaxDepth), deep = steps(Jsonb::kMaxDepth + 1);
  using Fn = Result<Value> (*)(std::span<const ValueRef>, JsonCacheCell&);
  // The replace functions are held to the limit as well, although they would create nothing on an
  // empty object. The refusal therefore depends on the path and not on whether the edit would
  // change anything.
  for (Fn f : {Fn{json_set}, Fn{jsonb_set}, Fn{json_insert}, Fn{jsonb_insert}, Fn{json_replace}, Fn{jsonb_replace}}) {
    JsonCacheCell cache;
    EXPECT_EQ(show(f(V{T("{}"), T(deep), I(1)}, cache)), "err:Runtime error: JSON nested too deep");
    EXPECT_TRUE(f(V{T("{}"), T(ok), I(1)}, cache));
  }
  JsonCacheCell cache;
  // Builds the deepest document an edit may produce and passes it to the reader, so the edit limit
  // and the reader limit cannot drift apart unnoticed.
  auto made = jsonb_set(V{T("{}"), T(ok), I(1)}, cache);
  ASSERT_TRUE(made);
  // Copies the bytes into a document of its own, so that validation and printing start from
  // nothing but the stored form.
  Jsonb back(std::vector<uint8_t>(made->as_blob().begin(), made->as_blob().end()));
  EXPECT_TRUE(back.validate_element(0, back.size(), 0));
  EXPECT_TRUE(back.to_string());
  // A container value counts with its own depth.
  std::vector<uint8_t> arr = json_test::unhex("1B0B");  // [[]]
  // The value [[]] adds two containers to those of the path. kMaxDepth - 2 steps bring the total
  // to exactly kMaxDepth, and one more step goes over it.
  EXPECT_TRUE(jsonb_set(V{T("{}"), T(steps(Jsonb::kMaxDepth - 2)), B(arr)}, cache));
  EXPECT_EQ(show(jsonb_set(V{T("{}"), T(steps(Jsonb::kMaxDepth - 1)), B(arr)}, cache)),
            "err:Runtime error: JSON nested too deep");
  // The path walk itself refuses too, leaving the value as it was.
  Jsonb j = json_test::parse("{}");
  // The JSONB form of the integer 1: a header for one digit, then the digit.
  static const uint8_t kOne[] = {0x13, '1'};
  // Upsert would normally create the missing keys, so the refusal below can only come from the
  // depth and not from a path that was not found.
  ReplaceOperation op{kOne, PathMode::Upsert};
  EXPECT_FALSE(j.operate_on_path(*json_path(deep), op));
  // 0C is the empty object. No outer b may remain from a walk that gave up partway.
  EXPECT_EQ(json_test::hex(j.data()), "0C");
}

// A path that leads nowhere is a plain result (the edit does nothing, the
// lookup gives NULL); a damaged JSONB document met on the walk is an error,
// as sqlite3 reports it.
TEST(JsonSqlFunctions, PathWalksTellMissingFromDamaged) {
  // An object whose key is a number: its payload is long enough that only
  // its outer header is checked on the way in, as for any stored JSONB.
  auto bad = json_test::unhex("9C133167616263646566");
  const std::string damaged = "err:Parse error: Key should be string";
  // The first four cases walk sound documents to places that do not exist, such as a key below the
  // scalar a. The others have to compare the damaged key before they can decide whether the path
  // exists, so even a path to a new key fails. With two paths, the error ends the whole call
  // instead of leaving a null in the array.
  run({
      {"json_set miss", [](auto& c) { return json_set(V{T("{\"a\":1}"), T("$.a.b"), I(2)}, c); }, "j:{\"a\":1}"},
      {"json_insert miss", [](auto& c) { return json_insert(V{T("[1]"), T("$[5]"), I(2)}, c); }, "j:[1]"},
      {"json_remove miss", [](auto& c) { return json_remove(V{T("[1]"), T("$[5]")}, c); }, "j:[1]"},
      {"json_extract miss", [](auto& c) { return json_extract(T("{\"a\":1}"), V{T("$.b")}, c); }, "NULL"},
      {"json_set damaged", [&](auto& c) { return json_set(V{B(bad), T("$.a"), I(1)}, c); }, damaged},
      {"json_set damaged, new key", [&](auto& c) { return json_set(V{B(bad), T("$.b[0]"), I(1)}, c); }, damaged},
      {"json_replace damaged", [&](auto& c) { return json_replace(V{B(bad), T("$.a"), I(1)}, c); }, damaged},
      {"json_remove damaged", [&](auto& c) { return json_remove(V{B(bad), T("$.a")}, c); }, damaged},
      {"json_extract damaged", [&](auto& c) { return json_extract(B(bad), V{T("$.a")}, c); }, damaged},
      {"json_extract damaged, two paths", [&](auto& c) { return json_extract(B(bad), V{T("$.a"), T("$")}, c); },
       damaged},
      {"-> damaged", [&](auto& c) { return json_arrow_extract(B(bad), T("$.a"), c); }, damaged},
      {"json_array_length damaged", [&](auto& c) { return json_array_length(B(bad), T("$.a"), c); }, damaged},
  });
  EXPECT_EQ(show(json_type(B(bad), T("$.a"))), damaged);
  // The lower-level walk keeps both apart too.
  Jsonb doc = json_test::parse("{\"a\":1}");
  SearchOperation op;
  // The dereference matters: the walk itself succeeded, and the false inside the result means that
  // the path was not found. For the damaged document below, the result itself is the error.
  EXPECT_FALSE(*doc.try_operate_on_path(*json_path("$.b"), op));
  Jsonb broken(bad);
  EXPECT_FALSE(broken.find_path(*json_path("$.a"), PathMode::Lookup));
  // A patch has to search the target's keys for the one to remove, so it meets the damaged key
  // too.
  auto patched = broken.patch(json_test::parse("{\"a\":null}"));
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().to_string(), "Parse error: Key should be string");
}

TEST(JsonSqlFunctions, CachedDocumentIsNeverChangedByAnEdit) {
  // One cell is shared by all the calls on purpose, unlike in run(), so that the later calls can
  // find the document stored by the first.
  JsonCacheCell cache;
  V args{T("{\"a\":1}"), T("$.b"), I(2)};
  EXPECT_EQ(show(json_set(args, cache)), "j:{\"a\":1,\"b\":2}");
  // The same text is the same cache key. Had json_set edited the cached document in place, this
  // lookup would give 2 instead of NULL. The remove and extract pair below checks the same for a
  // deletion.
  EXPECT_EQ(show(json_extract(T("{\"a\":1}"), V{T("$.b")}, cache)), "NULL");
  EXPECT_EQ(show(json_remove(V{T("{\"a\":1}"), T("$.a")}, cache)), "j:{}");
  EXPECT_EQ(show(json_extract(T("{\"a\":1}"), V{T("$.a")}, cache)), "i:1");
}

TEST(JsonAggregates, GroupArrayAndObjectFinals) {
  // The aggregate state is a plain byte buffer that starts empty and grows with each step. Both
  // finals below read the same buffer, so producing the JSON text must not use it up.
  std::vector<uint8_t> arr;
  ASSERT_TRUE(json_group_array_step(arr, I(1)));
  ASSERT_TRUE(json_group_array_step(arr, T("x")));
  ASSERT_TRUE(json_group_array_step(arr, N));
  EXPECT_EQ(show(json_from_raw_bytes_agg(arr, false)), "j:[1,\"x\",null]");
  // 5B is an array with 5 payload bytes: 13 31 is the integer 1, 17 78 the text x, and 00 null.
  EXPECT_EQ(show(json_from_raw_bytes_agg(arr, true)), "b:5B1331177800");
  std::vector<uint8_t> obj;
  // Six pairs of 7 bytes, plus 5 bytes for the last pair, make a payload of 47. That is more than
  // the 11 bytes a one-byte header can express, so the finished object needs a longer header than
  // the array above.
  for (int i = 0; i < 6; ++i) {
    std::string label = "key" + std::to_string(i);
    ASSERT_TRUE(json_group_object_step(obj, T(label), I(i)));
  }
  ASSERT_TRUE(json_group_object_step(obj, N, I(9)));  // no label: left out
  // Unlike json_object, which rejects labels that are not text, the aggregate turns the integer 7
  // into the label "7". The value has the JSON subtype and is therefore nested as an array, not
  // quoted.
  ASSERT_TRUE(json_group_object_step(obj, I(7), J("[1]")));
  EXPECT_EQ(show(json_from_raw_bytes_agg(obj, false)),
            "j:{\"key0\":0,\"key1\":1,\"key2\":2,\"key3\":3,\"key4\":4,\"key5\":5,\"7\":[1]}");
  // A buffer that no step has touched is an error, not an empty array.
  EXPECT_EQ(show(json_from_raw_bytes_agg({}, false)), "err:Parse error: malformed JSON");
}

TEST(JsonCacheTest, LeastRecentlyUsedEvictionAndKeyEquality) {
  JsonCache c;
  auto j = [](const char* t) { return json_test::parse(t); };
  // Four entries fill the cache, so the fifth insert below has to evict one. A lookup counts as a
  // use and changes the order, so moving or adding lookups changes which entry goes.
  c.insert(T("1"), j("1"));
  c.insert(T("2"), j("2"));
  c.insert(T("3"), j("3"));
  c.insert(T("4"), j("4"));
  ASSERT_TRUE(c.lookup(T("1")));  // 1 is now the most recent: 2 is the victim
  c.insert(T("5"), j("5"));
  EXPECT_TRUE(c.lookup(T("1")));
  EXPECT_FALSE(c.lookup(T("2")));
  EXPECT_TRUE(c.lookup(J("3")));  // the subtype does not matter
  // The document 11 differs on purpose from its key 1, so the hit through 1.0 can only come from
  // this insert and not from the entry for the text 1.
  c.insert(I(1), j("11"));
  EXPECT_EQ(json_test::text_of(*c.lookup(F(1.0))), "11");  // 1 and 1.0 share one entry
  std::vector<uint8_t> b{'4'};
  EXPECT_FALSE(c.lookup(B(b)));  // text and blob never equal

  JsonCacheCell cell;
  EXPECT_FALSE(cell.get_or_insert_with(T("[1,")));
  EXPECT_FALSE(cell.get_or_insert_with(T("[1,")));  // a failure is not cached
  auto first = cell.get_or_insert_with(T("[1]"));
  ASSERT_TRUE(first);
  // Overwrites the array's header byte, 2B, with the header of a null. If the copy shared its
  // bytes with the cached entry, the next call could not return [1].
  first->data_mut()[0] = 0;  // the caller's copy is its own
  EXPECT_EQ(json_test::text_of(*cell.get_or_insert_with(T("[1]"))), "[1]");
}

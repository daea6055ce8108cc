// Path text, navigation with its three modes, and the search, replace and
// delete operations with the container headers they rewrite.
#include <gtest/gtest.h>

#include "json_test_util.h"
#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/path.h"

using namespace quarn_core::json;

namespace {

// Writes a path as one token per element, so that a table row can state both the kinds and the
// labels. An array index without a value, the append position, prints as "#". Labels are printed
// undecoded, with the escapes the path was written with.
std::string describe(const JsonPath& p) {
  std::string s;
  for (const auto& e : p.elements) {
    switch (e.kind) {
      case PathElement::Kind::Root: s += "R"; break;
      case PathElement::Kind::Key: s += (e.quoted ? " Q:" : " K:") + std::string(e.label()); break;
      case PathElement::Kind::BracketKey: s += " B:" + std::string(e.label()); break;
      case PathElement::Kind::ArrayIndex: s += e.index ? " I:" + std::to_string(*e.index) : " I:#"; break;
    }
  }
  return s;
}

// Every header of the value records its exact size and the text is as given.
void expect_doc(const Jsonb& j, const std::string& text, const std::string& ctx) {
  // Both checks are EXPECTs, so a failure shows the header error together with the text that came
  // out. The text check covers content, while this one covers sizes, which change in every
  // container around an edited element.
  auto v = j.validate_element(0, j.size(), 0);
  EXPECT_TRUE(v) << ctx << ": " << (v ? "" : std::string(v.error().text()));
  EXPECT_EQ(json_test::text_of(j), text) << ctx;
}

}  // namespace

// An unquoted key runs to the next '.' or '[', which is why a space or a ']' can be part of it.
// Leading zeros are dropped, an offset of zero from the end equals plain "#", and an index too
// large for 32 bits is capped at 2147483647 and not refused.
TEST(JsonPathText, ParsesEveryForm) {
  struct Case {
    const char* text;
    const char* parsed;
  } cases[] = {
      {"$", "R"},
      {"$.a b.c", "R K:a b K:c"},
      {"$.a]", "R K:a]"},
      {"$[007]", "R I:7"},
      {"$[#]", "R I:#"},
      {"$[#-1]", "R I:-1"},
      {"$[#-05]", "R I:-5"},
      {"$[#-0]", "R I:#"},
      {"$[#-00]", "R I:#"},
      {"$[99999999999]", "R I:2147483647"},
      {"$.\"a.b\"[1]", "R Q:a.b I:1"},
      {"$.\"x\\\"y\".z", "R Q:x\\\"y K:z"},
      {"$[\"k\"]", "R B:k"},
      {"$['k\\'']", "R B:k\\'"},
      {"$.a[1][2]", "R K:a I:1 I:2"},
  };
  for (const auto& c : cases) {
    auto p = json_path(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(describe(*p), c.parsed) << c.text;
  }
}

// A negative index needs the '#': "$[#-1]" parses while "$[-1]" does not. The error quotes the
// complete path whichever character was at fault, so the empty path ends the message right after
// the colon.
TEST(JsonPathText, RefusesMalformedPathsWithTheWholeText) {
  for (const char* t : {"", "$.", "$..a", "$a", "$[", "$[]", "$[1", "$[-1]", "$[1]x", "$[#", "$.\"a",
                        "$.\"a\"b", "$[\"a\"", "$[#-]", "x"}) {
    auto p = json_path(t);
    ASSERT_FALSE(p) << t;
    EXPECT_EQ(p.error().to_string(), std::string("Parse error: Bad json path: ") + t);
  }
}

TEST(JsonPathNavigation, LookupFindsElementsAndNamesWhatIsMissing) {
  struct Case {
    const char* doc;
    const char* path;
    const char* found;  // text of the element, or the error
  } cases[] = {
      {"{\"a\":[1,2,3]}", "$.a[#-1]", "3"},
      {"{\"a\":[1,2,3]}", "$.a[1]", "2"},
      {"{\"a\":[1,2,3]}", "$.a[#-4]", "!ERROR: Element at negative index -4 not found"},
      {"[1,2,3]", "$[#-4]", "!Element with negative index not found"},
      {"[1,2,3]", "$[3]", "!Not found!"},
      {"[1,2,3]", "$[#]", "!Cant insert"},
      {"{}", "$.a.b", "!Mode does not allow insert cannot create new key!"},
      {"{\"a\\\"b\":7}", "$.\"a\\\"b\"", "7"},
      {"{\"a\\u0062\":8}", "$.ab", "8"},
      {"{\"a\":{\"b\":[{\"c\":true}]}}", "$.a.b[0].c", "true"},
      {"[[1,[2,3]]]", "$[0][1][1]", "3"},
      {"5", "$.a", "!Looks like this is noop"},
      {"5", "$[0]", "!Root is not an array"},
      {"{\"a\":1}", "$.a[0]", "!Should be array"},
      {"[1]", "$.a[0]", "!Not an object"},
      {"{\"a\":1}", "$.b[0]", "!Not found"},
      {"{\"a\":1}", "$[\"a\"]", "!Not found"},
      {"{\"a\":1}", "$", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    Jsonb j = json_test::parse(c.doc);
    // A lookup must leave the document untouched, on failure as well; the last check of each round
    // compares with this state.
    auto before = j.data();
    auto p = *json_path(c.path);
    SearchOperation op;
    auto r = j.operate_on_path(p, op);
    std::string ctx = std::string(c.doc) + " " + c.path;
    if (c.found[0] == '!') {
      ASSERT_FALSE(r) << ctx;
      EXPECT_EQ(r.error().text(), c.found + 1) << ctx;
    } else {
      ASSERT_TRUE(r) << ctx << ": " << r.error().text();
      // The operation hands back the element as bytes with its own header, so they can be wrapped
      // and rendered as a document.
      EXPECT_EQ(json_test::text_of(Jsonb(op.result)), c.found) << ctx;
    }
    EXPECT_EQ(j.data(), before) << ctx;
  }
  // An object key that is not text.
  Jsonb bad(json_test::unhex("4C13311331"));
  // In 4C 13 31 13 31 the object has four payload bytes, and both the key and the value are the
  // number 1.
  SearchOperation op;
  EXPECT_EQ(bad.operate_on_path(*json_path("$.a"), op).error().text(), "Key should be string");
}

// Insert refuses a target that exists, Lookup replaces only what exists, and Upsert does both. An
// array grows by one place at most: for three elements "$[3]" appends like "$[#]", while "$[5]"
// fails. A new array can likewise be started only at 0 or "#". Sizes matter too: setting $.a to
// the eight-number array takes the object's payload from 4 to 20 bytes, past the 11 that fit in a
// one-byte header, so the header itself must grow and shift what follows.
TEST(JsonPathNavigation, ReplaceInEveryModeKeepsHeadersExact) {
  struct Case {
    const char* doc;
    const char* path;
    PathMode mode;
    const char* value;
    const char* result;  // "!" + error: the walk fails and the value is unchanged
  } cases[] = {
      {"[1,2,3]", "$[#]", PathMode::Upsert, "4", "[1,2,3,4]"},
      {"[1,2,3]", "$[3]", PathMode::Upsert, "4", "[1,2,3,4]"},
      {"[1,2,3]", "$[5]", PathMode::Upsert, "4", "!Not found!"},
      {"[1]", "$[0]", PathMode::Insert, "4", "!Not found!"},
      {"{\"a\":[1]}", "$.a[#]", PathMode::Insert, "2", "{\"a\":[1,2]}"},
      {"{}", "$.a.b.c", PathMode::Upsert, "1", "{\"a\":{\"b\":{\"c\":1}}}"},
      {"{}", "$.a[0]", PathMode::Upsert, "1", "{\"a\":[1]}"},
      {"{}", "$.a[#]", PathMode::Upsert, "1", "{\"a\":[1]}"},
      {"{}", "$.a[2]", PathMode::Upsert, "1", "!cant create new arr with idx"},
      {"{}", "$.a.b[5]", PathMode::Insert, "1", "!cant create new arr with idx"},
      {"{}", "$.a[0][0]", PathMode::Upsert, "1", "{\"a\":[[1]]}"},
      {"[{}]", "$[0][0]", PathMode::Upsert, "1", "!Root is not an array"},
      {"[[1,2]]", "$[0][1]", PathMode::Lookup, "\"a long string value\"", "[[1,\"a long string value\"]]"},
      {"{\"a\":1}", "$.a", PathMode::Insert, "2", "!Cant replace"},
      {"{\"a\":1}", "$.a", PathMode::Lookup, "[1,2,3,4,5,6,7,8]", "{\"a\":[1,2,3,4,5,6,7,8]}"},
      {"{\"x\":{\"y\":[0]}}", "$.x.y[#]", PathMode::Upsert, "\"0123456789abcdef\"",
       "{\"x\":{\"y\":[0,\"0123456789abcdef\"]}}"},
      {"[1,2,3,4,5]", "$[#]", PathMode::Upsert, "[6,7,8,9,10,11]", "[1,2,3,4,5,[6,7,8,9,10,11]]"},
      {"{\"a\":\"long enough string\",\"b\":2}", "$.a", PathMode::Upsert, "0", "{\"a\":0,\"b\":2}"},
      {"{\"a\":1}", "$.\"b c\"", PathMode::Upsert, "2", "{\"a\":1,\"b c\":2}"},
      {"{}", "$.\"q\\\"x\"", PathMode::Upsert, "2", "{\"q\\\"x\":2}"},
      {"7", "$", PathMode::Upsert, "[1]", "[1]"},
      {"7", "$", PathMode::Insert, "[1]", "!Cant replace"},
      {"[1,2]", "$[#-1]", PathMode::Insert, "3", "!Not found!"},
      {"{\"a\":[1,2]}", "$.a[#-2]", PathMode::Upsert, "3", "{\"a\":[3,2]}"},
  };
  for (const auto& c : cases) {
    Jsonb j = json_test::parse(c.doc);
    auto before = j.data();
    Jsonb v = json_test::parse(c.value);
    ReplaceOperation op{v.data(), c.mode};
    auto r = j.operate_on_path(*json_path(c.path), op);
    std::string ctx = std::string(c.doc) + " " + c.path + " := " + c.value;
    if (c.result[0] == '!') {
      ASSERT_FALSE(r) << ctx;
      EXPECT_EQ(r.error().text(), c.result + 1) << ctx;
      // For "$.a[2]" on {} the walk meets a missing key before it meets the bad index, so a partly
      // created "a" must not remain.
      EXPECT_EQ(j.data(), before) << ctx << ": a failed walk must leave the value as it was";
    } else {
      ASSERT_TRUE(r) << ctx << ": " << r.error().text();
      expect_doc(j, c.result, ctx);
    }
  }
}

// Deleting the root leaves null, as a document cannot be empty. "[#-1]" counts from the end of the
// array reached so far, so in [2,3,4] it removes the 4. In the last case the inner object's
// payload falls from 31 bytes to 0; the emptied object stays, and the outer size must follow.
TEST(JsonPathNavigation, DeleteRemovesMembersAndElements) {
  struct Case {
    const char* doc;
    const char* path;
    const char* result;
  } cases[] = {
      {"{\"a\":1,\"b\":2}", "$", "null"},
      {"{\"a\":1,\"b\":2}", "$.a", "{\"b\":2}"},
      {"[1,[2,3,4],5]", "$[1][#-1]", "[1,[2,3],5]"},
      {"{\"a\":[1,2]}", "$.a[0]", "{\"a\":[2]}"},
      {"{\"a\":{\"b\":\"a string longer than eleven\"}}", "$.a.b", "{\"a\":{}}"},
  };
  for (const auto& c : cases) {
    Jsonb j = json_test::parse(c.doc);
    DeleteOperation op;
    ASSERT_TRUE(j.operate_on_path(*json_path(c.path), op)) << c.doc << " " << c.path;
    expect_doc(j, c.result, std::string(c.doc) + " - " + c.path);
  }
}

// A null member removes the key, and does nothing if the key is absent. Nulls are also stripped
// from objects that the patch adds, as when {"x":1,"y":null} replaces a 5 and leaves {"x":1}.
// Arrays and scalars replace the old value whole. Surviving members keep their order and new ones
// go last; of duplicate keys in a patch the last wins.
TEST(JsonPatch, MergesAsRfc7396) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  } cases[] = {
      {"{\"a\":1,\"b\":2}", "{\"a\":null}", "{\"b\":2}"},
      {"{\"b\":2}", "{\"a\":null}", "{\"b\":2}"},
      {"{\"a\":{\"y\":2,\"z\":3}}", "{\"a\":{\"x\":1,\"y\":null}}", "{\"a\":{\"z\":3,\"x\":1}}"},
      {"{\"a\":5}", "{\"a\":{\"x\":1,\"y\":null}}", "{\"a\":{\"x\":1}}"},
      {"{}", "{\"a\":{\"x\":1,\"y\":null}}", "{\"a\":{\"x\":1}}"},
      {"{\"a\":[9]}", "{\"a\":[1,2]}", "{\"a\":[1,2]}"},
      {"{\"a\":1}", "[1]", "[1]"},
      {"{\"a\":1}", "5", "5"},
      {"{\"a\":1}", "{}", "{\"a\":1}"},
      {"{\"a\\\"b\":1}", "{\"a\\u0022b\":2}", "{\"a\\\"b\":2}"},
      // Keys written with JSON5 escapes match the characters they stand for.
      {"{\"a'b\":0}", "{\"a\\'b\":1}", "{\"a'b\":1}"},
      {"{\"a\\u0000\":0}", "{\"a\\0\":1}", "{\"a\\u0000\":1}"},
      {"{\"a\\u000b\":0}", "{\"a\\v\":1}", "{\"a\\u000b\":1}"},
      {"{\"cA\":0}", "{\"c\\x41\":1}", "{\"cA\":1}"},
      {"{\"ab\":0}", "{\"a\\\nb\":1}", "{\"ab\":1}"},
      {"{}", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"a\":{\"b\":{\"c\":1,\"d\":2}}}", "{\"a\":{\"b\":{\"c\":null,\"e\":{\"f\":null,\"g\":[]}}}}",
       "{\"a\":{\"b\":{\"d\":2,\"e\":{\"g\":[]}}}}"},
  };
  for (const auto& c : cases) {
    Jsonb t = json_test::parse(c.target);
    ASSERT_TRUE(t.patch(json_test::parse(c.patch))) << c.patch;
    expect_doc(t, c.result, std::string(c.target) + " <- " + c.patch);
  }
  Jsonb t = json_test::parse("{}");
  // The patch is the same object with a number as its key, which JSON text could not produce.
  EXPECT_EQ(t.patch(Jsonb(json_test::unhex("4C13311331"))).error().text(), "Invalid key type");
  // A TEXTRAW key holds its characters as they are: a\x41 with a backslash.
  Jsonb raw = json_test::parse("{\"a\\\\x41\":0}");
  // The key 5A 61 5C 78 34 31 is five raw characters, equal to the target's key once its doubled
  // backslash is decoded. Were the raw key unescaped as well, it would read "aA", miss the member
  // and add a second one. The result keeps the target's spelling of the key.
  ASSERT_TRUE(raw.patch(Jsonb(json_test::unhex("8C5A615C7834311331"))));
  expect_doc(raw, "{\"a\\\\x41\":1}", "TEXTRAW key");
}

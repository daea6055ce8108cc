// Crafted JSONB and JSON text that try to overrun buffers or the stack: every
// walker must answer with a value or an error.
#include <gtest/gtest.h>

#include "json_test_util.h"
#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"

using namespace quarn_core;
using namespace quarn_core::json;

namespace {

// `depth` nested one-element arrays around a null, with exact 5-byte headers
// so that the blob is accepted on a header check alone.
std::vector<uint8_t> deep_blob(size_t depth) {
  std::vector<uint8_t> b(depth * 5 + 1);
  size_t size = 1;
  b[depth * 5] = 0x00;
  for (size_t i = depth; i-- > 0;) {
    uint8_t* h = &b[i * 5];
    h[0] = 0xEB;
    h[1] = static_cast<uint8_t>(size >> 24);
    h[2] = static_cast<uint8_t>(size >> 16);
    h[3] = static_cast<uint8_t>(size >> 8);
    h[4] = static_cast<uint8_t>(size);
    size += 5;
  }
  return b;
}

// Runs every function that walks a document over `doc`; none may crash.
void walk_everything(ValueRef doc) {
  JsonCacheCell cache;
  std::vector<ValueRef> paths{ValueRef::text("$[0][0][0]"), ValueRef::text("$.a")};
  (void)get_json(doc, std::nullopt);
  (void)get_json(doc, "  ");
  (void)jsonb(doc, cache);
  (void)is_json_valid(doc);
  (void)json_type(doc, ValueRef::text("$[0][0]"));
  (void)json_array_length(doc, ValueRef::text("$[0]"), cache);
  (void)json_extract(doc, paths, cache);
  (void)json_arrow_extract(doc, ValueRef::integer(0), cache);
  (void)json_arrow_shift_extract(doc, ValueRef::text("a"), cache);
  std::vector<ValueRef> set{doc, ValueRef::text("$[0][0][#]"), ValueRef::integer(1), ValueRef::text("$.b"),
                            ValueRef::text("x")};
  (void)jsonb_set(set, cache);
  (void)jsonb_insert(set, cache);
  std::vector<ValueRef> rem{doc, ValueRef::text("$[0]"), ValueRef::text("$.a")};
  (void)jsonb_remove(rem, cache);
  (void)json_patch(ValueRef::text("{\"a\":{\"b\":1}}"), doc, cache);
  // The merge patch itself, with the document as the patch and as the target.
  if (auto p = convert_ref_dbtype_to_jsonb(doc, JsonConvMode::Strict)) {
    Jsonb t = *Jsonb::from_str("{\"a\":{\"b\":[1]},\"c\":2}");
    (void)t.patch(*p);
    Jsonb target = *p;
    (void)target.patch(*Jsonb::from_str("{\"a\":{\"x\":null,\"y\":{\"z\":1}},\"c\":null}"));
  }
  for (bool tree : {false, true}) {
    JsonEachCursor c(tree);
    auto more = c.filter(std::vector<ValueRef>{doc});
    for (int n = 0; more && *more && n < 200000; ++n) {
      for (size_t col = 0; col < 8; ++col) (void)c.column(col);
      more = c.next();
    }
  }
}

}  // namespace

TEST(JsonHostile, DeepJsonbBlobGivesAnErrorNotAStackOverflow) {
  auto blob = deep_blob(100000);
  ValueRef doc = ValueRef::blob(blob);
  auto text = get_json(doc, std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "Parse error: Too deep");
  JsonCacheCell cache;
  auto replaced = json_set(std::vector<ValueRef>{doc, ValueRef::text("$[0]"), ValueRef::integer(1)}, cache);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->to_string(), "[1]");
  JsonEachCursor tree(true);
  auto more = tree.filter(std::vector<ValueRef>{doc});
  while (more && *more) more = tree.next();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().to_string(), "Parse error: Too deep");
  // The element found is itself far too deep to render.
  auto found = json_extract(doc, std::vector<ValueRef>{ValueRef::text("$[0][0][0][0]")}, cache);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "Parse error: Too deep");
  walk_everything(doc);
  // At the limit the document still renders.
  auto ok = get_json(ValueRef::blob(deep_blob(Jsonb::kMaxDepth - 1)), std::nullopt);
  ASSERT_TRUE(ok);
}

TEST(JsonHostile, DeepTextIsRefusedByTheReader) {
  std::string s(100000, '[');
  auto j = Jsonb::from_str(s);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message, "Too deep");
  EXPECT_EQ(j.error().position, 501u);
}

TEST(JsonHostile, MalformedBlobsNeverReadOutOfBounds) {
  // Containers that claim more than they hold, children that overrun their
  // parent, keys that are not text, and sizes near 2^64.
  const char* cases[] = {
      "CB0C1331", "CC101761133113", "8C17611331FFFFFF", "FB7FFFFFFFFFFFFFFF1331", "FC00000000000000081761",
      "8B1331133113311331", "8C1331133117611331", "9B0C0C0C0C0C0C0C0C0C", "8BF7FFFFFFFFFFFFFFFF13",
      "8C2761620000000000", "8B07070707070707", "9C0C0C0C0C0C0C0C0C0C", "AB1B1B1B1B1B1B1B1B1B00",
      // A patch member whose value header runs past its object.
      "CC161761" "8C17172B5C4E0AF9C017648B13315B2A322B1331",
  };
  for (const char* h : cases) {
    auto b = json_test::unhex(h);
    walk_everything(ValueRef::blob(b));
  }
}

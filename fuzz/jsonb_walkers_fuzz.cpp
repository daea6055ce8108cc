// Feeds arbitrary bytes as a blob to every function that walks JSONB: the
// writer, navigation and edits, the merge patch and json_each/json_tree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"

using namespace quarn_core;
using namespace quarn_core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  ValueRef doc = ValueRef::blob(bytes);
  JsonCacheCell cache;
  (void)get_json(doc, std::nullopt);
  (void)get_json(doc, "\t");
  (void)is_json_valid(doc);
  (void)json_type(doc, ValueRef::text("$[1].a"));
  (void)json_array_length(doc, std::nullopt, cache);
  std::vector<ValueRef> paths{ValueRef::text("$[0]"), ValueRef::text("$.a[#-1]"), ValueRef::text("$[1][0]")};
  (void)json_extract(doc, paths, cache);
  (void)json_arrow_shift_extract(doc, ValueRef::text("a"), cache);
  std::vector<ValueRef> set{doc, ValueRef::text("$.a.b"), ValueRef::integer(1), ValueRef::text("$[#]"),
                            ValueRef::text("x"), ValueRef::text("$[0][0]"), ValueRef::text("[1,2]")};
  (void)jsonb_set(set, cache);
  (void)json_insert(set, cache);
  (void)jsonb_replace(set, cache);
  std::vector<ValueRef> rem{doc, ValueRef::text("$[0]"), ValueRef::text("$.a"), ValueRef::text("$[#-1]")};
  (void)json_remove(rem, cache);
  // The blob as a patch (read through the converter, which refuses blobs in
  // json_patch itself) and as a target of a patch.
  if (auto p = convert_ref_dbtype_to_jsonb(doc, JsonConvMode::Strict)) {
    Jsonb t = *Jsonb::from_str("{\"a\":{\"b\":[1]},\"c\":2}");
    (void)t.patch(*p);
    (void)t.to_string();
    Jsonb target = *p;
    if (target.element_type() && *target.element_type() == ElementType::Object) {
      (void)target.patch(*Jsonb::from_str("{\"a\":{\"x\":null,\"y\":{\"z\":1}},\"c\":null}"));
      (void)target.to_string();
    }
  }
  for (bool tree : {false, true}) {
    JsonEachCursor c(tree);
    auto more = c.filter(std::vector<ValueRef>{doc});
    for (int n = 0; more && *more && n < 100000; ++n) {
      for (size_t col = 0; col < 8; ++col) (void)c.column(col);
      more = c.next();
    }
  }
  return 0;
}

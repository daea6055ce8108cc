// Arbitrary path text (first line) applied to a JSON document (the rest, or a
// fixed document when the rest does not parse) in every mode and operation:
// every successful edit must leave a well-formed value whose headers record
// their exact sizes, and every failed one must leave the value untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/path.h"
#include "quarn_core/json/utf8.h"

using namespace quarn_core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view path_text = in.substr(0, nl);
  std::string_view doc_text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // Path arguments are SQL text, always UTF-8.
  if (!is_valid_utf8(path_text)) return 0;
  auto path = json_path(path_text);
  if (!path) return 0;
  auto parsed = Jsonb::from_str(doc_text);
  Jsonb doc = parsed ? std::move(*parsed)
                     : *Jsonb::from_str("{\"a\":[1,{\"b\":[[],{}]},\"x\"],\"c\":{\"d\":null},\"e\":[0,1,2,3]}");
  if (!doc.validate_element(0, doc.size(), 0)) return 0;  // e.g. non-UTF-8 text
  static const uint8_t kValue[] = {0xC7, 0x0C, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  for (PathMode mode : {PathMode::Lookup, PathMode::Insert, PathMode::Upsert}) {
    Jsonb j = doc;
    ReplaceOperation op{kValue, mode};
    if (j.operate_on_path(*path, op)) {
      if (!j.validate_element(0, j.size(), 0)) std::abort();
      if (!j.to_string()) std::abort();
    } else if (j.data() != doc.data()) {
      std::abort();
    }
  }
  Jsonb j = doc;
  DeleteOperation del;
  if (j.operate_on_path(*path, del)) {
    if (!j.validate_element(0, j.size(), 0)) std::abort();
  } else if (j.data() != doc.data()) {
    std::abort();
  }
  SearchOperation search;
  Jsonb k = doc;
  if (k.operate_on_path(*path, search)) {
    Jsonb found(std::move(search.result));
    if (!found.validate_element(0, found.size(), 0)) std::abort();
  }
  return 0;
}

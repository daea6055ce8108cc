// Feeds arbitrary text to the JSON reader; whatever it accepts must render,
// and the rendering must read back to the same rendering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/utf8.h"

using quarn_core::json::Jsonb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = Jsonb::from_str(text);
  if (!j) {
    if (j.error().position && *j.error().position > size) std::abort();
    return 0;
  }
  // SQL text is UTF-8 (blobs are checked before they are parsed), so the
  // round-trip properties are only asked of UTF-8 input.
  if (!quarn_core::json::is_valid_utf8(text)) {
    (void)j->to_string();
    return 0;
  }
  if (!j->validate_element(0, j->size(), 0)) std::abort();
  auto out = j->to_string();
  if (!out) return 0;  // e.g. non-UTF-8 string content
  auto again = Jsonb::from_str(*out);
  if (!again) std::abort();
  auto out2 = again->to_string();
  if (!out2 || *out2 != *out) std::abort();
  (void)j->to_string_pretty(std::nullopt);
  return 0;
}

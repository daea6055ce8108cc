// Stored recommendations and proposal lines are hostile input: any text must
// give a record or a failure message, never a crash. A record that decodes
// must write and read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessor/src/cal.h"
#include "tessor/src/recommendation.h"

using namespace tessor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto own = cal::parse_own_supersede(text)) {
    auto again = cal::parse_own_supersede(cal::supersede(own->old_hash, own->grain_type, own->fields));
    if (!own->grain_type.empty() && own->grain_type.find_first_of(" \t\n\r") == std::string::npos &&
        own->old_hash.find(" WITH ") == std::string::npos && (!again || again->fields != own->fields))
      std::abort();
  }
  (void)cal::contains_forget(text);

  auto node = read_json_text(text);
  if (!node) {
    (void)node.error().describe(text);
    return 0;
  }
  auto rec = decode_recommendation(*node);
  if (!rec) {
    (void)rec.error().describe(text);
    return 0;
  }
  (void)rec->summary.render();
  auto spec = rec->to_grain_spec("tessor");
  if (!spec) return 0;  // a number that is not finite
  auto back = Recommendation::from_fields("h", spec->fields);
  if (!back) std::abort();
  back->hash.clear();
  if (!(*back == *rec)) std::abort();
  return 0;
}

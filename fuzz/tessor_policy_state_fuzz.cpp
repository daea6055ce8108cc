// A host policy file and the stored engine state are outside input: any text
// must give a record or an error, never a crash. A state that decodes must
// encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessor/src/config.h"
#include "tessor/src/policy.h"

using namespace tessor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto policy = Policy::from_json(text)) {
    (void)policy->denies("tessor.cold_grains");
    (void)policy->severity_floor("tessor.cold_grains");
    (void)policy->grants_auto_apply("tessor.duplicate_sweep", "memory", Severity::High);
  } else {
    (void)policy.error().display();
  }

  auto node = read_json_text(text);
  if (!node) return 0;
  auto state = TessorPersisted::from_value(node_to_json(*node));
  if (!state) return 0;
  auto value = state->to_value();
  if (!value) std::abort();  // decoded numbers are always finite
  auto back = TessorPersisted::from_value(*value);
  if (!back || !(*back == *state)) std::abort();
  return 0;
}

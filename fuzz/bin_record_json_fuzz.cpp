// Hostile record bytes into bin_record_json_object: the first byte picks how
// many column names go with the record (the rest of the input); any JSON
// text or error is fine, a crash or a read past the record is not. The
// record is copied to a buffer of its exact size so that AddressSanitizer
// sees any overread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarn_core/functions/record_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core;
  if (size == 0) return 0;
  const size_t n = data[0] % 12;
  std::string names = "[";
  for (size_t i = 0; i < n; ++i) names += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  names += "]";
  std::vector<uint8_t> record(data + 1, data + size);
  auto out = functions::bin_record_json_object(ValueRef::text(names), ValueRef::blob(record));
  if (out && !out->is_text()) __builtin_trap();
  // A names argument that is itself hostile text.
  (void)functions::bin_record_json_object(
      ValueRef::text(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)), ValueRef::blob(record));
  return 0;
}

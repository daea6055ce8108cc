// Grain building from a caller's JSON: the input is a grain type name, a line
// feed and a JSON text. Every object ends in a grain or a validation error,
// never a crash; a grain that encodes must decode to the same hash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orrindb-cal/src/json_build.h"
#include "orrindb-core/deserialize.h"

namespace {

struct EncodeAndCheckSink {
  using Output = bool;
  template <class G>
  orrindb_core::Result<bool> consume(const G& grain) && {
    G copy = grain;
    copy.common.created_at = copy.common.created_at.value_or(0);
    auto encoded = orrindb_core::serialize_grain(copy);
    if (!encoded) return false;
    auto back = orrindb_core::deserialize_blob(encoded->blob);
    if (!back || back->hash != encoded->hash) __builtin_trap();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_cal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view type = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  const Json fields = Json::parse(text.begin(), text.end(), nullptr, false);
  if (fields.is_discarded()) return 0;
  auto built = build_grain_from_json(type, fields, EncodeAndCheckSink{});
  if (!built && !built.error().is(orrindb_core::OrrinDbError::Kind::Validation)) __builtin_trap();
  (void)collect_extra_fields(fields, type);
  (void)collect_context_extras(fields);
  return 0;
}

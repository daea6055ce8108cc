// How importers read times and bound embedding texts. Exports write times as
// ISO-8601 texts or as epoch numbers in seconds or milliseconds; there is no
// time-zone database, only numeric offsets.
#include <cmath>
#include <cstdint>
#include <limits>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/migrate.h"

namespace orrindb_store::migrate {

std::optional<int64_t> import_timestamp(const Json& value) {
  if (value.is_string()) return iso8601_to_ms(value.get_ref<const std::string&>());
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  if (d < 100'000'000'000.0) d *= 1000.0;
  // Truncated toward zero and held at the ends of the range (a JSON number
  // is never NaN).
  if (d >= 9'223'372'036'854'775'808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9'223'372'036'854'775'808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string clip_et(std::string_view text) {
  if (text.size() <= kMaxEmbeddingText) return std::string(text);
  size_t end = kMaxEmbeddingText;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace orrindb_store::migrate

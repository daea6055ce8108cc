// How importers read times and bound embedding texts. Exports write times as
// ISO-8601 texts or as epoch numbers in seconds or milliseconds; there is no
// time-zone database, only numeric offsets.
#include <cmath>
#include <cstdint>
#include <limits>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/migrate.h"

namespace orrindb_store::migrate {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// A decimal integer with an optional sign, nothing else. Callers pass at
// most four characters, so the value cannot overflow.
std::optional<int64_t> parse_int(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[0] == '-', i = 1;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::optional<int64_t> iso8601_to_ms(std::string_view text) {
  const std::string_view t = orrindb_core::trim_white_space(text);
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const auto year = parse_int(t.substr(0, 4)), month = parse_int(t.substr(5, 2)), day = parse_int(t.substr(8, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  int64_t ms = days_from_civil(*year, *month, *day) * kMsPerDay;
  if (t.size() == 10 || (t[10] != 'T' && t[10] != ' ')) return ms;

  if (t.size() < 19 || t[13] != ':' || t[16] != ':') return std::nullopt;
  const auto h = parse_int(t.substr(11, 2)), m = parse_int(t.substr(14, 2)), s = parse_int(t.substr(17, 2));
  if (!h || !m || !s) return std::nullopt;
  ms += *h * 3'600'000 + *m * 60'000 + *s * 1'000;
  if (t.size() == 19) return ms;

  size_t zone = 19;
  if (t[19] == '.') {
    if (t.size() == 20) return ms;
    size_t end = 20;
    while (end < t.size() && is_digit(t[end])) ++end;
    // The first three digits, as milliseconds: ".5" is 500, ".123456" 123.
    int64_t frac = 0;
    for (size_t i = 20; i < 23; ++i) frac = frac * 10 + (i < end ? t[i] - '0' : 0);
    ms += frac;
    if (end == t.size()) return ms;
    zone = end;
  }
  const char z = t[zone];
  if (z == 'Z' || z == 'z') return ms;
  if (z != '+' && z != '-') return std::nullopt;
  if (t.size() < zone + 3) return std::nullopt;
  const auto off_h = parse_int(t.substr(zone + 1, 2));
  if (!off_h) return std::nullopt;
  size_t at = zone + 3;
  if (at < t.size() && t[at] == ':') ++at;
  const int64_t off_m = at + 2 <= t.size() ? parse_int(t.substr(at, 2)).value_or(0) : 0;
  const int64_t offset = (*off_h * 3'600 + off_m * 60) * 1'000;
  return z == '+' ? ms - offset : ms + offset;
}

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

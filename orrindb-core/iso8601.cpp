/*
 * Reads dates and times by fixed character positions and sums them into epoch milliseconds: first
 * the date, then the time of day, the fraction and the zone offset. Both public readers trim the
 * text and go through date_ms, so they agree on what a date is and whether a time follows.
 */
#include "orrindb-core/iso8601.h"

#include "orrindb-core/unicode_text.h"

namespace orrindb_core {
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

// Rounds down where plain division truncates toward zero: -1 over 400 gives -1, not 0. That keeps
// yoe within 0 to 399 for negative years.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The date part's milliseconds, and whether a time of day follows.
std::optional<int64_t> date_ms(std::string_view t, bool& has_time) {
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const auto year = parse_int(t.substr(0, 4)), month = parse_int(t.substr(5, 2)), day = parse_int(t.substr(8, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  has_time = t.size() > 10 && (t[10] == 'T' || t[10] == ' ');
  return days_from_civil(*year, *month, *day) * kMsPerDay;
}

}  // namespace

// Years are counted from March, which puts the leap day last and lets one formula give the day of
// the year. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
// 719468 is 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

bool iso8601_is_date_only(std::string_view text) {
  bool has_time = false;
  // Tests the optional, not the number in it, so 1970-01-01, which is 0 ms, still counts.
  return date_ms(trim_white_space(text), has_time) && !has_time;
}

std::optional<int64_t> iso8601_to_ms(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  bool has_time = false;
  const auto date = date_ms(t, has_time);
  if (!date) return std::nullopt;
  int64_t ms = *date;
  if (!has_time) return ms;

  // Seconds are required: 2024-05-01T10:30 has only 16 characters and is refused.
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
    // Places past the last digit count as 0, and the test on end also keeps the index inside the
    // text.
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
  // A zone ahead of UTC is subtracted: 10:00+02:00 is 08:00 UTC.
  return z == '+' ? ms - offset : ms + offset;
}

}  // namespace orrindb_core

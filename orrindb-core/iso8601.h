#pragma once
// ISO-8601 dates and times as epoch milliseconds, with numeric zone offsets
// only (there is no time-zone database). Importers read export timestamps
// with it, and CAL reads the times of SINCE, UNTIL and BETWEEN.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orrindb_core {

// "YYYY-MM-DD", optionally followed by "T" or a blank and "hh:mm:ss", an
// optional fraction (its first three digits are milliseconds) and a zone
// ("Z", or "+hh", "+hh:mm", "-hhmm"). White space around is ignored. The
// day is not checked against the month (02-31 is 03-03) and the time fields
// have no range (25:00:00 rolls over). None when the text does not read.
std::optional<int64_t> iso8601_to_ms(std::string_view text);

// Whether iso8601_to_ms reads `text` as a date alone (no time of day).
bool iso8601_is_date_only(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace orrindb_core

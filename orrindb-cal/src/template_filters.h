#pragma once
// The ten template filters, the date formatter behind `date`, and the
// relative time of the variable grain.relative_time. Pure functions: the
// current time and the disclosure level come from the caller's rendering.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-cal/src/errors.h"
#include "orrindb-cal/src/template_nodes.h"
#include "orrindb-cal/src/template_value.h"

namespace orrindb_cal {

// One filter call on a value. Every filter but `default` gives a Str; values
// a filter does not expect fall back to their display text. A name outside
// the ten is CAL-E043 (the parser refuses such names already; this guards
// trees built by other means). `now` is whole seconds since the Unix epoch.
CalResult<ResolvedValue> apply_filter(const ResolvedValue& value, const TemplateFilter& filter, int64_t now,
                                      DisclosureLevel level);

// The UTC time `t` (seconds) written by a format of %Y (at least four
// digits), %m, %d, %H, %M and %S (two digits); any other "%x" is kept as
// written and a final "%" stays. A negative time gives "<invalid date>", a
// format over 256 bytes "<format too long>".
std::string format_epoch(int64_t t, std::string_view format);

// The relative time of grain.relative_time: `t` in seconds, or milliseconds
// when above 100000000000; "0m ago" (also for any future time), "3h ago",
// "yesterday", "2d ago", "2w ago", "4mo ago", "1y ago".
std::string humanize_time(int64_t t, int64_t now);

// The argument of truncate: decimal digits with one optional leading "+"
// that fit an unsigned 64-bit integer; nothing otherwise.
std::optional<uint64_t> read_count_argument(std::string_view s);

// The days since 1970-01-01 as a proleptic Gregorian date.
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(int64_t days);

}  // namespace orrindb_cal

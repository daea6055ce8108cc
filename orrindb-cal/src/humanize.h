#pragma once
// Humanised times and relation words for the template filters `relative` and
// `humanize`. The variable grain.relative_time has its own wording
// (orrindb_cal::humanize_time in template_filters.h); the two are not
// interchangeable. Pure; the current time is always passed in.
#include <cstdint>
#include <string>
#include <string_view>

namespace orrindb_cal::humanize {

// How long ago `t` was at `now` (both seconds): "unknown" for 0, "in the
// future", "just now", "5m ago", "3h ago", "2d ago", "~2w ago", and from 30
// days on the date of `t` itself.
std::string humanize_time(int64_t t, int64_t now);

// "mg:owned_by" -> "owned by": the text after the first colon, underscores
// as blanks.
std::string humanize_relation(std::string_view relation);

// The UTC date of a time in seconds, "2024-03-05"; the day count truncates
// toward zero.
std::string epoch_to_date_string(int64_t t);

}  // namespace orrindb_cal::humanize

/*
 * Turns times and relation names into short display text. humanize_time picks the coarsest unit
 * that fits and hands ages of 30 days or more to epoch_to_date_string, which pads the date's parts
 * by hand.
 */
#include "orrindb-cal/src/humanize.h"

#include <algorithm>

#include "orrindb-cal/src/template_filters.h"

namespace orrindb_cal::humanize {

std::string humanize_time(int64_t t, int64_t now) {
  if (t == 0) return "unknown";
  if (now < t) return "in the future";
  // A time far in the past (a hostile stored value) would overflow the
  // difference; saturated, it still lands in the date branch.
  int64_t d;
  if (__builtin_sub_overflow(now, t, &d)) d = INT64_MAX;
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  if (d < 604800) return std::to_string(d / 86400) + "d ago";
  // Weeks round down like the other units: 20 days is 1728000 seconds, which gives 2 and so "~2w
  // ago".
  if (d < 2592000) return "~" + std::to_string(d / 604800) + "w ago";
  return epoch_to_date_string(t);
}

std::string humanize_relation(std::string_view relation) {
  if (const size_t colon = relation.find(':'); colon != std::string_view::npos) relation.remove_prefix(colon + 1);
  std::string out(relation);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string epoch_to_date_string(int64_t t) {
  const CivilDate d = civil_from_days(t / 86400);
  std::string out;
  auto pad = [&](uint64_t v, size_t width) {
    std::string digits = std::to_string(v);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out.append(digits);
  };
  if (d.year < 0) out.push_back('-');
  // The magnitude is taken in unsigned arithmetic, where negating even the smallest year cannot
  // overflow; year -5 prints as "-0005".
  pad(d.year < 0 ? 0 - static_cast<uint64_t>(d.year) : static_cast<uint64_t>(d.year), 4);
  out.push_back('-');
  pad(d.month, 2);
  out.push_back('-');
  pad(d.day, 2);
  return out;
}

}  // namespace orrindb_cal::humanize

/*
 * Implements the SQL date and time functions on top of DateTime. load reads the time value,
 * applies the modifiers in argument order, checks the range and leaves both the Julian day and the
 * calendar fields current, so the formatting code can use either. exec_timediff takes no modifiers
 * and does these conversions itself for its two values. Input that cannot be read ends in SQL
 * NULL, not in an error.
 */
#include "quarn_core/time/date_time_functions.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "quarn_core/time/date_time.h"

namespace quarn_core::time {

namespace {

// Fills p from a time-value argument; false means the result is NULL.
bool read_time_value(const ValueRef& v, DateTime& p) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
    case ValueRef::Kind::Blob:
      return false;
    case ValueRef::Kind::Numeric:
      set_from_number(p, v.as_numeric().to_f64());
      return true;
    case ValueRef::Kind::Text:
      return parse_date_or_time(v.as_text(), p).has_value();
  }
  return false;
}

// The time value (when present) and the modifiers, then the range check.
bool load(std::span<const ValueRef> args, DateTime& p, bool normalise_day) {
  if (args.empty()) {
    set_to_now(p);
  } else if (!read_time_value(args[0], p)) {
    return false;
  }
  size_t n_mods = args.empty() ? 0 : args.size() - 1;
  for (size_t i = 0; i < n_mods; ++i) {
    const ValueRef& m = args[i + 1];
    if (!m.is_text()) return false;
    if (!parse_modifier(p, m.as_text(), i)) return false;
  }
  compute_jd(p);
  if (p.is_error || p.jd < 0 || p.jd > kMaxJd) return false;
  // Dropping the flag makes compute_ymd_hms rebuild the date from jd, so 2023-02-30 becomes
  // 2023-03-02. Days up to 28 exist in every month and need no rebuilding.
  if (normalise_day && n_mods == 0 && p.valid_ymd && p.d > 28) p.valid_ymd = false;
  compute_ymd_hms(p);
  return !p.is_error;
}

std::string fmt(const char* f, auto... a) {
  char buf[64];
  // snprintf returns the length it wanted to write, which can exceed the buffer, so the copied
  // length is capped. The arguments must match the types the format names.
  int n = std::snprintf(buf, sizeof buf, f, a...);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

std::string date_part(const DateTime& p) {
  // %04d counts a sign in its width, so the minus is written apart: year -5 gives -0005, not -005.
  if (p.y < 0) return fmt("-%04d-%02d-%02d", -p.y, p.m, p.d);
  return fmt("%04d-%02d-%02d", p.y, p.m, p.d);
}

std::string time_part(const DateTime& p) {
  if (p.use_subsec) return fmt("%02d:%02d:%06.3f", p.h, p.min, p.s);
  // The fraction is cut off, not rounded, so 59.9 shows as 59 and not as 60.
  return fmt("%02d:%02d:%02d", p.h, p.min, static_cast<int>(p.s));
}

int64_t jd_of_date(int32_t y, int32_t m, int32_t d) {
  DateTime t;
  t.y = y;
  t.m = m;
  t.d = d;
  t.valid_ymd = true;
  compute_jd(t);
  return t.jd;
}

int day_of_year(const DateTime& p) {
  // Both values are midnights, so the division is exact. Adding 1 makes 1 January day 1 and 1
  // February day 32.
  return static_cast<int>((jd_of_date(p.y, p.m, p.d) - jd_of_date(p.y, 1, 1)) / kMsPerDay) + 1;
}

std::string shortest(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

Value exec_datetime_general(std::span<const ValueRef> args, std::string_view name) {
  DateTime p;
  if (!load(args, p, true)) return Value::null();
  if (name == "julianday") return Value::real(static_cast<double>(p.jd) / 86'400'000.0);
  if (name == "unixepoch") {
    if (p.use_subsec) return Value::real(static_cast<double>(unix_ms(p)) / 1000.0);
    return Value::integer(unix_ms(p) / 1000);
  }
  if (name == "date") return Value::text(date_part(p));
  if (name == "time") return Value::text(time_part(p));
  return Value::text(date_part(p) + " " + time_part(p));
}

Value exec_strftime(std::span<const ValueRef> args) {
  if (args.empty() || args[0].is_null()) return Value::null();
  std::string format = args[0].is_text() ? std::string(args[0].as_text()) : args[0].to_string();
  DateTime p;
  if (!load(args.subspan(1), p, false)) return Value::null();
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A % at the end of the format, like an unknown letter after one, makes the whole result NULL.
    if (++i >= format.size()) return Value::null();
    const int whole_s = static_cast<int>(p.s);
    const int h12 = p.h % 12 == 0 ? 12 : p.h % 12;
    // Julian day 0 is a Monday, so the day number modulo 7 counts from Monday, and one day more
    // counts from Sunday. The half day moves the day's start from noon to midnight. 2000-01-01 has
    // day number 2451545, which gives 6 after Sunday and 5 after Monday, a Saturday.
    const int64_t days_after_sunday = ((p.jd + 129'600'000) / kMsPerDay) % 7;
    const int64_t days_after_monday = ((p.jd + 43'200'000) / kMsPerDay) % 7;
    switch (format[i]) {
      case 'd': out += fmt("%02d", p.d); break;
      case 'e': out += fmt("%2d", p.d); break;
      // The cap keeps the rounding to three decimals from printing 60.000.
      case 'f': out += fmt("%06.3f", p.s > 59.999 ? 59.999 : p.s); break;
      case 'F': out += fmt("%04d-%02d-%02d", p.y, p.m, p.d); break;
      case 'G':
      case 'g':
      case 'V': {
        // A week belongs to the year that holds its Thursday. 2000-01-01 is a Saturday, so thu is
        // 1999-12-30, day 364, and the results are year 1999 and week 363 / 7 + 1 = 52.
        DateTime thu;
        thu.jd = p.jd + (3 - days_after_monday) * kMsPerDay;
        thu.valid_jd = true;
        compute_ymd(thu);
        if (format[i] == 'G') out += fmt("%04d", thu.y);
        else if (format[i] == 'g') out += fmt("%02d", thu.y % 100);
        else out += fmt("%02d", (day_of_year(thu) - 1) / 7 + 1);
        break;
      }
      case 'H': out += fmt("%02d", p.h); break;
      case 'I': out += fmt("%02d", h12); break;
      case 'j': out += fmt("%03d", day_of_year(p)); break;
      case 'J': {
        double v = static_cast<double>(p.jd) / 86'400'000.0;
        if (std::fabs(v) >= 1'000'000 && std::fabs(v) < 10'000'000) {
          std::string s = fmt("%.9f", v);
          while (s.back() == '0') s.pop_back();
          if (s.back() == '.') s.pop_back();
          out += s;
        } else {
          out += shortest(v);
        }
        break;
      }
      case 'k': out += fmt("%2d", p.h); break;
      case 'l': out += fmt("%2d", h12); break;
      case 'm': out += fmt("%02d", p.m); break;
      case 'M': out += fmt("%02d", p.min); break;
      case 'p': out += p.h <= 11 ? "AM" : "PM"; break;
      case 'P': out += p.h <= 11 ? "am" : "pm"; break;
      case 'R': out += fmt("%02d:%02d", p.h, p.min); break;
      case 's':
        if (p.use_subsec) out += fmt("%.3f", static_cast<double>(unix_ms(p)) / 1000.0);
        else out += std::to_string(unix_ms(p) / 1000);
        break;
      case 'S': out += fmt("%02d", whole_s); break;
      case 'T': out += fmt("%02d:%02d:%02d", p.h, p.min, whole_s); break;
      case 'u': out += std::to_string(days_after_monday + 1); break;
      // Days before the year's first Sunday are in week 00: 2000-01-01 gives (0 + 7 - 6) / 7 = 0,
      // and the next day, a Sunday, (1 + 7 - 0) / 7 = 1. %W does the same with Mondays.
      case 'U': out += fmt("%02d", static_cast<int>((day_of_year(p) - 1 + 7 - days_after_sunday) / 7)); break;
      case 'w': out += std::to_string(days_after_sunday); break;
      case 'W': out += fmt("%02d", static_cast<int>((day_of_year(p) - 1 + 7 - days_after_monday) / 7)); break;
      case 'Y': out += fmt("%04d", p.y); break;
      case '%': out.push_back('%'); break;
      default: return Value::null();
    }
  }
  return Value::text(std::move(out));
}

Value exec_timediff(const ValueRef& a, const ValueRef& b) {
  DateTime da, db;
  if (!read_time_value(a, da) || !read_time_value(b, db)) return Value::null();
  // The Julian days come first because compute_jd applies a zone offset and marks the fields
  // stale; compute_ymd_hms then rebuilds them in UTC.
  compute_jd(da);
  compute_jd(db);
  if (da.is_error || db.is_error) return Value::null();
  compute_ymd_hms(da);
  compute_ymd_hms(db);
  if (da.is_error || db.is_error) return Value::null();
  const bool negative = da.jd < db.jd;
  const DateTime& E = negative ? da : db;
  const DateTime& L = negative ? db : da;
  int32_t Y = L.y - E.y - (L.m < E.m ? 1 : 0);
  int32_t M = L.m - E.m;
  if (M < 0) M += 12;
  auto candidate = [&]() {
    DateTime c;
    int64_t total = int64_t{E.m} + M;
    int32_t y = E.y + Y;
    while (total > 12) {
      total -= 12;
      ++y;
    }
    c.y = y;
    c.m = static_cast<int32_t>(total);
    c.d = E.d;
    c.h = E.h;
    c.min = E.min;
    c.s = E.s;
    c.valid_ymd = true;
    c.valid_hms = true;
    compute_jd(c);
    return c.jd;
  };
  int64_t C = candidate();
  // The first guess ignores the day and time, so months come off until the moved start is no later
  // than L. From 2023-01-31 to 2023-03-01, M 2 gives 31 March, M 1 gives 31 February, which is 3
  // March, and M 0 fits, leaving 29 days.
  while (L.jd < C) {
    if (M == 0) {
      M = 11;
      --Y;
    } else {
      --M;
    }
    C = candidate();
  }
  int64_t diff = L.jd - C;
  int64_t days = diff / kMsPerDay;
  int64_t r = diff % kMsPerDay;
  int hours = static_cast<int>(r / 3'600'000);
  int minutes = static_cast<int>((r % 3'600'000) / 60'000);
  double seconds = static_cast<double>(r % 60'000) / 1000.0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%c%04d-%02d-%02d %02d:%02d:%06.3f", negative ? '-' : '+', Y, M,
                static_cast<int>(days), hours, minutes, seconds);
  return Value::text(buf);
}

}  // namespace quarn_core::time

/*
 * Keeps an instant as days since 1970-01-01, a second of the day and nanoseconds, and converts it
 * to and from calendar dates, blobs and text. New instants pass through from_parts, which checks
 * the ranges, so the other methods can rely on them. Calendar work rests on days_from_civil and
 * civil_from_days, with floor_div keeping remainders non-negative before 1970. The stored value is
 * UTC; an offset is applied while formatting or while building from clock fields. The two
 * functions at the end check SQL arguments and hand back blobs.
 */
#include "quarn_core/time/time_value.h"

#include <cstdio>

// QTRY for std::expected<T, TimeError>.
#define QTRY_T(expr)                                              \
  ({                                                              \
    auto _r = (expr);                                             \
    if (!_r.has_value()) return std::unexpected(_r.error());      \
    std::move(_r).value();                                        \
  })

namespace quarn_core::time {

namespace {

constexpr int64_t kSecondsTo0001 = 62'135'596'800;  // 0001-01-01 to 1970-01-01
constexpr int64_t kNs = 1'000'000'000;

// Rounds the quotient down where / cuts toward zero: -1 by 86400 gives -1, not 0, which leaves
// second 86399 of the previous day as the remainder.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so that the leap day falls last, and grouped into 400-year eras
  // of 146097 days. 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y, m, d;
};

// The inverse of days_from_civil. mp counts months from March as 0, so 10 and 11 are January and
// February, which belong to the next calendar year; hence the 1 added to the year when m <= 2.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out of doe, so that dividing by 365 stays within 0 to 399
  // even on the last day of an era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

const int64_t kMinDays = days_from_civil(Time::kMinYear, 1, 1);
const int64_t kMaxDays = days_from_civil(Time::kMaxYear, 12, 31);

bool leap(int64_t y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }
// m must be 1 to 12, as it indexes the table unchecked.
int64_t month_len(int64_t y, int64_t m) {
  static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLen[m - 1];
}

// Sunday 0 .. Saturday 6.
int64_t weekday_sun0(int64_t days) { return ((days % 7) + 7 + 4) % 7; }

struct IsoWeek {
  int64_t year, week;
};
// An ISO week belongs to the year its Thursday falls in. 2021-01-01 is a Friday; its Thursday is
// 2020-12-31 with doy 365, which gives week 53 of 2020.
IsoWeek iso_week(int64_t days) {
  int64_t mon0 = (weekday_sun0(days) + 6) % 7;  // Monday 0
  int64_t thursday = days - mon0 + 3;
  Civil c = civil_from_days(thursday);
  int64_t doy = thursday - days_from_civil(c.y, 1, 1);
  return {c.y, doy / 7 + 1};
}

// Adds calendar months, keeping the day except past the target month's end.
std::optional<Time> add_months(const Time& t, int64_t months) {
  Civil c = civil_from_days(t.days());
  int64_t total;
  if (__builtin_add_overflow(c.m - 1, months, &total)) return std::nullopt;
  int64_t y = c.y + floor_div(total, 12);
  // total counts from January as 0 and may be negative: January less one month is -1, which floors
  // to the year before and leaves month 12.
  int64_t m = total - floor_div(total, 12) * 12 + 1;
  if (y < Time::kMinYear || y > Time::kMaxYear) return std::nullopt;
  int64_t d = std::min(c.d, month_len(y, m));
  return Time::from_parts(days_from_civil(y, m, d), t.second_of_day(), t.nanos());
}

// A 64-bit count of nanoseconds reaches about 292 years either side of 1970; instants beyond that
// give nullopt.
std::optional<int64_t> unix_nanos(const Time& t) {
  int64_t r;
  if (__builtin_mul_overflow(t.unix_seconds(), kNs, &r) || __builtin_add_overflow(r, int64_t{t.nanos()}, &r))
    return std::nullopt;
  return r;
}

// The parts are summed with their signs, so 1 second and -500,000,000 ns make half a second. Zero
// and negative spans are refused because snap_to_span divides by the span and takes it as
// positive.
std::expected<int64_t, TimeError> duration_span(int64_t seconds, int64_t nanos) {
  int64_t span;
  if (__builtin_mul_overflow(seconds, kNs, &span) || __builtin_add_overflow(span, nanos, &span) || span <= 0)
    return std::unexpected(TimeError::Rounding);
  return span;
}

// Years outside 0 to 9999 carry a sign: 12345 prints as +12345 and -5 as -0005.
std::string year_text(int64_t y) {
  char buf[32];
  if (y >= 0 && y <= 9999) std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  else std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  return buf;
}

struct Shifted {
  Civil c;
  int64_t h, mi, s;
  uint32_t frac;  // nanoseconds shown after the point
};

std::expected<Shifted, TimeError> shifted(const Time& t, int32_t offset) {
  if (offset < -86399 || offset > 86399) return std::unexpected(TimeError::InvalidDateTime);
  int64_t secs = t.unix_seconds() + offset;
  int64_t days = floor_div(secs, 86400), sod = secs - days * 86400;
  Shifted r{civil_from_days(days), sod / 3600, (sod / 60) % 60, sod % 60, t.nanos()};
  // A leap second shows as second 60.
  if (r.frac >= kNs) {
    // Second 59 with 1,250,000,000 ns becomes second 60 with 250,000,000.
    r.s += 1;
    r.frac -= static_cast<uint32_t>(kNs);
  }
  return r;
}

std::string date_text(const Shifted& s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%02lld-%02lld", static_cast<long long>(s.c.m), static_cast<long long>(s.c.d));
  return year_text(s.c.y) + buf;
}

std::string time_text(const Shifted& s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s.h), static_cast<long long>(s.mi),
                static_cast<long long>(s.s));
  return buf;
}

}  // namespace

const char* to_string(TimeError e) {
  switch (e) {
    case TimeError::InvalidOffset: return "invalid timezone offset";
    case TimeError::InvalidDateTime: return "invalid datetime format";
    case TimeError::WrongBlobSize: return "invalid time blob size";
    case TimeError::WrongBlobVersion: return "mismatch time blob version";
    case TimeError::UnknownField: return "unknown field";
    case TimeError::Rounding: return "rounding error";
    case TimeError::Creation: return "time creation error";
  }
  return "";
}

// The index found is cast to the enum, so kNames must list the names in the order of TimeField's
// values. The match is exact, so upper case is refused.
std::expected<TimeField, std::string> time_field_from_str(std::string_view s) {
  static constexpr std::string_view kNames[] = {
      "millennium", "century", "decade", "year", "quarter", "month", "day", "hour", "minute", "second", "millisecond",
      "milli", "microsecond", "micro", "nanosecond", "nano", "isoyear", "isoweek", "isodow", "yearday", "weekday", "epoch"};
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == s) return static_cast<TimeField>(i);
  return std::unexpected(std::string("Matching variant not found"));
}

// Depends on the order of TimeRoundField's values in the same way.
std::expected<TimeRoundField, std::string> time_round_field_from_str(std::string_view s) {
  static constexpr std::string_view kNames[] = {"millennium", "century", "decade", "year", "quarter",
                                                "month", "week", "day", "hour", "minute", "second",
                                                "millisecond", "milli", "microsecond", "micro"};
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == s) return static_cast<TimeRoundField>(i);
  return std::unexpected(std::string("Matching variant not found"));
}

// nanos from 1,000,000,000 to 1,999,999,999 mean a leap second and are accepted only on the last
// second of a minute. days may run from the first day of kMinYear to the last day of kMaxYear.
std::optional<Time> Time::from_parts(int64_t days, int64_t second_of_day, uint32_t nanos) {
  if (days < kMinDays || days > kMaxDays || second_of_day < 0 || second_of_day >= 86400) return std::nullopt;
  if (nanos >= 2 * kNs || (nanos >= kNs && second_of_day % 60 != 59)) return std::nullopt;
  Time t;
  t.days_ = days;
  t.sod_ = second_of_day;
  t.ns_ = nanos;
  return t;
}

// -1 gives secs -1, days -1, second 86399 and 999,999,999 ns: the last nanosecond of 1969.
std::optional<Time> Time::from_unix_nanos(int64_t ns) {
  int64_t secs = floor_div(ns, kNs);
  int64_t days = floor_div(secs, 86400);
  return from_parts(days, secs - days * 86400, static_cast<uint32_t>(ns - secs * kNs));
}

// Writes 13 bytes: the version 1, eight bytes of seconds since 0001-01-01 and four of nanoseconds,
// both with the high byte first. From year 1 on, comparing blobs byte by byte therefore gives time
// order. try_from reads the same layout, so the two must change together.
Value Time::into_blob(const Time& t) {
  std::vector<uint8_t> b(13);
  b[0] = 1;
  uint64_t s = static_cast<uint64_t>(t.unix_seconds() + kSecondsTo0001);
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<uint8_t>(t.ns_ >> (24 - 8 * i));
  return Value::blob(std::move(b));
}

// The size is tested before a byte is read. A blob can hold numbers that no instant has, so the
// subtraction is checked for overflow and from_parts judges the ranges.
std::expected<Time, TimeError> Time::try_from(std::span<const uint8_t> b) {
  if (b.size() != 13) return std::unexpected(TimeError::WrongBlobSize);
  if (b[0] != 1) return std::unexpected(TimeError::WrongBlobVersion);
  uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw = (raw << 8) | b[1 + i];
  int64_t secs;
  if (__builtin_sub_overflow(static_cast<int64_t>(raw), kSecondsTo0001, &secs))
    return std::unexpected(TimeError::InvalidDateTime);
  uint32_t ns = 0;
  for (int i = 0; i < 4; ++i) ns = (ns << 8) | b[9 + i];
  int64_t days = floor_div(secs, 86400);
  auto t = from_parts(days, secs - days * 86400, ns);
  if (!t) return std::unexpected(TimeError::InvalidDateTime);
  return *t;
}

// Parts out of range carry over instead of failing: month 14 of 2024 is February 2025, and day 0
// is the last day of the month before. offset_seconds is taken off, so the result is UTC. A step
// that overflows or a date outside the range gives nullopt.
std::optional<Time> Time::time_date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                    int64_t second, int64_t nanos, int64_t offset_seconds) {
  // Months from 0001-01, then days, then the clock, each step checked.
  // Year 0 and month 0 follow the same offset rule as every other value:
  // year 0 is the year before year 1, month 0 the December before.
  int64_t months = 0, tmp;
  if (__builtin_mul_overflow(year - 1, int64_t{12}, &months) || __builtin_add_overflow(months, month - 1, &months))
    return std::nullopt;
  int64_t y;
  if (__builtin_add_overflow(int64_t{1}, floor_div(months, 12), &y) || y < kMinYear || y > kMaxYear)
    return std::nullopt;
  int64_t m = months - floor_div(months, 12) * 12 + 1;
  // The running total in seconds must stay a 64-bit count of milliseconds.
  constexpr int64_t kLimit = INT64_MAX / 1000;
  int64_t secs = days_from_civil(y, m, 1) * 86400;
  // Adds v units to secs; false on overflow or past kLimit ends the chain of calls below.
  auto add = [&](int64_t v, int64_t unit) {
    return !__builtin_mul_overflow(v, unit, &tmp) && !__builtin_add_overflow(secs, tmp, &secs) && secs <= kLimit &&
           secs >= -kLimit;
  };
  if (!add(day - 1, 86400) || !add(hour, 3600) || !add(minute, 60) || !add(second, 1) ||
      !add(floor_div(nanos, kNs), 1) || !add(-offset_seconds, 1))
    return std::nullopt;
  // The whole seconds of nanos went into secs above: -1 ns takes off one second there and leaves
  // 999,999,999 here.
  int64_t ns = nanos - floor_div(nanos, kNs) * kNs;
  int64_t days = floor_div(secs, 86400);
  return from_parts(days, secs - days * 86400, static_cast<uint32_t>(ns));
}

Value Time::time_get(TimeField f) const {
  Civil c = civil_from_days(days_);
  const int64_t sec = sod_ % 60;
  switch (f) {
    // Plain division of the year: 2024 gives millennium 2, century 20 and decade 202.
    case TimeField::Millennium: return Value::integer(c.y / 1000);
    case TimeField::Century: return Value::integer(c.y / 100);
    case TimeField::Decade: return Value::integer(c.y / 10);
    case TimeField::Year: return Value::integer(c.y);
    case TimeField::Quarter: return Value::integer((c.m + 2) / 3);
    case TimeField::Month: return Value::integer(c.m);
    case TimeField::Day: return Value::integer(c.d);
    case TimeField::Hour: return Value::integer(sod_ / 3600);
    case TimeField::Minute: return Value::integer((sod_ / 60) % 60);
    // In a leap second ns_ holds an extra whole second, so the result runs from 60 to below 61.
    case TimeField::Second: return Value::real(static_cast<double>(sec) + static_cast<double>(ns_) / 1e9);
    case TimeField::Millisecond:
    // The remainder drops a leap second's extra second: 1,250,000,000 ns gives 250.
    case TimeField::Milli: return Value::integer((ns_ / 1'000'000) % 1000);
    case TimeField::Microsecond:
    case TimeField::Micro: return Value::integer((ns_ / 1000) % 1'000'000);
    case TimeField::Nanosecond:
    case TimeField::Nano: return Value::integer(ns_ % kNs);
    case TimeField::IsoYear: return Value::integer(iso_week(days_).year);
    case TimeField::IsoWeek: return Value::integer(iso_week(days_).week);
    case TimeField::IsoDow:
    case TimeField::WeekDay: return Value::integer(weekday_sun0(days_));
    case TimeField::YearDay: return Value::integer(days_ - days_from_civil(c.y, 1, 1) + 1);
    case TimeField::Epoch:
      return Value::real(static_cast<double>(unix_seconds()) + static_cast<double>(ns_) / 1e9);
  }
  return Value::null();
}

// Rebuilds the instant through time_date with the parts below the unit at their lowest value.
std::optional<Time> Time::trunc_field(TimeRoundField unit) const {
  Civil c = civil_from_days(days_);
  const int64_t h = sod_ / 3600, mi = (sod_ / 60) % 60, s = sod_ % 60;
  switch (unit) {
    case TimeRoundField::Millennium: return time_date(c.y / 1000 * 1000, 1, 1, 0, 0, 0, 0, 0);
    case TimeRoundField::Century: return time_date(c.y / 100 * 100, 1, 1, 0, 0, 0, 0, 0);
    case TimeRoundField::Decade: return time_date(c.y / 10 * 10, 1, 1, 0, 0, 0, 0, 0);
    case TimeRoundField::Year: return time_date(c.y, 1, 1, 0, 0, 0, 0, 0);
    // August gives (8 - 1) / 3 * 3 + 1 = 7, so the quarter starts in July.
    case TimeRoundField::Quarter: return time_date(c.y, (c.m - 1) / 3 * 3 + 1, 1, 0, 0, 0, 0, 0);
    case TimeRoundField::Month: return time_date(c.y, c.m, 1, 0, 0, 0, 0, 0);
    case TimeRoundField::Week: {
      // The Monday may lie in an earlier month or year, so it is found by day number: Wednesday
      // (3) goes back (3 + 6) % 7 = 2 days and Sunday (0) goes back 6.
      Civil mon = civil_from_days(days_ - (weekday_sun0(days_) + 6) % 7);
      return time_date(mon.y, mon.m, mon.d, 0, 0, 0, 0, 0);
    }
    case TimeRoundField::Day: return time_date(c.y, c.m, c.d, 0, 0, 0, 0, 0);
    case TimeRoundField::Hour: return time_date(c.y, c.m, c.d, h, 0, 0, 0, 0);
    case TimeRoundField::Minute: return time_date(c.y, c.m, c.d, h, mi, 0, 0, 0);
    case TimeRoundField::Second: return time_date(c.y, c.m, c.d, h, mi, s, 0, 0);
    case TimeRoundField::Millisecond:
    case TimeRoundField::Milli: return time_date(c.y, c.m, c.d, h, mi, s, ns_ / 1'000'000 * 1'000'000, 0);
    case TimeRoundField::Microsecond:
    case TimeRoundField::Micro: return time_date(c.y, c.m, c.d, h, mi, s, ns_ / 1000 * 1000, 0);
  }
  return std::nullopt;
}

namespace {

// The instant moved onto a multiple of the span: always down when
// truncating, to the nearer multiple (halfway up) when rounding. Moving past
// the ends of the nanosecond range is an error, never a wrap.
std::expected<Time, TimeError> snap_to_span(const Time& time, int64_t seconds, int64_t nanos, bool nearest) {
  int64_t span = QTRY_T(duration_span(seconds, nanos));
  auto stamp = unix_nanos(time);
  if (!stamp) return std::unexpected(TimeError::Rounding);
  int64_t r = *stamp % span;
  if (r == 0) return time;
  // The remainder takes the sign of the stamp, so before 1970 it is shifted into 1 to span - 1.
  // For stamp -3 and span 10, r is -3, down 7 and up 3: truncating gives -10 and rounding gives 0.
  int64_t down = r > 0 ? r : span + r;
  int64_t up = span - down;
  int64_t target;
  if (nearest && down >= up ? __builtin_add_overflow(*stamp, up, &target)
                            : __builtin_sub_overflow(*stamp, down, &target))
    return std::unexpected(TimeError::Rounding);
  auto t = Time::from_unix_nanos(target);
  if (!t) return std::unexpected(TimeError::Rounding);
  return *t;
}

}  // namespace

std::expected<Time, TimeError> Time::trunc_duration(int64_t seconds, int64_t nanos) const {
  return snap_to_span(*this, seconds, nanos, false);
}

std::expected<Time, TimeError> Time::round_duration(int64_t seconds, int64_t nanos) const {
  return snap_to_span(*this, seconds, nanos, true);
}

// Years go first, then months, then days as steps of 86400 seconds, and the day is cut to the
// month's length after both calendar steps. 2024-02-29 plus one year and one month is 2025-02-28
// and then 2025-03-28, whereas 13 months at once would give 2025-03-29.
std::expected<Time, TimeError> Time::time_add_date(int32_t years, int32_t months, int64_t days) const {
  std::optional<Time> t = *this;
  if (years != 0) {
    // Widened before the negation, as the lowest int32_t has no positive counterpart.
    int64_t m = 12 * (years < 0 ? -int64_t{years} : int64_t{years});
    if (m >= (int64_t{1} << 31)) return std::unexpected(TimeError::Creation);
    t = add_months(*t, years < 0 ? -m : m);
    if (!t) return std::unexpected(TimeError::Creation);
  }
  t = add_months(*t, months);
  if (!t) return std::unexpected(TimeError::Creation);
  int64_t secs;
  if (__builtin_mul_overflow(days, int64_t{86400}, &secs) || secs > INT64_MAX / 1000 || secs < -(INT64_MAX / 1000))
    return std::unexpected(TimeError::Creation);
  int64_t total = t->unix_seconds() + secs;
  int64_t d = floor_div(total, 86400);
  auto r = from_parts(d, total - d * 86400, t->nanos());
  if (!r) return std::unexpected(TimeError::Creation);
  return *r;
}

// The difference is formed in 128 bits and clamped, so instants more than about 292 years apart
// give an end of the int64_t range instead of wrapping.
int64_t time_sub_internal(const Time& a, const Time& b) {
  __int128 d = static_cast<__int128>(a.unix_seconds() - b.unix_seconds()) * kNs +
               (static_cast<int64_t>(a.nanos()) - static_cast<int64_t>(b.nanos()));
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// A non-zero fraction is printed with nine digits and a zero one is left out. Offset 0 ends in "Z"
// and 19800 in "+05:30".
std::expected<std::string, TimeError> Time::fmt_iso(int32_t offset) const {
  Shifted s = QTRY_T(shifted(*this, offset));
  std::string out = date_text(s) + "T" + time_text(s);
  if (s.frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09u", s.frac);
    out += buf;
  }
  if (offset == 0) return out + "Z";
  int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

std::expected<std::string, TimeError> Time::fmt_date(int32_t offset) const {
  Shifted s = QTRY_T(shifted(*this, offset));
  return date_text(s);
}

// The fraction is dropped, not rounded, so 23:59:59.9 prints as 23:59:59.
std::expected<std::string, TimeError> Time::fmt_time(int32_t offset) const {
  Shifted s = QTRY_T(shifted(*this, offset));
  return time_text(s);
}

std::expected<std::string, TimeError> Time::fmt_datetime(int32_t offset) const {
  Shifted s = QTRY_T(shifted(*this, offset));
  return date_text(s) + " " + time_text(s);
}

// Takes a date, then a full clock time, then nanoseconds, then an offset in seconds, so 4 or 5
// arguments are refused. A date out of range gives NULL rather than an error.
TimeCallResult time_date_internal(std::span<const ValueRef> args) {
  const size_t n = args.size();
  if (n != 3 && n != 6 && n != 7 && n != 8) return TimeCallError{2, ""};
  for (const auto& a : args)
    if (!a.is_integer()) return TimeCallError{0, "all parameters should be integers"};
  auto at = [&](size_t i) { return i < n ? args[i].as_integer() : 0; };
  int64_t second = at(5);
  // An offset of 3600 moves the result an hour earlier. It is applied here, so time_date is given
  // offset 0. The casts keep the low 32 bits of the argument.
  if (n == 8) second -= static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(at(7))));
  auto t = Time::time_date(at(0), at(1), at(2), at(3), at(4), second, at(6), 0);
  if (!t) return Value::null();
  return Time::into_blob(*t);
}

// Takes seconds since 1970 and optional nanoseconds. Unlike time_date_internal, it reports an
// instant out of range as an error.
TimeCallResult time_unix_internal(std::span<const ValueRef> args) {
  const size_t n = args.size();
  if (n != 1 && n != 2) return TimeCallError{2, ""};
  for (const auto& a : args)
    if (!a.is_integer()) return TimeCallError{0, "all parameters should be integers"};
  int64_t secs = args[0].as_integer();
  // The low 32 bits are kept: -1 becomes 4,294,967,295, which from_parts refuses.
  uint32_t ns = n == 2 ? static_cast<uint32_t>(static_cast<uint64_t>(args[1].as_integer())) : 0;
  int64_t days = floor_div(secs, 86400);
  auto t = Time::from_parts(days, secs - days * 86400, ns);
  if (!t) return TimeCallError{1, ""};
  return Time::into_blob(*t);
}

}  // namespace quarn_core::time

/*
 * Turns time-value texts, numbers and the system clock into a DateTime, and converts between its
 * Julian day and its calendar and clock fields. The valid_ flags say which form is current, and
 * compute_jd, compute_ymd and compute_ymd_hms fill in what is missing. They keep a form that is
 * already marked valid, so code that changes one form must clear the other's flag or a stale value
 * stays. Range failures reset the record and raise is_error, which the caller has to test.
 */
#include "quarn_core/time/date_time.h"

#include "quarn_core/time/decimal_float.h"
#include "quarn_common/ascii_case.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quarn_core::time {

using quarn_common::eq_ignore_ascii_case;

namespace {

// Rounds down where plain division rounds toward zero: floor_div(-1, 100) is -1, not 0. compute_jd
// needs this for negative years, whose century would otherwise come out too high.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view skip_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

bool only_ascii_space(std::string_view s) { return skip_ascii_space(s).empty(); }

}  // namespace

int64_t f64_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The range tests come before the cast because casting an out-of-range double is undefined. This
  // literal becomes 2^63 as a double, so >= catches that value too.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int32_t f64_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void compute_jd(DateTime& p) {
  if (p.valid_jd) return;
  int64_t Y, M, D;
  if (p.valid_ymd) {
    Y = p.y;
    M = p.m;
    D = p.d;
    // raw_s here means a number that was not accepted as a Julian day, so there is no date to
    // compute from.
    if (Y < -4713 || Y > 9999 || p.raw_s) {
      p.set_error();
      return;
    }
  } else {
    if (p.raw_s) {
      p.set_error();
      return;
    }
    Y = 2000;
    M = 1;
    D = 1;
  }
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year. For 2000-01-01 that gives Y 1999, M 13, B -13, X1 2452653 and X2
  // 428; the sum 2453069 less 1524.5 days is 2451544.5, the Julian day of that midnight.
  if (M <= 2) {
    Y -= 1;
    M += 12;
  }
  int64_t A = floor_div(Y, 100);
  int64_t B = 2 - A + floor_div(A, 4);
  int64_t X1 = floor_div(36525 * (Y + 4716), 100);
  int64_t X2 = floor_div(306001 * (M + 1), 10000);
  // D is simply added, so a day past the month's end runs into the next month: 2023-02-30 lands on
  // 2 March.
  p.jd = (X1 + X2 + D + B) * kMsPerDay - 131'716'800'000;
  p.valid_jd = true;
  if (p.valid_hms) {
    p.jd += int64_t{p.h} * 3'600'000 + int64_t{p.min} * 60'000 + f64_to_i64(p.s * 1000.0 + 0.5);
    // Taking the offset off gives UTC, so 12:00+02:00 becomes 10:00. The fields still hold local
    // time and are marked stale, and tz is zeroed so that it is not applied twice.
    if (p.tz != 0) {
      p.jd -= int64_t{p.tz} * 60'000;
      p.valid_ymd = false;
      p.valid_hms = false;
      p.tz = 0;
      p.is_utc = true;
      p.is_local = false;
    }
  }
}

void compute_ymd(DateTime& p) {
  if (p.valid_ymd) return;
  if (!p.valid_jd) {
    p.y = 2000;
    p.m = 1;
    p.d = 1;
    p.valid_ymd = true;
    return;
  }
  // The cast turns a negative jd into a huge value, so one comparison rejects both ends of the
  // range.
  if (static_cast<uint64_t>(p.jd) >= 464'269'060'800'000ULL) {
    p.set_error();
    return;
  }
  // Julian days begin at noon, so half a day is added to count from midnight. For 2000-01-01, Z is
  // 2451545, B 2453082, C 6715, Dd 2452653 and E 14, giving day 429 - 428 = 1, month 1 and year
  // 6715 - 4715 = 2000.
  int64_t Z = (p.jd + 43'200'000) / kMsPerDay;
  int64_t a = static_cast<int64_t>((static_cast<double>(Z) + 32044.75) / 36524.25);
  int64_t B = Z + a - (a + 48) / 4 + 1498;
  int64_t C = static_cast<int64_t>((static_cast<double>(B) - 122.1) / 365.25);
  int64_t Dd = (36525 * (C & 32767)) / 100;
  int64_t E = static_cast<int64_t>(static_cast<double>(B - Dd) / 30.6001);
  p.d = static_cast<int32_t>(B - Dd - static_cast<int64_t>(30.6001 * static_cast<double>(E)));
  p.m = static_cast<int32_t>(E < 14 ? E - 1 : E - 13);
  p.y = static_cast<int32_t>(p.m > 2 ? C - 4716 : C - 4715);
  p.valid_ymd = true;
}

// The fields are filled in even after a failed step, but is_error stays set, so test it before
// using them.
void compute_ymd_hms(DateTime& p) {
  compute_ymd(p);
  if (!p.valid_hms) {
    compute_jd(p);
    int32_t day_ms = static_cast<int32_t>((p.jd + 43'200'000) % kMsPerDay);
    p.s = (day_ms % 60'000) / 1000.0;
    p.min = (day_ms / 60'000) % 60;
    p.h = day_ms / 3'600'000;
    p.valid_hms = true;
    p.raw_s = false;
  }
}

// n_floor is the number of days d lies past the month's real end: 2 for 2023-02-30, 1 for 31
// April.
void compute_floor(DateTime& p) {
  if (p.d <= 28) {
    p.n_floor = 0;
    return;
  }
  switch (p.m) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      p.n_floor = 0;
      return;
    case 2: {
      bool leap = (p.y % 4 == 0) && (p.y % 100 != 0 || p.y % 400 == 0);
      p.n_floor = p.d - (leap ? 29 : 28);
      return;
    }
    default:
      p.n_floor = p.d == 31 ? 1 : 0;
  }
}

std::optional<std::pair<int32_t, std::string_view>> get_digits(std::string_view s, int n, int32_t lo,
                                                               int32_t hi) {
  if (s.size() < static_cast<size_t>(n)) return std::nullopt;
  int32_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return std::make_pair(v, s.substr(n));
}

bool check_trailing_garbage(std::string_view s) { return !only_ascii_space(s); }

bool parse_hh_mm_ss(std::string_view s, DateTime& p) {
  auto hh = get_digits(s, 2, 0, 24);
  if (!hh || hh->second.empty() || hh->second.front() != ':') return false;
  auto mm = get_digits(hh->second.substr(1), 2, 0, 59);
  if (!mm) return false;
  std::string_view rest = mm->second;
  double seconds = 0, frac = 0;
  if (!rest.empty() && rest.front() == ':') {
    auto ss = get_digits(rest.substr(1), 2, 0, 59);
    if (!ss) return false;
    seconds = ss->first;
    rest = ss->second;
    if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
      rest.remove_prefix(1);
      double num = 0, scale = 1;
      int used = 0;
      while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
        // Digits past the 18th cannot change a fraction capped at 0.999;
        // skipping them keeps a long digit run from reaching inf/inf.
        if (used < 18) {
          num = num * 10 + (rest.front() - '0');
          scale *= 10;
          ++used;
        }
        rest.remove_prefix(1);
      }
      frac = num / scale;
      // Without the cap, .9996 would round up to 1000 ms in compute_jd and spill into the next
      // second.
      if (frac > 0.999) frac = 0.999;
    }
  }
  // From here on p is changed even if the zone part then fails, which is why parse_date_or_time
  // parses into a copy.
  p.valid_jd = false;
  p.valid_hms = true;
  p.raw_s = false;
  p.h = hh->first;
  p.min = mm->first;
  p.s = seconds + frac;
  rest = skip_ascii_space(rest);
  if (rest.empty()) {
    p.tz = 0;
    return true;
  }
  char c = rest.front();
  if (c == '+' || c == '-') {
    int sign = c == '-' ? -1 : 1;
    auto zh = get_digits(rest.substr(1), 2, 0, 14);
    if (!zh || zh->second.empty() || zh->second.front() != ':') return false;
    auto zm = get_digits(zh->second.substr(1), 2, 0, 59);
    if (!zm) return false;
    p.tz = sign * (zh->first * 60 + zm->first);
    if (p.tz == 0) {
      p.is_utc = true;
      p.is_local = false;
    }
    return only_ascii_space(zm->second);
  }
  if (c == 'Z' || c == 'z') {
    p.tz = 0;
    p.is_utc = true;
    p.is_local = false;
    return only_ascii_space(rest.substr(1));
  }
  return false;
}

namespace {

bool parse_date(std::string_view s, DateTime& p) {
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto yy = get_digits(s, 4, 0, 9999);
  if (!yy || yy->second.empty() || yy->second.front() != '-') return false;
  auto mo = get_digits(yy->second.substr(1), 2, 1, 12);
  if (!mo || mo->second.empty() || mo->second.front() != '-') return false;
  auto dd = get_digits(mo->second.substr(1), 2, 1, 31);
  if (!dd) return false;
  std::string_view rest = dd->second;
  while (!rest.empty() && (is_ascii_space(rest.front()) || rest.front() == 'T')) rest.remove_prefix(1);
  if (rest.empty()) {
    p.valid_hms = false;
  } else if (!parse_hh_mm_ss(rest, p)) {
    return false;
  }
  p.valid_jd = false;
  p.valid_ymd = true;
  p.y = neg ? -yy->first : yy->first;
  p.m = mo->first;
  p.d = dd->first;
  compute_floor(p);
  // This must come last: it needs the date, the time and a cleared valid_jd, and the shift to UTC
  // can change the date.
  if (p.tz != 0) compute_jd(p);
  return true;
}

std::string_view trim_ascii_space(std::string_view s) {
  s = skip_ascii_space(s);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void set_from_number(DateTime& p, double x) {
  p.s = x;
  p.raw_s = true;
  // A number in this range is a Julian day at once. One outside it, or NaN, keeps only raw_s, and
  // compute_jd then reports an error unless auto_adjust_date has read it as Unix time.
  if (x >= 0 && x < kJulianDayNumberLimit) {
    p.jd = f64_to_i64(x * static_cast<double>(kMsPerDay) + 0.5);
    p.valid_jd = true;
  }
}

void set_to_now(DateTime& p) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (ms < 0) ms = 0;
  p.jd = ms + kUnixEpochJd;
  p.valid_jd = true;
  p.is_utc = true;
  p.valid_ymd = false;
  p.valid_hms = false;
  p.tz = 0;
}

Result<void> parse_date_or_time(std::string_view s, DateTime& p) {
  {
    // Each try works on a copy, so a failed one leaves p as it was. A text such as "2024" fits
    // neither pattern and is read further down as Julian day 2024, not as a year.
    DateTime t = p;
    if (parse_date(s, t)) {
      p = t;
      return {};
    }
  }
  {
    DateTime t = p;
    if (parse_hh_mm_ss(s, t)) {
      p = t;
      return {};
    }
  }
  if (eq_ignore_ascii_case(s, "now")) {
    set_to_now(p);
    return {};
  }
  if (auto x = parse_decimal_float(trim_ascii_space(s))) {
    set_from_number(p, *x);
    return {};
  }
  if (eq_ignore_ascii_case(s, "subsec") || eq_ignore_ascii_case(s, "subsecond")) {
    p.use_subsec = true;
    set_to_now(p);
    return {};
  }
  return Err(TolveError(TolveError::Kind::InvalidModifier, "Parse Failed"));
}

void auto_adjust_date(DateTime& p) {
  if (!p.raw_s || p.valid_jd) {
    p.raw_s = false;
    return;
  }
  // The bounds are Julian day 0 and 9999-12-31 23:59:59 in Unix seconds. 1000000000 becomes a
  // moment on 2001-09-09; a value outside the bounds keeps raw_s and so fails in compute_jd.
  if (p.s >= -210'866'760'000.0 && p.s <= 253'402'300'799.0) {
    p.jd = jd_from_unix_seconds(p.s);
    p.valid_jd = true;
    p.valid_ymd = false;
    p.valid_hms = false;
    p.raw_s = false;
    p.tz = 0;
  }
}

int64_t jd_from_unix_seconds(double seconds) {
  return f64_to_i64(seconds * 1000.0 + static_cast<double>(kUnixEpochJd) + 0.5);
}

int64_t unix_ms(const DateTime& p) {
  int64_t r;
  if (__builtin_sub_overflow(p.jd, kUnixEpochJd, &r)) r = p.jd < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

}  // namespace quarn_core::time

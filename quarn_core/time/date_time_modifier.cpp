// The modifiers of the SQL date/time functions.
#include <date/tz.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "quarn_core/time/date_time.h"
#include "quarn_core/time/decimal_float.h"
#include "quarn_core/time/unicode_space.h"

namespace quarn_core::time {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool eq_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && eq_ci(s.substr(0, prefix.size()), prefix);
}

TolveError modifier_error(std::string_view what, std::string_view text) {
  std::string msg(what);
  msg += text;
  return TolveError(TolveError::Kind::InvalidModifier, std::move(msg));
}

// jd moves only by bounded amounts, but it may already sit at a saturated
// extreme (a huge Unix time through "unixepoch"); saturate instead of
// overflowing so that the output step refuses the value.
void jd_add(DateTime& p, int64_t delta) {
  int64_t r;
  if (__builtin_add_overflow(p.jd, delta, &r)) r = delta > 0 ? INT64_MAX : INT64_MIN;
  p.jd = r;
}

int64_t round_half_away(double x) { return f64_to_i64(x >= 0 ? x + 0.5 : x - 0.5); }

// Seconds round to the nearest millisecond, as they do when the same text is read as a time.
int64_t time_offset_ms(const DateTime& tm) {
  return int64_t{tm.h} * 3'600'000 + int64_t{tm.min} * 60'000 + round_half_away(tm.s * 1000.0);
}

// Spreads a month count that may be zero, negative or above 12 over p.y and p.m, leaving p.m in 1
// to 12. A total of 14 gives k = 1 and month 2, 12 gives k = 0 and stays December, and 0 gives k =
// -1 and December of the year before.
void normalise_months(DateTime& p, int64_t total_months) {
  int64_t k = total_months > 0 ? (total_months - 1) / 12 : (total_months - 12) / 12;
  p.y = static_cast<int32_t>(p.y + k);
  p.m = static_cast<int32_t>(total_months - 12 * k);
}

int64_t unix_seconds_of(const DateTime& p) { return unix_ms(p) / 1000; }

// Tries three forms in turn; text that does not fit one form falls through to the next. The sign
// covers the whole amount, so "-0001-02-03" takes off a year, two months and three days.
Result<void> arithmetic(DateTime& p, std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return Err(modifier_error("Invalid arithmetic modifier: ", t));
  const int sign = t.front() == '-' ? -1 : 1;
  std::string_view body = (t.front() == '+' || t.front() == '-') ? t.substr(1) : t;

  // Form 1: YYYY-MM-DD with an optional time.
  if (body.size() >= 10 && body[4] == '-' && body[7] == '-' && (body.size() == 10 || body[10] == ' ')) {
    // The parts are amounts, not a calendar date, so zero is accepted and months stop at 11 and
    // days at 30.
    auto yy = get_digits(body, 4, 0, 9999);
    auto mo = get_digits(body.substr(5), 2, 0, 11);
    auto dd = get_digits(body.substr(8), 2, 0, 30);
    if (yy && mo && dd) {
      // The fields must be current before jd is marked stale: year and month move in the fields,
      // while the days are added to the rebuilt jd.
      compute_ymd_hms(p);
      p.valid_jd = false;
      p.y += sign * yy->first;
      normalise_months(p, int64_t{p.m} + sign * mo->first);
      compute_floor(p);
      compute_jd(p);
      jd_add(p, int64_t{sign} * dd->first * kMsPerDay);
      if (body.size() > 10) {
        std::string_view rest = body.substr(11);
        while (!rest.empty() && (rest.front() == ' ' || (rest.front() >= '\t' && rest.front() <= '\r')))
          rest.remove_prefix(1);
        DateTime tm;
        if (!parse_hh_mm_ss(rest, tm)) return Err(modifier_error("Invalid time in arithmetic modifier: ", t));
        jd_add(p, sign * time_offset_ms(tm));
      }
      // jd has moved on, so the old calendar fields no longer match it and must be dropped.
      p.clear_ymd_hms();
      return {};
    }
  }

  // Form 2: a time of day as an offset.
  if (t.find(':') != std::string_view::npos) {
    DateTime tm;
    if (parse_hh_mm_ss(body, tm)) {
      compute_jd(p);
      jd_add(p, sign * time_offset_ms(tm));
      p.clear_ymd_hms();
      return {};
    }
  }

  // Form 3: an amount and a unit.
  auto fields = split_unicode_space(t, 2);
  if (fields.size() < 2) return Err(modifier_error("Invalid arithmetic modifier: ", t));
  // The split ran on t rather than body, so the number keeps its sign: "-1.5 hours" reads as -1.5.
  auto n = parse_decimal_float(fields[0]);
  if (!n) return Err(modifier_error("Invalid arithmetic modifier: ", t));
  std::string_view unit = fields[1];
  // limit is exclusive. factor is milliseconds per unit for kind 0; for months (1) and years (2)
  // it is the days that stand for a whole unit when a fraction is left over.
  struct Unit { const char* one; const char* many; double limit; double factor; int kind; };
  static const Unit units[] = {
      {"day", "days", 5'373'485.0, 86'400'000.0, 0},
      {"hour", "hours", 128'970'000'000.0, 3'600'000.0, 0},
      {"minute", "minutes", 7'737'900'000'000.0, 60'000.0, 0},
      {"second", "seconds", 464'270'000'000'000.0, 1000.0, 0},
      {"month", "months", 176'546.0, 30.0, 1},
      {"year", "years", 14'713.0, 365.0, 2},
  };
  const Unit* u = nullptr;
  for (const auto& c : units)
    if (eq_ci(unit, c.one) || eq_ci(unit, c.many)) u = &c;
  if (!u) return Err(modifier_error("Invalid arithmetic modifier: ", t));
  // Written as a negated "less than" so that NaN, which parse_decimal_float accepts, is refused
  // along with infinity.
  if (!(std::fabs(*n) < u->limit)) return Err(modifier_error("Modifier out of range: ", t));
  if (u->kind == 0) {
    compute_jd(p);
    jd_add(p, round_half_away(*n * u->factor));
    p.clear_ymd_hms();
    p.n_floor = 0;
    return {};
  }
  compute_ymd_hms(p);
  // The whole part moves by the calendar and the rest by days: 1.5 months is one calendar month
  // plus 0.5 * 30 = 15 days.
  double whole = std::trunc(*n);
  if (u->kind == 1) {
    normalise_months(p, static_cast<int64_t>(whole) + p.m);
  } else {
    p.y += static_cast<int32_t>(whole);
    normalise_months(p, p.m);
  }
  compute_floor(p);
  p.valid_jd = false;
  compute_jd(p);
  double frac = *n - whole;
  if (std::fabs(frac) > 0x1p-52) jd_add(p, round_half_away(frac * u->factor * static_cast<double>(kMsPerDay)));
  p.clear_ymd_hms();
  return {};
}

}  // namespace

// Gives the seconds to add to UTC at that instant, daylight saving included. A zone name that
// cannot be found throws inside the library and comes back as nullopt, on which the callers leave
// jd unshifted.
std::optional<int64_t> local_utc_offset(int64_t unix_seconds) {
  try {
    // TZ names the zone when set, as for the C library; else the system's.
    const date::time_zone* zone = nullptr;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      zone = date::locate_zone(name);
    } else {
      zone = date::current_zone();
    }
    auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return info.offset.count();
  } catch (...) {
    return std::nullopt;
  }
}

// index is the modifier's position, 0 for the first; modifiers that reinterpret the raw number are
// refused later in the list. An error can come after p was changed, as with "start of" and an
// unknown unit, so the caller must not go on using p then.
Result<void> parse_modifier(DateTime& p, std::string_view text, size_t index) {
  if (text.empty()) return Err(modifier_error("Unknown modifier: ", text));
  const char c = lower(text.front());
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return arithmetic(p, text);
  switch (c) {
    case 'a':
      if (eq_ci(text, "auto")) {
        if (index > 0) return Err(modifier_error("Modifier 'auto' must be first: ", text));
        auto_adjust_date(p);
        return {};
      }
      break;
    case 'c':
      if (eq_ci(text, "ceiling")) {
        // Keeps the date as it stands; zeroing n_floor leaves a later "floor" no days to take off.
        compute_jd(p);
        p.clear_ymd_hms();
        p.n_floor = 0;
        return {};
      }
      break;
    case 'f':
      if (eq_ci(text, "floor")) {
        compute_jd(p);
        // With n_floor at 3, a jd on 3 March of a common year goes back to 28 February.
        jd_add(p, -int64_t{p.n_floor} * kMsPerDay);
        p.n_floor = 0;
        p.clear_ymd_hms();
        return {};
      }
      break;
    case 'j':
      if (eq_ci(text, "julianday")) {
        if (index > 0) return Err(modifier_error("Modifier 'julianday' must be first: ", text));
        if (p.valid_jd && p.raw_s) {
          p.raw_s = false;
          return {};
        }
        return Err(modifier_error("Invalid use of julianday modifier: ", text));
      }
      break;
    case 'l':
      if (eq_ci(text, "localtime")) {
        if (p.is_local) return {};
        compute_jd(p);
        // An offset of -18,000 seconds moves jd back by 18,000,000 ms. The is_local flag set below
        // turns a repeated "localtime" into a no-op.
        if (auto off = local_utc_offset(unix_seconds_of(p))) jd_add(p, *off * 1000);
        p.clear_ymd_hms();
        p.is_utc = false;
        p.is_local = true;
        return {};
      }
      break;
    case 's':
      if (eq_ci(text, "subsec") || eq_ci(text, "subsecond")) {
        p.use_subsec = true;
        return {};
      }
      if (starts_ci(text, "start of ")) {
        if (!p.valid_jd && !p.valid_ymd && !p.valid_hms)
          return Err(modifier_error("Invalid start of: ", text));
        compute_ymd(p);
        // The clock is zeroed before the unit is looked at because day, month and year all start
        // at midnight. Clearing valid_jd marks jd as stale against the new fields.
        p.valid_hms = true;
        p.raw_s = false;
        p.h = 0;
        p.min = 0;
        p.s = 0;
        p.tz = 0;
        p.n_floor = 0;
        p.valid_jd = false;
        std::string_view rest = text.substr(9);
        if (eq_ci(rest, "day")) return {};
        if (eq_ci(rest, "month")) {
          p.d = 1;
          return {};
        }
        if (eq_ci(rest, "year")) {
          p.m = 1;
          p.d = 1;
          return {};
        }
        return Err(modifier_error("Invalid start of: ", text));
      }
      break;
    case 'u':
      if (eq_ci(text, "unixepoch")) {
        if (index > 0) return Err(modifier_error("Modifier 'unixepoch' must be first: ", text));
        if (!p.raw_s) return Err(modifier_error("Invalid use of unixepoch modifier: ", text));
        p.jd = jd_from_unix_seconds(p.s);
        p.valid_jd = true;
        p.valid_ymd = false;
        p.valid_hms = false;
        p.raw_s = false;
        p.tz = 0;
        return {};
      }
      if (eq_ci(text, "utc")) {
        if (p.is_utc) return {};
        compute_jd(p);
        if (auto off = local_utc_offset(unix_seconds_of(p))) jd_add(p, -*off * 1000);
        p.clear_ymd_hms();
        p.is_utc = true;
        p.is_local = false;
        return {};
      }
      break;
    case 'w':
      if (starts_ci(text, "weekday ")) {
        auto r = parse_decimal_float(trim_unicode_space(text.substr(8)));
        if (!r || !(*r >= 0 && *r < 7) || *r != std::trunc(*r))
          return Err(modifier_error("Invalid weekday: ", text));
        int64_t n = static_cast<int64_t>(*r);
        compute_ymd_hms(p);
        p.valid_jd = false;
        compute_jd(p);
        // jd counts from a noon that fell on a Monday, so adding a day and a half makes z 0 for
        // Sunday up to 6 for Saturday. A z past n drops by a week so that the date moves forward:
        // from Wednesday (3) to Monday (1), z becomes -4 and the step is 5 days. A date already on
        // weekday n stays put.
        int64_t z = ((p.jd + 129'600'000) / kMsPerDay) % 7;
        if (z > n) z -= 7;
        jd_add(p, (n - z) * kMsPerDay);
        p.clear_ymd_hms();
        return {};
      }
      break;
    default:
      break;
  }
  return Err(modifier_error("Unknown modifier: ", text));
}

}  // namespace quarn_core::time

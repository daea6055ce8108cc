#pragma once
// The record behind the SQL date/time functions: a Julian day in
// milliseconds with lazily computed calendar fields, and the parser of
// time-value texts.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn_core/result.h"

namespace quarn_core::time {

inline constexpr int64_t kMsPerDay = 86'400'000;
inline constexpr int64_t kUnixEpochJd = 210'866'760'000'000;
inline constexpr int64_t kMaxJd = 464'269'060'799'999;
inline constexpr double kJulianDayNumberLimit = 5'373'484.5;

struct DateTime {
  int64_t jd = 0;
  double s = 0.0;
  int32_t y = 2000;
  int32_t m = 1;
  int32_t d = 1;
  int32_t h = 0;
  int32_t min = 0;
  int32_t tz = 0;
  int32_t n_floor = 0;
  bool valid_jd = false;
  bool valid_ymd = false;
  bool valid_hms = false;
  bool raw_s = false;
  bool is_error = false;
  bool use_subsec = false;
  bool is_utc = false;
  bool is_local = false;

  void set_error() {
    *this = DateTime{};
    is_error = true;
  }
  // Clears the calendar fields so that they are recomputed from jd.
  void clear_ymd_hms() {
    valid_ymd = false;
    valid_hms = false;
    tz = 0;
  }
};

void compute_jd(DateTime& p);
void compute_ymd(DateTime& p);
void compute_ymd_hms(DateTime& p);
void compute_floor(DateTime& p);

// Exactly n ASCII digits with a value in [lo, hi]; the number and the rest.
std::optional<std::pair<int32_t, std::string_view>> get_digits(std::string_view s, int n, int32_t lo,
                                                               int32_t hi);
bool parse_hh_mm_ss(std::string_view s, DateTime& p);
Result<void> parse_date_or_time(std::string_view s, DateTime& p);
bool check_trailing_garbage(std::string_view s);
void auto_adjust_date(DateTime& p);
void set_from_number(DateTime& p, double x);
void set_to_now(DateTime& p);

// Applies one modifier; index is its position among the call's modifiers.
Result<void> parse_modifier(DateTime& p, std::string_view text, size_t index);

// Unix time: the Julian day (ms) of `seconds` since 1970-01-01 (the
// 'unixepoch' modifier and a number read as Unix time), and the milliseconds
// since 1970-01-01 of a Julian day, saturating.
int64_t jd_from_unix_seconds(double seconds);
int64_t unix_ms(const DateTime& p);

// Conversions from double truncate toward zero and saturate; NaN gives 0.
int64_t f64_to_i64(double v);
int32_t f64_to_i32(double v);

// The local zone's offset from UTC in seconds at a Unix time, when known.
std::optional<int64_t> local_utc_offset(int64_t unix_seconds);

}  // namespace quarn_core::time

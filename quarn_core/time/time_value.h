#pragma once
// Points in time with nanosecond precision, their 13-byte blob and the
// operations behind the time_ extension functions.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarn_core/value.h"

namespace quarn_core::time {

enum class TimeError : uint8_t {
  InvalidOffset,    // "invalid timezone offset"
  InvalidDateTime,  // "invalid datetime format"
  WrongBlobSize,    // "invalid time blob size"
  WrongBlobVersion, // "mismatch time blob version"
  UnknownField,     // "unknown field"
  Rounding,         // "rounding error"
  Creation,         // "time creation error"
};
const char* to_string(TimeError e);

enum class TimeField : uint8_t {
  Millennium, Century, Decade, Year, Quarter, Month, Day, Hour, Minute, Second, Millisecond, Milli,
  Microsecond, Micro, Nanosecond, Nano, IsoYear, IsoWeek, IsoDow, YearDay, WeekDay, Epoch,
};
enum class TimeRoundField : uint8_t {
  Millennium, Century, Decade, Year, Quarter, Month, Week, Day, Hour, Minute, Second, Millisecond, Milli,
  Microsecond, Micro,
};
// The parse error of an unknown name is "Matching variant not found".
std::expected<TimeField, std::string> time_field_from_str(std::string_view s);
std::expected<TimeRoundField, std::string> time_round_field_from_str(std::string_view s);

// A UTC instant: a proleptic Gregorian day (years -262143 to 262142), the
// second of the day and nanoseconds (1e9 and above only in a leap second,
// at second 59 of a minute).
class Time {
 public:
  static constexpr int64_t kMinYear = -262143;
  static constexpr int64_t kMaxYear = 262142;

  // Days since 1970-01-01; nothing when out of range or invalid.
  static std::optional<Time> from_parts(int64_t days, int64_t second_of_day, uint32_t nanos);
  // Nothing outside the supported range.
  static std::optional<Time> from_unix_nanos(int64_t ns);

  static Value into_blob(const Time& t);
  static std::expected<Time, TimeError> try_from(std::span<const uint8_t> bytes);
  // Fields may lie outside their ranges and roll over; nothing when a step
  // leaves the supported range.
  static std::optional<Time> time_date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                       int64_t second, int64_t nanos, int64_t offset_seconds);

  Value time_get(TimeField f) const;
  std::optional<Time> trunc_field(TimeRoundField unit) const;
  std::expected<Time, TimeError> trunc_duration(int64_t seconds, int64_t nanos) const;
  std::expected<Time, TimeError> round_duration(int64_t seconds, int64_t nanos) const;
  std::expected<Time, TimeError> time_add_date(int32_t years, int32_t months, int64_t days) const;
  std::expected<std::string, TimeError> fmt_iso(int32_t offset_seconds) const;
  std::expected<std::string, TimeError> fmt_date(int32_t offset_seconds) const;
  std::expected<std::string, TimeError> fmt_time(int32_t offset_seconds) const;
  std::expected<std::string, TimeError> fmt_datetime(int32_t offset_seconds) const;

  int64_t days() const { return days_; }
  int64_t second_of_day() const { return sod_; }
  uint32_t nanos() const { return ns_; }
  int64_t unix_seconds() const { return days_ * 86400 + sod_; }

 private:
  int64_t days_ = 0;  // since 1970-01-01
  int64_t sod_ = 0;
  uint32_t ns_ = 0;
};

// a - b in nanoseconds, saturating at the 64-bit limits.
int64_t time_sub_internal(const Time& a, const Time& b);

// An error value of the extension interface: a result code, or a message.
struct TimeCallError {
  int32_t code;  // 1 "Error", 2 "Invalid Argument"; 0 when a message is set
  std::string message;
};
using TimeCallResult = std::variant<Value, TimeCallError>;

// time_date / make_date / make_timestamp: 3, 6, 7 or 8 integer arguments.
TimeCallResult time_date_internal(std::span<const ValueRef> args);
// time_unix / to_timestamp: Unix seconds and optional nanoseconds.
TimeCallResult time_unix_internal(std::span<const ValueRef> args);

}  // namespace quarn_core::time

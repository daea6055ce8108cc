/*
 * Checks the Time value: its 13-byte blob form, construction from calendar and Unix parts, field
 * extraction, rounding, arithmetic and text output. at() builds UTC instants, and the iso()
 * overloads turn an instant, an empty optional or an error into one string, so success and failure
 * are compared the same way. The SQL-level constructors return blobs, which the construction test
 * decodes with Time::try_from before comparing.
 */
#include "quarn_core/time/time_value.h"

#include <gtest/gtest.h>

#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::time;
using namespace quarn_test;

namespace {

// The result is dereferenced right after the check, so callers have to pass fields that form a
// valid instant; out-of-range input is tested through Time::time_date itself.
Time at(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ns = 0) {
  auto t = Time::time_date(y, mo, d, h, mi, s, ns, 0);
  EXPECT_TRUE(t.has_value());
  return *t;
}

std::string iso(const Time& t) { return *t.fmt_iso(0); }
std::string iso(const std::optional<Time>& t) { return t ? iso(*t) : "none"; }
std::string iso(const std::expected<Time, TimeError>& t) { return t ? iso(*t) : to_string(t.error()); }

std::string hex(const Value& v) {
  std::string s;
  char buf[4];
  for (uint8_t b : v.as_blob()) {
    std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", b);
    s += buf;
  }
  return s;
}

}  // namespace

TEST(TimeValue, BlobEncoding) {
  // Byte 0 is the version, bytes 1 to 8 the seconds, high byte first, and bytes 9 to 12 the
  // nanoseconds. Seconds count from 0001-01-01, so that date is zero and 1970-01-01 is
  // 0x0E7791F700 = 62135596800.
  EXPECT_EQ(hex(Time::into_blob(at(1970, 1, 1))), "01 00 00 00 0E 77 91 F7 00 00 00 00 00");
  EXPECT_EQ(hex(Time::into_blob(at(1, 1, 1))), "01 00 00 00 00 00 00 00 00 00 00 00 00");
  Time t = at(2024, 5, 17, 10, 20, 30, 123456789);
  Value b = Time::into_blob(t);
  EXPECT_EQ(iso(Time::try_from(b.as_blob())), "2024-05-17T10:20:30.123456789Z");

  std::vector<uint8_t> blob(b.as_blob().begin(), b.as_blob().end());
  auto err = [](std::vector<uint8_t> v) {
    auto r = Time::try_from(v);
    return r ? std::string("ok") : std::string(to_string(r.error()));
  };
  EXPECT_EQ(err(std::vector<uint8_t>(blob.begin(), blob.end() - 1)), "invalid time blob size");
  auto longer = blob;
  longer.push_back(0);
  EXPECT_EQ(err(longer), "invalid time blob size");
  auto v2 = blob;
  v2[0] = 2;
  EXPECT_EQ(err(v2), "mismatch time blob version");
  // Leap-second nanoseconds are valid only at second 59.
  auto with_nanos = [&](const Time& base, uint32_t ns) {
    Value blob = Time::into_blob(base);
    std::vector<uint8_t> v(blob.as_blob().begin(), blob.as_blob().end());
    // Overwrites bytes 9 to 12, high byte first, so the decoder meets a count that into_blob did
    // not produce: 1500000000 becomes 59 68 2F 00.
    for (int i = 0; i < 4; ++i) v[9 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
    return v;
  };
  EXPECT_EQ(err(with_nanos(at(2024, 1, 1, 23, 59, 59), 1'500'000'000)), "ok");
  EXPECT_EQ(err(with_nanos(at(2024, 1, 1, 23, 59, 58), 1'500'000'000)), "invalid datetime format");
  EXPECT_EQ(err(with_nanos(at(2024, 1, 1, 23, 59, 59), 2'000'000'000)), "invalid datetime format");
  // Seconds far outside the calendar's range, at both ends of the field.
  std::vector<uint8_t> huge = {1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(err(huge), "invalid datetime format");
  // The seconds field is signed, so a leading 0x80 followed by zeros is INT64_MIN.
  std::vector<uint8_t> tiny = {1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(err(tiny), "invalid datetime format");
}

TEST(TimeValue, ConstructionRollsOver) {
  EXPECT_EQ(iso(Time::time_date(2024, 2, 30, 0, 0, 0, 0, 0)), "2024-03-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(2024, 13, 1, 0, 0, 0, 0, 0)), "2025-01-01T00:00:00Z");
  // Units outside their range borrow and carry: one nanosecond under midnight is the last
  // nanosecond of the day before, and month 0 is December of the year before.
  EXPECT_EQ(iso(Time::time_date(2024, 1, 1, 0, 0, 0, -1, 0)), "2023-12-31T23:59:59.999999999Z");
  EXPECT_EQ(iso(Time::time_date(2024, 1, 1, -1, 0, 0, 0, 0)), "2023-12-31T23:00:00Z");
  EXPECT_EQ(iso(Time::time_date(2024, 0, 15, 0, 0, 0, 0, 0)), "2023-12-15T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(0, 3, 1, 0, 0, 0, 0, 0)), "0000-03-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(INT64_MAX, 1, 1, 0, 0, 0, 0, 0)), "none");
  EXPECT_EQ(iso(Time::time_date(2024, 1, INT64_MAX, 0, 0, 0, 0, 0)), "none");
  EXPECT_EQ(iso(Time::time_date(2024, 1, 1, 0, 0, INT64_MIN, 0, 0)), "none");

  // Renders a call's outcome as text: an error as its code and message, a null as NULL, a blob as
  // the instant it decodes to. Code 2, a wrong number of arguments, has an empty message, which
  // leaves the trailing space in "error 2 ".
  auto call = [](Args a, bool unix_form) {
    TimeCallResult r = unix_form ? time_unix_internal(a.span()) : time_date_internal(a.span());
    if (auto* e = std::get_if<TimeCallError>(&r)) return "error " + std::to_string(e->code) + " " + e->message;
    const Value& v = std::get<Value>(r);
    if (v.is_null()) return std::string("NULL");
    return iso(Time::try_from(v.as_blob()));
  };
  // The last argument is the zone offset in seconds and is subtracted: 10:00 at +3600 is 09:00
  // UTC.
  EXPECT_EQ(call({I(2024), I(1), I(1), I(10), I(0), I(0), I(0), I(3600)}, false), "2024-01-01T09:00:00Z");
  EXPECT_EQ(call({I(2024), I(1), I(1)}, false), "2024-01-01T00:00:00Z");
  EXPECT_EQ(call({I(2024), I(1)}, false), "error 2 ");
  EXPECT_EQ(call({I(2024), I(1), R(1.0)}, false), "error 0 all parameters should be integers");
  EXPECT_EQ(call({I(999999999999LL), I(1), I(1)}, false), "NULL");
  EXPECT_EQ(call({I(-1)}, true), "1969-12-31T23:59:59Z");
  // Nanoseconds keep their low 32 bits: 4294967296 is 2^32, so 5 remains.
  EXPECT_EQ(call({I(0), I(4294967296LL + 5)}, true), "1970-01-01T00:00:00.000000005Z");
  EXPECT_EQ(call({I(0), I(1), I(2)}, true), "error 2 ");
  EXPECT_EQ(call({T("0")}, true), "error 0 all parameters should be integers");
  // The reduced count still has to be valid; 1.5e9 fails because the second is 0, not 59.
  EXPECT_EQ(call({I(0), I(1'500'000'000)}, true), "error 1 ");
  EXPECT_EQ(call({I(INT64_MAX)}, true), "error 1 ");
}

TEST(TimeValue, FieldsAndTruncation) {
  Time t = at(2024, 5, 17, 10, 20, 30, 123456789);
  auto get = [&](const Time& x, const char* f) { return x.time_get(*time_field_from_str(f)); };
  EXPECT_EQ(get(t, "quarter"), Value::integer(2));
  EXPECT_EQ(get(t, "milli"), Value::integer(123));
  EXPECT_EQ(get(t, "micro"), Value::integer(123456));
  EXPECT_EQ(get(t, "nano"), Value::integer(123456789));
  EXPECT_DOUBLE_EQ(get(t, "second").as_float(), 30.123456789);
  EXPECT_EQ(get(t, "yearday"), Value::integer(138));
  EXPECT_EQ(get(t, "millennium"), Value::integer(2));
  // Division goes toward zero: -150 / 100 is -1, where flooring would give -2.
  EXPECT_EQ(get(at(-150, 6, 1), "century"), Value::integer(-1));
  EXPECT_EQ(get(at(2024, 6, 16), "isodow"), Value::integer(0));  // a Sunday
  EXPECT_EQ(get(at(2024, 6, 16), "weekday"), Value::integer(0));
  EXPECT_EQ(get(at(2024, 6, 17), "isodow"), Value::integer(1));
  // 2024-12-30 is the Monday of the week that holds the first Thursday of 2025, so it belongs to
  // ISO year 2025, week 1.
  EXPECT_EQ(get(at(2024, 12, 30), "isoyear"), Value::integer(2025));
  EXPECT_EQ(get(at(2024, 12, 30), "isoweek"), Value::integer(1));
  EXPECT_EQ(get(at(2021, 1, 3), "isoweek"), Value::integer(53));
  EXPECT_DOUBLE_EQ(get(at(1970, 1, 2, 0, 0, 0, 500000000), "epoch").as_float(), 86400.5);
  EXPECT_EQ(time_field_from_str("Year").error(), "Matching variant not found");
  EXPECT_EQ(time_round_field_from_str("nano").error(), "Matching variant not found");

  auto trunc = [&](const Time& x, const char* u) { return iso(x.trunc_field(*time_round_field_from_str(u))); };
  EXPECT_EQ(trunc(at(2025, 6, 12, 15), "week"), "2025-06-09T00:00:00Z");
  EXPECT_EQ(trunc(at(2024, 12, 30, 15), "week"), "2024-12-30T00:00:00Z");
  EXPECT_EQ(trunc(at(2024, 8, 20), "quarter"), "2024-07-01T00:00:00Z");
  EXPECT_EQ(trunc(t, "decade"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(trunc(at(5, 6, 1), "decade"), "0000-01-01T00:00:00Z");
  EXPECT_EQ(trunc(t, "minute"), "2024-05-17T10:20:00Z");
  EXPECT_EQ(trunc(t, "milli"), "2024-05-17T10:20:30.123000000Z");
  EXPECT_EQ(trunc(t, "microsecond"), "2024-05-17T10:20:30.123456000Z");
}

TEST(TimeValue, DurationsArithmeticAndText) {
  EXPECT_EQ(iso(at(2024, 1, 1, 10, 59, 59, 999000000).trunc_duration(3600, 0)), "2024-01-01T10:00:00Z");
  // Before 1970 the count is negative, here -1800 seconds; cutting toward zero would give midnight
  // of January 1, so the division has to floor.
  EXPECT_EQ(iso(at(1969, 12, 31, 23, 30).trunc_duration(3600, 0)), "1969-12-31T23:00:00Z");
  // An exact half goes up; one nanosecond less goes down.
  EXPECT_EQ(iso(at(2024, 1, 1, 10, 30).round_duration(3600, 0)), "2024-01-01T11:00:00Z");
  EXPECT_EQ(iso(at(2024, 1, 1, 10, 29, 59, 999999999).round_duration(3600, 0)), "2024-01-01T10:00:00Z");
  EXPECT_EQ(iso(at(2024, 1, 1).trunc_duration(0, 0)), "rounding error");
  EXPECT_EQ(iso(at(2024, 1, 1).round_duration(-1, 0)), "rounding error");
  EXPECT_EQ(iso(at(2024, 1, 1).trunc_duration(INT64_MAX, 0)), "rounding error");
  // The instant is handled as 64-bit nanoseconds, which end in 2262, so 2300 fails even with a
  // step of one second.
  EXPECT_EQ(iso(at(2300, 1, 1).trunc_duration(1, 0)), "rounding error");
  // Near the earliest instant a nanosecond count holds: the hour below is out
  // of reach, the twenty minutes above are not.
  EXPECT_EQ(iso(at(1677, 9, 21, 0, 12, 44).trunc_duration(3600, 0)), "rounding error");
  EXPECT_EQ(iso(at(1677, 9, 21, 0, 12, 44).round_duration(3600, 0)), "rounding error");
  EXPECT_EQ(iso(at(1677, 9, 21, 0, 12, 44).round_duration(1200, 0)), "1677-09-21T00:20:00Z");

  // The day is clamped to the month's length, unlike the SQL modifier +1 month, which carries
  // 2024-01-31 over to 2024-03-02.
  EXPECT_EQ(iso(at(2024, 1, 31).time_add_date(0, 1, 0)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(iso(at(2024, 2, 29).time_add_date(1, 0, 0)), "2025-02-28T00:00:00Z");
  EXPECT_EQ(iso(at(2024, 3, 5, 7).time_add_date(0, 0, -1)), "2024-03-04T07:00:00Z");
  EXPECT_EQ(iso(at(2024, 3, 5).time_add_date(INT32_MAX, 0, 0)), "time creation error");
  EXPECT_EQ(iso(at(2024, 3, 5).time_add_date(0, 0, INT64_MAX)), "time creation error");
  EXPECT_EQ(iso(at(2024, 3, 5).time_add_date(0, INT32_MIN, 0)), "time creation error");

  EXPECT_EQ(time_sub_internal(at(2024, 1, 1), at(2023, 12, 31)), 86'400'000'000'000);
  // 400 years are about 1.26e19 nanoseconds, more than INT64_MAX at about 9.22e18, so the
  // difference sticks at the limit on either side.
  EXPECT_EQ(time_sub_internal(at(2400, 1, 1), at(2000, 1, 1)), INT64_MAX);
  EXPECT_EQ(time_sub_internal(at(2000, 1, 1), at(2400, 1, 1)), INT64_MIN);

  Time t = at(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(*t.fmt_iso(0), "2024-01-02T03:04:05Z");
  EXPECT_EQ(*at(2024, 1, 2, 3, 4, 5, 5).fmt_iso(0), "2024-01-02T03:04:05.000000005Z");
  EXPECT_EQ(*t.fmt_iso(19800), "2024-01-02T08:34:05+05:30");
  EXPECT_EQ(*t.fmt_iso(-3600), "2024-01-02T02:04:05-01:00");
  EXPECT_EQ(t.fmt_iso(86400).error(), TimeError::InvalidDateTime);
  // The offset is applied before the date is taken: 03:04:05 less four hours is 23:04:05 on
  // January 1.
  EXPECT_EQ(*t.fmt_date(-4 * 3600), "2024-01-01");
  EXPECT_EQ(*t.fmt_time(0), "03:04:05");
  EXPECT_EQ(*t.fmt_datetime(3600), "2024-01-02 04:04:05");
  EXPECT_EQ(*at(-44, 3, 15).fmt_date(0), "-0044-03-15");
  EXPECT_EQ(*at(12345, 1, 1).fmt_date(0), "+12345-01-01");
}

#pragma once
// The time functions every database installs: time values (the 13-byte
// time blob) made from the clock, calendar fields, Unix counts and text;
// their fields, Unix counts, arithmetic, comparison and formatting; and the
// six duration constants (64-bit nanosecond counts). All of them compute in
// UTC and report every problem as a value. Each is an exported C entry point
// with the scalar calling convention of the extension interface, beside a
// register_ entry point that registers it into an outside API record.
#include "quarn_ext/types.h"

// X(entry point) for every time scalar, in the order the database open
// registers them, each under its own name.
#define QUARN_TIME_SCALARS(X)                                                                                    \
  X(time_now) X(time_date) X(make_date) X(make_timestamp) X(time_get) X(time_get_year) X(time_get_month)         \
  X(time_get_day) X(time_get_hour) X(time_get_minute) X(time_get_second) X(time_get_nano) X(time_get_weekday)    \
  X(time_get_yearday) X(time_get_isoyear) X(time_get_isoweek) X(time_unix) X(to_timestamp) X(time_milli)         \
  X(time_micro) X(time_nano) X(time_to_unix) X(time_to_milli) X(time_to_micro) X(time_to_nano) X(time_after)     \
  X(time_before) X(time_compare) X(time_equal) X(dur_ns) X(dur_us) X(dur_ms) X(dur_s) X(dur_m) X(dur_h)           \
  X(time_add) X(time_add_date) X(time_sub) X(time_since) X(time_until) X(time_trunc) X(time_round)               \
  X(time_fmt_iso) X(time_fmt_datetime) X(time_fmt_date) X(time_fmt_time) X(time_parse)

extern "C" {
#define QUARN_DECLARE_SCALAR(fn)                                                                              \
  quarn_ext::types::Value fn(void* ctx, int32_t argc, const quarn_ext::types::Value* argv);                    \
  quarn_ext::types::ResultCode register_##fn(const quarn_ext::types::ExtensionApi* api);
QUARN_TIME_SCALARS(QUARN_DECLARE_SCALAR)
#undef QUARN_DECLARE_SCALAR
}

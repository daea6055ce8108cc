/*
 * Checks and converts the arguments of the time scalars, computes on a `Time` and turns the
 * outcome back into an extension value. An entry point checks its argument count, or leaves that
 * to an engine helper, then decodes its time blobs and reads its integers or text; the first
 * failure becomes the returned error value. Counts and durations are split by floor division, so
 * that `Time::from_parts` gets a non-negative second of day and nanoseconds even before 1970. Text
 * is read left to right by patterns tried strictest first, with the range checks gathered in
 * `make_time`. No state is kept between calls.
 */
#include "quarn_core/ext/time_functions.h"

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/ext/builtin_registration.h"
#include "quarn_core/time/time_value.h"
#include "quarn_core/value_ffi.h"

namespace {

namespace ffi = quarn_ext::types;
using quarn_core::ext::arg_count;
using quarn_core::time::Time;
using quarn_core::time::TimeError;

constexpr int64_t kNs = 1'000'000'000;
constexpr const char* kOnlyNotTime = "parameter should be a time blob";
constexpr const char* kFirstNotTime = "1st parameter: should be a time blob";
constexpr const char* kSecondNotTime = "2nd parameter: should be a time blob";

// `invalid` and `failed` carry only a result code, while `message` and `time_error` carry text. In
// the functions below a wrong argument count gives `invalid`, and a wrong type usually gives a
// message about the parameter.
ffi::Value invalid() { return ffi::Value::error(ffi::ResultCode::InvalidArgument); }
ffi::Value failed() { return ffi::Value::error(ffi::ResultCode::Error); }
ffi::Value message(std::string_view m) { return ffi::Value::error_with_message(m); }
ffi::Value time_error(TimeError e) { return message(quarn_core::time::to_string(e)); }
ffi::Value time_value(const Time& t) { return quarn_core::to_ffi(Time::into_blob(t)); }
ffi::Value integer(int64_t i) { return ffi::Value::from_integer(i); }

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ. For -1 / 86400 truncation gives 0 and this gives -1, which leaves second
// 86399 of the day before the epoch instead of a negative second of day.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A time argument: a blob (a null one read as empty) that decodes.
std::expected<Time, ffi::Value> time_arg(const ffi::Value& v, const char* not_a_time) {
  // The error side is already a finished extension value, so callers return it unchanged.
  // `not_a_time` covers only a wrong type; a blob that does not decode reports the decoder's own
  // error.
  if (v.value_type != ffi::ValueType::Blob) return std::unexpected(message(not_a_time));
  const ffi::Blob* b = v.blob();
  std::span<const uint8_t> bytes;
  if (b && b->data) bytes = {b->data, b->size};
  auto t = Time::try_from(bytes);
  if (!t) return std::unexpected(time_error(t.error()));
  return *t;
}

// Nothing is converted: a real or a numeric text gives nothing, and the caller picks the error.
std::optional<int64_t> integer_arg(const ffi::Value& v) {
  if (v.value_type != ffi::ValueType::Integer) return std::nullopt;
  return v.value.integer;
}

// Only the low 32 bits of an offset or calendar count are used.
int32_t low_32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

Time now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The wall clock always lies inside the calendar's range.
  int64_t days = floor_div(ts.tv_sec, 86400);
  return *Time::from_parts(days, ts.tv_sec - days * 86400, static_cast<uint32_t>(ts.tv_nsec));
}

// A duration as whole seconds (floor) and a non-negative nanosecond rest.
std::pair<int64_t, int64_t> split_duration(int64_t ns) {
  // For -1500000000 ns the floor is -2 s and the rest 500000000 ns. The rest always lies in 0 to
  // 999999999, so it can be added to a time's nanoseconds without borrowing.
  int64_t s = floor_div(ns, kNs);
  return {s, ns - s * kNs};
}

// The engine's time helpers take engine values.
ffi::Value from_call_result(quarn_core::time::TimeCallResult r) {
  // A non-zero error code is returned alone and its message is dropped; code 0 marks an error that
  // is told by its message.
  if (auto* v = std::get_if<quarn_core::Value>(&r)) return quarn_core::to_ffi(*v);
  const auto& e = std::get<quarn_core::time::TimeCallError>(r);
  if (e.code != 0) return ffi::Value::error(static_cast<ffi::ResultCode>(e.code));
  return message(e.message);
}

// Bridge to helpers that judge the argument count and types themselves. An argument that cannot be
// converted is passed as NULL instead of ending the call, so the others keep their positions.
template <class F>
ffi::Value with_engine_values(int32_t argc, const ffi::Value* argv, F f) {
  std::vector<quarn_core::Value> values;
  std::vector<quarn_core::ValueRef> refs;
  const int32_t n = arg_count(argc, argv);
  values.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    auto v = quarn_core::from_ffi_ref(argv[i]);
    values.push_back(v ? std::move(*v) : quarn_core::Value::null());
  }
  // The references are taken only once `values` is complete, since a growing vector could move the
  // values they refer to. Both vectors must outlive the call of `f`.
  for (const auto& v : values) refs.push_back(v.as_ref());
  return from_call_result(f(std::span<const quarn_core::ValueRef>(refs)));
}

// A function of exactly one time argument.
template <class F>
ffi::Value with_time(int32_t argc, const ffi::Value* argv, F f) {
  if (arg_count(argc, argv) != 1) return invalid();
  auto t = time_arg(argv[0], kOnlyNotTime);
  if (!t) return t.error();
  return f(*t);
}

// A function of exactly two time arguments.
template <class F>
ffi::Value with_two_times(int32_t argc, const ffi::Value* argv, F f) {
  if (arg_count(argc, argv) != 2) return invalid();
  // The arguments are checked in order, so when both are bad the error is about the first.
  auto a = time_arg(argv[0], kFirstNotTime);
  if (!a) return a.error();
  auto b = time_arg(argv[1], kSecondNotTime);
  if (!b) return b.error();
  return f(*a, *b);
}

// Orders by day, then second of day, then nanoseconds. A leap second, held as 1e9 or more
// nanoseconds in second 59, therefore sorts after the rest of that second and before the next one.
int compare(const Time& a, const Time& b) {
  auto key = [](const Time& t) { return std::tuple(t.days(), t.second_of_day(), t.nanos()); };
  return key(a) < key(b) ? -1 : key(b) < key(a) ? 1 : 0;
}

ffi::Value field(const Time& t, quarn_core::time::TimeField f) { return quarn_core::to_ffi(t.time_get(f)); }

// A Time from a count of `unit`s per second since the Unix epoch.
ffi::Value from_unix_count(int32_t argc, const ffi::Value* argv, int64_t per_second) {
  if (arg_count(argc, argv) != 1) return invalid();
  auto count = integer_arg(argv[0]);
  if (!count) return message("parameter should be an integer");
  // Truncating division leaves a negative rest for counts before 1970, so one second is borrowed.
  // With -1 at 1000 per second, 0 and -1 become -1 and 999, which gives 999000000 ns in second
  // 86399 of day -1.
  int64_t secs = *count / per_second, rest = *count % per_second;
  if (rest < 0) rest += per_second, --secs;
  // `per_second` must divide `kNs` exactly, as the callers' 1000, 1000000 and `kNs` do; the
  // factors are then 1000000, 1000 and 1.
  const int64_t nanos = rest * (kNs / per_second);
  int64_t days = floor_div(secs, 86400);
  auto t = Time::from_parts(days, secs - days * 86400, static_cast<uint32_t>(nanos));
  return t ? time_value(*t) : failed();
}

// The time of day plus the optional offset; a leap second (second 60) ends
// up as nanoseconds past 1e9 in second 59.
std::optional<Time> make_time(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, int64_t frac,
                              int64_t offset) {
  auto leap_year = [](int64_t year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); };
  static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The clock fields need only upper bounds because the reader yields no negative numbers for
  // them. The month has to be checked before it indexes `kLen`.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  if (d > (mo == 2 && leap_year(y) ? 29 : kLen[mo - 1])) return std::nullopt;
  const bool leap_second = s == 60;
  // `time_date` is given second 59 without a fraction, and the extra second is added only
  // afterwards: 23:59:60.5 becomes second 59 with 1500000000 ns. Rebuilding from the days and
  // second of day of `t` keeps the offset that was already applied.
  auto t = Time::time_date(y, mo, d, h, mi, leap_second ? 59 : s, leap_second ? 0 : frac, offset);
  if (!t || !leap_second) return t;
  return Time::from_parts(t->days(), t->second_of_day(), static_cast<uint32_t>(kNs + frac));
}

// Reads the texts time_parse accepts, from left to right.
struct TextReader {
  // `i` is the next unread character and stays within the text, as each read tests it against the
  // size first. A failed read can leave `i` moved, so every new pattern needs a new reader.
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool eat_any(std::string_view cs) {
    if (i < s.size() && cs.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  // Between min and max digits.
  std::optional<int64_t> number(size_t min, size_t max) {
    // Reading stops after `max` digits and leaves the rest: "123" with a maximum of 2 gives 12,
    // and the separator expected next then fails on "3". Callers ask for at most 6 digits, so `v`
    // cannot overflow.
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  }
  // A year of the calendar patterns: an optional sign and 1 to 6 digits.
  std::optional<int64_t> year() {
    bool neg = false;
    // The sign is taken before the digits, so it is not confused with the separators: "-44-3-15"
    // reads as year -44, month 3, day 15.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    auto y = number(1, 6);
    if (!y) return std::nullopt;
    return neg ? -*y : *y;
  }
};

// The numbers as written, not yet range-checked: 99:99:99 passes `read_clock` and is refused only
// by `make_time`.
struct Clock {
  int64_t h, mi, s;
};
// With `min_digits` 2 the fields must be padded; with 1, "9:5:0" is read too. All three fields are
// required.
std::optional<Clock> read_clock(TextReader& r, size_t min_digits) {
  auto h = r.number(min_digits, 2);
  if (!h || !r.eat(':')) return std::nullopt;
  auto mi = r.number(min_digits, 2);
  if (!mi || !r.eat(':')) return std::nullopt;
  auto s = r.number(min_digits, 2);
  if (!s) return std::nullopt;
  return Clock{*h, *mi, *s};
}

struct Date {
  int64_t y, m, d;
};
// The flag chooses between the strict form, with exactly four year digits and two each for month
// and day, and the loose one with an optionally signed year. "2024-1-5" fails the first and passes
// the second. Whether the day exists is left to `make_time`.
std::optional<Date> read_date(TextReader& r, bool four_digit_year) {
  auto y = four_digit_year ? r.number(4, 4) : r.year();
  if (!y || !r.eat('-')) return std::nullopt;
  auto m = r.number(four_digit_year ? 2 : 1, 2);
  if (!m || !r.eat('-')) return std::nullopt;
  auto d = r.number(four_digit_year ? 2 : 1, 2);
  if (!d) return std::nullopt;
  return Date{*y, *m, *d};
}

// Needs a padded date and clock and a zone. A missing piece gives nothing rather than an error, so
// that `parse_text` can go on to its looser patterns.
std::optional<Time> parse_rfc3339(std::string_view text) {
  TextReader r{text};
  auto date = read_date(r, true);
  if (!date || !r.eat_any("Tt ")) return std::nullopt;
  auto clock = read_clock(r, 2);
  if (!clock) return std::nullopt;
  int64_t frac = 0;
  if (r.eat('.')) {
    size_t start = r.i, digits = 0;
    while (!r.done() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
      // Digits after the ninth are consumed but dropped, so a longer fraction is truncated to
      // nanoseconds, not rounded.
      if (digits++ < 9) frac = frac * 10 + (r.s[r.i] - '0');
      ++r.i;
    }
    if (r.i == start) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" is read as 25 with two digits, and seven more
    // factors of ten give 250000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (!r.eat_any("Zz")) {
    // A text that ends without a zone is not of this form. The test also guards the read of the
    // next character below.
    if (r.done()) return std::nullopt;
    // The sign has to be noted before `eat_any` moves past it.
    const bool neg = r.s[r.i] == '-';
    if (!r.eat_any("+-")) return std::nullopt;
    auto oh = r.number(2, 2);
    if (!oh || !r.eat(':')) return std::nullopt;
    auto om = r.number(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset in seconds: "-02:30" gives -(7200 + 1800) = -9000.
    offset = (*oh * 3600 + *om * 60) * (neg ? -1 : 1);
  }
  if (!r.done()) return std::nullopt;
  return make_time(date->y, date->m, date->d, clock->h, clock->mi, clock->s, frac, offset);
}

std::optional<Time> parse_text(std::string_view text) {
  // The strict form goes first and is the only one that takes a fraction or a zone; the others use
  // zero for both. Each pattern starts over with its own reader because a failed one may have
  // stopped partway through the text.
  if (auto t = parse_rfc3339(text)) return t;
  {
    TextReader r{text};
    auto date = read_date(r, false);
    if (date && r.eat(' ')) {
      auto clock = read_clock(r, 1);
      // Accepts "2024-1-5 9:05:00". The same text with ".5" at the end leaves characters unread
      // and matches no pattern.
      if (clock && r.done()) return make_time(date->y, date->m, date->d, clock->h, clock->mi, clock->s, 0, 0);
    }
  }
  {
    TextReader r{text};
    auto date = read_date(r, false);
    // A date alone means midnight of that day.
    if (date && r.done()) return make_time(date->y, date->m, date->d, 0, 0, 0, 0, 0);
  }
  TextReader r{text};
  auto clock = read_clock(r, 1);
  // A clock time alone is placed on 1 January of year 1.
  if (clock && r.done()) return make_time(1, 1, 1, clock->h, clock->mi, clock->s, 0, 0);
  return std::nullopt;
}

// time_fmt_*: the time and an optional integer offset.
template <class F>
ffi::Value format(int32_t argc, const ffi::Value* argv, F fmt) {
  const int32_t n = arg_count(argc, argv);
  if (n != 1 && n != 2) return invalid();
  auto t = time_arg(argv[0], kFirstNotTime);
  if (!t) return t.error();
  int32_t offset = 0;
  if (n == 2) {
    auto o = integer_arg(argv[1]);
    if (!o) return message("2nd parameter: should be an integer");
    // The offset is reduced to 32 bits before the formatter sees it, so 4294967296 acts like 0.
    offset = low_32(*o);
  }
  std::expected<std::string, TimeError> text = fmt(*t, offset);
  if (!text) return time_error(text.error());
  return ffi::Value::from_text(*text);
}

// The constants take no arguments and are plain integers, so their results can be passed straight
// to `time_add`, `time_trunc` or `time_round`.
ffi::Value duration_constant(int32_t argc, const ffi::Value* argv, int64_t ns) {
  return arg_count(argc, argv) == 0 ? integer(ns) : invalid();
}

}  // namespace

extern "C" {

ffi::Value time_now(void*, int32_t argc, const ffi::Value* argv) {
  return arg_count(argc, argv) == 0 ? time_value(now()) : invalid();
}

// The argument count is not checked here; the helper receives whatever was passed. `make_date` and
// `make_timestamp` are the same construction, limited to 3 and 6 arguments.
ffi::Value time_date(void*, int32_t argc, const ffi::Value* argv) {
  return with_engine_values(argc, argv, quarn_core::time::time_date_internal);
}

// Passing a null context on is fine because `time_date` does not use it.
ffi::Value make_date(void*, int32_t argc, const ffi::Value* argv) {
  return arg_count(argc, argv) == 3 ? time_date(nullptr, argc, argv) : invalid();
}

ffi::Value make_timestamp(void*, int32_t argc, const ffi::Value* argv) {
  return arg_count(argc, argv) == 6 ? time_date(nullptr, argc, argv) : invalid();
}

ffi::Value time_unix(void*, int32_t argc, const ffi::Value* argv) {
  return with_engine_values(argc, argv, quarn_core::time::time_unix_internal);
}

ffi::Value to_timestamp(void*, int32_t argc, const ffi::Value* argv) {
  return arg_count(argc, argv) == 1 ? time_unix(nullptr, argc, argv) : invalid();
}

// These three differ only in the number of units per second; splitting and range checking are
// shared.
ffi::Value time_milli(void*, int32_t argc, const ffi::Value* argv) { return from_unix_count(argc, argv, 1000); }
ffi::Value time_micro(void*, int32_t argc, const ffi::Value* argv) { return from_unix_count(argc, argv, 1000000); }
ffi::Value time_nano(void*, int32_t argc, const ffi::Value* argv) { return from_unix_count(argc, argv, kNs); }

ffi::Value time_parse(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) != 1) return invalid();
  // A non-text argument gives a bare error code, while a text that matches no pattern gives a
  // message.
  if (argv[0].value_type != ffi::ValueType::Text || !argv[0].text()) return failed();
  const ffi::TextValue* text = argv[0].text();
  // A null text pointer is read as an empty text, which no pattern accepts.
  auto t = parse_text(text->text ? std::string_view(text->text, text->len) : std::string_view());
  return t ? time_value(*t) : message("error parsing datetime string");
}

ffi::Value time_get(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) != 2) return invalid();
  auto t = time_arg(argv[0], kFirstNotTime);
  if (!t) return t.error();
  if (argv[1].value_type != ffi::ValueType::Text || !argv[1].text())
    return message("2nd parameter: should be a field name");
  const ffi::TextValue* name = argv[1].text();
  auto f = quarn_core::time::time_field_from_str(name->text ? std::string_view(name->text, name->len) : "");
  if (!f) return message(f.error());
  return field(*t, *f);
}

// Defines an exported function of one time argument, which `expr` sees as `t`. The lambda captures
// nothing, so `expr` cannot use `argc` or `argv`.
#define QUARN_TIME_FIELD_FUNCTION(fn, expr)                              \
  ffi::Value fn(void*, int32_t argc, const ffi::Value* argv) {           \
    return with_time(argc, argv, [](const Time& t) { return expr; });    \
  }
using F = quarn_core::time::TimeField;
// Calendar fields go through `time_get`; the other results are computed as integers. The milli and
// micro counts add the scaled-down nanoseconds to the scaled seconds: second -1 with 999000000 ns
// gives -1000 + 999 = -1 ms, the reverse of what `time_milli` does with -1.
QUARN_TIME_FIELD_FUNCTION(time_get_year, field(t, F::Year))
QUARN_TIME_FIELD_FUNCTION(time_get_month, field(t, F::Month))
QUARN_TIME_FIELD_FUNCTION(time_get_day, field(t, F::Day))
QUARN_TIME_FIELD_FUNCTION(time_get_hour, field(t, F::Hour))
QUARN_TIME_FIELD_FUNCTION(time_get_minute, field(t, F::Minute))
QUARN_TIME_FIELD_FUNCTION(time_get_second, integer(t.second_of_day() % 60))
QUARN_TIME_FIELD_FUNCTION(time_get_nano, integer(t.nanos()))
QUARN_TIME_FIELD_FUNCTION(time_get_weekday, field(t, F::WeekDay))
QUARN_TIME_FIELD_FUNCTION(time_get_yearday, field(t, F::YearDay))
QUARN_TIME_FIELD_FUNCTION(time_get_isoyear, field(t, F::IsoYear))
QUARN_TIME_FIELD_FUNCTION(time_get_isoweek, field(t, F::IsoWeek))
QUARN_TIME_FIELD_FUNCTION(time_to_unix, integer(t.unix_seconds()))
QUARN_TIME_FIELD_FUNCTION(time_to_milli, integer(t.unix_seconds() * 1000 + t.nanos() / 1000000))
QUARN_TIME_FIELD_FUNCTION(time_to_micro, integer(t.unix_seconds() * 1000000 + t.nanos() / 1000))
QUARN_TIME_FIELD_FUNCTION(time_since, integer(quarn_core::time::time_sub_internal(now(), t)))
QUARN_TIME_FIELD_FUNCTION(time_until, integer(quarn_core::time::time_sub_internal(t, now())))
#undef QUARN_TIME_FIELD_FUNCTION

ffi::Value time_to_nano(void*, int32_t argc, const ffi::Value* argv) {
  return with_time(argc, argv, [](const Time& t) {
    int64_t r;
    // Both steps are checked because a 64-bit nanosecond count reaches only about 292 years either
    // side of 1970. A time outside that span gives an error instead of a wrapped count.
    if (__builtin_mul_overflow(t.unix_seconds(), kNs, &r) || __builtin_add_overflow(r, int64_t{t.nanos()}, &r))
      return failed();
    return integer(r);
  });
}

// The four comparisons share `compare`, so they cannot disagree about an order. `time_compare`
// returns its -1, 0 or 1 directly; the others return 1 or 0.
ffi::Value time_after(void*, int32_t argc, const ffi::Value* argv) {
  return with_two_times(argc, argv, [](const Time& a, const Time& b) { return integer(compare(a, b) > 0); });
}
ffi::Value time_before(void*, int32_t argc, const ffi::Value* argv) {
  return with_two_times(argc, argv, [](const Time& a, const Time& b) { return integer(compare(a, b) < 0); });
}
ffi::Value time_compare(void*, int32_t argc, const ffi::Value* argv) {
  return with_two_times(argc, argv, [](const Time& a, const Time& b) { return integer(compare(a, b)); });
}
ffi::Value time_equal(void*, int32_t argc, const ffi::Value* argv) {
  return with_two_times(argc, argv, [](const Time& a, const Time& b) { return integer(compare(a, b) == 0); });
}
ffi::Value time_sub(void*, int32_t argc, const ffi::Value* argv) {
  return with_two_times(argc, argv,
                        [](const Time& a, const Time& b) { return integer(quarn_core::time::time_sub_internal(a, b)); });
}

ffi::Value dur_ns(void*, int32_t argc, const ffi::Value* argv) { return duration_constant(argc, argv, 1); }
ffi::Value dur_us(void*, int32_t argc, const ffi::Value* argv) { return duration_constant(argc, argv, 1000); }
ffi::Value dur_ms(void*, int32_t argc, const ffi::Value* argv) { return duration_constant(argc, argv, 1000000); }
ffi::Value dur_s(void*, int32_t argc, const ffi::Value* argv) { return duration_constant(argc, argv, kNs); }
ffi::Value dur_m(void*, int32_t argc, const ffi::Value* argv) { return duration_constant(argc, argv, 60 * kNs); }
ffi::Value dur_h(void*, int32_t argc, const ffi::Value* argv) { return duration_constant(argc, argv, 3600 * kNs); }

ffi::Value time_add(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) != 2) return invalid();
  auto t = time_arg(argv[0], kFirstNotTime);
  if (!t) return t.error();
  auto d = integer_arg(argv[1]);
  if (!d) return message("2nd parameter: should be an integer");
  auto [secs, rest] = split_duration(*d);
  // `rest` is never negative, so only a carry upward can occur: 800000000 + 500000000 ns carries
  // one second into `total` and leaves 300000000. Dividing by `kNs` also covers a leap-second
  // time, whose nanoseconds already start at 1e9 or more.
  const int64_t nanos = int64_t{t->nanos()} + rest;
  const int64_t total = t->unix_seconds() + secs + nanos / kNs;
  const int64_t days = floor_div(total, 86400);
  // A sum beyond the calendar's range is an error, never a wrapped time.
  auto r = Time::from_parts(days, total - days * 86400, static_cast<uint32_t>(nanos % kNs));
  return r ? time_value(*r) : time_error(TimeError::Creation);
}

ffi::Value time_add_date(void*, int32_t argc, const ffi::Value* argv) {
  const int32_t n = arg_count(argc, argv);
  if (n < 2 || n > 4) return invalid();
  auto t = time_arg(argv[0], kFirstNotTime);
  if (!t) return t.error();
  static const char* const kNotInteger[] = {"2nd parameter: should be an integer", "3rd parameter: should be an integer",
                                            "4th parameter: should be an integer"};
  // Counts that are left out stay zero, so the call below always has three.
  int64_t parts[3] = {0, 0, 0};
  for (int32_t i = 1; i < n; ++i) {
    auto v = integer_arg(argv[i]);
    // Argument `i` uses message `i - 1`: `argv[1]` is the 2nd parameter and has the first text.
    if (!v) return message(kNotInteger[i - 1]);
    parts[i - 1] = *v;
  }
  // The first two counts are cut to their low 32 bits, while the third is passed whole.
  auto r = t->time_add_date(low_32(parts[0]), low_32(parts[1]), parts[2]);
  return r ? time_value(*r) : time_error(r.error());
}

ffi::Value time_trunc(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) != 2) return invalid();
  auto t = time_arg(argv[0], kFirstNotTime);
  if (!t) return t.error();
  // An integer is taken as a duration; anything else must be a text naming a field.
  if (auto d = integer_arg(argv[1])) {
    auto [secs, rest] = split_duration(*d);
    auto r = t->trunc_duration(secs, rest);
    return r ? time_value(*r) : time_error(r.error());
  }
  if (argv[1].value_type != ffi::ValueType::Text || !argv[1].text())
    return message("2nd parameter: should be a field name");
  const ffi::TextValue* name = argv[1].text();
  auto unit = quarn_core::time::time_round_field_from_str(name->text ? std::string_view(name->text, name->len) : "");
  if (!unit) return message(unit.error());
  auto r = t->trunc_field(*unit);
  // Truncation to a field that yields no time gives NULL, unlike the duration branch, which
  // reports an error.
  return r ? time_value(*r) : ffi::Value::null();
}

ffi::Value time_round(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) != 2) return invalid();
  auto t = time_arg(argv[0], kFirstNotTime);
  if (!t) return t.error();
  auto d = integer_arg(argv[1]);
  if (!d) return message("2nd parameter: should be an integer");
  // The duration is passed on as floored seconds and a non-negative rest, the same form
  // `trunc_duration` gets.
  auto [secs, rest] = split_duration(*d);
  auto r = t->round_duration(secs, rest);
  return r ? time_value(*r) : time_error(r.error());
}

// The four formatters share the argument handling of `format` and differ only in the `Time` method
// they call.
ffi::Value time_fmt_iso(void*, int32_t argc, const ffi::Value* argv) {
  return format(argc, argv, [](const Time& t, int32_t o) { return t.fmt_iso(o); });
}
ffi::Value time_fmt_datetime(void*, int32_t argc, const ffi::Value* argv) {
  return format(argc, argv, [](const Time& t, int32_t o) { return t.fmt_datetime(o); });
}
ffi::Value time_fmt_date(void*, int32_t argc, const ffi::Value* argv) {
  return format(argc, argv, [](const Time& t, int32_t o) { return t.fmt_date(o); });
}
ffi::Value time_fmt_time(void*, int32_t argc, const ffi::Value* argv) {
  return format(argc, argv, [](const Time& t, int32_t o) { return t.fmt_time(o); });
}

// This and the next four functions register one entry point under two SQL names, so both names run
// the same code.
ffi::ResultCode register_time_now(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, time_now, {"time_now", "now"});
}
ffi::ResultCode register_time_add(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, time_add, {"time_add", "date_add"});
}
ffi::ResultCode register_time_sub(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, time_sub, {"time_sub", "age"});
}
ffi::ResultCode register_time_get(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, time_get, {"time_get", "date_part"});
}
ffi::ResultCode register_time_trunc(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, time_trunc, {"time_trunc", "date_trunc"});
}
// Lists the functions that have a single SQL name. The five with a second name are left out
// because their `register_` functions are written out above.
#define QUARN_REGISTER_PLAIN(X)                                                                                   \
  X(time_date) X(make_date) X(make_timestamp) X(time_get_year) X(time_get_month) X(time_get_day) X(time_get_hour) \
  X(time_get_minute) X(time_get_second) X(time_get_nano) X(time_get_weekday) X(time_get_yearday)                   \
  X(time_get_isoyear) X(time_get_isoweek) X(time_unix) X(to_timestamp) X(time_milli) X(time_micro) X(time_nano)    \
  X(time_to_unix) X(time_to_milli) X(time_to_micro) X(time_to_nano) X(time_after) X(time_before) X(time_compare)  \
  X(time_equal) X(dur_ns) X(dur_us) X(dur_ms) X(dur_s) X(dur_m) X(dur_h) X(time_add_date) X(time_since)            \
  X(time_until) X(time_round) X(time_fmt_iso) X(time_fmt_datetime) X(time_fmt_date) X(time_fmt_time)             \
  X(time_parse)
QUARN_REGISTER_PLAIN(QUARN_REGISTER_UNDER_OWN_NAME)
#undef QUARN_REGISTER_PLAIN

}  // extern "C"

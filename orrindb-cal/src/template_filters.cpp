/*
 * Applies one named filter to a resolved template value and hands back a new value, leaving the
 * input untouched. apply_filter picks the branch by name and leaves the work to helpers that build
 * plain strings. date and relative both read their input through seconds_of, then part ways: date
 * goes on to format_epoch and the civil calendar arithmetic, relative to a phrase measured against
 * the caller's clock. No state is kept between calls, so filters chain simply by feeding one
 * result into the next call.
 */
#include "orrindb-cal/src/template_filters.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "orrindb-cal/src/humanize.h"
#include "orrindb-core/unicode_text.h"
#include "orrindb-text/json_string.h"
#include "orrindb-text/number_text.h"
#include "orrindb-text/utf8.h"

namespace orrindb_cal {
namespace {

// Times above this are milliseconds (100000000000 seconds lie in the year
// 5138, while milliseconds pass it in 1973).
constexpr int64_t kMillisecondThreshold = 100000000000;

// Zeros only fill up to the width and nothing is cut: 7 at width 2 gives "07", while the year
// 12345 at width 4 stays "12345". The buffer holds any 64-bit value, which has at most 20 digits.
void append_padded(std::string& out, uint64_t v, size_t width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t n = static_cast<size_t>(r.ptr - buf);
  if (n < width) out.append(width - n, '0');
  out.append(buf, n);
}

// The full Unicode case mapping of the root locale, so the result never
// depends on the process's locale ("ß" becomes "SS").
std::string map_case(std::string_view s, bool upper) {
  // ASCII letters differ from their other case by exactly 32 ('a' is 97, 'A' is 65), so this path
  // needs no Unicode tables.
  if (orrindb_text::is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  if (!upper) return orrindb_core::to_lower_full(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// JSON as the json filter writes it. Strings escape every control character
// and go out as valid UTF-8, and a non-finite number is null, so the result
// always reads back as JSON.
std::string to_json(const ResolvedValue& v) {
  std::string out;
  switch (v.kind()) {
    case ResolvedValue::Kind::Str:
      orrindb_text::append_json_string(out, v.as_str(), orrindb_text::IllFormed::Replace);
      break;
    case ResolvedValue::Kind::Float:
      // JSON has no spelling for infinity or NaN, so they must be caught before the decimal writer
      // is reached.
      if (std::isfinite(v.as_float())) {
        orrindb_text::append_plain_decimal(out, v.as_float());
      } else {
        out = "null";
      }
      break;
    case ResolvedValue::Kind::Int: out = std::to_string(v.as_int()); break;
    case ResolvedValue::Kind::Bool: out = v.as_bool() ? "true" : "false"; break;
    case ResolvedValue::Kind::List:
      out.push_back('[');
      for (size_t i = 0; i < v.as_list().size(); ++i) {
        // The comma goes before every element except the first, so an empty list comes out as
        // "[]".
        if (i) out.push_back(',');
        orrindb_text::append_json_string(out, v.as_list()[i], orrindb_text::IllFormed::Replace);
      }
      out.push_back(']');
      break;
    case ResolvedValue::Kind::Null: out = "null"; break;
  }
  return out;
}

std::string truncate(const ResolvedValue& v, const std::optional<std::string>& arg, DisclosureLevel level) {
  uint64_t n;
  // An empty argument counts as absent here, so the disclosure level alone sets the limit.
  if (!arg || arg->empty()) {
    n = level == DisclosureLevel::Summary ? 40 : 80;
  } else {
    // An unreadable argument falls back to 80, which Summary then lowers to 40. Levels other than
    // Summary and Headlines take the number as given, so 500 stays 500 there.
    n = read_count_argument(*arg).value_or(80);
    if (level == DisclosureLevel::Summary) n = std::min<uint64_t>(n, 40);
    if (level == DisclosureLevel::Headlines) n = std::min<uint64_t>(n, 80);
  }
  std::string text = v.to_display();
  size_t i = 0;
  // The limit counts scalar values while i is a byte offset that stops between them, so the later
  // resize cannot split a multi-byte character.
  for (uint64_t k = 0; k < n && i < text.size(); ++k) (void)orrindb_core::next_scalar(text, i);
  // Text of exactly n scalars comes back whole. The dots are added on top of the limit: "abcdef"
  // with n = 3 becomes "abc...", and n = 0 turns any non-empty text into "...".
  if (i >= text.size()) return text;
  text.resize(i);
  text.append("...");
  return text;
}

std::string percent(const ResolvedValue& v) {
  switch (v.kind()) {
    case ResolvedValue::Kind::Float: {
      // The fraction is cut, not rounded: 0.756 gives 75.6 and so "75%".
      const double p = v.as_float() * 100;
      uint32_t whole = 0;
      // Converting a double outside the target's range is undefined behaviour, so large values are
      // clamped before the cast.
      if (p >= 4294967295.0) {
        whole = UINT32_MAX;
      } else if (p > 0) {  // NaN and negatives stay 0
        whole = static_cast<uint32_t>(p);
      }
      return std::to_string(whole) + "%";
    }
    // An integer is a ratio too, so 1 gives "100%" and 5 gives "500%".
    case ResolvedValue::Kind::Int:
      // Wraps on overflow, computed unsigned so the wrap is defined.
      return std::to_string(static_cast<int64_t>(static_cast<uint64_t>(v.as_int()) * 100u)) + "%";
    default: return v.to_display();
  }
}

// A time value as whole seconds, for date and relative; nothing for other
// kinds.
std::optional<int64_t> seconds_of(const ResolvedValue& v) {
  // No unit is converted here: relative scales milliseconds down itself, and date takes the number
  // as seconds.
  if (v.kind() == ResolvedValue::Kind::Float) return saturating_to_i64(v.as_float());
  if (v.kind() == ResolvedValue::Kind::Int) return v.as_int();
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> read_count_argument(std::string_view s) {
  // std::from_chars rejects a leading "+", so one is removed by hand. A second one then fails the
  // digit test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12x" parses without an error but stops before the "x", and
  // 18446744073709551616 is consumed in full but reports overflow.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

CivilDate civil_from_days(int64_t days) {
  // Days counted in 400-year eras from 0000-03-01; every intermediate value
  // stays far inside 64 bits for any input day count from a time in seconds.
  const int64_t z = days + 719468;
  // Integer division rounds toward zero, so negative values are shifted first to round down: z =
  // -1 gives era -1 and day 146096 of that era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years start in March here, which puts the leap day last. Day count 0 gives era 4, yoe 369, doy
  // 306 and mp 10, hence January 1; January and February then add one to the year, giving 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::string format_epoch(int64_t t, std::string_view format) {
  // Rejecting negative times first keeps the remainder and the casts to unsigned below in range.
  if (t < 0) return "<invalid date>";
  if (format.size() > 256) return "<format too long>";
  // For t = 90061 this is 3661, one day into the epoch, so the result reads 1970-01-02 01:01:01.
  const int64_t second_of_day = t % 86400;
  const CivilDate date = civil_from_days(t / 86400);
  std::string out;
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == format.size()) {
      out.push_back('%');
      break;
    }
    const char directive = format[++i];
    switch (directive) {
      case 'Y': append_padded(out, static_cast<uint64_t>(date.year), 4); break;
      case 'm': append_padded(out, date.month, 2); break;
      case 'd': append_padded(out, date.day, 2); break;
      case 'H': append_padded(out, static_cast<uint64_t>(second_of_day / 3600), 2); break;
      case 'M': append_padded(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2); break;
      case 'S': append_padded(out, static_cast<uint64_t>(second_of_day % 60), 2); break;
      // The byte after "%" is already consumed, so "%%Y" comes out as "%%Y": the second "%" is the
      // directive and "Y" is plain text.
      default:
        out.push_back('%');
        out.push_back(directive);
    }
  }
  return out;
}

std::string humanize_time(int64_t t, int64_t now) {
  if (t > kMillisecondThreshold) t /= 1000;
  int64_t d;
  // The difference overflows upward only for a negative t; otherwise t lies far in the future, and
  // the minimum ends up as "0m ago".
  if (__builtin_sub_overflow(now, t, &d)) d = t < 0 ? INT64_MAX : INT64_MIN;
  if (d < 3600) return std::to_string(d < 0 ? 0 : d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  if (d < 172800) return "yesterday";
  // Each unit is a fixed length with the remainder dropped, a month being 30 days and a year 365:
  // 29 days give "4w ago" and 364 days "12mo ago".
  if (d < 604800) return std::to_string(d / 86400) + "d ago";
  if (d < 2592000) return std::to_string(d / 604800) + "w ago";
  if (d < 31536000) return std::to_string(d / 2592000) + "mo ago";
  return std::to_string(d / 31536000) + "y ago";
}

CalResult<ResolvedValue> apply_filter(const ResolvedValue& value, const TemplateFilter& filter, int64_t now,
                                      DisclosureLevel level) {
  const std::string_view name = filter.name;
  const auto& arg = filter.arg;
  if (name == "json") return ResolvedValue::str(to_json(value));
  if (name == "join") {
    if (value.kind() != ResolvedValue::Kind::List) return ResolvedValue::str(value.to_display());
    // An absent argument joins with ", ", while a present empty one joins with nothing between the
    // items.
    return ResolvedValue::str(join_texts(value.as_list(), arg ? std::string_view(*arg) : ", "));
  }
  if (name == "date") {
    const std::optional<int64_t> t = seconds_of(value);
    if (!t) return ResolvedValue::str(value.to_display());
    return ResolvedValue::str(format_epoch(*t, arg ? std::string_view(*arg) : "%Y-%m-%d"));
  }
  if (name == "percent") return ResolvedValue::str(percent(value));
  if (name == "default") {
    // A truthy value passes through with its kind intact, so a list can still reach a later join.
    if (value.is_truthy()) return value;
    return ResolvedValue::str(arg.value_or(std::string()));
  }
  if (name == "truncate") return ResolvedValue::str(truncate(value, arg, level));
  if (name == "relative") {
    std::optional<int64_t> t = seconds_of(value);
    if (!t) return ResolvedValue::str(value.to_display());
    if (*t > kMillisecondThreshold) *t /= 1000;
    return ResolvedValue::str(humanize::humanize_time(*t, now));
  }
  if (name == "humanize") return ResolvedValue::str(humanize::humanize_relation(value.to_display()));
  if (name == "uppercase") return ResolvedValue::str(map_case(value.to_display(), true));
  if (name == "lowercase") return ResolvedValue::str(map_case(value.to_display(), false));
  return std::unexpected(CalError::unknown_template_filter(filter.name));
}

}  // namespace orrindb_cal

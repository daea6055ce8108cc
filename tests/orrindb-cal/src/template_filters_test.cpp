/*
 * Table-driven checks of how template values turn into text and how each filter changes them. Most
 * filter cases go through one helper, which applies a single filter at a fixed time and disclosure
 * level and gives back either the resulting string or the error text, so a row can expect either.
 * The later tests call the time and relation formatting functions directly, because the filter
 * path and the grain path use different wording and different limits. The tests share no state,
 * and every clock value is passed in, so results do not depend on when they run.
 */
#include "orrindb-cal/src/template_filters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orrindb-cal/src/humanize.h"
#include "orrindb-cal/src/template_parser.h"

namespace orrindb_cal {
namespace {

using V = ResolvedValue;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TemplateValue, DisplayAndTruthiness) {
  // Each row holds a value, its display text and its truthiness. Reals with an integral value
  // print without decimals only while they fit int64: -2^63 fits and prints as an integer, while
  // 2^63 is one past the maximum and gets two decimals. Truthiness does not follow the text: a
  // list holding one empty string displays as nothing yet is truthy, because it has an element.
  const std::vector<std::tuple<V, std::string, bool>> cases = {
      {V::str("x"), "x", true},
      {V::str(""), "", false},
      {V::real(2.0), "2", true},
      {V::real(2.5), "2.50", true},
      {V::real(-1.25), "-1.25", true},
      {V::real(3.14159), "3.14", true},
      {V::real(0.005), "0.01", true},
      {V::real(-0.0), "0", false},
      {V::real(0.0), "0", false},
      {V::real(kNaN), "NaN", true},
      {V::real(kInf), "inf", true},
      {V::real(-kInf), "-inf", true},
      {V::real(1e15), "1000000000000000", true},
      {V::real(-9223372036854775808.0), "-9223372036854775808", true},
      {V::real(9223372036854775808.0), "9223372036854775808.00", true},
      {V::real(1e19), "10000000000000000000.00", true},
      {V::integer(-2), "-2", true},
      {V::integer(0), "0", false},
      {V::boolean(true), "true", true},
      {V::boolean(false), "false", false},
      {V::list({"a", "b"}), "a, b", true},
      {V::list({""}), "", true},
      {V::list({}), "", false},
      {V::null(), "", false},
  };
  for (const auto& [v, text, truthy] : cases) {
    EXPECT_EQ(v.to_display(), text) << text;
    EXPECT_EQ(v.is_truthy(), truthy) << text;
  }
  EXPECT_EQ(disclosure_level_name(DisclosureLevel::Headlines), "headlines");
}

// The default time of 1000000 is the base for the table's relative rows, so changing it changes
// their expected texts. An error comes back as its message, which lets a row expect a failure in
// the same column as a result.
std::string run(const V& v, std::string name, std::optional<std::string> arg = std::nullopt, int64_t now = 1000000,
                DisclosureLevel level = DisclosureLevel::Full) {
  auto r = apply_filter(v, TemplateFilter{std::move(name), std::move(arg)}, now, level);
  if (!r) return r.error().to_string();
  // Holds for string results only, so a default filter that passes a number or list through has to
  // be tested without this helper.
  EXPECT_EQ(r->kind(), V::Kind::Str);
  return r->as_str();
}

TEST(TemplateFilters, Table) {
  const std::string s100(100, 'a');
  struct Case {
    V value;
    std::string filter;
    std::optional<std::string> arg;
    std::string want;
  };
  // Percent cuts the fraction off instead of rounding: 0.857 gives 85%. Reals are clamped to the
  // range of a 32-bit unsigned number, so -0.2 gives 0% and 1e12 gives 4294967295%. Integers take
  // another route: INT64_MAX times 100 is -100 modulo 2^64. In the relative rows 999880.5 loses
  // its fraction first, leaving 120 seconds and so "2m ago". Truncate counts characters, not
  // bytes, so a limit of 2 keeps two whole two-byte letters.
  const std::vector<Case> cases = {
      // json, with every control character escaped and non-finite numbers
      // written as null so the text always reads back as JSON.
      {V::str("a\"b"), "json", {}, "\"a\\\"b\""},
      {V::str("back\\slash"), "json", {}, "\"back\\\\slash\""},
      {V::str("line\nbreak\ttab\x01"), "json", {}, "\"line\\nbreak\\ttab\\u0001\""},
      {V::str("caf\xC3\xA9"), "json", {}, "\"caf\xC3\xA9\""},
      {V::str("bad\xFF"), "json", {}, "\"bad\xEF\xBF\xBD\""},
      {V::list({"a", "b"}), "json", {}, "[\"a\",\"b\"]"},
      {V::list({"q\"", "\n"}), "json", {}, "[\"q\\\"\",\"\\n\"]"},
      {V::list({}), "json", {}, "[]"},
      {V::null(), "json", {}, "null"},
      {V::real(1.0), "json", {}, "1"},
      {V::real(0.1), "json", {}, "0.1"},
      {V::real(-0.0), "json", {}, "-0"},
      {V::real(1e21), "json", {}, "1000000000000000000000"},
      {V::real(kNaN), "json", {}, "null"},
      {V::real(-kInf), "json", {}, "null"},
      {V::integer(-7), "json", {}, "-7"},
      {V::boolean(false), "json", {}, "false"},
      // join
      {V::list({"x", "y"}), "join", {}, "x, y"},
      {V::list({"x", "y"}), "join", " | ", "x | y"},
      {V::list({"x", "y"}), "join", "", "xy"},
      {V::str("x, y"), "join", "-", "x, y"},
      {V::real(0.5), "join", {}, "0.50"},
      // date
      {V::integer(1700000000), "date", {}, "2023-11-14"},
      {V::real(1700000000.9), "date", {}, "2023-11-14"},
      {V::integer(86399), "date", "%Y-%m-%d %H:%M:%S", "1970-01-01 23:59:59"},
      {V::integer(-1), "date", {}, "<invalid date>"},
      {V::real(-kInf), "date", {}, "<invalid date>"},
      {V::real(kNaN), "date", {}, "1970-01-01"},
      {V::str("2024"), "date", {}, "2024"},
      {V::integer(1700000000), "date", "", ""},
      // percent
      {V::real(0.857), "percent", {}, "85%"},
      {V::real(0.5), "percent", {}, "50%"},
      {V::real(0.999), "percent", {}, "99%"},
      {V::real(-0.2), "percent", {}, "0%"},
      {V::real(kNaN), "percent", {}, "0%"},
      {V::real(1e12), "percent", {}, "4294967295%"},
      {V::integer(1), "percent", {}, "100%"},
      {V::integer(3), "percent", {}, "300%"},
      {V::integer(INT64_MAX), "percent", {}, "-100%"},
      {V::str("0.5"), "percent", {}, "0.5"},
      {V::boolean(true), "percent", {}, "true"},
      // default, for falsy values
      {V::str(""), "default", "none", "none"},
      {V::integer(0), "default", "none", "none"},
      {V::real(0.0), "default", "none", "none"},
      {V::boolean(false), "default", "none", "none"},
      {V::list({}), "default", "none", "none"},
      {V::null(), "default", "none", "none"},
      {V::null(), "default", {}, ""},
      // truncate at level full
      {V::str(s100), "truncate", {}, s100.substr(0, 80) + "..."},
      {V::str(s100), "truncate", "", s100.substr(0, 80) + "..."},
      {V::str(s100), "truncate", "100000", s100},
      {V::str(s100), "truncate", "+99", s100.substr(0, 99) + "..."},
      {V::str(s100), "truncate", "100", s100},
      {V::str(s100), "truncate", "x", s100.substr(0, 80) + "..."},
      {V::str("\xC3\xA9\xC3\xA9\xC3\xA9"), "truncate", "2", "\xC3\xA9\xC3\xA9..."},
      {V::str("\xC3\xA9\xC3\xA9"), "truncate", "2", "\xC3\xA9\xC3\xA9"},
      {V::real(3.14159), "truncate", "3", "3.1..."},
      // relative, with now 1000000
      {V::integer(999970), "relative", {}, "just now"},
      {V::integer(996400), "relative", {}, "1h ago"},
      {V::integer(1000100), "relative", {}, "in the future"},
      {V::integer(0), "relative", {}, "unknown"},
      {V::real(999880.5), "relative", {}, "2m ago"},
      {V::integer(1000000 - 20 * 86400), "relative", {}, "~2w ago"},
      {V::integer(1000000 - 3 * 86400), "relative", {}, "3d ago"},
      {V::integer(1000000 - 30 * 86400), "relative", {}, "1969-12-14"},
      {V::integer(INT64_MIN), "relative", {}, "-292277022657-01-28"},
      {V::str("yesterday"), "relative", {}, "yesterday"},
      // humanize, uppercase, lowercase
      {V::str("mg:works_at"), "humanize", {}, "works at"},
      {V::str("a:b_c:d"), "humanize", {}, "b c:d"},
      {V::str("plain"), "humanize", {}, "plain"},
      {V::list({"x_y", "z"}), "humanize", {}, "x y, z"},
      {V::str("stra\xC3\x9F" "e"), "uppercase", {}, "STRASSE"},
      {V::str("abc"), "uppercase", {}, "ABC"},
      {V::boolean(true), "uppercase", {}, "TRUE"},
      {V::str("\xC3\x84" "BC"), "lowercase", {}, "\xC3\xA4" "bc"},
      {V::str("ABC"), "lowercase", {}, "abc"},
      // Only the parser's ten names.
      {V::str("x"), "Upper", {}, "CAL-E043: Unknown template filter \"Upper\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.value, c.filter, c.arg), c.want) << c.filter << " " << c.value.to_display();
  }
}

// The json filter's output is always valid JSON that reads back to the text.
TEST(TemplateFilters, JsonReadsBack) {
  // Covers the ASCII bytes from 1 to 0x7F. Higher bytes are left out because one standing alone is
  // not valid UTF-8 and would come back as the replacement character, which breaks the comparison.
  std::string every;
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  const std::string text = run(V::str(every), "json");
  EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), every);
  EXPECT_TRUE(nlohmann::json::accept(run(V::list({every, "\x1F"}), "json")));
}

TEST(TemplateFilters, DefaultKeepsTruthyValues) {
  for (const V& v : {V::str("x"), V::integer(7), V::real(kNaN), V::real(0.25), V::boolean(true), V::list({"a"})}) {
    // Calls the filter directly because the kind must survive: an integer 7 has to stay an
    // integer, not become the string "7". NaN is in the list because it counts as truthy.
    auto r = apply_filter(v, TemplateFilter{"default", "none"}, 0, DisclosureLevel::Full);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind(), v.kind());
    EXPECT_EQ(r->to_display(), v.to_display());
  }
}

TEST(TemplateFilters, TruncateByLevel) {
  const std::string s100(100, 'a');
  using L = DisclosureLevel;
  // The level sets both the default length and the ceiling: 40 at Summary and 80 at Headlines. An
  // argument can only lower it, so at Summary 60 still cuts at 40 while 30 cuts at 30. A text of
  // exactly 40 characters gets no dots.
  EXPECT_EQ(run(V::str(s100), "truncate", {}, 0, L::Summary), s100.substr(0, 40) + "...");
  EXPECT_EQ(run(V::str(s100), "truncate", {}, 0, L::Headlines), s100.substr(0, 80) + "...");
  EXPECT_EQ(run(V::str(s100), "truncate", "100000", 0, L::Headlines), s100.substr(0, 80) + "...");
  EXPECT_EQ(run(V::str(s100), "truncate", "60", 0, L::Summary), s100.substr(0, 40) + "...");
  EXPECT_EQ(run(V::str(s100), "truncate", "30", 0, L::Summary), s100.substr(0, 30) + "...");
  EXPECT_EQ(run(V::str(s100.substr(0, 40)), "truncate", {}, 0, L::Summary), s100.substr(0, 40));
}

TEST(TemplateFilters, RelativeReadsMilliseconds) {
  // The timestamp is in milliseconds; divided by 1000 it is 1699999880, which is 120 seconds
  // before now.
  EXPECT_EQ(run(V::integer(1699999880000), "relative", {}, 1700000000), "2m ago");
  EXPECT_EQ(run(V::integer(1700000000 - 45 * 86400), "relative", {}, 1700000000), "2023-09-30");
  // Here now minus the timestamp does not fit in int64, so the answer must not come from a plain
  // subtraction.
  EXPECT_EQ(run(V::integer(1700000000), "relative", {}, INT64_MIN), "in the future");
}

TEST(TemplateFilters, FormatEpoch) {
  // The dates cover the century rule: 2000 has a 29 February, while 2100 does not. Years past 9999
  // simply grow wider. There is no percent escape: a doubled percent sign, an unknown letter and a
  // trailing percent sign are copied as they stand. A format may be 256 bytes long but not 257.
  const std::vector<std::tuple<int64_t, std::string, std::string>> cases = {
      {0, "%Y-%m-%d", "1970-01-01"},
      {86399, "%Y-%m-%d %H:%M:%S", "1970-01-01 23:59:59"},
      {951782400, "%Y-%m-%d", "2000-02-29"},
      {4107542400, "%d/%m/%Y", "01/03/2100"},
      {253402300799, "%Y-%m-%dT%H:%M:%S", "9999-12-31T23:59:59"},
      {253402300800, "%Y", "10000"},
      {INT64_MAX, "%Y-%m-%d %H:%M:%S", "292277026596-12-04 15:30:07"},
      {0, "%%Y", "%%Y"},
      {0, "%Y%", "1970%"},
      {0, "%q %j", "%q %j"},
      {0, "%\xC3\xA9", "%\xC3\xA9"},
      {0, "", ""},
      {-1, "%Y", "<invalid date>"},
      {0, std::string(256, 'x'), std::string(256, 'x')},
      {0, std::string(257, 'x'), "<format too long>"},
  };
  for (const auto& [t, fmt, want] : cases) EXPECT_EQ(format_epoch(t, fmt), want) << t << " " << fmt;
}

TEST(TemplateFilters, GrainRelativeTime) {
  const int64_t now = 1000000;
  // Future times read as "0m ago" here, unlike in the relative filter. 900000 lies 100000 seconds
  // back, one full day, hence "yesterday"; 800000 lies two full days back. The INT64_MIN row needs
  // a difference beyond int64, and its result counts years of 365 days.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {999990, "0m ago"},
      {1000500, "0m ago"},
      {now - 59 * 60, "59m ago"},
      {now - 3600, "1h ago"},
      {900000, "yesterday"},
      {800000, "2d ago"},
      {now - 14 * 86400, "2w ago"},
      {now - 60 * 86400, "2mo ago"},
      {now - 400 * 86400, "1y ago"},
      {INT64_MIN, "292471208677y ago"},
      {INT64_MAX, "0m ago"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(humanize_time(t, now), want) << t;
  EXPECT_EQ(humanize_time(999000000000, 1700000000), humanize_time(999000000, 1700000000));
  EXPECT_EQ(humanize_time(0, INT64_MIN), "0m ago");
}

TEST(Humanize, Functions) {
  // Only the part up to the first colon is dropped, so a lone colon leaves an empty string.
  EXPECT_EQ(humanize::humanize_relation("mg:owned_by"), "owned by");
  EXPECT_EQ(humanize::humanize_relation("reports_to"), "reports to");
  EXPECT_EQ(humanize::humanize_relation(":"), "");
  EXPECT_EQ(humanize::epoch_to_date_string(1709596800), "2024-03-05");
  // The day number is cut toward zero, so -1 still falls on 1970-01-01 and the date first moves
  // back at -86400. format_epoch differs: it answers any negative time in its table with the
  // invalid-date text.
  EXPECT_EQ(humanize::epoch_to_date_string(-1), "1970-01-01");
  EXPECT_EQ(humanize::epoch_to_date_string(-86400), "1969-12-31");
  EXPECT_EQ(humanize::epoch_to_date_string(-62198755200), "-0001-01-01");
  EXPECT_EQ(humanize::humanize_time(1, INT64_MAX), "1970-01-01");
}

}  // namespace
}  // namespace orrindb_cal

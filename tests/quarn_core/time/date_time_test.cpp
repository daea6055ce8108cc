/*
 * Checks the SQL date and time functions in two ways: against tables of written-out results, and
 * against the sqlite3 command given the same calls. call() picks the engine entry point by
 * function name and show() turns its Value into text, so both kinds of test compare plain strings.
 * The comparison tests add one SELECT and one engine result per case in the same order, then match
 * by position, so the two additions have to stay paired. Two further tests work on the DateTime
 * record itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quarn_core/time/date_time.h"
#include "quarn_core/time/date_time_functions.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::time;
using namespace quarn_test;

namespace {

// The last line takes whatever is left as text, so no blob should reach it. Reals get six
// decimals, the form the corpus asks of sqlite3: Julian day 2451545 becomes 2451545.000000.
std::string show(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v.as_float());
    return buf;
  }
  return std::string(v.as_text().as_str());
}

// timediff takes two separate values, and refs[0] and refs[1] are read unchecked, so a case for it
// needs two arguments. exec_datetime_general tells the other functions apart by name.
std::string call(std::string_view fn, const Args& a) {
  if (fn == "strftime") return show(exec_strftime(a.span()));
  if (fn == "timediff") return show(exec_timediff(a.refs[0], a.refs[1]));
  return show(exec_datetime_general(a.span(), fn));
}

}  // namespace

// A day past the month's end is carried over: 2023-02-31 is three days after February 28, hence
// 2023-03-03. A fractional amount is split: +1.5 months is one calendar month and then half of 30
// days, from 2024-01-01 to 02-01 to 02-16, and +0.25 years is 91.25 days, ending at 04-01 06:00.
TEST(DateTimeFunctions, Outputs) {
  struct Case { const char* fn; Args args; const char* want; } cases[] = {
      {"date", {T("2023-02-31")}, "2023-03-03"},
      {"date", {T("2023-02-31"), T("+0 days")}, "2023-03-03"},
      {"date", {T("9999-12-31"), T("+1 day")}, "NULL"},
      {"julianday", {T("2000-01-01 12:00")}, "2451545.000000"},
      {"unixepoch", {T("1970-01-01 00:00:01.5"), T("subsec")}, "1.500000"},
      {"unixepoch", {T("1969-12-31 23:59:59.5")}, "0"},
      {"time", {T("10:20:30.456"), T("subsec")}, "10:20:30.456"},
      {"time", {T("10:20:30.456")}, "10:20:30"},
      {"datetime", {I(2451545)}, "2000-01-01 12:00:00"},
      {"datetime", {I(1700000000), T("unixepoch")}, "2023-11-14 22:13:20"},
      {"datetime", {I(-1)}, "NULL"},
      {"datetime", {R(-1.0), T("unixepoch")}, "1969-12-31 23:59:59"},
      {"datetime", {T(" 2451545 ")}, "2000-01-01 12:00:00"},
      {"date", {T("-0044-03-15")}, "-0044-03-15"},
      {"date", {T(" 2024-01-01")}, "NULL"},
      {"datetime", {T("2024-01-01TT10:00")}, "2024-01-01 10:00:00"},
      {"datetime", {T("2024-01-01t10:00")}, "NULL"},
      {"datetime", {T("2024-01-01 10:00 +05:30")}, "2024-01-01 04:30:00"},
      {"time", {T("24:00")}, "24:00:00"},
      {"time", {T("12:30:60")}, "NULL"},
      {"time", {T("12:30:45.9999"), T("subsec")}, "12:30:45.999"},
      {"time", {T("10:00+15:00")}, "NULL"},
      {"time", {T("10:00 x")}, "NULL"},
      {"time", {T("10:00   ")}, "10:00:00"},
      {"date", {B({1, 2})}, "NULL"},
      {"date", {N()}, "NULL"},
      {"date", {T("2024-01-01"), I(5)}, "NULL"},
      {"date", {T("2024-01-31"), T("+1 month")}, "2024-03-02"},
      {"date", {T("2024-01-31"), T("+1 month"), T("floor")}, "2024-02-29"},
      {"date", {T("2024-01-31"), T("+1 month"), T("ceiling")}, "2024-03-02"},
      {"datetime", {T("2024-01-01"), T("+1.5 days")}, "2024-01-02 12:00:00"},
      {"datetime", {T("2024-01-01"), T("-0.5 hours")}, "2023-12-31 23:30:00"},
      {"datetime", {T("2024-01-01"), T("+1.5 months")}, "2024-02-16 00:00:00"},
      {"datetime", {T("2024-01-01"), T("+0.25 years")}, "2024-04-01 06:00:00"},
      {"datetime", {T("2024-01-01"), T("+0001-02-03 04:05:06")}, "2025-03-04 04:05:06"},
      {"datetime", {T("2024-01-01"), T("0001-00-00")}, "2025-01-01 00:00:00"},
      {"datetime", {T("2000-01-01"), T("+00:00:16.246"), T("subsec")}, "2000-01-01 00:00:16.246"},
      {"datetime", {T("2000-01-01"), T("-00:00:16.246"), T("subsec")}, "1999-12-31 23:59:43.754"},
      {"datetime", {T("2000-01-01"), T("+00:00:16.2465"), T("subsec")}, "2000-01-01 00:00:16.247"},
      {"datetime", {T("2000-01-01"), T("+0001-00-00 00:00:16.246"), T("subsec")}, "2001-01-01 00:00:16.246"},
      {"datetime", {T("2000-01-01"), T("-0000-00-00 00:00:16.246"), T("subsec")}, "1999-12-31 23:59:43.754"},
      {"datetime", {T("2024-01-01"), T("-01:30")}, "2023-12-31 22:30:00"},
      {"datetime", {T("2024-01-01"), T("+24:00")}, "2024-01-02 00:00:00"},
      {"datetime", {T("2024-01-01"), T("+1 DAYS extra")}, "2024-01-02 00:00:00"},
      {"datetime", {T("2024-01-01"), T(" +1 day")}, "NULL"},
      {"datetime", {T("2024-01-01"), T("+1 day ")}, "2024-01-02 00:00:00"},
      {"datetime", {T("2024-01-01"), T("+5373485 days")}, "NULL"},
      {"date", {T("2024-06-15 13:00"), T("start of month")}, "2024-06-01"},
      {"datetime", {T("2024-06-15 13:00"), T("start of year")}, "2024-01-01 00:00:00"},
      {"date", {T("2024-06-15"), T("start of week")}, "NULL"},
      {"date", {T("2024-06-16"), T("weekday 0")}, "2024-06-16"},
      {"date", {T("2024-06-15"), T("weekday 1")}, "2024-06-17"},
      {"date", {T("2024-06-15"), T("weekday 7")}, "NULL"},
      {"date", {T("2024-06-15"), T("weekday 1.5")}, "NULL"},
      {"datetime", {I(0), T("unixepoch")}, "1970-01-01 00:00:00"},
      {"datetime", {T("2024-01-01"), T("unixepoch")}, "NULL"},
      {"datetime", {R(2451545.0), T("julianday")}, "2000-01-01 12:00:00"},
      {"datetime", {T("2024-01-01"), T("julianday")}, "NULL"},
      {"datetime", {I(1700000000), T("auto")}, "2023-11-14 22:13:20"},
      {"datetime", {I(2451545), T("auto")}, "2000-01-01 12:00:00"},
      {"datetime", {R(1e300), T("unixepoch"), T("+1 day")}, "NULL"},
      {"datetime", {R(-1e300), T("unixepoch"), T("localtime")}, "NULL"},
      {"datetime", {T("2024-01-01 10:00:00.1234"), T("subsec")}, "2024-01-01 10:00:00.123"},
      {"strftime", {T("%Y-%m-%d %H:%M:%f"), T("2024-02-29 13:05:09.123")}, "2024-02-29 13:05:09.123"},
      {"strftime", {T("%j %U %W %V %u %w"), T("2024-01-01")}, "001 00 01 01 1 1"},
      {"strftime", {T("%G %g %V"), T("2021-01-01")}, "2020 20 53"},
      {"strftime", {T("%"), T("2024-01-01")}, "NULL"},
      {"strftime", {T("%Q"), T("2024-01-01")}, "NULL"},
      {"strftime", {T(""), T("2024-01-01")}, ""},
      {"strftime", {T("%Y"), T("9999-12-31"), T("+1 day")}, "NULL"},
      {"strftime", {T("%J"), T("2000-01-01 12:00")}, "2451545"},
      {"strftime", {T("%J"), T("2000-01-01 00:00")}, "2451544.5"},
      {"strftime", {T("%J"), T("-4713-11-24 12:00:00")}, "0"},
      {"strftime", {T("%s"), T("1970-01-02")}, "86400"},
      {"strftime", {T("%d %j"), T("2023-02-31")}, "31 062"},
      {"strftime", {T("%Y %F"), T("-0044-03-15")}, "-044 -044-03-15"},
      {"strftime", {T("%e|%k|%l|%I|%p|%P|%R|%T|%S"), T("2024-01-05 15:04:09")}, " 5|15| 3|03|PM|pm|15:04|15:04:09|09"},
      {"strftime", {N(), T("2024-01-01")}, "NULL"},
      {"strftime", {I(5), T("2024-01-01")}, "5"},
      {"timediff", {T("2024-03-01"), T("2023-01-31")}, "+0001-00-30 00:00:00.000"},
      {"timediff", {T("2025-05-17 10:00"), T("2024-03-16 04:30")}, "+0001-02-01 05:30:00.000"},
      {"timediff", {T("2023-01-31"), T("2023-03-01")}, "-0000-00-29 00:00:00.000"},
      {"timediff", {T("2024-01-01"), T("2024-01-01")}, "+0000-00-00 00:00:00.000"},
      {"timediff", {T("2024-01-01"), N()}, "NULL"},
      {"timediff", {B({}), T("2024-01-01")}, "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.fn, c.args), c.want) << c.fn << " " << c.args.owned[0].to_string()
                                                                    << (c.args.owned.size() > 1 ? " " + c.args.owned[1].to_string() : "");
}

// The parser is called directly because the SQL functions turn its errors into NULL. One word can
// be refused for two reasons: julianday at index 1 fails for its position, but at index 0 because
// the time value was a calendar date and not a raw number.
TEST(DateTimeModifiers, ErrorMessages) {
  struct Case { const char* mod; size_t index; const char* want; } cases[] = {
      {"", 0, "Unknown modifier: "},
      {"bogus", 0, "Unknown modifier: bogus"},
      {"auto", 1, "Modifier 'auto' must be first: auto"},
      {"julianday", 1, "Modifier 'julianday' must be first: julianday"},
      {"julianday", 0, "Invalid use of julianday modifier: julianday"},
      {"unixepoch", 1, "Modifier 'unixepoch' must be first: unixepoch"},
      {"unixepoch", 0, "Invalid use of unixepoch modifier: unixepoch"},
      {"weekday x", 0, "Invalid weekday: weekday x"},
      {"start of week", 0, "Invalid start of: start of week"},
      {"+0001-01-01 xx", 0, "Invalid time in arithmetic modifier: +0001-01-01 xx"},
      {"+0000-12-00", 0, "Invalid arithmetic modifier: +0000-12-00"},
      {"+1 fortnight", 0, "Invalid arithmetic modifier: +1 fortnight"},
      {"+1", 0, "Invalid arithmetic modifier: +1"},
      {"+1e400 days", 0, "Modifier out of range: +1e400 days"},
      {"+nan days", 0, "Modifier out of range: +nan days"},
      {"+15000 years\t", 0, "Modifier out of range: +15000 years"},
  };
  for (const auto& c : cases) {
    DateTime p;
    ASSERT_TRUE(parse_date_or_time("2024-01-01", p).has_value());
    auto r = parse_modifier(p, c.mod, c.index);
    ASSERT_FALSE(r.has_value()) << c.mod;
    EXPECT_EQ(r.error().to_string(), std::string("Modifier parsing error: ") + c.want);
  }
}

TEST(DateTimeRecord, ParsingAndCalendar) {
  DateTime p;
  ASSERT_TRUE(parse_date_or_time("10:00+05:30", p).has_value());
  // The zone is stored in minutes: 5 * 60 + 30 = 330.
  EXPECT_EQ(p.tz, 330);
  DateTime z;
  ASSERT_TRUE(parse_date_or_time("10:00Z", z).has_value());
  EXPECT_TRUE(z.is_utc);
  DateTime neg;
  ASSERT_TRUE(parse_date_or_time("-1", neg).has_value());
  // A bare number is kept raw until a modifier says how to read it. -1 lies below the Julian-day
  // range, so it sets no day number, and without unixepoch the SQL functions give NULL for it.
  EXPECT_TRUE(neg.raw_s);
  EXPECT_FALSE(neg.valid_jd);
  DateTime bad;
  auto r = parse_date_or_time("yesterday", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Modifier parsing error: Parse Failed");
  // Year -4713 is the first the day formula accepts; B uses floor division.
  DateTime lo;
  // The fields are set by hand, so valid_ymd has to be set too: it marks y, m and d as holding a
  // date.
  lo.y = -4713; lo.m = 11; lo.d = 24; lo.valid_ymd = true;
  compute_jd(lo);
  EXPECT_FALSE(lo.is_error);
  DateTime below = lo;
  // The copy brings along the day number worked out for lo; clearing valid_jd makes compute_jd
  // derive it again from the year just below the limit.
  below.valid_jd = false; below.y = -4714;
  compute_jd(below);
  EXPECT_TRUE(below.is_error);
  DateTime y300;
  // In the usual Gregorian day formula this year gives the century -3, and a quarter of it is -1
  // when floored but 0 when truncated, which moves the result by a day. Going to jd and back has
  // to land on the same date.
  y300.y = -300; y300.m = 3; y300.d = 1; y300.valid_ymd = true;
  compute_jd(y300);
  DateTime back;
  back.jd = y300.jd; back.valid_jd = true;
  compute_ymd(back);
  EXPECT_EQ(back.y, -300);
  EXPECT_EQ(back.m, 3);
  EXPECT_EQ(back.d, 1);
  // A fraction of many digits stays finite and capped.
  DateTime longfrac;
  // As one number, 400 digits would pass the largest double, about 1.8e308, and infinity divided
  // by infinity is NaN. The cap of 0.999 also keeps the value from rounding up to a full second.
  ASSERT_TRUE(parse_date_or_time("10:00:00." + std::string(400, '9'), longfrac).has_value());
  EXPECT_DOUBLE_EQ(longfrac.s, 0.999);
}

namespace {

// Seventeen significant digits are enough to restore a double exactly. A whole number loses its
// point, so 1.7e9 is sent to sqlite3 as 1700000000.
std::string sql_literal(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
    return buf;
  }
  if (v.is_blob()) {
    std::string s = "X'";
    for (uint8_t b : v.as_blob()) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X", b);
      s += buf;
    }
    return s + "'";
  }
  std::string s = "'";
  for (char c : v.as_text().as_str()) {
    s.push_back(c);
    if (c == '\'') s.push_back(c);
  }
  return s + "'";
}

}  // namespace

// The same calls through the sqlite3 command must give the same results.
// The installed sqlite3 predates the floor and ceiling modifiers, the
// calendar-offset modifier, 24:00 offsets, "subsec" and words after an
// amount's unit; it also floors negative Unix times where this engine
// truncates, keeps an overflowing day of month in date() and counts the day
// of year of a time past 24:00 from jd, prints %J with an exponent and
// lets "utc" and "localtime" read a raw number beyond the Julian-day range
// and reads a blob as text.
// Those cases are covered above.
static void corpus_agrees_with_sqlite3() {
  // Several times sit on a limit: 5373484 can be a Julian day and 5373485 can't, and 2024-03-10
  // 02:30 falls in the hour that New York skips in spring. The list is crossed with the modifiers
  // and functions below, so a new entry can add over two hundred statements per zone.
  const std::vector<Value> times = {
      T("2024-01-31"), T("2024-02-29 13:05:09.123"), T("2000-01-01 12:00"),
      T("1970-01-01"), T("1969-12-31 23:59:59"), T("-0044-03-15"), T("0000-01-01"),
      T("9999-12-31 23:59:59"), T("2024-06-15T08:30:00Z"), T("2024-06-15 08:30-04:00"),
      T("2024-12-30"), T("2021-01-03"), T("12:34:56.789"), T(" 2451545.5 "),
      T("2024-03-10 02:30"), T("1e3"), T("now "), T("2024-13-01"), T("2024-01-01 25:00"),
      I(2451545), I(0), I(1700000000), I(5373484), I(5373485), R(2460000.25),
      R(1.7e9), R(-86400.0), R(1.5e9 + 0.25), N(),
  };
  const std::vector<std::vector<std::string>> mods = {
      {}, {"+1 day"}, {"-1 day"}, {"+1.5 days"}, {"+25 hours"}, {"-90 minutes"}, {"+3600 seconds"},
      {"+1 month"}, {"-1 month"}, {"+1.5 months"}, {"+13 months"}, {"-25 months"}, {"+1 year"},
      {"-1 year"}, {"+0.25 years"}, {"+01:30"}, {"-23:59"}, {"+10:00:00"},
      {"start of day"}, {"start of month"}, {"start of year"}, {"START OF MONTH"},
      {"weekday 0"}, {"weekday 3"}, {"weekday 6"}, {"unixepoch"}, {"julianday"}, {"auto"},
      {"utc"}, {"localtime"}, {"localtime", "utc"},
      {"start of month", "+1 month", "-1 day"}, {"+5373484 days"}, {"+14712 years"},
      {"1 day"}, {"+1 DAY"}, {"bad"}, {"+1"}, {"weekday 7"}, {"+2 seconds"}, {"-1e-9 seconds"},
  };
  const char* fns[] = {"date", "time", "datetime", "julianday", "unixepoch"};
  // The conversions the installed sqlite3 knows.
  const char* formats[] = {"%d %f %H %j %m %M %s %S %w %W %Y %%"};
  std::ostringstream sql;
  std::vector<std::string> mine;
  for (const auto& t : times) {
    for (const auto& m : mods) {
      Args a{t};
      for (const auto& s : m) {
        a.owned.push_back(T(s));
      }
      // Appending to owned may have moved its values, while the refs made by the constructor view
      // the old places. They are rebuilt after the last append, since a later one could move the
      // values again.
      a.refs.clear();
      for (const auto& v : a.owned) a.refs.push_back(v.as_ref());
      std::string mod_sql;
      for (const auto& s : m) mod_sql += ", " + sql_literal(T(s));
      const bool is_now = t.is_text() && t.as_text().as_str().starts_with("now");
      const bool has_subsec = !m.empty() && m.back() == "subsec";
      if (is_now && !has_subsec) continue;  // the clock moves between the two runs
      if (is_now) continue;
      // A number outside 0 to 5373484.5 is no Julian day: with utc or localtime first, 5373484
      // stays in the comparison and 5373485 drops out. Other modifiers are still compared.
      const bool raw_unix = t.is_numeric() && !(t.as_numeric().to_f64() >= 0 && t.as_numeric().to_f64() < 5373484.5);
      if (raw_unix && !m.empty() && (m[0] == "utc" || m[0] == "localtime")) continue;
      // sqlite3 folds years outside 1970-2037 into that range before asking
      // for the zone's offset; the zone's own history decides here.
      Value year = exec_strftime(Args{T("%Y"), t}.span());
      // Comparing as text works because four-digit years sort like numbers and a leading minus
      // sorts before the digits. Both bounds are strict, leaving 1971 to 2037; a null year counts
      // as not modern.
      const bool modern = year.is_text() && year.as_text().as_str() > "1970" && year.as_text().as_str() < "2038";
      if (!modern && std::find(m.begin(), m.end(), "localtime") != m.end()) continue;
      if (!modern && std::find(m.begin(), m.end(), "utc") != m.end()) continue;
      // sqlite3 ignores "utc" after "localtime" when the time value had a
      // zone suffix; here "utc" undoes "localtime".
      const bool zoned = t.is_text() && (t.as_text().as_str().ends_with("Z") || t.as_text().as_str().ends_with(":00-04:00") || t.as_text().as_str().ends_with("-04:00"));
      if (zoned && m.size() == 2 && m[0] == "localtime") continue;
      for (const char* fn : fns) {
        std::string fnsql = std::string(fn) + "(" + sql_literal(t) + mod_sql + ")";
        // sqlite3 would print a real with its own number of digits, so printf fixes it at six
        // decimals like show(). printf would turn a null into 0.000000, hence the iif around it.
        if (std::string_view(fn) == "julianday" || (std::string_view(fn) == "unixepoch" && has_subsec))
          sql << "select iif(v is null, 'NULL', printf('%.6f', v)) from (select " << fnsql << " as v);\n";
        else
          sql << "select ifnull(" << fnsql << ", 'NULL');\n";
        // One result goes in for the one statement just written; the comparison below pairs them
        // purely by position.
        mine.push_back(call(fn, a));
      }
      for (const char* f : formats) {
        Args s{T(f)};
        for (const auto& v : a.owned) s.owned.push_back(v);
        s.refs.clear();
        for (const auto& v : s.owned) s.refs.push_back(v.as_ref());
        sql << "select ifnull(strftime('" << f << "', " << sql_literal(t) << mod_sql << "), 'NULL');\n";
        mine.push_back(call("strftime", s));
      }
    }
  }
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/dt_corpus.sql", outp = dir + "/dt_corpus.out";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before the shell opens it.
  std::ofstream(in) << sql.str();
  std::string cmd = std::string(QUARN_SQLITE3) + " -batch :memory: < " + in + " > " + outp + " 2>&1";
  // ASSERT returns from this function only, and needs it to return void; the caller goes on with
  // the next zone and still restores TZ.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream res(outp);
  std::string line;
  size_t i = 0, mismatches = 0;
  std::istringstream queries(sql.str());
  std::string q;
  // The SQL text is read again in step with the output, so a mismatch can name its statement. This
  // needs every statement to take one line and to print one line.
  while (std::getline(res, line) && std::getline(queries, q)) {
    ASSERT_LT(i, mine.size());
    if (line != mine[i] && ++mismatches < 40) ADD_FAILURE() << q << "\n sqlite3: " << line << "\n ours:    " << mine[i];
    ++i;
  }
  // The loop ends without complaint when the output is short; this count is what reports it.
  EXPECT_EQ(i, mine.size());
  EXPECT_EQ(mismatches, 0u);
}

TEST(DateTimeFunctions, AgreeWithSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // setenv may invalidate the pointer from getenv, so the text is copied first. Afterwards saved
  // serves just to tell an unset TZ from an empty one.
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  // The process's own zone, then zones with daylight saving, a half-hour
  // offset and a half-hour daylight shift; sqlite3 inherits TZ.
  for (const char* tz : {"", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(tz);
    // The empty name leaves TZ alone, so it has to come first: after the first setenv the
    // process's own zone is gone until the end.
    if (*tz) setenv("TZ", tz, 1);
    corpus_agrees_with_sqlite3();
  }
  if (saved) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
}

// A time-of-day offset's seconds round to the nearest millisecond, as when the
// same text is read as a time; every millisecond of one second, both signs.
TEST(DateTimeModifiers, FractionalOffsetsAgreeWithSqlite3) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  std::string sql;
  std::vector<std::string> mine;
  // For 246 the results are 12:00:16.246 and, with the minus sign, 11:59:43.754. Cutting instead
  // of rounding would be a millisecond off wherever the double lies just under the decimal value.
  for (int ms = 0; ms < 1000; ++ms) {
    for (const char* sign : {"+", "-"}) {
      char mod[32];
      std::snprintf(mod, sizeof mod, "%s00:00:16.%03d", sign, ms);
      sql += std::string("SELECT strftime('%H:%M:%f', '2000-01-01 12:00', '") + mod + "');\n";
      mine.push_back(call("strftime", Args{T("%H:%M:%f"), T("2000-01-01 12:00"), T(mod)}));
    }
  }
  auto lines = sqlite3_lines(sql);
  ASSERT_EQ(lines.size(), mine.size());
  size_t bad = 0;
  for (size_t i = 0; i < mine.size(); ++i)
    if (lines[i] != mine[i] && ++bad < 10) ADD_FAILURE() << i << ": sqlite3 " << lines[i] << ", ours " << mine[i];
  EXPECT_EQ(bad, 0u);
}

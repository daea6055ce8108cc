// The time and UUID functions every database installs, called from SQL:
// each family as one table of statements and the rows they give, messages
// of failures included; and the uuid column type built on them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "../statement/sql_rows.h"
#include "../statement/typed_db.h"
#include "../vdbe/schema_program_harness.h"

namespace quarn_test {
namespace {

using Case = std::pair<const char*, const char*>;

// Columns are joined with '|', SQL NULL shows as NULL, and a failure becomes "error: " and its
// message, so an expected error is written in the tables just like a row.
std::string rows(const std::shared_ptr<Connection>& c, const std::string& sql) {
  return rows_of(c, sql, RowsStyle{"NULL", true});
}

// A whole table runs on one new database, and the statement itself is printed on a mismatch. The
// function has to return void because ASSERT_TRUE leaves it with a bare return.
void expect_cases(std::initializer_list<Case> cases) {
  SchemaDb db;
  ASSERT_TRUE(db.conn);
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(db.conn, sql), want) << sql;
}

// 2024-01-02 03:04:05 UTC.
#define T "make_timestamp(2024, 1, 2, 3, 4, 5)"

// time_date carries parts that are out of range: month 13 of 2024 becomes January 2025, and day 0
// becomes the last day of the month before. It takes three, seven or eight arguments, and the
// eighth is an offset in seconds that is taken off, so 10:00 with 3600 is 09:00 UTC. A year that
// is too large gives NULL, not an error. time_unix accepts 1500000000 nanoseconds only as a leap
// second, so second 59 works and gives 60.5, while second 0 is an error.
TEST(BuiltinTimeFunctions, ConstructorsAccessorsAndDurations) {
  // Conversions to coarser units round down, so -1500 ms is -2 s. Year 3000 fits in 64 bits as
  // microseconds but not as nanoseconds, hence the error for time_to_nano alone. Weekday 0 is
  // Sunday, and 2024-12-30 is day 365 of a leap year yet falls in ISO week 1 of 2025. time_get
  // gives seconds with their fraction, 30.75, where time_get_second gives 30. A time value is a
  // 13-byte blob: an argument is checked for its type, then its size, then its version, and each
  // step has its own message.
  expect_cases({
      {"SELECT time_now(1)", "error: Invalid Argument"},
      {"SELECT typeof(time_now()), length(time_now()), time_since(time_now()) >= 0", "blob|13|1"},
      {"SELECT dur_ns(), dur_us(), dur_ms(), dur_s(), dur_m(), dur_h()",
       "1|1000|1000000|1000000000|60000000000|3600000000000"},
      {"SELECT dur_s(1)", "error: Invalid Argument"},
      {"SELECT time_fmt_iso(time_date(2024, 13, 1)), time_fmt_iso(time_date(2024, 1, 0))",
       "2025-01-01T00:00:00Z|2023-12-31T00:00:00Z"},
      {"SELECT time_fmt_iso(time_date(2024, 1, 1, 10, 0, 0, 0, 3600))", "2024-01-01T09:00:00Z"},
      {"SELECT time_fmt_iso(time_date(2024, 1, 1, 10, 0, 0, 5))", "2024-01-01T10:00:00.000000005Z"},
      {"SELECT time_date(2024, 1)", "error: Invalid Argument"},
      {"SELECT time_date(2024, 1, 1, 10)", "error: Invalid Argument"},
      {"SELECT time_date('2024', 1, 1)", "error: all parameters should be integers"},
      {"SELECT time_date(300000, 1, 1)", "NULL"},
      {"SELECT time_fmt_iso(make_date(2024, 2, 29)), time_fmt_iso(" T ")", "2024-02-29T00:00:00Z|2024-01-02T03:04:05Z"},
      {"SELECT make_date(2024, 1)", "error: Invalid Argument"},
      {"SELECT make_timestamp(2024, 1, 2)", "error: Invalid Argument"},
      {"SELECT time_fmt_iso(time_milli(-1)), time_fmt_iso(time_micro(1))",
       "1969-12-31T23:59:59.999000000Z|1970-01-01T00:00:00.000001000Z"},
      {"SELECT time_fmt_iso(time_nano(-9223372036854775808))", "1677-09-21T00:12:43.145224192Z"},
      {"SELECT time_milli('1')", "error: parameter should be an integer"},
      {"SELECT time_micro(9223372036854775807)", "error: Error"},
      {"SELECT time_milli()", "error: Invalid Argument"},
      {"SELECT time_unix(0, 1500000000)", "error: Error"},
      {"SELECT time_fmt_iso(time_unix(59, 1500000000))", "1970-01-01T00:00:60.500000000Z"},
      {"SELECT time_unix(1.5)", "error: all parameters should be integers"},
      {"SELECT time_unix(9223372036854775807)", "error: Error"},
      {"SELECT time_fmt_iso(to_timestamp(86400))", "1970-01-02T00:00:00Z"},
      {"SELECT to_timestamp(1, 2)", "error: Invalid Argument"},
      {"SELECT time_equal(time_parse('2024-05-06T07:08:09+02:00'), time_parse('2024-05-06 05:08:09'))", "1"},
      {"SELECT time_fmt_iso(time_parse('07:08:09')), time_fmt_iso(time_parse('2024-05-06'))",
       "0001-01-01T07:08:09Z|2024-05-06T00:00:00Z"},
      {"SELECT time_fmt_iso(time_parse('2024-05-06t07:08:09.5z'))", "2024-05-06T07:08:09.500000000Z"},
      {"SELECT time_parse('yesterday')", "error: error parsing datetime string"},
      {"SELECT time_parse('2024-02-30')", "error: error parsing datetime string"},
      {"SELECT time_parse('2024-05-06 05:08:09 ')", "error: error parsing datetime string"},
      {"SELECT time_parse(5)", "error: Error"},
      {"SELECT time_get(" T ", 'Year')", "error: Matching variant not found"},
      {"SELECT time_get(" T ", 1)", "error: 2nd parameter: should be a field name"},
      {"SELECT time_get(" T ", 'year'), time_get(" T ", 'quarter'), time_get(" T ", 'epoch')", "2024|1|1704164645.0"},
      {"SELECT time_get_second(time_date(2024, 1, 2, 10, 20, 30, 750000000)),"
       " time_get(time_date(2024, 1, 2, 10, 20, 30, 750000000), 'second')",
       "30|30.75"},
      {"SELECT time_get_weekday(make_date(2024, 1, 7)), time_get_weekday(make_date(2024, 1, 8))", "0|1"},
      {"SELECT time_get_year(t), time_get_month(t), time_get_day(t), time_get_hour(t), time_get_minute(t),"
       " time_get_nano(t), time_get_yearday(t), time_get_isoyear(t), time_get_isoweek(t)"
       " FROM (SELECT time_date(2024, 12, 30, 12, 34, 56, 789000000) AS t)",
       "2024|12|30|12|34|789000000|365|2025|1"},
      {"SELECT time_to_unix(t), time_to_milli(t), time_to_micro(t), time_to_nano(t) FROM (SELECT time_milli(-1500) AS t)",
       "-2|-1500|-1500000|-1500000000"},
      {"SELECT time_to_nano(make_date(3000, 1, 1))", "error: Error"},
      {"SELECT time_to_micro(make_date(3000, 1, 1))", "32503680000000000"},
      {"SELECT time_get_year(x'010203')", "error: invalid time blob size"},
      {"SELECT time_get_year(zeroblob(13))", "error: mismatch time blob version"},
      {"SELECT time_get_year('x')", "error: parameter should be a time blob"},
      {"SELECT time_get_year()", "error: Invalid Argument"},
  });
}

// An offset changes only how a time is shown: -5400 moves 03:04:05 back to 01:34:05 and prints
// -01:30. It must stay below a full day, so 86399 passes and 86400 is refused. time_sub clamps
// when the gap does not fit in 64-bit nanoseconds, as the 9998 years between the two dates do not,
// giving the largest or smallest integer. time_add instead reports an error when the result leaves
// the supported dates.
TEST(BuiltinTimeFunctions, ArithmeticComparisonAndFormatting) {
  // T is a macro and not a constant, because neighbouring string literals join at compile time and
  // so splice it into each statement. Adding a month to January 31 stops at the last day of
  // February, the 29th in 2024. Weeks start on Monday: 2024-01-02 is a Tuesday, so it truncates to
  // January 1. Rounding to the hour takes 03:04:05 down to 03:00 and the halfway 03:30 up to
  // 04:00, and a step of 0 is an error. Field names are case-sensitive, so 'Hour' is not found.
  expect_cases({
      {"SELECT time_fmt_iso(" T "), time_fmt_iso(time_add(" T ", 500 * dur_ms())), time_fmt_iso(" T ", 3600)",
       "2024-01-02T03:04:05Z|2024-01-02T03:04:05.500000000Z|2024-01-02T04:04:05+01:00"},
      {"SELECT time_fmt_iso(time_add(" T ", 1), -5400)", "2024-01-02T01:34:05.000000001-01:30"},
      {"SELECT time_fmt_datetime(" T ", -3600), time_fmt_date(" T ", -14400), time_fmt_time(" T ")",
       "2024-01-02 02:04:05|2024-01-01|03:04:05"},
      {"SELECT time_fmt_iso(" T ", 86400)", "error: invalid datetime format"},
      {"SELECT time_fmt_iso(" T ", 86399), time_fmt_iso(" T ", 4294967296)",
       "2024-01-03T03:04:04+23:59|2024-01-02T03:04:05Z"},
      {"SELECT time_fmt_iso(" T ", '1')", "error: 2nd parameter: should be an integer"},
      {"SELECT time_fmt_date(" T ", 1, 2)", "error: Invalid Argument"},
      {"SELECT time_compare(" T ", " T "), time_after(" T ", " T "), time_before(" T ", " T "), time_equal(" T ", " T ")",
       "0|0|0|1"},
      {"SELECT time_compare(" T ", time_add(" T ", 1)), time_before(" T ", time_add(" T ", 1)),"
       " time_after(time_add(" T ", 1), " T ")",
       "-1|1|1"},
      {"SELECT time_after(" T ")", "error: Invalid Argument"},
      {"SELECT time_after('x', " T ")", "error: 1st parameter: should be a time blob"},
      {"SELECT time_sub(make_date(9999, 1, 1), make_date(1, 1, 1)), time_sub(make_date(1, 1, 1), make_date(9999, 1, 1))",
       "9223372036854775807|-9223372036854775808"},
      {"SELECT time_sub(time_add(" T ", dur_h()), " T ")", "3600000000000"},
      {"SELECT time_sub(" T ", 'x')", "error: 2nd parameter: should be a time blob"},
      {"SELECT time_fmt_iso(time_add(" T ", -dur_s())), time_fmt_iso(time_add(" T ", -1))",
       "2024-01-02T03:04:04Z|2024-01-02T03:04:04.999999999Z"},
      {"SELECT time_add(" T ", '5')", "error: 2nd parameter: should be an integer"},
      {"SELECT time_add(make_date(262142, 12, 31), 9223372036854775807)", "error: time creation error"},
      {"SELECT time_fmt_iso(time_add_date(make_date(2024, 1, 31), 0, 1)), time_fmt_iso(time_add_date(" T ", 1)),"
       " time_fmt_iso(time_add_date(" T ", 0, 0, -2))",
       "2024-02-29T00:00:00Z|2025-01-02T03:04:05Z|2023-12-31T03:04:05Z"},
      {"SELECT time_add_date(" T ")", "error: Invalid Argument"},
      {"SELECT time_add_date(" T ", 'a')", "error: 2nd parameter: should be an integer"},
      {"SELECT time_add_date(" T ", 0, 'a')", "error: 3rd parameter: should be an integer"},
      {"SELECT time_add_date(" T ", 0, 0, 1.0)", "error: 4th parameter: should be an integer"},
      {"SELECT time_add_date(" T ", 300000)", "error: time creation error"},
      {"SELECT time_equal(time_trunc(" T ", 'hour'), time_trunc(" T ", 3600000000000)),"
       " time_fmt_iso(time_trunc(" T ", 'hour')), time_fmt_iso(time_trunc(" T ", 'week'))",
       "1|2024-01-02T03:00:00Z|2024-01-01T00:00:00Z"},
      {"SELECT time_trunc(" T ", 'Hour')", "error: Matching variant not found"},
      {"SELECT time_trunc(" T ", 1.5)", "error: 2nd parameter: should be a field name"},
      {"SELECT time_round(" T ", '1h')", "error: 2nd parameter: should be an integer"},
      {"SELECT time_fmt_iso(time_round(" T ", dur_h())), time_fmt_iso(time_round(make_timestamp(2024, 1, 2, 3, 30, 0), dur_h()))",
       "2024-01-02T03:00:00Z|2024-01-02T04:00:00Z"},
      {"SELECT time_round(" T ", 0)", "error: rounding error"},
      {"SELECT time_since(" T ") > 0, time_until(" T ") < 0", "1|1"},
  });
}

// In the text form, character 15 is the version digit and character 20 the variant, which is one
// of 8, 9, a or b. In the blob the version is the high half of byte 7, hence the pattern '4_' on
// its hex. uuid_blob reads plain, hyphenated, braced and urn forms in either case. A bad digit, a
// hyphen out of place or a missing brace gives NULL and not an error, as does a blob of 15 bytes
// passed to uuid_str.
TEST(BuiltinUuidFunctions, MakeReadAndConvert) {
  // The uuid7 functions take seconds, while the timestamp is read back in milliseconds, so 1
  // returns as 1000. uuid7_str also parses text: '2' works, '0' and '-5' are invalid timestamps,
  // and '12a' or an empty string is an invalid argument. For arguments they can't use, uuid7 gives
  // NULL where uuid7_str raises an error. uuid7_timestamp_ms reads the first 48 bits without
  // looking at the version, which is why a version-4 value yields a number. The comparison with
  // the clock allows ten seconds, since strftime gives whole seconds and time passes between the
  // calls.
  expect_cases({
      {"SELECT length(uuid4_str(1, 2)), uuid4_str() <> uuid4_str(), length(gen_random_uuid())", "36|1|36"},
      {"SELECT substr(u, 15, 1), substr(u, 20, 1) IN ('8', '9', 'a', 'b'), u = lower(u) FROM (SELECT uuid4_str() AS u)",
       "4|1|1"},
      {"SELECT typeof(uuid4()), length(uuid4()), hex(substr(uuid4(), 7, 1)) LIKE '4_'", "blob|16|1"},
      {"SELECT uuid_str(uuid_blob('A0EEBC999C0B4EF8BB6D6BB9BD380A11')), uuid_str(uuid_blob('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')),"
       " uuid_str(uuid_blob('{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}')),"
       " uuid_str(uuid_blob('urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380A11'))",
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|"
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"SELECT uuid_blob('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1g'), uuid_blob('a0eebc99-9c0b4-ef8-bb6d-6bb9bd380a11'),"
       " uuid_blob(5), uuid_blob('{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')",
       "NULL|NULL|NULL|NULL"},
      {"SELECT uuid_str(x'000102030405060708090a0b0c0d0e'), uuid_str('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')",
       "NULL|NULL"},
      {"SELECT uuid_str()", "error: wrong number of arguments to function uuid_str()"},
      {"SELECT uuid_blob()", "error: wrong number of arguments to function uuid_blob()"},
      {"SELECT uuid7_timestamp_ms()", "error: wrong number of arguments to function uuid7_timestamp_ms()"},
      {"SELECT uuid7_timestamp_ms(uuid7(1)), uuid7_timestamp_ms(uuid7_str(1)), uuid7_timestamp_ms(uuid7_str('2'))",
       "1000|1000|2000"},
      {"SELECT substr(uuid7_str(), 15, 1), abs(uuid7_timestamp_ms(uuid7()) - CAST(strftime('%s', 'now') AS INTEGER) * 1000) < 10000",
       "7|1"},
      {"SELECT uuid7_str('0')", "error: Invalid timestamp"},
      {"SELECT uuid7_str('-5')", "error: Invalid timestamp"},
      {"SELECT uuid7_str('12a')", "error: Invalid Argument"},
      {"SELECT uuid7_str('')", "error: Invalid Argument"},
      {"SELECT uuid7_str(1.5)", "error: Invalid Argument"},
      {"SELECT length(uuid7_str(-5)), uuid7('abc'), uuid7(1.0)", "36|NULL|NULL"},
      {"SELECT uuid7_timestamp_ms('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'), uuid7_timestamp_ms(x'0102'),"
       " uuid7_timestamp_ms('x'), uuid7_timestamp_ms(7)",
       "176947226844171|NULL|NULL|NULL"},
      {"SELECT UUID4_STR() IS NOT NULL, Uuid_Str(uuid_blob('a0eebc999c0b4ef8bb6d6bb9bd380a11')) IS NOT NULL", "1|1"},
  });
}

// The built-in uuid column type stores the 16-byte form and shows the text.
TEST(BuiltinUuidFunctions, UuidColumnType) {
  TypedDb db;
  ASSERT_EQ(run(db.conn, "CREATE TABLE t(id uuid PRIMARY KEY, n INTEGER, other uuid DEFAULT (uuid4_str())) STRICT"), "");
  // The ids end in 11, 12, 13 and 14, so their order matches n and each row can be told apart,
  // whichever spelling it came in with.
  const char* forms[] = {"A0EEBC999C0B4EF8BB6D6BB9BD380A11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12",
                         "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A13}", "urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a14"};
  int n = 1;
  for (const char* f : forms)
    ASSERT_EQ(run(db.conn, "INSERT INTO t(id, n) VALUES('" + std::string(f) + "', " + std::to_string(n++) + ")"), "");
  // All four spellings read back in one form, lower case with hyphens, because the text is made
  // from the stored bytes and not kept from the input.
  EXPECT_EQ(db.rows("SELECT id, n FROM t ORDER BY n"),
            "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|1;a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12|2;"
            "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13|3;a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a14|4;");
  // Stored as the blob, compared as the type.
  EXPECT_EQ(db.rows("SELECT n FROM t WHERE id = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13'"), "3;");
  // A range test on the type follows the byte order, so only the ids ending in 13 and 14 lie above
  // the one ending in 12.
  EXPECT_EQ(db.rows("SELECT n FROM t WHERE id > 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12' ORDER BY id"), "3;4;");
  // A default of uuid4_str() is a fresh version-4 UUID per row.
  EXPECT_EQ(db.rows("SELECT count(DISTINCT other), min(length(other)), min(substr(other, 15, 1)) FROM t"), "4|36|4;");
  // Without a DEFAULT of its own, a uuid column of a STRICT table takes the
  // type's: a missing column, the DEFAULT keyword and DEFAULT VALUES alike.
  ASSERT_EQ(run(db.conn, "CREATE TABLE s(n INTEGER, u uuid) STRICT"), "");
  // The inserts from here on reach the default by different routes: a column left out of the list,
  // the DEFAULT keyword, DEFAULT VALUES, and a column left out of INSERT ... SELECT.
  ASSERT_EQ(run(db.conn, "INSERT INTO s(n) VALUES (1)"), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO s VALUES (2, DEFAULT), (3, DEFAULT)"), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO s DEFAULT VALUES"), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO s(n) SELECT 5"), "");
  // The inserts add 1 + 2 + 1 + 1 = 5 rows. count(DISTINCT u) skips NULL, so 5 there means that
  // each row got a value, and one of its own.
  EXPECT_EQ(db.rows("SELECT count(*), count(DISTINCT u), min(length(u)), max(substr(u, 15, 1)) FROM s"), "5|5|36|4;");
  // Only STRICT tables apply a type's default.
  ASSERT_EQ(run(db.conn, "CREATE TABLE p(n INTEGER, u uuid)"), "");
  ASSERT_EQ(run(db.conn, "INSERT INTO p(n) VALUES (1)"), "");
  // The table is not STRICT, so the column left out holds NULL instead of a generated UUID.
  EXPECT_EQ(db.rows("SELECT typeof(u) FROM p"), "null;");
  // Without custom types the stored form shows.
  db.close();
  // The same database is opened again with custom types turned off, so the rows written above are
  // read without the step that turns bytes into text.
  db.open(false);
  // The hex digits are those of the first id inserted, which shows that it was stored as 16 bytes.
  EXPECT_EQ(db.rows("SELECT typeof(id), hex(id) FROM t WHERE n = 1"), "blob|A0EEBC999C0B4EF8BB6D6BB9BD380A11;");
}

#undef T

}  // namespace
}  // namespace quarn_test

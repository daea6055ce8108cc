/*
 * Checks how values are converted and refused on their way into array columns and STRICT columns,
 * and how stored arrays are turned back into text. The functions under test change the value in
 * place and return only success or an error, so the tests look at the value after the call. The
 * last test runs the same type and value pairs through the sqlite3 command and requires the same
 * outcome.
 */
#include "quarn_core/functions/column_checks.h"

#include <gtest/gtest.h>

#include <random>

#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/text_functions.h"
#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {

std::string encode(Value v, std::string_view type, Affinity aff) {
  // v is this function's own copy, so the conversion in place does not reach the caller.
  auto r = array_encode(v, aff, type, "t", "c");
  if (!r) return "E:" + r.error().to_string();
  // A NULL passes the check and stays NULL, so there is no array to format.
  if (!v.is_blob()) return show_value(v);
  auto t = format_text_array(v.as_blob());
  return t ? *t : "E:" + t.error().to_string();
}

// Builds an array text of n ones, used to reach the element limit from both sides.
std::string many(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",1" : "1");
  return s + "}";
}

}  // namespace

TEST(ArrayColumn, Encode) {
  EXPECT_EQ(encode(T("{1,\"2\"}"), "INTEGER", Affinity::Integer), "{1,2}");
  // An element that cannot be converted is reported without the column name, whereas a value that
  // is no array at all is reported with t.c.
  EXPECT_EQ(encode(T("{1,2.5}"), "INTEGER", Affinity::Integer), "E:Runtime error: cannot store REAL value in INTEGER (19)");
  EXPECT_EQ(encode(T("{1,abc}"), "INTEGER", Affinity::Integer), "E:Runtime error: cannot store TEXT value in INTEGER (19)");
  EXPECT_EQ(encode(I(5), "INTEGER", Affinity::Integer),
            "E:Runtime error: cannot store non-array value in INTEGER column t.c (19)");
  EXPECT_EQ(encode(T("1,2"), "INTEGER", Affinity::Integer),
            "E:Runtime error: cannot store non-array value in INTEGER column t.c (19)");
  EXPECT_EQ(encode(B({0xFF}), "INTEGER", Affinity::Integer),
            "E:Runtime error: cannot store non-array value in INTEGER column t.c (19)");
  EXPECT_EQ(encode(N(), "INTEGER", Affinity::Integer), "NULL");
  EXPECT_EQ(encode(T("{1,NULL}"), "INTEGER", Affinity::Integer), "{1,NULL}");
  EXPECT_EQ(encode(T("{1,2}"), "TEXT", Affinity::Text), "{1,2}");
  Value texts = T("{1,2}");
  ASSERT_TRUE(array_encode(texts, Affinity::Text, "TEXT", "t", "c"));
  // The text form writes the text 1 and the integer 1 alike, so only the decoded element shows
  // that the TEXT column converted it.
  EXPECT_EQ(show_value((*array_values_from_blob(texts.as_blob()))[0]), "t:1");
  EXPECT_EQ(encode(T("{1}"), "REAL", Affinity::Real), "{1.0}");
  EXPECT_EQ(encode(T("{1,x}"), "VARCHAR", Affinity::Text), "{1,x}");
  // The limit is inclusive: 100000 elements are stored and one more is refused.
  EXPECT_EQ(encode(T(many(100000)), "INTEGER", Affinity::Integer).substr(0, 4), "{1,1");
  EXPECT_EQ(encode(T(many(100001)), "INTEGER", Affinity::Integer),
            "E:Runtime error: array exceeds maximum element count (100000) for column t.c (19)");
  // A valid stored array goes into an ANY[] column unchanged, whatever its size.
  std::vector<Value> big(200000, I(1));
  Value stored = *values_to_record_blob(big);
  Value copy = stored;
  ASSERT_TRUE(array_encode(copy, Affinity::Blob, "any", "t", "c"));
  EXPECT_EQ(copy, stored);
  // The same column type does apply the limit when the array arrives as text, since that has to be
  // parsed and encoded first.
  EXPECT_EQ(encode(T(many(200000)), "ANY", Affinity::Blob),
            "E:Runtime error: array exceeds maximum element count (100000) for column t.c (19)");
  // A blob is still decoded before an ANY column takes it; this one names a 4-byte integer that
  // has no body.
  EXPECT_EQ(encode(B({0x02, 0x04}), "ANY", Affinity::Blob),
            "E:Runtime error: cannot store non-array value in ANY column t.c (19)");
}

TEST(ArrayColumn, Decode) {
  Value v = *values_to_record_blob(std::vector<Value>{I(1), R(2.0), N()});
  ASSERT_TRUE(array_decode(v));
  EXPECT_EQ(show_value(v), "t:{1,2.0,NULL}");
  // A blob of no bytes decodes to an empty array, and a value that is already text is left alone.
  Value e = B({});
  ASSERT_TRUE(array_decode(e));
  EXPECT_EQ(show_value(e), "t:{}");
  Value t = T("{1}");
  ASSERT_TRUE(array_decode(t));
  EXPECT_EQ(show_value(t), "t:{1}");
  Value bad = B({0xFF});
  EXPECT_EQ(array_decode(bad).error().to_string(), "Corrupt database: Invalid varint");
  // After an error the value still holds its original bytes.
  EXPECT_EQ(show_value(bad), "b:FF");
}

TEST(StrictTypeCheck, Edges) {
  auto check = [](Value v, std::string_view type, bool not_null = false, bool rowid = false) {
    StrictColumn c{type, "c", affinity(type), not_null, rowid};
    auto r = strict_type_check(v, c, "t");
    return r ? show_value(v) : "E:" + r.error().to_string();
  };
  EXPECT_EQ(check(T("42"), "INTEGER"), "i:42");
  EXPECT_EQ(check(T("abc"), "INTEGER"), "E:Runtime error: cannot store TEXT value in INTEGER column t.c (19)");
  EXPECT_EQ(check(I(3), "REAL"), "r:3.0");
  EXPECT_EQ(check(T("42"), "integer"), "i:42");
  // With the last flag set, NULL gets through even though the column is NOT NULL; without it the
  // same value is refused.
  EXPECT_EQ(check(N(), "INTEGER", true, true), "NULL");
  EXPECT_EQ(check(N(), "INTEGER", true), "E:Runtime error: NOT NULL constraint failed: t.c (19)");
  EXPECT_EQ(check(T("x"), "ANY"), "t:x");
  // ANY converts nothing, so the text 42 stays text where INTEGER would make it a number.
  EXPECT_EQ(check(T("42"), "ANY"), "t:42");
  // A real with no fraction becomes an integer. VARCHAR(10) is not one of the STRICT type names,
  // and the value passes unchanged.
  EXPECT_EQ(check(R(3.0), "INT"), "i:3");
  EXPECT_EQ(check(R(1.5), "VARCHAR(10)"), "r:1.5");
}

// For each declared type and value: this check accepts exactly what sqlite3
// accepts into a STRICT column and converts to the same kind and value.
TEST(StrictTypeCheck, MatchesSqlite3) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  const char* types[] = {"INT", "INTEGER", "REAL", "TEXT", "BLOB", "ANY", "integer"};
  // Each pair gives one value twice, as an SQL literal for sqlite3 and as a Value for our check,
  // so the two must agree. 9.2233720368547758e18 is 2^63: a whole number, but one past the largest
  // 64-bit integer.
  const std::vector<std::pair<std::string, Value>> values = {
      {"3", I(3)},          {"3.0", R(3.0)},        {"3.5", R(3.5)},        {"'42'", T("42")},
      {"' 42 '", T(" 42 ")}, {"'4.0'", T("4.0")},   {"'abc'", T("abc")},    {"x'01'", B({1})},
      {"1e20", R(1e20)},     {"'0x10'", T("0x10")}, {"'1e3'", T("1e3")},    {"-0.0", R(-0.0)},
      {"'-7'", T("-7")},     {"9.2233720368547758e18", R(9223372036854775808.0)},
      {"'9223372036854775808'", T("9223372036854775808")}, {"'  '", T("  ")}, {"''", T("")},
      {"-9223372036854775807", I(-9223372036854775807)},   {"'12abc'", T("12abc")},
  };
  std::string script;
  int id = 0;
  for (const char* t : types) {
    for (const auto& [lit, v] : values) {
      // Every pair gets a table of its own. A refused INSERT leaves it empty, its SELECT prints
      // nothing, and the missing id is what marks the refusal.
      script += "CREATE TABLE t" + std::to_string(id) + "(c " + t + ") STRICT;\n";
      script += "INSERT INTO t" + std::to_string(id) + " VALUES(" + lit + ");\n";
      script += "SELECT '" + std::to_string(id) + "|' || typeof(c) || '|' || quote(c) FROM t" + std::to_string(id) + ";\n";
      ++id;
    }
  }
  std::map<int, std::string> got;
  for (const std::string& line : sqlite3_lines(script)) {
    size_t bar = line.find('|');
    // Error messages share the output with results, and std::stoi would throw on a line that does
    // not start with an id.
    if (bar == std::string::npos || line.rfind("Error", 0) == 0 || line.rfind("Runtime", 0) == 0) continue;
    got[std::stoi(line.substr(0, bar))] = line.substr(bar + 1);
  }
  // Both passes must walk types and values in the same order, because id is the only link between
  // a pair and its answer. With 19 values per type, id 19 is the integer 3 going into INTEGER.
  id = 0;
  for (const char* t : types) {
    for (const auto& [lit, v] : values) {
      Value ours = v;
      StrictColumn c{t, "c", affinity(t), false, false};
      bool accepted = strict_type_check(ours, c, "t").has_value();
      auto it = got.find(id);
      // This has to be an ASSERT: if only our side accepted, it would be the end iterator and the
      // lines below would dereference it.
      ASSERT_EQ(accepted, it != got.end()) << t << " " << lit;
      if (accepted) {
        std::string typ = it->second.substr(0, it->second.find('|'));
        const char* mine = ours.is_null() ? "null" : ours.is_integer() ? "integer" : ours.is_float() ? "real"
                                                    : ours.is_text()  ? "text" : "blob";
        EXPECT_EQ(mine, typ) << t << " " << lit;
        // Integers and text are compared by value too, as in text|'42'. Reals and blobs are
        // compared by type alone.
        if (ours.is_integer() || ours.is_text()) {
          EXPECT_EQ(it->second, typ + "|" + exec_quote(ours.as_ref())->as_text().to_string()) << t << " " << lit;
        }
      }
      ++id;
    }
  }
}

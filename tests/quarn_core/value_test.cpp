/*
 * Pins down how SQL values are ordered, printed, copied and turned into integers, and how invalid
 * UTF-8 is replaced. Values are built through their factory functions and often viewed again
 * through as_ref, so the owned and the borrowed form are checked on the same data. The tests do
 * not depend on one another.
 */
#include "quarn_core/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {
using quarn_core::NullableInteger;
using quarn_core::TextSubtype;
using quarn_core::Value;
using quarn_core::ValueRef;
using quarn_core::numeric::NonNan;
constexpr double kInf = std::numeric_limits<double>::infinity();

Value blob(std::initializer_list<uint8_t> b) { return Value::blob(Value::Blob(b)); }

// Kinds rank null, number, text, blob, whatever the content. Integers and reals must be compared
// exactly, not by turning the integer into a double: 9007199254740993 would round to
// 9007199254740992.0 and look equal, and INT64_MAX would round up to 9223372036854775808.0. Text
// goes by bytes, so B sorts before a.
TEST(ValueOrder, ExactAcrossKindsAndNumberTypes) {
  using std::weak_ordering;
  struct Case {
    Value a, b;
    weak_ordering want;
  } cases[] = {
      {Value::integer(9007199254740993), Value::real(9007199254740992.0), weak_ordering::greater},
      {Value::integer(9007199254740992), Value::real(9007199254740992.0), weak_ordering::equivalent},
      {Value::real(1.5), Value::integer(1), weak_ordering::greater},
      {Value::real(1.5), Value::integer(2), weak_ordering::less},
      {Value::real(-1.5), Value::integer(-1), weak_ordering::less},
      {Value::real(9223372036854775808.0), Value::integer(INT64_MAX), weak_ordering::greater},
      {Value::real(-9223372036854775808.0), Value::integer(INT64_MIN), weak_ordering::equivalent},
      {Value::real(kInf), Value::integer(INT64_MAX), weak_ordering::greater},
      {Value::real(-kInf), Value::integer(INT64_MIN), weak_ordering::less},
      {Value::integer(1), Value::real(1.0), weak_ordering::equivalent},
      {Value::real(-0.0), Value::real(0.0), weak_ordering::equivalent},
      {Value::null(), Value::null(), weak_ordering::equivalent},
      {Value::null(), Value::integer(INT64_MIN), weak_ordering::less},
      {Value::real(kInf), Value::text(""), weak_ordering::less},
      {Value::text("zzz"), blob({}), weak_ordering::less},
      {Value::text("ab"), Value::text("abc"), weak_ordering::less},
      {Value::text("B"), Value::text("a"), weak_ordering::less},
      {Value::text("{}", TextSubtype::Json), Value::text("{}"), weak_ordering::equivalent},
      {blob({0x01, 0xFF}), blob({0x01, 0x7F}), weak_ordering::greater},
      {Value::text("1"), Value::integer(1), weak_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.want) << c.a.debug() << " vs " << c.b.debug();
    // mirror case
    EXPECT_EQ(c.b <=> c.a, 0 <=> (c.a <=> c.b)) << c.a.debug() << " vs " << c.b.debug();
    // Equality has to agree with the ordering: 1 equals 1.0, and text tagged as JSON equals plain
    // text with the same bytes.
    EXPECT_EQ(c.a == c.b, c.want == 0);
  }
}

// The same number has three spellings: 1e20 is 1.0e+20 as a value, 1e20 in the reference's display
// text and 100000000000000000000 as a NonNan. Null is empty in the first form and NULL in the
// second. The reference's to_string must follow the value's, not its own display text.
TEST(ValueDisplay, ValueValueRefAndNonNanForms) {
  struct Case {
    Value v;
    const char* value_text;
    const char* ref_text;
  } cases[] = {
      {Value::null(), "", "NULL"},
      {Value::integer(-42), "-42", "-42"},
      {Value::real(1.0), "1.0", "1.0"},
      {Value::real(1e20), "1.0e+20", "1e20"},
      {Value::real(1e16), "1.0e+16", "1e16"},
      {Value::real(1.5e-7), "1.5e-07", "1.5e-7"},
      {Value::real(0.0001), "0.0001", "0.0001"},
      {Value::real(123456.5), "123456.5", "123456.5"},
      {Value::real(-kInf), "-Inf", "-inf"},
      {Value::text("héllo"), "héllo", "héllo"},
      {blob({0x41, 0xFF}), "A\xEF\xBF\xBD", "A\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_string(), c.value_text) << c.v.debug();
    EXPECT_EQ(c.v.as_ref().to_string(), c.value_text) << c.v.debug();
    EXPECT_EQ(c.v.as_ref().display_text(), c.ref_text) << c.v.debug();
  }
  struct NN {
    double d;
    const char* text;
  } nn[] = {{1.0, "1"}, {0.1, "0.1"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"},
            {-0.0, "-0"}, {kInf, "inf"}, {-kInf, "-inf"}, {2.5, "2.5"}};
  for (const auto& c : nn) EXPECT_EQ(NonNan::make(c.d)->to_string(), c.text) << c.d;
  // NaN is kept out at both entrances: NonNan::make yields nothing, and Value::real turns it into
  // null, so the ordering never meets it.
  EXPECT_FALSE(NonNan::make(std::nan("")));
  EXPECT_TRUE(Value::real(std::nan("")).is_null());
}

TEST(ValueDisplay, DebugForms) {
  EXPECT_EQ(Value::null().debug(), "Null");
  EXPECT_EQ(Value::integer(5).debug(), "Numeric(Integer(5))");
  EXPECT_EQ(Value::real(1.5).debug(), "Numeric(Float(NonNan(1.5)))");
  EXPECT_EQ(Value::text("abc").debug(), "Text(Text { value: \"abc\", subtype: Text })");
  EXPECT_EQ(Value::text("a\"b", TextSubtype::Json).debug(), "Text(Text { value: \"a\\\"b\", subtype: Json })");
  EXPECT_EQ(blob({1, 2, 3}).debug(), "Blob([1, 2, 3])");
  EXPECT_EQ(quarn_core::types::debug_indexed(3, Value::null()), "(3, Null)");
  EXPECT_EQ(ValueRef().debug(), "Null");
  EXPECT_EQ(ValueRef::integer(5).debug(), "Integer(5)");
  EXPECT_EQ(ValueRef::real(1.5).debug(), "Float(1.5)");
  EXPECT_EQ(ValueRef::text("ab").debug(), "Text { data: \"ab\", truncated: false }");

  // Text is cut at 256 bytes, backing off to a character boundary.
  std::string long_text(255, 'x');
  long_text += "é";  // bytes 255 and 256
  long_text += "tail";
  EXPECT_EQ(ValueRef::text(long_text).debug(),
            "Text { data: \"" + std::string(255, 'x') + "\", truncated: true }");
  // Blobs are cut by count alone: of these 40 bytes the first 32 are printed and the truncated
  // flag is set.
  std::vector<uint8_t> bytes(40, 7);
  std::string want = "Blob { data: [";
  for (int i = 0; i < 32; ++i) want += i ? ", 7" : "7";
  want += "], truncated: true }";
  EXPECT_EQ(ValueRef::blob(bytes).debug(), want);
}

TEST(ValueCopy, OwnedTextIsDeepAndConstantTextIsShared) {
  // Needs static storage, because the value keeps this pointer instead of the characters, as the
  // comparison of data pointers shows.
  static constexpr std::string_view kConst = "constant";
  Value c = Value::static_text(kConst);
  Value c2 = c;
  EXPECT_EQ(c2.as_text().as_str().data(), kConst.data());
  Value o = Value::text("owned", TextSubtype::Json);
  Value o2 = o;
  // Owned text must get its own buffer, or a copy would depend on the lifetime of the original.
  EXPECT_NE(o2.as_text().as_str().data(), o.as_text().as_str().data());
  EXPECT_EQ(o2.as_text().subtype, TextSubtype::Json);
  Value back = o.as_ref().to_owned();
  EXPECT_EQ(back, o);
  // Equality ignores the subtype, so the comparison above would pass even if the JSON tag were
  // lost on the way through the reference.
  EXPECT_EQ(back.as_text().subtype, TextSubtype::Json);
}

// Text and blobs are read up to the first byte that does not fit, after leading blanks, and give 0
// without digits. Reals are cut towards zero, so -1.9 gives -1. Whatever is out of range is
// clamped to the nearest limit instead of wrapping, and only null gives no value.
TEST(NullableInteger, FromValue) {
  struct Case {
    Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {Value::null(), std::nullopt},
      {Value::integer(7), 7},
      {Value::text("  -12abc"), -12},
      {Value::text("99999999999999999999"), INT64_MAX},
      {Value::text("-99999999999999999999"), INT64_MIN},
      {Value::real(-1.9), -1},
      {Value::real(1e30), INT64_MAX},
      {Value::real(-1e30), INT64_MIN},
      {Value::real(kInf), INT64_MAX},
      {blob({'4', '2', 0xFF}), 42},
      {Value::text("x"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NullableInteger::from(c.v).value, c.want) << c.v.debug();
}

// A broken sequence is replaced once for its longest valid start: E2 82 before x gives one mark.
// In ED A0 80 the A0 may not follow ED, so each byte is bad by itself and gives three marks.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  using quarn_core::types::utf8_lossy;
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R},
      {"a\xC3", "a" + R},                  // truncated sequence at the end
      {"\xE2\x82x", R + "x"},              // one replacement for the maximal prefix
      {"\xED\xA0\x80", R + R + R},          // surrogates are invalid byte by byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

}  // namespace

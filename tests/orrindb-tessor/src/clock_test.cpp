// The engine clock: TESSOR_NOW_MS pins it, and a value that is set but is no
// epoch millisecond count abandons the call with a text of its own.
#include "orrindb-tessor/src/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace orrindb_tessor {
namespace {

class ClockEnv : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("TESSOR_NOW_MS"); }
  static void set(const std::string& v) { ::setenv("TESSOR_NOW_MS", v.c_str(), 1); }
};

TEST_F(ClockEnv, PinnedValuesAreTrimmedSignedDecimals) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {" 42 ", 42},
      {"\t42\n", 42},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12345678901234567890", std::nullopt},  // twenty digits: beyond 64 bits
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_now_ms(c.value), c.want) << '"' << c.value << '"';
    set(c.value);
    auto now = now_ms();
    if (c.want) {
      EXPECT_EQ(now, *c.want) << '"' << c.value << '"';
    } else {
      ASSERT_FALSE(now) << '"' << c.value << '"';
    }
  }
}

TEST_F(ClockEnv, RefusedValueIsQuotedPlainTextWithoutCode) {
  set("12a");
  auto now = now_ms();
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "TESSOR_NOW_MS is set but not epoch milliseconds: \"12a\"");
  // The value as set, untrimmed, with special characters escaped.
  set(" 1\t\"x\" ");
  EXPECT_EQ(now_ms().error(), "TESSOR_NOW_MS is set but not epoch milliseconds: \" 1\\t\\\"x\\\" \"");
  set("");
  EXPECT_EQ(now_ms().error(), "TESSOR_NOW_MS is set but not epoch milliseconds: \"\"");
}

TEST_F(ClockEnv, UnsetOrNotUtf8ReadsTheWallClock) {
  ::unsetenv("TESSOR_NOW_MS");
  const int64_t before = wall_clock_ms();
  auto now = now_ms();
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, wall_clock_ms());
  EXPECT_GT(*now, 1'700'000'000'000);
  set("\xff\xfe");
  now = now_ms();
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
}

}  // namespace
}  // namespace orrindb_tessor

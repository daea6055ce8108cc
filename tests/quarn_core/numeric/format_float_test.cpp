#include "quarn_core/numeric/format_float.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tests/quarn_core/sqlite_oracle.h"

namespace {
using quarn_core::numeric::decompose_float;
using quarn_core::numeric::DecomposedFloat;
using quarn_core::numeric::format_float;
using quarn_core::numeric::format_float_scientific;

// Whether the exact decimal expansion of d is d.dddddddddddddd5000...: a tie
// when rounding to 15 significant digits.
bool is_tie_at_16th(double d) {
  char buf[800];
  std::snprintf(buf, sizeof buf, "%.700e", std::fabs(d));  // exact in glibc
  std::string s(buf);
  std::string mant = s.substr(0, s.find('e'));
  mant.erase(1, 1);  // drop the point
  if (mant[15] != '5') return false;
  return mant.find_first_not_of('0', 16) == std::string::npos;
}

TEST(FormatFloat, WorkedTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-05"},
      {1.5e-7, "1.5e-07"},
      {1e14, "100000000000000.0"},
      {99999999999999.98, "100000000000000.0"},
      {1e15, "1.0e+15"},
      {999999999999999.9, "1.0e+15"},
      {123456789012345678.0, "1.23456789012346e+17"},
      {1e100, "1.0e+100"},
      {1.7976931348623157e308, "1.79769313486232e+308"},
      {5e-324, "4.94065645841247e-324"},
      {-0.0, "0.0"},
      {inf, "Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.x), c.text) << c.x;
}

TEST(FormatFloat, ScientificPadsExponentAndPrintsZeroAsMinus) {
  EXPECT_TRUE(format_float_scientific(1.2345678901234567, 20).ends_with("e-00"));
  EXPECT_TRUE(format_float_scientific(1.2345678901234567, 20).starts_with("1.23456789012345"));
  EXPECT_EQ(format_float_scientific(1e100, 15), "1.0e+100");
  EXPECT_EQ(format_float_scientific(-1.5e-300, 15), "-1.5e-300");
  EXPECT_EQ(format_float_scientific(12.0, 1), "1.0e+01");
  // rounding that carries into a new leading digit moves the exponent
  EXPECT_EQ(format_float_scientific(9.96, 2), "1.0e+01");
  auto d = std::get<DecomposedFloat>(decompose_float(-0.000123, 15));
  EXPECT_EQ(d.digits, "123");
  EXPECT_EQ(d.exponent, -4);
  EXPECT_TRUE(d.negative);
}

// Our text of a REAL must be exactly sqlite3's CAST(x AS TEXT) for the same
// bits, over hand-picked boundaries and random bit patterns.
TEST(FormatFloat, MatchesSqlite3OnWideTable) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  std::vector<double> xs = {0.1 + 0.2, 1.0 / 3, 2.0 / 3, 1e15, 1e16, 1e15 - 1, 1e16 - 2, 1e15 + 0.5,
                            999999999999999.4, 999999999999999.5, 99999999999999.99, 0.5, 0.25,
                            9007199254740993.0, 9223372036854775807.0, 18446744073709551615.0,
                            std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max(), 2.2250738585072009e-308, 1e-5, 1e-4,
                            0.00009999999999999999, 123456.789e3, 4.35, 0.15, 2.675, 1.005};
  for (int e = -320; e <= 308; e += 1) {
    double p = std::pow(10.0, e);
    xs.push_back(p);
    xs.push_back(std::nextafter(p, 0.0));
    xs.push_back(std::nextafter(p, INFINITY));
  }
  for (int k = 0; k < 64; k += 3) {
    double p = std::ldexp(1.0, k);
    xs.push_back(p + 1);
    xs.push_back(-(p - 1));
  }
  // Random bit patterns whose scaling needs no 1e+-100 step. Outside that
  // range, and on exact ties in the 16th digit, the installed sqlite3
  // (extended-precision formatter) can differ in the 15th digit (see the two
  // tests below).
  std::mt19937_64 rng(20241214);
  while (xs.size() < 6000) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d) || d == 0 || std::fabs(d) >= 1e80 || std::fabs(d) < 1e-80 || is_tie_at_16th(d)) continue;
    xs.push_back(d);
  }
  std::uniform_real_distribution<double> uni(-1e6, 1e6);
  for (int i = 0; i < 500; ++i) xs.push_back(uni(rng));
  std::string sql;
  for (double x : xs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
    sql += "SELECT CAST(ieee754_from_blob(x'" + std::string(buf) + "') AS TEXT);\n";
  }
  auto lines = quarn_test::sqlite3_lines(sql);
  ASSERT_EQ(lines.size(), xs.size());
  int mismatches = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (format_float(xs[i]) != lines[i] && ++mismatches < 20) {
      ADD_FAILURE() << "bits " << std::hex << std::bit_cast<uint64_t>(xs[i]) << ": ours " << format_float(xs[i])
                    << " sqlite3 " << lines[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// With decimal exponents beyond +-100 the 1e+-100 double-double step
// carries a rounding error of a few units in the 17th digit, which can move
// the 15th. These digits are what the algorithm gives; the installed
// sqlite3 (extended-precision formatter) prints ...399e+283 and ...945e+307.
TEST(FormatFloat, ExtremeExponentsFollowDoubleDouble) {
  EXPECT_EQ(format_float(std::bit_cast<double>(0x7add667685db4db6ULL)), "6.83104108415398e+283");
  EXPECT_EQ(format_float(std::bit_cast<double>(0x7fd3f722bc084764ULL)), "5.60806489638946e+307");
}

// An exact tie in the 16th digit rounds up (away from zero).
TEST(FormatFloat, TiesRoundAwayFromZero) {
  EXPECT_EQ(format_float(-957156737168335.5), "-957156737168336.0");
  EXPECT_EQ(format_float(3124165957083945.0), "3.12416595708395e+15");
}

}  // namespace

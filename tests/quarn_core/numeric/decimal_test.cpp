/*
 * Holds the numeric blob format, the precision and scale limits and the text form of a BigDecimal
 * to fixed tables. Most values start as decimal text, pass through the blob writer, the blob
 * reader or the validator, and are compared as bytes, values or formatted text. Malformed blobs
 * are put together by hand, so the reader's errors are tested without the writer.
 */
#include "quarn_core/numeric/decimal.h"

#include <gtest/gtest.h>

namespace {
using namespace quarn_core::numeric::decimal;
using Bytes = std::vector<uint8_t>;

BigDecimal dec(const char* t) { return *BigDecimal::parse(t); }

// The bytes are a version, a sign, an 8-byte scale, a 4-byte limb count and then 4-byte limbs, all
// little-endian. 123.45 is 12345 = 0x3039 with scale 2, so its one limb starts 0x39, 0x30. Zero
// has no limbs, and -4294967296 needs a second limb because its magnitude is 2^32.
TEST(NumericBlob, ExactLayout) {
  struct Case {
    BigDecimal d;
    Bytes want;
  } cases[] = {
      {dec("123.45"), {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x39, 0x30, 0, 0}},
      {dec("0.000"), {1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {dec("-4294967296"), {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {dec("4294967295"), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {BigDecimal{5, -2}, {1, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bigdecimal_to_blob(c.d), c.want) << format_numeric(c.d);
    auto back = blob_to_bigdecimal(c.want);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.d);
  }
  // a 40-digit value round-trips through several limbs
  BigDecimal big = dec("-1234567890123456789012345678901234567890.5");
  EXPECT_EQ(*blob_to_bigdecimal(bigdecimal_to_blob(big)), big);
}

TEST(NumericBlob, ReaderChecksInOrder) {
  // The declared count and the actual number of limb bytes are separate arguments so that they can
  // disagree: count 2 with 4 bytes needs 14 + 8 = 22 bytes but has 18.
  auto blob = [](uint8_t version, int64_t scale, uint32_t count, size_t limb_bytes) {
    Bytes b = {version, 0};
    // Shifting the unsigned copy writes a negative scale as its two's complement bytes.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(scale) >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
    b.resize(b.size() + limb_bytes);
    return b;
  };
  struct Case {
    Bytes b;
    const char* want;
  } cases[] = {
      {Bytes(13, 1), "Runtime error: invalid numeric blob: too short"},
      {blob(2, 0, 0, 0), "Runtime error: unsupported numeric blob version: 2"},
      {blob(1, 1000001, 0, 0), "Runtime error: invalid numeric blob: scale 1000001 out of range"},
      {blob(1, -1000001, 0, 0), "Runtime error: invalid numeric blob: scale -1000001 out of range"},
      {blob(1, 0, 65537, 0), "Runtime error: invalid numeric blob: limb count 65537 exceeds maximum 65536"},
      {blob(1, 0, 2, 4), "Runtime error: invalid numeric blob: expected 22 bytes, got 18"},
  };
  // Some rows break more than one rule, and the text shows which check comes first: 65537 limbs
  // with no limb bytes is reported as a count error, not a length error.
  for (const auto& c : cases) {
    auto r = blob_to_bigdecimal(c.b);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // high zero limbs are accepted; a set sign bit on zero gives zero
  Bytes zero_limb = blob(1, 0, 1, 4);
  zero_limb[1] = 1;
  auto z = blob_to_bigdecimal(zero_limb);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->unscaled, 0);
  EXPECT_EQ(format_numeric(*z), "0");
  Bytes sign_bits = blob(1, 0, 1, 4);
  sign_bits[1] = 0xFE;  // only bit 0 counts
  // Offset 14 is the lowest byte of the first limb, just past the header.
  sign_bits[14] = 7;
  EXPECT_EQ(format_numeric(*blob_to_bigdecimal(sign_bits)), "7");
  EXPECT_EQ(blob_to_bigdecimal(blob(1, 1000000, 0, 0))->scale, 1000000);
}

// Extra fraction digits are cut toward zero, not rounded: 99.999 becomes 99.99, where rounding
// would give 100.00 and overflow precision 4. Whole digits are not cut, so 123.4 fails at
// precision 3, scale 1.
TEST(NumericValidate, PrecisionScaleAndTruncation) {
  struct Case {
    const char* in;
    int64_t p, s;
    const char* want;  // formatted result or error text
  } cases[] = {
      {"12.345", 4, 2, "12.34"},
      {"-12.349", 4, 2, "-12.34"},
      {"-0.5", 3, 2, "-0.50"},
      {"0", 5, 3, "0.000"},
      {"123.4", 3, 1, "Runtime error: numeric value out of range: precision 3, scale 1"},
      {"1", 0, 0, "Runtime error: numeric precision must be positive, got 0"},
      {"1", 5, -1, "Runtime error: numeric scale must be non-negative, got -1"},
      {"1", 2, 3, "Runtime error: numeric scale (3) must not exceed precision (2)"},
      {"99.999", 4, 2, "99.99"},
      {"1e-900000", 5, 2, "0.00"},
      {"1e900000", 10, 2, "Runtime error: numeric value out of range: precision 10, scale 2"},
      {"12e2", 6, 1, "1200.0"},
  };
  for (const auto& c : cases) {
    auto r = validate_precision_scale(dec(c.in), c.p, c.s);
    EXPECT_EQ(r ? format_numeric(*r) : r.error().to_string(), c.want) << c.in;
  }
}

TEST(NumericFormat, Forms) {
  // The value is unscaled * 10^-scale, so a negative scale appends zeros.
  EXPECT_EQ(format_numeric(BigDecimal{5, -2}), "500");
  EXPECT_EQ(format_numeric(BigDecimal{-5, -2}), "-500");
  EXPECT_EQ(format_numeric(BigDecimal{-50, 2}), "-0.50");
  EXPECT_EQ(format_numeric(BigDecimal{7, 3}), "0.007");
  EXPECT_EQ(format_numeric(BigDecimal{12345, 2}), "123.45");
  EXPECT_EQ(format_numeric(BigDecimal{-42, 0}), "-42");
  EXPECT_FALSE(BigDecimal::parse("abc"));
  EXPECT_FALSE(BigDecimal::parse("1e"));
  EXPECT_FALSE(BigDecimal::parse("."));
  EXPECT_EQ(format_numeric(dec(".5")), "0.5");
}

}  // namespace

/*
 * Checks the byte-level decoding of varints and of record values against fixed tables. The varint
 * tests write a number, read it back, and then feed the reader truncated and overlong input. The
 * serial-type test reads a single byte array under different type codes and available lengths,
 * comparing either the value's debug text or the error text. Results arrive as a value paired with
 * the count of bytes consumed, and both halves are checked.
 */
#include "quarn_core/varint.h"

#include <gtest/gtest.h>

#include "quarn_core/serial_type.h"

namespace {
using namespace quarn_core;

TEST(Varint, EncodingLengthsAndRoundTrip) {
  struct Case {
    uint64_t v;
    size_t len;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ULL << 21) - 1, 3}, {1ULL << 21, 4},
               {(1ULL << 28) - 1, 4}, {1ULL << 28, 5}, {(1ULL << 35), 6}, {(1ULL << 42), 7}, {(1ULL << 49), 8},
               {(1ULL << 56) - 1, 8}, {1ULL << 56, 9}, {UINT64_MAX, 9}};
  for (const auto& c : cases) {
    uint8_t buf[9];
    // The lengths change at powers of 2^7, as each byte carries seven bits: 127 takes one byte,
    // 128 two. The ninth byte carries eight, so 8 * 7 + 8 covers all 64 bits and nine bytes are
    // the most a buffer needs.
    ASSERT_EQ(write_varint(buf, c.v), c.len) << c.v;
    auto r = read_varint(std::span<const uint8_t>(buf, c.len));
    ASSERT_TRUE(r) << c.v;
    EXPECT_EQ(r->first, c.v);
    EXPECT_EQ(r->second, c.len);
    // one byte short is malformed
    EXPECT_FALSE(read_varint(std::span<const uint8_t>(buf, c.len - 1))) << c.v;
  }
  uint8_t b[9];
  EXPECT_EQ(write_varint(b, 300), 2u);
  // 300 is 2 * 128 + 44, high group first: 2 with the continuation bit gives 0x82, and 44 is 0x2C.
  EXPECT_EQ(b[0], 0x82);
  EXPECT_EQ(b[1], 0x2C);
  EXPECT_EQ(write_varint(b, UINT64_MAX), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b[i], 0xFF);
  // No room: nothing written, 0 returned.
  uint8_t small[2] = {0xAA, 0xAA};
  // 2^14 needs three bytes and the span has two.
  EXPECT_EQ(write_varint(small, 1ULL << 14), 0u);
  EXPECT_EQ(write_varint(std::span<uint8_t>(), 0), 0u);
  EXPECT_EQ(small[0], 0xAA);
  EXPECT_EQ(small[1], 0xAA);
}

TEST(Varint, RejectsOverlongNineByteForm) {
  // nine bytes carrying a value below 2^56
  const uint8_t low[9] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  auto r = read_varint(low);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Corrupt database: Invalid varint");
  // the 0x40 bit of the second byte makes it 2^56
  const uint8_t ok[9] = {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  auto r2 = read_varint(ok);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->first, 1ULL << 56);
  EXPECT_FALSE(read_varint(std::span<const uint8_t>()));
}

TEST(SerialType, DecodesEachTypeAndReportsShortContent) {
  const uint8_t bytes[] = {0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01};
  struct Case {
    uint64_t st;
    size_t avail;
    const char* want;  // debug form, or the error text
  } cases[] = {
      {0, 0, "Null"},
      {1, 1, "Integer(-1)"},
      {2, 2, "Integer(-2)"},
      {3, 3, "Integer(-384)"},
      {4, 4, "Integer(-98304)"},
      {5, 6, "Integer(-6442450944)"},
      {6, 8, "Integer(-422212465065983)"},
      {8, 0, "Integer(0)"},
      {9, 0, "Integer(1)"},
      {1, 0, "Corrupt database: Invalid 1-byte int"},
      {2, 1, "Corrupt database: Invalid 2-byte int"},
      {3, 2, "Corrupt database: Invalid 3-byte int"},
      {4, 3, "Corrupt database: Invalid 4-byte int"},
      {5, 5, "Corrupt database: Invalid 6-byte int"},
      {6, 7, "Corrupt database: Invalid 8-byte int"},
      {7, 7, "Corrupt database: Invalid 8-byte float"},
      {10, 8, "Corrupt database: Invalid serial type for integer"},
      {11, 8, "Corrupt database: Invalid serial type for integer"},
      {12 + 2 * 9, 8, "Corrupt database: Invalid Blob value"},
      {13 + 2 * 9, 8, "Corrupt database: Invalid String value, length 8 < expected length 9"},
      {12 + 2 * 2, 8, "Blob { data: [255, 254], truncated: false }"},
  };
  for (const auto& c : cases) {
    // Codes from 12 up carry their length: even is a blob of (st - 12) / 2 bytes, odd a text of
    // (st - 13) / 2. So 30 asks for nine bytes and fails on eight, while 16 takes two and leaves
    // the rest unread.
    auto r = read_value_serial_type(std::span<const uint8_t>(bytes, c.avail), c.st);
    std::string got = r ? r->first.debug() : r.error().to_string();
    EXPECT_EQ(got, c.want) << "serial type " << c.st;
    if (r) {
      EXPECT_EQ(r->second, serial_type_content_size(c.st));
    }
  }
  const uint8_t nan[8] = {0x7F, 0xF8, 0, 0, 0, 0, 0, 0};
  // A NaN has no value of its own here and reads as NULL.
  EXPECT_TRUE(read_value_serial_type(nan, 7)->first.is_null());
  const uint8_t one[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_value_serial_type(one, 7)->first.debug(), "Float(1.0)");
}

}  // namespace

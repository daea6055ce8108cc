// Hash-table rows: key equality and the key hash agreeing with it, the
// accounted size, and the spill form with its Corrupt messages.
#include "quarn_core/vdbe/hash_entry.h"

#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_core::vdbe {
namespace {

uint64_t hash1(const Value& v, CollationSeq c) {
  const Value keys[] = {v};
  const CollationSeq colls[] = {c};
  return hash_join_key(keys, colls);
}

TEST(HashEntry, KeyEqualityAndHashAgree) {
  const auto B = CollationSeq::binary(), NC = CollationSeq::nocase(), RT = CollationSeq::rtrim();
  const int64_t two53 = int64_t{1} << 53;
  struct Case {
    Value a, b;
    CollationSeq c;
    bool equal;
  } cases[] = {
      {Value::integer(1), Value::real(1.0), B, true},
      {Value::real(-0.0), Value::integer(0), B, true},
      {Value::integer(two53), Value::real(9007199254740992.0), B, true},
      {Value::integer(two53 + 1), Value::real(9007199254740992.0), B, false},
      {Value::integer(two53 + 1), Value::integer(two53), B, false},
      {Value::integer(INT64_MAX), Value::real(9223372036854775808.0), B, false},
      {Value::text("1"), Value::integer(1), B, false},
      {Value::text("ABC"), Value::text("abc"), NC, true},
      {Value::text("ABC"), Value::text("abc"), B, false},
      {Value::text("a  "), Value::text("a"), RT, true},
      {Value::text("a  "), Value::text("a"), B, false},
      {Value::text("ab"), Value::blob(std::vector<uint8_t>{'a', 'b'}), B, false},
      {Value::blob(std::vector<uint8_t>{1, 2}), Value::blob(std::vector<uint8_t>{1, 2}), B, true},
      {Value(), Value(), B, false},
      {Value(), Value::integer(0), B, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values_equal(c.a.as_ref(), c.b.as_ref(), c.c), c.equal) << c.a.debug() << " vs " << c.b.debug();
    if (c.equal) {
      EXPECT_EQ(hash1(c.a, c.c), hash1(c.b, c.c)) << c.a.debug();
    }
  }
  // NUL bytes: NOCASE compares up to the first one and hashes alike.
  const Value x = Value::text(std::string("aB\0x", 4)), y = Value::text(std::string("Ab\0y", 4));
  EXPECT_TRUE(values_equal(x.as_ref(), y.as_ref(), NC));
  EXPECT_EQ(hash1(x, NC), hash1(y, NC));
  // The partition bits are well spread: consecutive integers reach every
  // one of 16 top-bit partitions.
  std::vector<int> seen(16);
  for (int64_t i = 0; i < 200; ++i) seen[hash1(Value::integer(i), B) >> 60] += 1;
  for (int n : seen) EXPECT_GT(n, 0);
}

TEST(HashEntry, SerializedFormRoundTripsAndSizes) {
  HashEntry e;
  e.hash = 0x0102030405060708ULL;
  e.rowid = -42;
  e.key_values = {Value(), Value::integer(-7), Value::text("{\"a\":1}", TextSubtype::Json)};
  e.payload_values = {Value::real(2.5), Value::blob(std::vector<uint8_t>(300, 0xAB)), Value::text(std::string(200, 'z'))};
  EXPECT_EQ(e.accounted_size(), 16u + 1 + 8 + 7 + 8 + 300 + 200);
  std::vector<uint8_t> out(e.serialized_size());
  ASSERT_EQ(e.serialize_to_slice(out), out.size());
  EXPECT_EQ(out[0], 0x08);  // little-endian hash
  auto back = HashEntry::deserialize(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->second, out.size());
  EXPECT_EQ(back->first.hash, e.hash);
  EXPECT_EQ(back->first.rowid, e.rowid);
  EXPECT_EQ(back->first.key_values, e.key_values);
  EXPECT_EQ(back->first.key_values[2].as_text().subtype, TextSubtype::Text);
  EXPECT_EQ(back->first.payload_values, e.payload_values);

  HashEntry empty;
  EXPECT_EQ(empty.serialized_size(), 18u);
  // A real stored with NaN bits reads back as NULL.
  std::vector<uint8_t> nan = {2, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
  auto v = HashEntry::deserialize_value(nan);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->first.is_null());
}

TEST(HashEntry, DamagedBytesAreCorrupt) {
  auto header = [](std::vector<uint8_t> rest) {
    rest.insert(rest.begin(), 16, 0);
    return rest;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {std::vector<uint8_t>(15, 0), "HashEntry: buffer too small for header"},
      {header({}), "Invalid varint"},
      {header({1, 5}), "HashEntry: unknown value type 5"},
      {header({1, 3, 10, 'a'}), "HashEntry: buffer too small for text"},
      {header({1, 4, 3, 1, 2}), "HashEntry: buffer too small for blob"},
      {header({1, 1, 1, 2, 3}), "HashEntry: buffer too small for integer"},
      {header({1, 2, 1}), "HashEntry: buffer too small for float"},
      {header({1, 3, 0x80}), "Invalid varint"},
      {header({2, 0}), "HashEntry: unexpected end of buffer"},
      {header({1, 0}), "Invalid varint"},
      // A huge count is refused by the reads, not by reserving for it.
      {header({0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0}), "HashEntry: unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    auto r = HashEntry::deserialize(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(r.error().is(TolveError::Kind::Corrupt));
    EXPECT_EQ(r.error().text(), c.message);
  }
}

}  // namespace
}  // namespace quarn_core::vdbe

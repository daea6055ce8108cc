// Hash-table rows: key equality and the key hash agreeing with it, and the
// accounted size that budgets count.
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

// A probe row's one integer key hashes inline: the same hash as the general
// one over values and over views, so that it finds what the build stored,
// on both sides of 2^53 where integers stop being exact as doubles.
TEST(HashEntry, OneIntegerKeyHashesAsTheGeneralHash) {
  const int64_t two53 = int64_t{1} << 53;
  for (const int64_t i : {int64_t{0}, int64_t{1}, int64_t{-1}, two53 - 1, -(two53 - 1), two53, -two53, two53 + 1,
                          -(two53 + 1), INT64_MAX, INT64_MIN}) {
    const ValueRef ref = ValueRef::integer(i);
    EXPECT_EQ(hash_join_integer(i), hash1(Value::integer(i), CollationSeq::binary())) << i;
    EXPECT_EQ(hash_join_integer(i), hash_join_key(std::span<const ValueRef>(&ref, 1), {})) << i;
  }
  EXPECT_EQ(hash_join_integer(3), hash1(Value::real(3.0), CollationSeq::binary()));
  EXPECT_NE(hash_join_integer(3), hash_join_integer(4));
}

TEST(HashEntry, AccountedSizeCountsValueBytes) {
  HashEntry e;
  e.key_values = {Value(), Value::integer(-7), Value::text("{\"a\":1}", TextSubtype::Json)};
  e.payload_values = {Value::real(2.5), Value::blob(std::vector<uint8_t>(300, 0xAB)), Value::text(std::string(200, 'z'))};
  EXPECT_EQ(e.accounted_size(), 16u + 1 + 8 + 7 + 8 + 300 + 200);
}

}  // namespace
}  // namespace quarn_core::vdbe

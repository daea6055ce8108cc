/*
 * Checks the exact MessagePack bytes that ValueWriter appends for JSON values. A value goes
 * through json_bytes, which runs a fresh writer over an empty vector and returns spaced hex text,
 * or through head, which keeps the first bytes when the body is long. The tables sit on both sides
 * of the limits where the encoding widens. The last test reads the writer's two flags instead of
 * its bytes.
 */
#include "orrindb-core/msgpack_writer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "orrindb-core/grain_map.h"
#include "tests/orrindb-core/grain_test_util.h"

namespace {
using namespace orrindb_core;
using grain_test::hex;

std::string json_bytes(const Json& v) {
  std::vector<uint8_t> out;
  ValueWriter w(out);
  w.json(v);
  return hex(out);
}

// The first `n` hex digits of the encoding, for values whose bodies are long.
std::string head(const Json& v, size_t bytes) { return json_bytes(v).substr(0, bytes * 3 - 1); }

// Non-negative numbers take the unsigned forms even when held as signed, so 127 is one byte and
// 128 needs cc plus a byte; below zero the step is from -32 (e0) to -33 (d0 df). Floats keep eight
// bytes even when whole, and -0.0 keeps its sign bit.
TEST(MsgpackWriter, SmallestIntegerForms) {
  struct Case {
    Json v;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295u, "ce ff ff ff ff"},
      {4294967296u, "cf 00 00 00 01 00 00 00 00"},
      {UINT64_MAX, "cf ff ff ff ff ff ff ff ff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {int64_t{INT32_MIN}, "d2 80 00 00 00"},
      {int64_t{INT32_MIN} - 1, "d3 ff ff ff ff 7f ff ff ff"},
      {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
      {int64_t{5}, "05"},  // a signed JSON integer that is not negative
      {1.0, "cb 3f f0 00 00 00 00 00 00"},
      {0.5, "cb 3f e0 00 00 00 00 00 00"},
      {-0.0, "cb 80 00 00 00 00 00 00 00"},
      {nullptr, "c0"},
      {false, "c2"},
      {true, "c3"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_bytes(c.v), c.bytes) << c.v.dump();
}

TEST(MsgpackWriter, SmallestLengthForms) {
  struct Case {
    Json v;
    size_t head_bytes;
    const char* head;
  } cases[] = {
      {"", 1, "a0"},
      {std::string(31, 'x'), 1, "bf"},
      {std::string(32, 'x'), 2, "d9 20"},
      {std::string(255, 'x'), 2, "d9 ff"},
      {std::string(256, 'x'), 3, "da 01 00"},
      {std::string(65535, 'x'), 3, "da ff ff"},
      {std::string(65536, 'x'), 5, "db 00 01 00 00"},
      {Json::array(), 1, "90"},
      {Json(std::vector<int>(15)), 1, "9f"},
      {Json(std::vector<int>(16)), 3, "dc 00 10"},
      {Json(std::vector<int>(65535)), 3, "dc ff ff"},
      {Json(std::vector<int>(65536)), 5, "dd 00 01 00 00"},
      {Json::object(), 1, "80"},
      {Json::binary({1, 2}), 4, "c4 02 01 02"},
      {Json::binary(std::vector<uint8_t>(256)), 3, "c5 01 00"},
      {Json::binary(std::vector<uint8_t>(65536)), 5, "c6 00 01 00 00"},
  };
  // A head of 3 bytes is 3 * 3 - 1 = 8 characters: two digits a byte and a space between bytes.
  for (const auto& c : cases) EXPECT_EQ(head(c.v, c.head_bytes), c.head) << c.v.size();

  // Keys start at 100000 so that they stay distinct and six digits long up to 165535; a repeated
  // key would lower the entry count under test.
  auto map_of = [](int n) {
    Json o = Json::object();
    for (int i = 0; i < n; ++i) o[std::to_string(100000 + i)] = 0;
    return o;
  };
  EXPECT_EQ(head(map_of(15), 1), "8f");
  EXPECT_EQ(head(map_of(16), 3), "de 00 10");
  EXPECT_EQ(head(map_of(65535), 3), "de ff ff");
  EXPECT_EQ(head(map_of(65536), 5), "df 00 01 00 00");
}

TEST(MsgpackWriter, ObjectsSortByNormalizedKeysAndLaterWins) {
  // "e" + U+0301 composes to "é" (c3 a9), which then collides with the
  // composed key; the key larger before normalization is the later entry and
  // wins.
  Json o = {{"b", 1}, {"a", 2}, {"e\xcc\x81", 3}, {"\xc3\xa9", 4}, {"\xcc\x81", 5}};
  // Five entries shrink to four: value 4 replaces 3 because c3 sorts after 65. The bare combining
  // mark has no base letter to join, so it stays cc 81.
  EXPECT_EQ(json_bytes(o), "84 a1 61 02 a1 62 01 a2 c3 a9 04 a2 cc 81 05");
  Json nested = {{"k", {{"z", 1}, {"y", Json::array({"e\xcc\x81"})}}}};
  EXPECT_EQ(json_bytes(nested), "81 a1 6b 82 a1 79 91 a2 c3 a9 a1 7a 01");
}

TEST(MsgpackWriter, NonFiniteAndDepthAreNotedNotStopped) {
  std::vector<uint8_t> out;
  ValueWriter w(out);
  w.json(Json::array({1, std::nan("")}));
  EXPECT_TRUE(w.non_finite());
  EXPECT_FALSE(w.too_deep());
  // Wrapping an empty array 255 times gives 256 levels. w2 appends after the bytes w left in out,
  // and only its flag is checked.
  Json deep = Json::array();
  for (int i = 0; i < 255; ++i) deep = Json::array({std::move(deep)});  // 256 arrays
  ValueWriter w2(out);
  w2.json(deep);
  EXPECT_TRUE(w2.too_deep());
}

}  // namespace

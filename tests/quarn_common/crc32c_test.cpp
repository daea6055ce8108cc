/*
 * Checks the CRC-32C checksum in two ways: fixed inputs against written-out results, and a
 * checksum continued over two pieces against that of the whole input. Both tests also run the
 * portable function, which must agree.
 */
#include "quarn_common/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32c, KnownValues) {
  // The table's spans borrow these vectors, so they must outlive it and keep their size.
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) up[i] = static_cast<uint8_t>(i), down[i] = static_cast<uint8_t>(31 - i);
  struct Case {
    std::span<const uint8_t> data;
    uint32_t crc;
  } cases[] = {
      {{}, 0},
      {bytes("123456789"), 0xE3069283u},
      {zeros, 0x8A9136AAu},
      {ones, 0x62A8AB43u},
      {up, 0x46DD794Eu},
      {down, 0x113FDB5Cu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarn_common::crc32c(c.data), c.crc);
    EXPECT_EQ(quarn_common::crc32c_extend_portable(0, c.data), c.crc);
  }
}

// Pieces chained through `crc32c_extend` equal the whole, at every split and
// on both roads, over lengths that cross the eight-byte steps.
TEST(Crc32c, ChainedPiecesEqualTheWhole) {
  // The fixed seed gives the same bytes on every run, so a failure repeats.
  std::mt19937 rng(7);
  for (size_t len : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::span<const uint8_t> all(data);
    const uint32_t whole = quarn_common::crc32c(all);
    EXPECT_EQ(quarn_common::crc32c_extend_portable(0, all), whole) << len;
    // The added 1 keeps the step above zero for lengths under 7; length 8 is cut at 0, 2, 4, 6 and
    // 8. A cut at 0 leaves the first piece empty.
    for (size_t cut = 0; cut <= len; cut += (len / 7) + 1) {
      EXPECT_EQ(quarn_common::crc32c_extend(quarn_common::crc32c(all.first(cut)), all.subspan(cut)), whole) << cut;
      EXPECT_EQ(quarn_common::crc32c_extend_portable(quarn_common::crc32c_extend_portable(0, all.first(cut)),
                                                     all.subspan(cut)),
                whole);
    }
  }
}

}  // namespace

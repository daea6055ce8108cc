/*
 * Checks how the nine-byte grain header is filled and laid out: the sensitivity level found from
 * tags, the creation time cut to seconds, the namespace fingerprint and the flags. Helpers are
 * tested alone and through the encoded bytes, and one header goes through encode and decode and
 * must come back equal. Which source names count as derived is checked last.
 */
#include "orrindb-core/header.h"

#include <gtest/gtest.h>

#include "orrindb-core/hash.h"

namespace {
using namespace orrindb_core;

TEST(Header, Sensitivity) {
  struct Case {
    std::vector<std::string> tags;
    uint8_t level;
  } cases[] = {
      {{}, 0},
      {{"reg:gdpr", "phi:x"}, 3},
      {{"phi:x", "reg:gdpr"}, 3},
      {{"legal:hold"}, 2},
      {{"reg:a", "sec:b"}, 2},
      {{"sec:b", "reg:a"}, 2},
      {{"pii:email"}, 2},
      {{"legal"}, 0},
      {{"PII:email"}, 0},
      {{"reg:"}, 1},
      {{"phi"}, 0},
      {{"x", "pii:", "y"}, 2},
  };
  // The highest level wins in either order: "reg:" gives 1 and "phi:" gives 3, so both together
  // give 3. The prefix needs its colon and lower case, but nothing has to follow it.
  for (const auto& c : cases) EXPECT_EQ(detect_sensitivity(c.tags), c.level) << ::testing::PrintToString(c.tags);
}

TEST(Header, CreationSeconds) {
  struct Case {
    int64_t ms;
    uint32_t sec;
  } cases[] = {
      {1'700'000'000'123, 1'700'000'000}, {-999, 0}, {999, 0}, {-1000, 0}, {INT64_MIN, 0},
      {4'294'967'295'999, UINT32_MAX},    {4'294'967'296'000, UINT32_MAX},  {INT64_MAX, UINT32_MAX},
      {1000, 1},
  };
  // Out-of-range times clamp instead of wrapping: negatives become 0, and 4294967295999 ms is the
  // last value that fits, with one more millisecond staying at UINT32_MAX.
  for (const auto& c : cases) EXPECT_EQ(created_at_seconds(c.ms), c.sec) << c.ms;
  auto bytes = MgHeader(GrainType::Fact, std::nullopt, 1'700'000'000'123).encode();
  // 1700000000 is 0x6553F100, stored highest byte first in bytes 5 to 8.
  EXPECT_EQ(bytes[5], 0x65);
  EXPECT_EQ(bytes[6], 0x53);
  EXPECT_EQ(bytes[7], 0xF1);
  EXPECT_EQ(bytes[8], 0x00);
}

TEST(Header, FieldsAndLayout) {
  MgHeader fact(GrainType::Fact, std::nullopt, 0);
  EXPECT_EQ(fact.encode(), (std::array<uint8_t, 9>{1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(MgHeader(GrainType::Skill, "", 0).encode()[2], 11);
  // An empty namespace gives 0, not the start of the hash of empty text.
  EXPECT_EQ(MgHeader(GrainType::Skill, "", 0).namespace_hash, 0);

  MgHeader shared(GrainType::Event, "shared", 0);
  auto b = shared.encode();
  EXPECT_EQ(b[3], 0xa4);
  EXPECT_EQ(b[4], 0xd2);
  // The fingerprint is over the text as held: decomposed and composed differ.
  auto composed = Hash::of(std::span(reinterpret_cast<const uint8_t*>("caf\xc3\xa9"), 5)).bytes();
  auto decomposed = Hash::of(std::span(reinterpret_cast<const uint8_t*>("cafe\xcc\x81"), 6)).bytes();
  // The fingerprint is the first two hash bytes, the first one being the high byte.
  EXPECT_EQ(namespace_fingerprint("caf\xc3\xa9"), composed[0] << 8 | composed[1]);
  EXPECT_EQ(namespace_fingerprint("cafe\xcc\x81"), decomposed[0] << 8 | decomposed[1]);
  EXPECT_NE(namespace_fingerprint("caf\xc3\xa9"), namespace_fingerprint("cafe\xcc\x81"));

  MgHeader h(GrainType::Observation, "ns", 5000);
  h.flags = kFlagDerivedSource | kFlagContentRef;
  // Comes after the assignment to flags, which replaces the whole byte and would wipe the level;
  // setting the level has to keep the two flags.
  h.set_sensitivity(2);
  EXPECT_EQ(h.flags, 0xA8);
  EXPECT_EQ(h.sensitivity(), 2);
  EXPECT_EQ(MgHeader::decode(h.encode()), h);
}

TEST(Header, DerivedSources) {
  // The match is exact, so a capital letter or a trailing blank makes a source not derived.
  for (const char* s : {"inferred", "consolidated", "a2a_recalled", "llm_generated"}) EXPECT_TRUE(is_derived_source(s));
  for (const char* s : {"Inferred", "observed", "", "inferred "}) EXPECT_FALSE(is_derived_source(s));
}

}  // namespace

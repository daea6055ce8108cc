#include "orrindb-text/utf8.h"

#include <gtest/gtest.h>

namespace orrindb_text {
namespace {

struct DecodeCase {
  std::string_view bytes;
  size_t length;  // 0: ill-formed
  char32_t cp;
  size_t bad;  // maximal ill-formed part when length is 0
};

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  const DecodeCase cases[] = {
      {"A", 1, U'A', 0},
      {"\xC3\xA9", 2, U'\u00E9', 0},
      {"\xE2\x82\xAC", 3, U'\u20AC', 0},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600', 0},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', 0},
      {"\x80", 0, 0, 1},              // lone continuation byte
      {"\xC0\xAF", 0, 0, 1},          // overlong lead byte
      {"\xE0\x80\xAF", 0, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 1},  // no such lead byte
      {"\xE2\x82", 0, 0, 2},          // cut short by the end
      {"\xE2\x82Z", 0, 0, 2},         // cut short by an ASCII byte
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    size_t bad = 0;
    EXPECT_EQ(utf8_decode(c.bytes, 0, cp, &bad), c.length) << testing::PrintToString(c.bytes);
    if (c.length) {
      EXPECT_EQ(cp, c.cp);
      std::string again;
      append_utf8(again, cp);
      EXPECT_EQ(again, c.bytes);
    } else {
      EXPECT_EQ(bad, c.bad) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length != 0);
  }
}

TEST(Utf8, LossyRepairReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_TRUE(is_ascii("plain text, longer than eight bytes"));
  EXPECT_FALSE(is_ascii("plain text, then \xC3\xA9"));
}

TEST(Utf8, AsciiCheckSeesAHighByteAtEveryPlaceOfEveryLength) {
  // The check reads words, overlapping ones at the tail: a high byte must
  // be found wherever it sits, for lengths around each word size.
  for (size_t n = 0; n <= 25; ++n) {
    const std::string plain(n, 'a');
    EXPECT_TRUE(is_ascii(plain)) << n;
    EXPECT_TRUE(is_valid_utf8(plain)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string high = plain;
      high[at] = '\x80';
      EXPECT_FALSE(is_ascii(high)) << n << " at " << at;
      EXPECT_FALSE(is_valid_utf8(high)) << n << " at " << at;
    }
  }
  // A view into a longer text reads none of the bytes around it.
  const std::string around = std::string(8, '\xff') + "abc" + std::string(8, '\xff');
  EXPECT_TRUE(is_ascii(std::string_view(around).substr(8, 3)));
}

}  // namespace
}  // namespace orrindb_text

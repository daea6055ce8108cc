/*
 * Fixes the exact behaviour of hashes and errors as text: hex parsed and printed, the message of
 * each refused input, and the code and wording of every error kind. The hash tests start from one
 * valid text of 64 digits and change its case, length or single characters to reach the different
 * outcomes. The error test walks the kinds in their enum order.
 */
#include <gtest/gtest.h>

#include "orrindb-core/hash.h"
#include "orrindb-core/orrindb_error.h"

namespace {
using namespace orrindb_core;

// 64 digits for 32 bytes. The start makes positions easy to check, as byte 5 is 0x55, and the
// letters give the case tests something to change.
const std::string kDigits = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

TEST(Hash, FromHexAndDisplay) {
  std::string upper = kDigits;
  // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = kDigits;
  // One capital in the high digit of byte 10 and one in the low digit of byte 11, so both halves
  // of a byte are tried in mixed case.
  mixed[20] = 'A', mixed[23] = 'B';
  for (const auto& text : {kDigits, upper, mixed}) {
    auto h = Hash::from_hex(text);
    ASSERT_TRUE(h) << text;
    // Printing gives lower case whatever the case of the input.
    EXPECT_EQ(h->to_string(), kDigits);
  }
  auto h = *Hash::from_hex(kDigits);
  EXPECT_EQ(h.bytes()[0], 0x00);
  EXPECT_EQ(h.bytes()[5], 0x55);
  EXPECT_EQ(h.bytes()[31], 0x78);
}

// Hashes are appended one after another into one growing text (lists of
// hashes in JSON): each append must add exactly the digits.
TEST(Hash, AppendHexGrowsTheTextByTheDigitsAlone) {
  const auto h = *Hash::from_hex(kDigits);
  std::string out = "[";
  for (int i = 0; i < 3; ++i) {
    if (i) out += ',';
    out += '"';
    // Must add to the text without clearing it or padding it: three quoted hashes, two commas and
    // the brackets make 202 characters.
    append_hex(out, h.as_span());
    out += '"';
  }
  out += ']';
  EXPECT_EQ(out, "[\"" + kDigits + "\",\"" + kDigits + "\",\"" + kDigits + "\"]");
}

// An odd length is reported before a bad character, as the text of 63 characters starting with
// "zz" shows. Positions count characters, not bytes: 2 and 3 are the two halves of byte 1. A quote
// is escaped inside the message.
TEST(Hash, FromHexRefusals) {
  std::string g2 = kDigits, g3 = kDigits, quote = kDigits;
  g2[2] = 'g';
  g3[3] = 'g';
  quote[0] = '\'';
  struct Case {
    std::string text, message;
  } cases[] = {
      {kDigits.substr(0, 63), "invalid hex hash: Odd number of digits"},
      {kDigits.substr(0, 62), "hash must be 32 bytes, got 31"},
      {kDigits + "ab", "hash must be 32 bytes, got 33"},
      {"", "hash must be 32 bytes, got 0"},
      {"abc123", "hash must be 32 bytes, got 3"},
      {g2, "invalid hex hash: Invalid character 'g' at position 2"},
      {g3, "invalid hex hash: Invalid character 'g' at position 3"},
      {quote, "invalid hex hash: Invalid character '\\'' at position 0"},
      {"zz" + kDigits.substr(0, 61), "invalid hex hash: Odd number of digits"},
  };
  for (const auto& c : cases) {
    auto h = Hash::from_hex(c.text);
    ASSERT_FALSE(h) << c.text;
    EXPECT_EQ(h.error().kind(), OrrinDbError::Kind::Format);
    // text() is the bare message; to_string() puts the code and the kind's wording in front of it.
    EXPECT_EQ(h.error().text(), c.message);
  }
}

TEST(Hash, TryFromBytes) {
  // Longer than a hash on purpose: the first 32 bytes are taken and the other 8 ignored, so the
  // last byte is 31. from_hex differs here and refuses 33 bytes.
  std::vector<uint8_t> bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  auto h = Hash::try_from_bytes(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->to_string().substr(0, 8), "00010203");
  EXPECT_EQ(h->bytes()[31], 31);
  auto short_ = Hash::try_from_bytes(std::span(bytes).first(31));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().to_string(), "FMT-E001: format error: hash requires 32 bytes, got 31");
  // The well-known SHA-256 of empty input, so hashing nothing is valid and does not give the zero
  // hash.
  EXPECT_EQ(Hash::of({}).to_string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OrrinDbError, DisplayOfEveryVariant) {
  // A default hash is all zero bytes and prints as 64 zeros.
  const Hash zero;
  const Hash some = *Hash::from_hex(kDigits);
  struct Case {
    OrrinDbError e;
    OrrinDbError::Kind kind;
    std::string display;
  } cases[] = {
      {OrrinDbError::grain_not_found(zero), OrrinDbError::Kind::GrainNotFound,
       "MEM-E001: grain not found: " + std::string(64, '0')},
      {OrrinDbError::format("x"), OrrinDbError::Kind::Format, "FMT-E001: format error: x"},
      {OrrinDbError::validation("bad"), OrrinDbError::Kind::Validation, "VAL-E001: validation error: bad"},
      {OrrinDbError::serialization("s"), OrrinDbError::Kind::Serialization, "FMT-E002: serialization error: s"},
      {OrrinDbError::tool_render_unsupported("t"), OrrinDbError::Kind::ToolRenderUnsupported,
       "MEM-E110: tool render unsupported: t"},
      {OrrinDbError::storage("disk"), OrrinDbError::Kind::Storage, "STO-E001: storage error: disk"},
      {OrrinDbError::already_superseded(some), OrrinDbError::Kind::AlreadySuperseded,
       "MEM-E002: already superseded: " + kDigits},
      {OrrinDbError::crypto("kdf"), OrrinDbError::Kind::Crypto, "CRY-E001: crypto error: kdf"},
      {OrrinDbError::accumulate_retry_exhausted(), OrrinDbError::Kind::AccumulateRetryExhausted,
       "CAL-E083: ACCUMULATE retry budget exhausted"},
      {OrrinDbError::accumulate_internal("i"), OrrinDbError::Kind::AccumulateInternal,
       "CAL-E084: ACCUMULATE internal failure: i"},
      {OrrinDbError::accumulate_backpressure(), OrrinDbError::Kind::AccumulateBackpressure,
       "CAL-E085: ACCUMULATE backpressure: inflight cap exceeded"},
      {OrrinDbError::internal(""), OrrinDbError::Kind::Internal, "SYS-E001: internal error: "},
  };
  // Together with the index check below, this ties the list to the enum: a kind added, removed or
  // moved fails here until the cases follow. It also stops the test before the loop when the
  // counts differ.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(OrrinDbError::kVariantCount));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].kind), i);
    EXPECT_EQ(cases[i].e.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].e.to_string(), cases[i].display);
  }
  // The error carries the hash itself, not just its digits in the message.
  EXPECT_EQ(OrrinDbError::already_superseded(some).hash(), some);
}

}  // namespace

/*
 * Checks AEGIS authenticated encryption against known answers, against altered input, and between
 * the hardware and software AES rounds. The vector and tampering tests run their bodies through
 * on_both_paths, which flips a switch that stays set between calls and puts it back at the end.
 * The last test flips the switch itself so that it can compare the two outputs directly. Keys and
 * nonces go in as bare pointers, so each test sizes them with key_bytes and nonce_bytes for the
 * variant in use.
 */
#include "quarn_core/storage/aegis.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using quarn_core::storage::aegis::Variant;
namespace aegis = quarn_core::storage::aegis;

// Reads two digits per byte, so "0f" gives 15; a trailing odd digit would be dropped. Comparing i
// + 1 with the size avoids subtracting from an unsigned zero.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

// Writes the high half of each byte first, in lower case. The vectors are compared as strings, so
// their ct and tag must be lower case too.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// One known answer, with every byte field in hex. The ciphertext is as long as the message because
// the tag is kept apart from it.
struct Vector {
  const char* name;
  Variant v;
  const char* key;
  const char* nonce;
  const char* ad;
  const char* msg;
  const char* ct;
  const char* tag;
};

// The 128 variants take a 16-byte key and nonce (32 digits), the 256 variants 32 bytes each (64
// digits).
const char* k128 = "10010000000000000000000000000000";
const char* n128 = "10000200000000000000000000000000";
const char* k256 = "1001000000000000000000000000000000000000000000000000000000000000";
const char* n256 = "1000020000000000000000000000000000000000000000000000000000000000";
const char* seqk16 = "000102030405060708090a0b0c0d0e0f";
const char* seqn16 = "101112131415161718191a1b1c1d1e1f";
const char* seqk32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* seqn32 = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
const char* msg32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The published test vectors of the AEGIS family (128-bit tags).
const Vector kVectors[] = {
    {"128L one block", Variant::Aegis128L, k128, n128, "", "00000000000000000000000000000000",
     "c1c0e58bd913006feba00f4b3cc3594e", "abe0ece80c24868a226a35d16bdae37a"},
    {"128L empty", Variant::Aegis128L, k128, n128, "", "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
    {"128L ad and two blocks", Variant::Aegis128L, k128, n128, "0001020304050607", msg32,
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84", "cc6f3372f6aa1bb82388d695c3962d9a"},
    {"128L partial block", Variant::Aegis128L, k128, n128, "0001020304050607", "000102030405060708090a0b0c0d",
     "79d94593d8c2119d7e8fd9b8fc77", "5c04b3dba849b2701effbe32c7f0fab7"},
    {"256 one block", Variant::Aegis256, k256, n256, "", "00000000000000000000000000000000",
     "754fc3d8c973246dcc6d741412a4b236", "3fe91994768b332ed7f570a19ec5896e"},
    {"256 empty", Variant::Aegis256, k256, n256, "", "", "", "e3def978a0f054afd1e761d7553afba3"},
    {"256 ad and two blocks", Variant::Aegis256, k256, n256, "0001020304050607", msg32,
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec711", "8d86f91ee606e9ff26a01b64ccbdd91d"},
    {"256 partial block", Variant::Aegis256, k256, n256, "0001020304050607", "000102030405060708090a0b0c0d",
     "f373079ed84b2709faee37358458", "c60b9c2d33ceb058f96e6dd03c215652"},
    {"128X2 empty", Variant::Aegis128X2, seqk16, seqn16, "", "", "", "63117dc57756e402819a82e13eca8379"},
    {"128X4 empty", Variant::Aegis128X4, seqk16, seqn16, "", "", "", "5bef762d0947c00455b97bb3af30dfa3"},
    {"256X2 empty", Variant::Aegis256X2, seqk32, seqn32, "", "", "", "62cdbab084c83dacdb945bb446f049c8"},
    {"256X4 empty", Variant::Aegis256X4, seqk32, seqn32, "", "", "", "3b7fee6cee7bf17888ad11ed2397beb4"},
};

// Every variant, for the tests that check properties and need no published answer.
const Variant kAll[] = {Variant::Aegis128L,  Variant::Aegis128X2, Variant::Aegis128X4,
                        Variant::Aegis256,   Variant::Aegis256X2, Variant::Aegis256X4};

// Runs a body once on the AES instructions (when present) and once on the
// software round.
template <class F>
void on_both_paths(F&& body) {
  // Without AES instructions the hardware pass is skipped, and only the software one runs.
  for (bool soft : {false, true}) {
    if (!soft && !aegis::hardware_aes_available()) continue;
    SCOPED_TRACE(soft ? "software AES" : "hardware AES");
    aegis::force_software_aes(soft);
    // A failed ASSERT inside the body returns from the body alone, so the loop goes on and the
    // switch is still reset afterwards.
    body();
  }
  // Later tests in the same process would otherwise stay on the software round.
  aegis::force_software_aes(false);
}

TEST(Aegis, PublishedVectors) {
  on_both_paths([] {
    for (const Vector& t : kVectors) {
      SCOPED_TRACE(t.name);
      auto key = unhex(t.key), nonce = unhex(t.nonce), ad = unhex(t.ad), msg = unhex(t.msg);
      // These stop the body on a wrong length, since encrypt is given no key or nonce size and
      // would read past a short buffer.
      ASSERT_EQ(key.size(), aegis::key_bytes(t.v));
      ASSERT_EQ(nonce.size(), aegis::nonce_bytes(t.v));
      std::vector<uint8_t> ct(msg.size());
      uint8_t tag[16];
      aegis::encrypt(t.v, key.data(), nonce.data(), ad.data(), ad.size(), msg.data(), msg.size(), ct.data(), tag);
      EXPECT_EQ(hex(ct.data(), ct.size()), t.ct);
      EXPECT_EQ(hex(tag, 16), t.tag);

      std::vector<uint8_t> pt(ct.size());
      // Decrypts with the tag just computed, so this is a round trip; the published tag was
      // compared above.
      ASSERT_TRUE(aegis::decrypt(t.v, key.data(), nonce.data(), ad.data(), ad.size(), ct.data(), ct.size(), tag,
                                 pt.data()));
      EXPECT_EQ(pt, msg);
    }
  });
}

// Any single-bit change of ciphertext, tag, associated data or nonce fails
// authentication and releases no plaintext.
TEST(Aegis, TamperingIsDetected) {
  on_both_paths([] {
    for (Variant v : kAll) {
      SCOPED_TRACE(static_cast<int>(v));
      std::vector<uint8_t> key(aegis::key_bytes(v), 0x42), nonce(aegis::nonce_bytes(v), 0x17);
      // 77 bytes is four 16-byte blocks and 13 more, so the message ends in a partial block; the
      // associated data does not fill a block either.
      std::vector<uint8_t> ad = {1, 2, 3, 4, 5}, msg(77);
      for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 7 + 1);
      std::vector<uint8_t> ct(msg.size());
      uint8_t tag[16];
      aegis::encrypt(v, key.data(), nonce.data(), ad.data(), ad.size(), msg.data(), msg.size(), ct.data(), tag);

      // Takes its inputs by value and returns whether they authenticate. It uses EXPECT because a
      // fatal ASSERT cannot be used in a lambda that returns bool.
      auto opens = [&](std::vector<uint8_t> c, std::vector<uint8_t> a, std::vector<uint8_t> n, std::vector<uint8_t> tg) {
        // The 0xEE fill shows that a failed decrypt really overwrites the output with zeros,
        // rather than leaving it untouched.
        std::vector<uint8_t> out(c.size(), 0xEE);
        bool ok = aegis::decrypt(v, key.data(), n.data(), a.data(), a.size(), c.data(), c.size(), tg.data(), out.data());
        if (!ok) {
          for (uint8_t b : out) EXPECT_EQ(b, 0);
        }
        return ok;
      };
      std::vector<uint8_t> tagv(tag, tag + 16);
      // The unaltered input must open first, or the failures below would prove nothing.
      ASSERT_TRUE(opens(ct, ad, nonce, tagv));
      // Steps of 5 touch bytes 0 to 75, which includes the partial last block starting at 64.
      for (size_t i = 0; i < ct.size(); i += 5) {
        auto c = ct;
        c[i] ^= 0x01;
        EXPECT_FALSE(opens(c, ad, nonce, tagv)) << "ciphertext byte " << i;
      }
      // Each of the 16 tag bytes is changed in turn, so a comparison that skipped one would be
      // caught.
      for (size_t i = 0; i < 16; i++) {
        auto t = tagv;
        t[i] ^= 0x80;
        EXPECT_FALSE(opens(ct, ad, nonce, t)) << "tag byte " << i;
      }
      auto a = ad;
      a[4] ^= 1;
      EXPECT_FALSE(opens(ct, a, nonce, tagv));
      // Zero-padded to a block, the five bytes and these six look the same; only the authenticated
      // length tells them apart.
      a = ad;
      a.push_back(0);  // padding is not the same as data
      EXPECT_FALSE(opens(ct, a, nonce, tagv));
      auto n = nonce;
      n.back() ^= 1;
      EXPECT_FALSE(opens(ct, ad, n, tagv));
    }
  });
}

// Both AES paths agree byte for byte over lengths around every block and
// lane boundary, and encryption and decryption work in place.
TEST(Aegis, PathsAgreeAcrossLengthsAndInPlace) {
  // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (Variant v : kAll) {
    SCOPED_TRACE(static_cast<int>(v));
    std::vector<uint8_t> key(aegis::key_bytes(v)), nonce(aegis::nonce_bytes(v));
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : nonce) b = static_cast<uint8_t>(rng());
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000}) {
      // The associated data's length varies with the message's, from 0 to 69 bytes: a 129-byte
      // message gets 59.
      std::vector<uint8_t> msg(len), ad(len % 70);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      for (auto& b : ad) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> ct_soft(len), ct_hw(len);
      uint8_t tag_soft[16], tag_hw[16];
      aegis::force_software_aes(true);
      aegis::encrypt(v, key.data(), nonce.data(), ad.data(), ad.size(), msg.data(), len, ct_soft.data(), tag_soft);
      // Lifts the override, so this run uses the AES instructions where the CPU has them;
      // elsewhere there is no second path to compare.
      aegis::force_software_aes(false);
      aegis::encrypt(v, key.data(), nonce.data(), ad.data(), ad.size(), msg.data(), len, ct_hw.data(), tag_hw);
      EXPECT_EQ(ct_soft, ct_hw) << len;
      // Compared as hex because == on two arrays would compare their addresses.
      EXPECT_EQ(hex(tag_soft, 16), hex(tag_hw, 16)) << len;

      std::vector<uint8_t> buf = msg;
      uint8_t tag[16];
      // Input and output are the same buffer, so each block must be read before its result is
      // written over it. Key, nonce and data are unchanged, so the result must equal ct_hw.
      aegis::encrypt(v, key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), len, buf.data(), tag);
      EXPECT_EQ(buf, ct_hw);
      ASSERT_TRUE(aegis::decrypt(v, key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), len, tag, buf.data()));
      EXPECT_EQ(buf, msg) << len;
    }
  }
}

}  // namespace

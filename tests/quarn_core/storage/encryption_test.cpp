/*
 * Tests the page encryption layer from the outside in: cipher names and disk ids, key parsing and
 * wiping, the bare ciphers against known answers, and whole pages. A context joins a mode, a key
 * and a page size; it turns a plain page into ciphertext followed by a tag and a nonce in the
 * page's reserved tail, and undoes this only if the tag matches. Page 1 is special, because its
 * first 100 bytes stay readable and are merely authenticated. Helpers build matching keys,
 * contexts and plain pages, so most tests loop over all real modes and over page 1 as well as
 * later pages.
 */
#include "quarn_core/storage/encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "quarn_core/log.h"

namespace {

using namespace quarn_core;
using namespace quarn_core::storage;

// The modes that really encrypt; None is left out because it has no key, nonce or tag. A new mode
// has to be added here to be covered by the loops below.
const CipherMode kModes[] = {CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,  CipherMode::Aegis256,
                             CipherMode::Aegis128L,  CipherMode::Aegis128X2, CipherMode::Aegis128X4,
                             CipherMode::Aegis256X2, CipherMode::Aegis256X4};

// Builds a key of the length the mode requires, with the bytes fill, fill + 1 and so on. Another
// fill gives another key, which the wrong-key test relies on.
EncryptionKey key_for(CipherMode m, uint8_t fill = 0x5a) {
  std::vector<uint8_t> k(cipher_key_bytes(m));
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(fill + i);
  return *EncryptionKey::from_bytes(k);
}

EncryptionContext ctx_for(CipherMode m, size_t page_size = 4096, uint8_t fill = 0x5a) {
  auto c = EncryptionContext::create(m, key_for(m, fill), page_size);
  // An EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A plain page as the pager holds it: page 1 begins with the database
// header, and the reserved tail is zero.
std::vector<uint8_t> plain_page(size_t P, size_t reserved, uint64_t pgno) {
  std::vector<uint8_t> p(P, 0);
  // Mixing in the page number makes neighbouring pages differ, so content returned for the wrong
  // page would be noticed.
  for (size_t i = 0; i < P - reserved; i++) p[i] = static_cast<uint8_t>(i * 31 + pgno);
  if (pgno == 1) {
    // Copies 16 bytes: 15 characters and the terminating zero, which belongs to the SQLite magic.
    std::memcpy(p.data(), "SQLite format 3", 16);
    // The page size is stored with its high byte first, so 4096 becomes 0x10, 0x00. Byte 20 holds
    // the number of reserved bytes at the end of a page.
    p[16] = static_cast<uint8_t>(P >> 8);
    p[17] = static_cast<uint8_t>(P);
    p[20] = static_cast<uint8_t>(reserved);
  }
  return p;
}

// A name may be written without separators, with hyphens or with underscores, in any mix of upper
// and lower case.
TEST(CipherMode, NamesParseInThreeSpellings) {
  struct Case {
    const char* text;
    CipherMode mode;
  } accepted[] = {
      {"aes128gcm", CipherMode::Aes128Gcm},   {"aes-128-gcm", CipherMode::Aes128Gcm},
      {"aes_128_gcm", CipherMode::Aes128Gcm}, {"aes256gcm", CipherMode::Aes256Gcm},
      {"AES-256-GCM", CipherMode::Aes256Gcm}, {"Aes_256_Gcm", CipherMode::Aes256Gcm},
      {"aegis256", CipherMode::Aegis256},     {"aegis-256", CipherMode::Aegis256},
      {"AEGIS_256", CipherMode::Aegis256},    {"aegis128l", CipherMode::Aegis128L},
      {"aegis-128L", CipherMode::Aegis128L},  {"aegis_128l", CipherMode::Aegis128L},
      {"aegis128x2", CipherMode::Aegis128X2}, {"aegis-128x2", CipherMode::Aegis128X2},
      {"aegis_128X2", CipherMode::Aegis128X2}, {"aegis128x4", CipherMode::Aegis128X4},
      {"aegis-128x4", CipherMode::Aegis128X4}, {"aegis_128x4", CipherMode::Aegis128X4},
      {"aegis256x2", CipherMode::Aegis256X2}, {"aegis-256x2", CipherMode::Aegis256X2},
      {"aegis_256x2", CipherMode::Aegis256X2}, {"aegis256x4", CipherMode::Aegis256X4},
      {"Aegis-256X4", CipherMode::Aegis256X4}, {"aegis_256x4", CipherMode::Aegis256X4},
  };
  for (const Case& c : accepted) {
    auto m = cipher_mode_from_str(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(*m, c.mode) << c.text;
  }
  // The separator must be used consistently and at every place, so aes256-gcm and aes-256_gcm are
  // both refused. Blanks are not trimmed, and none is not a name that can be chosen.
  for (const char* bad : {"aes256-gcm", "aes-256gcm", "None", "none", "aes-256_gcm", "aes_256-gcm", "aes 256 gcm",
                          "aegis128-l", "aegis-128_x2", "aes256gcm ", "", "aegis"}) {
    auto m = cipher_mode_from_str(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().kind(), TolveError::Kind::InvalidArgument);
    // The message repeats the input as it was given, including a trailing blank.
    EXPECT_EQ(m.error().to_string(), std::string("Invalid argument supplied: Unknown cipher name: ") + bad);
  }
}

TEST(CipherMode, NamesSizesAndDiskIds) {
  // The reserved size in each real row is the nonce plus a 16-byte tag, for example 12 + 16 = 28.
  // The ids do not follow the order of the rows: Aegis128L has 6 while Aegis256X2 has 4.
  struct Row {
    CipherMode m;
    const char* name;
    const char* debug;
    const char* standard;
    size_t key, nonce, reserved;
    uint8_t id;
  } rows[] = {
      {CipherMode::None, "None", "None", "None", 0, 0, 0, 0},
      {CipherMode::Aes128Gcm, "aes128gcm", "Aes128Gcm", "AES-128-GCM", 16, 12, 28, 1},
      {CipherMode::Aes256Gcm, "aes256gcm", "Aes256Gcm", "AES-256-GCM", 32, 12, 28, 2},
      {CipherMode::Aegis256, "aegis256", "Aegis256", "AEGIS-256", 32, 32, 48, 3},
      {CipherMode::Aegis128L, "aegis128l", "Aegis128L", "AEGIS-128L", 16, 16, 32, 6},
      {CipherMode::Aegis128X2, "aegis128x2", "Aegis128X2", "AEGIS-128X2", 16, 16, 32, 7},
      {CipherMode::Aegis128X4, "aegis128x4", "Aegis128X4", "AEGIS-128X4", 16, 16, 32, 8},
      {CipherMode::Aegis256X2, "aegis256x2", "Aegis256X2", "AEGIS-256X2", 32, 32, 48, 4},
      {CipherMode::Aegis256X4, "aegis256x4", "Aegis256X4", "AEGIS-256X4", 32, 32, 48, 5},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cipher_mode_name(r.m), r.name);
    EXPECT_EQ(cipher_mode_debug(r.m), r.debug);
    EXPECT_EQ(cipher_standard_name(r.m), r.standard);
    EXPECT_EQ(cipher_key_bytes(r.m), r.key);
    EXPECT_EQ(cipher_nonce_bytes(r.m), r.nonce);
    EXPECT_EQ(cipher_reserved_bytes(r.m), r.reserved);
    // These ids are written into page 1 of encrypted files, so changing one would make files
    // already written with that mode unreadable.
    EXPECT_EQ(cipher_disk_id(r.m), r.id);
    // Id 0 belongs to None and has no way back to a mode, so the reverse mapping is tested for the
    // real modes alone.
    if (r.id) {
      EXPECT_EQ(cipher_mode_from_disk_id(r.id), r.m);
      AtomicCipherMode a;
      a.set(r.m);
      EXPECT_EQ(a.get(), r.m);
    }
  }
  // The values just outside the valid range 1 to 8.
  EXPECT_FALSE(cipher_mode_from_disk_id(0));
  EXPECT_FALSE(cipher_mode_from_disk_id(9));
}

TEST(EncryptionKey, HexParsing) {
  std::string d64(64, 'a');
  // Blanks, tabs and newlines around the digits are dropped; the 64 digits left decode to 32 bytes
  // of 0xaa.
  auto k = EncryptionKey::from_hex_string("  \t" + d64 + "\n ");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(k->bytes()[0], 0xaa);
  // Unicode white space (no-break and ideographic spaces) is trimmed too.
  auto nbsp = EncryptionKey::from_hex_string("\xC2\xA0" + std::string(32, '0') + "\xE3\x80\x80\r");
  // The two-byte and three-byte UTF-8 spaces must be removed whole; a leftover byte would be
  // reported as an invalid character.
  ASSERT_TRUE(nbsp.has_value());
  EXPECT_EQ(nbsp->size(), 16u);
  auto k16 = EncryptionKey::from_hex_string("000102030405060708090A0B0c0D0e0F");
  ASSERT_TRUE(k16.has_value());
  EXPECT_EQ(k16->size(), 16u);
  EXPECT_EQ(k16->bytes()[15], 0x0f);

  // Positions count from the first character after trimming, so the g in the third-last kind of
  // input, two blanks and 0g, is at 1. An odd length is reported before the decoded size is
  // checked. A byte above 0x7f is shown as the character with that code: 0xC3 is printed in UTF-8
  // as C3 83.
  struct Bad {
    std::string text, message;
  } bad[] = {
      {std::string(62, '1'), "Hex string must decode to exactly 16 or 32 bytes, got 31"},
      {std::string(63, '1'), "Invalid hex string: Odd number of digits"},
      {"", "Hex string must decode to exactly 16 or 32 bytes, got 0"},
      {"00112233445566778899aabbccddeeXf", "Invalid hex string: Invalid character 'X' at position 30"},
      {"  0g", "Invalid hex string: Invalid character 'g' at position 1"},
      {"00 1", "Invalid hex string: Invalid character ' ' at position 2"},
      {"00\xC3\xA9", "Invalid hex string: Invalid character '\xC3\x83' at position 2"},
      {"\x01" + std::string(31, '0'), "Invalid hex string: Invalid character '\\u{1}' at position 0"},
  };
  for (const Bad& b : bad) {
    auto r = EncryptionKey::from_hex_string(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().kind(), TolveError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().text(), b.message);
  }
}

TEST(EncryptionKey, MaterialIsWipedAndNeverPrinted) {
  // Each pair of digits decodes to 0xcc, a pattern that is easy to look for both in memory and as
  // text.
  auto k = *EncryptionKey::from_hex_string(std::string(64, 'c'));
  EXPECT_EQ(k.debug(), "EncryptionKey(<32 bytes>)");
  auto ctx = EncryptionContext::create(CipherMode::Aegis256, k, 4096);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->debug(), "EncryptionContext { cipher_mode: Aegis256, page_size: 4096 }");
  EXPECT_EQ(ctx->debug().find("cc"), std::string::npos);

  // Destroy a key and a keyed cipher inside storage we own and look at the
  // bytes they leave behind.
  alignas(EncryptionKey) unsigned char key_store[sizeof(EncryptionKey)];
  // Placement new keeps the storage alive after the explicit destructor call, so the bytes the
  // destructor left can be inspected.
  auto* kp = new (key_store) EncryptionKey(k);
  kp->~EncryptionKey();
  alignas(Cipher) unsigned char cipher_store[sizeof(Cipher)];
  auto* cp = new (cipher_store) Cipher(ctx->cipher());
  cp->~Cipher();
  for (auto* store : {key_store, cipher_store}) {
    size_t size = store == key_store ? sizeof key_store : sizeof cipher_store;
    // Looks for two neighbouring 0xcc bytes, since a single one may turn up by chance in a pointer
    // or in unused bytes.
    for (size_t i = 0; i + 1 < size; i++) EXPECT_FALSE(store[i] == 0xcc && store[i + 1] == 0xcc) << i;
  }

  // Keys never reach the log, even at trace level.
  std::string logged;
  // Level and subscriber are shared by the whole process, so both are saved here and restored
  // below. The subscriber also refers to the local string and must not outlive it.
  auto prev_level = log::level();
  log::set_level(log::Level::Trace);
  auto prev = log::set_subscriber([&](log::Level, std::string_view m) { logged += std::string(m) + "\n"; });
  auto page = plain_page(4096, 48, 2);
  auto enc = ctx->encrypt_page(page, 2);
  ASSERT_TRUE(enc.has_value());
  ASSERT_TRUE(ctx->decrypt_page(*enc, 2).has_value());
  log::set_subscriber(prev);
  log::set_level(prev_level);
  // Proves that trace messages were really collected; without this the next check would pass on an
  // empty log.
  EXPECT_NE(logged.find("encrypting page 2"), std::string::npos);
  // Searches for the plain letters, so a log message containing a word such as success would fail
  // this check as well.
  EXPECT_EQ(logged.find("cc"), std::string::npos);
}

TEST(EncryptionContext, KeySizeMustMatchTheMode) {
  auto k16 = key_for(CipherMode::Aes128Gcm);
  auto r = EncryptionContext::create(CipherMode::Aes256Gcm, k16, 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TolveError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().text(), "Invalid key size for Aes256Gcm: expected 32 bytes, got 16");
  // None expects a key of 0 bytes, so a context for it cannot be made with a real key.
  r = EncryptionContext::create(CipherMode::None, k16, 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Invalid key size for None: expected 0 bytes, got 16");
  r = EncryptionContext::create(CipherMode::Aegis128X4, key_for(CipherMode::Aegis256), 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Invalid key size for Aegis128X4: expected 16 bytes, got 32");

  // The cipher checks the key length by itself, apart from the context, and reports it as a
  // CipherError with the standard name of the mode in place of the debug name.
  auto c = Cipher::create(CipherMode::Aegis128X4, key_for(CipherMode::Aegis256).bytes());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_tolve_error().to_string(), "Internal error: AEGIS-128X4 requires 16-byte key");
}

TEST(CipherError, ConvertsToInternalErrors) {
  struct Case {
    // The number given with InvalidKeySize is the length required, not the length received, as the
    // expected text shows.
    CipherError e;
    const char* text;
  } cases[] = {
      {CipherError(CipherError::Kind::InvalidKeySize, "AEGIS-256", 32), "AEGIS-256 requires 32-byte key"},
      {CipherError(CipherError::Kind::InvalidTagSize, "AES-128-GCM"), "Invalid tag size for AES-128-GCM"},
      {CipherError(CipherError::Kind::DecryptionFailed, "AES-256-GCM"), "AES-256-GCM decryption failed: invalid tag"},
      {CipherError(CipherError::Kind::CiphertextTooShort, "AEGIS-128L"), "Ciphertext too short for AEGIS-128L"},
  };
  for (const Case& c : cases) {
    TolveError e = c.e.to_tolve_error();
    EXPECT_EQ(e.kind(), TolveError::Kind::InternalError);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(c.e.to_string(), c.text);
  }
}

// AES-GCM answers agree with the published GCM test cases.
TEST(Cipher, AesGcmKnownAnswers) {
  struct Case {
    CipherMode m;
    size_t key_len;
    const char* ct;
    const char* tag;
  } cases[] = {
      {CipherMode::Aes128Gcm, 16, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {CipherMode::Aes256Gcm, 32, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key(c.key_len, 0), nonce(12, 0), pt(16, 0), ct(16);
    uint8_t tag[16];
    auto cipher = Cipher::create(c.m, key);
    ASSERT_TRUE(cipher.has_value());
    ASSERT_TRUE(cipher->seal(nonce, {}, pt, ct.data(), tag).has_value());
    // Room for two hex digits and the terminating zero.
    char buf[3];
    std::string hct, htag;
    for (uint8_t b : ct) snprintf(buf, 3, "%02x", b), hct += buf;
    for (uint8_t b : tag) snprintf(buf, 3, "%02x", b), htag += buf;
    EXPECT_EQ(hct, c.ct);
    EXPECT_EQ(htag, c.tag);
    Cipher copy = *cipher;  // a deep copy keeps working after the original is gone
    // Assigning an error destroys the cipher held here, so the copy is tested with its source
    // really gone.
    cipher = std::unexpected(CipherError(CipherError::Kind::InvalidTagSize, "x"));
    // Filled with ones so that an open that wrote nothing could not match the plaintext.
    std::vector<uint8_t> out(16, 1);
    ASSERT_TRUE(copy.open(nonce, {}, ct, tag, out.data()).has_value());
    EXPECT_EQ(out, pt);
  }
}

// Stored layout of page 1: engine header, the plain header bytes 16..99,
// ciphertext, tag, nonce; every other page: ciphertext, tag, nonce.
TEST(EncryptionContext, PageLayout) {
  // tag_at is the page size less the reserved bytes and nonce_at lies 16 bytes further: for
  // AES-GCM, 4096 - 28 = 4068 and 4068 + 16 = 4084, which leaves 12 bytes for the nonce.
  struct Case {
    CipherMode m;
    uint8_t id;
    size_t tag_at, nonce_at;
  } cases[] = {
      {CipherMode::Aes256Gcm, 2, 4068, 4084},  {CipherMode::Aes128Gcm, 1, 4068, 4084},
      {CipherMode::Aegis128L, 6, 4064, 4080},  {CipherMode::Aegis128X2, 7, 4064, 4080},
      {CipherMode::Aegis128X4, 8, 4064, 4080}, {CipherMode::Aegis256, 3, 4048, 4064},
      {CipherMode::Aegis256X2, 4, 4048, 4064}, {CipherMode::Aegis256X4, 5, 4048, 4064},
  };
  const size_t P = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(cipher_mode_debug(c.m));
    auto ctx = ctx_for(c.m);
    const size_t R = ctx.reserved_bytes();
    ASSERT_EQ(P - R, c.tag_at);
    for (uint64_t pgno : {1, 7}) {
      auto page = plain_page(P, R, pgno);
      auto stored = *ctx.encrypt_page(page, pgno);
      ASSERT_EQ(stored.size(), P);
      // The first 100 bytes of page 1 are the database header. They stay readable, so encryption
      // starts behind them; other pages are encrypted from their first byte.
      size_t body = pgno == 1 ? 100 : 0;
      if (pgno == 1) {
        // Five letters, a version byte of 0, the cipher id at offset 6 and nine zero bytes. This
        // header replaces the 16-byte SQLite magic.
        const uint8_t head[16] = {'Q', 'u', 'a', 'r', 'n', 0, c.id, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(stored.data(), head, 16));
        EXPECT_EQ(0, std::memcmp(stored.data() + 16, page.data() + 16, 84));
      }
      // Open the stored bytes with the cipher alone at the documented places.
      std::span<const uint8_t> s(stored);
      // The ciphertext has the length of the plaintext: for page 1 under AES-GCM that is 4068 -
      // 100 = 3968 bytes.
      std::vector<uint8_t> out(c.tag_at - body);
      // The associated data is the stored header, s.first(body), so it contains the engine's magic
      // and not the SQLite one. For other pages body is 0 and there is no associated data.
      ASSERT_TRUE(ctx.cipher()
                      .open(s.subspan(c.nonce_at), s.first(body), s.subspan(body, c.tag_at - body),
                            stored.data() + c.tag_at, out.data())
                      .has_value());
      EXPECT_EQ(0, std::memcmp(out.data(), page.data() + body, out.size()));
      // The ciphertext really hides the page.
      EXPECT_NE(0, std::memcmp(stored.data() + body, page.data() + body, 64));
    }
  }
}

// Round trips for every mode and page size, with a fresh nonce each write.
TEST(EncryptionContext, RoundTripAndFreshNonces) {
  for (CipherMode m : kModes) {
    // The smallest page size, a common one and the largest.
    for (size_t P : {512, 4096, 65536}) {
      SCOPED_TRACE(std::string(cipher_mode_debug(m)) + " " + std::to_string(P));
      auto ctx = ctx_for(m, P);
      const size_t R = ctx.reserved_bytes();
      for (uint64_t pgno : {1, 2, 1000000}) {
        auto page = plain_page(P, R, pgno);
        page[P - 1] = 0x77;  // the reserved tail is not stored
        auto a = *ctx.encrypt_page(page, pgno);
        // The same page encrypted twice must differ, since using a nonce again under the same key
        // would undermine these ciphers.
        auto b = *ctx.encrypt_page(page, pgno);
        EXPECT_NE(a, b);
        EXPECT_NE(0, std::memcmp(a.data() + P - cipher_nonce_bytes(m), b.data() + P - cipher_nonce_bytes(m),
                                 cipher_nonce_bytes(m)));
        // Decryption returns zeros in the reserved tail, so the expected page must have them too
        // before it is compared.
        page[P - 1] = 0;
        EXPECT_EQ(*ctx.decrypt_page(a, pgno), page);
        EXPECT_EQ(*ctx.decrypt_page(b, pgno), page);
      }
    }
  }
}

// Every stored byte of an encrypted page is covered: changing any one of
// them makes the read fail, with the header checks first for page 1.
TEST(EncryptionContext, EveryStoredByteIsAuthenticated) {
  // The smallest page size keeps this affordable, as one decryption is run for each byte of the
  // page.
  const size_t P = 512;
  for (CipherMode m : kModes) {
    SCOPED_TRACE(cipher_mode_debug(m));
    auto ctx = ctx_for(m, P);
    const std::string invalid_tag = std::string(cipher_standard_name(m)) + " decryption failed: invalid tag";
    for (uint64_t pgno : {1, 2}) {
      auto stored = *ctx.encrypt_page(plain_page(P, ctx.reserved_bytes(), pgno), pgno);
      for (size_t i = 0; i < P; i++) {
        auto t = stored;
        // Odd offsets get their lowest bit flipped and even ones their highest. Byte 5 therefore
        // turns from 0 into 1, the version named in the message below.
        t[i] ^= (i % 2) ? 0x01 : 0x80;
        // Filled with a nonzero value so that the clearing checked further down can be told from a
        // buffer that was not touched.
        std::vector<uint8_t> out(P, 0xAB);
        auto r = ctx.decrypt_page_into(t, pgno, out);
        ASSERT_FALSE(r.has_value()) << "byte " << i << " of page " << pgno;
        std::string expect = invalid_tag;
        // The header of page 1 is examined before the cipher runs, so damage there gets its own
        // message. From byte 16 on, page 1 fails by its tag like the other pages.
        if (pgno == 1 && i < 5) expect = "Invalid Quarn header: prefix mismatch";
        else if (pgno == 1 && i == 5) expect = "Unsupported Quarn header version: expected 0, got 1";
        else if (pgno == 1 && i >= 7 && i < 16) expect = "Invalid Quarn header: unused bytes must be zero";
        // Flipping the top bit of the cipher id gives an unknown id, such as 2 becoming 130. Its
        // message depends on the mode and is left to the test of cipher ids.
        if (!(pgno == 1 && i == 6)) {
          EXPECT_EQ(r.error().text(), expect) << i;
        }
        if (r.error().text() == invalid_tag) {
          EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError);
          // After a failed tag check the output must hold zeros and no trace of the decrypted
          // bytes, which were not proven genuine. On page 1 the check starts behind the readable
          // header.
          for (size_t j = (pgno == 1 ? 100 : 0); j < P - ctx.reserved_bytes(); j++) ASSERT_EQ(out[j], 0) << j;
        }
      }
    }
  }
}

// Pages of random bytes (page 1 with a well-formed engine header, so that
// they reach the cipher) are rejected with the cipher's error.
TEST(EncryptionContext, RandomStoredPagesAreRejected) {
  // A fixed seed gives the same pages on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (CipherMode m : kModes) {
    auto ctx = ctx_for(m, 1024);
    auto head = engine_header(m);
    for (int i = 0; i < 100; i++) {
      std::vector<uint8_t> page(1024);
      for (auto& b : page) b = static_cast<uint8_t>(rng());
      // Odd rounds test page 1 and even rounds a page from 2 to 100001.
      uint64_t pgno = i % 2 ? 1 : rng() % 100000 + 2;
      if (pgno == 1) std::copy(head.begin(), head.end(), page.begin());
      auto r = ctx.decrypt_page(page, pgno);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), std::string(cipher_standard_name(m)) + " decryption failed: invalid tag");
    }
  }
}

// One context serves several threads at once (reads in flight share it).
TEST(EncryptionContext, SharedAcrossThreads) {
  for (CipherMode m : {CipherMode::Aes256Gcm, CipherMode::Aegis128X2}) {
    auto ctx = ctx_for(m);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      // The context is shared by reference, which is the point of the test, while t is copied
      // because the loop changes it while threads run.
      threads.emplace_back([&, t] {
        for (uint64_t i = 0; i < 40; i++) {
          // Every third round uses page 1 and its header path; the others get numbers of their
          // own, for example thread 2 in round 4 uses 206.
          uint64_t pgno = i % 3 == 0 ? 1 : t * 100 + i + 2;
          auto page = plain_page(4096, ctx.reserved_bytes(), pgno);
          auto enc = ctx.encrypt_page(page, pgno);
          // A failed encryption is carried on as a failed result, so both kinds of failure are
          // counted in one place.
          auto dec = enc ? ctx.decrypt_page(*enc, pgno) : Result<std::vector<uint8_t>>(Err(enc.error()));
          if (!dec || *dec != page) failures++;
        }
      });
    }
    // Joined before the counter is read and before ctx, which the threads refer to, goes out of
    // scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << cipher_mode_debug(m);
  }
}

TEST(EncryptionContext, Page1CipherIdChecks) {
  const size_t P = 4096;
  auto ctx = ctx_for(CipherMode::Aes256Gcm, P);
  auto stored = *ctx.encrypt_page(plain_page(P, 28, 1), 1);
  // Byte 6 holds the cipher id. The value 3 is a known id of another mode, so it is reported as a
  // mismatch; the values below name no mode and give a different error kind.
  stored[6] = 3;
  auto r = ctx.decrypt_page(stored, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError);
  EXPECT_EQ(r.error().text(), "Cipher mode mismatch: expected Aes256Gcm (ID 2), got Aegis256 (ID 3)");
  for (uint8_t bad : {0, 9, 255}) {
    stored[6] = bad;
    r = ctx.decrypt_page(stored, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TolveError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().text(), "Unknown cipher ID: " + std::to_string(bad));
  }
  // A plain database read with a key has no engine header.
  auto plain = plain_page(P, 28, 1);
  r = ctx.decrypt_page(plain, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Invalid Quarn header: prefix mismatch");
  // Nor can a page 1 without the database header be encrypted: the image
  // may come from outside (a raw log frame), so it is an error, not a stop.
  auto headless = plain_page(P, 28, 1);
  // Breaks the first letter of the SQLite magic. Since encryption drops these 16 bytes and stores
  // the engine header instead, a page without them could not be restored faithfully.
  headless[0] = 'X';
  auto e = ctx.encrypt_page(headless, 1);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "Page 1 must start with SQLite header");
}

TEST(EncryptionContext, WrongKeyFailsAuthentication) {
  for (CipherMode m : kModes) {
    // The two keys have the same length and differ in content: 1, 2, 3 and so on against 2, 3, 4
    // and so on.
    auto writer = ctx_for(m, 4096, 1), reader = ctx_for(m, 4096, 2);
    // Page 1 passes its header checks here because the cipher id matches, so even there the tag is
    // what exposes the wrong key.
    for (uint64_t pgno : {1, 5}) {
      auto stored = *writer.encrypt_page(plain_page(4096, writer.reserved_bytes(), pgno), pgno);
      auto r = reader.decrypt_page(stored, pgno);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "Internal error: " + std::string(cipher_standard_name(m)) + " decryption failed: invalid tag");
    }
  }
}

TEST(EncryptionContext, RawAeadWithAssociatedData) {
  for (CipherMode m : kModes) {
    SCOPED_TRACE(cipher_mode_debug(m));
    auto ctx = ctx_for(m);
    const std::string name(cipher_standard_name(m));
    std::vector<uint8_t> msg = {'l', 'o', 'g', ' ', 'r', 'e', 'c'}, ad = {9, 8, 7};
    auto [ct, nonce] = *ctx.encrypt_raw_with_ad(msg, ad);
    // The tag is appended to the ciphertext, 7 + 16 = 23 bytes here, whereas the nonce is handed
    // back separately and must be kept by the caller.
    EXPECT_EQ(ct.size(), msg.size() + 16);
    EXPECT_EQ(nonce.size(), cipher_nonce_bytes(m));
    EXPECT_EQ(*ctx.decrypt_raw_with_ad(ct, nonce, ad), msg);
    // An empty message is valid and consists of the tag alone.
    auto empty = *ctx.encrypt_raw_with_ad({}, {});
    EXPECT_TRUE(ctx.decrypt_raw_with_ad(empty.first, empty.second, {})->empty());

    // Holds old content so that the failing call can be seen to empty it; a caller that overlooks
    // the error finds no stale bytes.
    std::vector<uint8_t> out = {1, 2, 3};
    auto other_ad = ad;
    other_ad[0] ^= 1;
    auto r = ctx.decrypt_raw_with_ad_into(ct, nonce, other_ad, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), name + " decryption failed: invalid tag");
    EXPECT_TRUE(out.empty());

    std::vector<uint8_t> short_nonce(nonce.begin(), nonce.end() - 1);
    r = ctx.decrypt_raw_with_ad_into(ct, short_nonce, ad, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Invalid nonce size for " + name + ": expected " +
                                    std::to_string(cipher_nonce_bytes(m)) + ", got " +
                                    std::to_string(short_nonce.size()));
    // One byte less than a tag, so there is nothing to verify, and the length must be checked
    // before the tag is split off.
    std::vector<uint8_t> too_short(15);
    r = ctx.decrypt_raw_with_ad_into(too_short, nonce, ad, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TolveError::Kind::InternalError);
    EXPECT_EQ(r.error().text(), "Ciphertext too short for " + name);

    // The same vector is used after the failures above; a successful call sizes it to the message.
    ASSERT_TRUE(ctx.decrypt_raw_with_ad_into(ct, nonce, ad, out).has_value());
    EXPECT_EQ(out, msg);
  }
}

}  // namespace

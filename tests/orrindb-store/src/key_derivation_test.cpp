// Passphrase keys: the passphrase rule, the KDF sidecar as written and as
// read (hostile text included), the key against the argon2 command, and two
// openers racing on a new memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "orrindb-store/src/key_derivation.h"
#include "tests/orrindb-store/src/store_test_util.h"

namespace {

using namespace store_test;
using orrindb_store::EncryptionKey;
using orrindb_store::hex32;
using orrindb_store::KdfParams;
using orrindb_store::parse_kdf_sidecar;
namespace fs = std::filesystem;

// What a crypto error prints before its message; the tests compare the whole text, prefix
// included.
constexpr const char* kCry = "CRY-E001: crypto error: ";

std::string slurp(const std::string& p) {
  auto b = db_test::read_file(p);
  return std::string(b.begin(), b.end());
}
void put(const std::string& p, const std::string& text) { db_test::write_file(p, {text.begin(), text.end()}); }

// Inside single quotes the shell takes every character as it is except the quote itself. Each
// quote therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The raw key of Debian's argon2 command for the same inputs, as hex.
std::string argon2_command(const std::string& passphrase, const std::string& salt, uint32_t t, uint32_t m,
                           uint32_t p) {
  // printf %s sends the passphrase without a newline, which would otherwise count as part of it.
  // The command takes the memory in KiB with -k, and -l 32 -r prints a 32-byte key as bare hex.
  // Error output joins the text, so that a failure can be read in the test's message.
  const std::string cmd = "printf %s " + shell_quote(passphrase) + " | argon2 " + shell_quote(salt) +
                          " -id -t " + std::to_string(t) + " -k " + std::to_string(m) + " -p " +
                          std::to_string(p) + " -l 32 -r 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose waits for the command and gives its status, so a missing argon2 is reported here with
    // the shell's own words.
    EXPECT_EQ(pclose(f), 0) << cmd << ": " << out << " (the argon2 command comes with scripts/install-deps.sh)";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool lower_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "v1 argon2id ", a fresh salt in lower-case hex, and the written costs.
bool new_sidecar_line(std::string_view s) {
  constexpr std::string_view head = "v1 argon2id ", tail = " 19456 2 1\n";
  // The length is checked first: it keeps head and tail from overlapping and the substr below
  // within the text. The 32 digits are a 16-byte salt.
  return s.size() == head.size() + 32 + tail.size() && s.starts_with(head) && s.ends_with(tail) &&
         lower_hex(s.substr(head.size(), 32), 32);
}

// A failed derivation is reported and gives "", which matches no real key, so the caller's
// comparison does not need a check of its own.
std::string derive_hex(const std::string& path, const std::string& passphrase) {
  auto k = OrrinDB::derive_key_for(path, passphrase);
  EXPECT_TRUE(k) << k.error().to_string();
  return k ? hex32(*k) : "";
}

TEST(KeyDerivation, BlankPassphrasesAreRefusedBeforeAnySidecar) {
  TempDir dir;
  const std::string path = dir / "m.db";
  // The last one is the ideographic space, so blank means Unicode whitespace and not just the
  // ASCII kind.
  for (std::string blank : {"", "   ", "\t\n", "\u3000"}) {
    auto k = OrrinDB::derive_key_for(path, blank);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), orrindb_core::OrrinDbError::Kind::Crypto);
    EXPECT_EQ(k.error().to_string(), std::string(kCry) + "passphrase must not be empty or whitespace-only");
  }
  // One check after the loop covers all four refusals, since a sidecar written by an earlier one
  // would still be there.
  EXPECT_FALSE(fs::exists(path + ".kdf"));
  // Blanks around a word are part of the password, not trimmed away.
  EXPECT_NE(derive_hex(path, " word "), derive_hex(path, "word"));
}

TEST(KeyDerivation, FirstDerivationWritesTheSidecarLaterOnesOnlyReadIt) {
  TempDir dir;
  const std::string path = dir / "m.db";
  const std::string key = derive_hex(path, "correct horse");
  EXPECT_TRUE(lower_hex(key, 64)) << key;
  const std::string sidecar = slurp(path + ".kdf");
  EXPECT_TRUE(new_sidecar_line(sidecar)) << sidecar;
  // Inode and modification time are kept as well as the text: a rewrite with the same content
  // would pass a comparison of the text, but moves the time, and a replacement by rename changes
  // the inode.
  struct stat before {};
  ASSERT_EQ(::stat((path + ".kdf").c_str(), &before), 0);

  EXPECT_EQ(derive_hex(path, "correct horse"), key);
  EXPECT_NE(derive_hex(path, "correct horsf"), key);
  struct stat after {};
  ASSERT_EQ(::stat((path + ".kdf").c_str(), &after), 0);
  EXPECT_EQ(slurp(path + ".kdf"), sidecar);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // Another memory gets another salt, so the same passphrase another key.
  EXPECT_NE(derive_hex(dir / "n.db", "correct horse"), key);
  EXPECT_NE(slurp(dir / "n.db.kdf"), sidecar);

  // A bare file name: the sidecar lands in the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked. derive_hex does not throw or return early on a failed derivation, so the restoring
  // line is reached then too.
  fs::current_path(dir / "");
  EXPECT_EQ(derive_hex("bare.db", "correct horse").size(), 64u);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir / "bare.db.kdf"));
}

TEST(KeyDerivation, KeyIsArgon2idAsTheArgon2CommandComputesIt) {
  TempDir dir;
  struct Case {
    std::string passphrase, salt;
    uint32_t m, t, p;
  };
  // The salts are printable because the argon2 command takes them as an argument; the sidecar
  // holds the same 16 characters as 32 hex digits, "abcd" as 61626364. The first two rows use the
  // costs of a new sidecar, the third has two lanes and a passphrase beyond ASCII, and the last
  // has the smallest costs the parser accepts.
  const std::vector<Case> cases = {
      {"correct horse battery staple", "abcdefghijklmnop", 19456, 2, 1},
      {" spaced ", "0123456789ABCDEF", 19456, 2, 1},
      {"p\xc3\xa4sswort \xe2\x9c\x93", "saltsaltsaltsalt", 64, 3, 2},
      {"x", "~~~~~~~~~~~~~~~~", 8, 1, 1},
  };
  for (const auto& c : cases) {
    // Memory cost and the first two salt characters give each case its own file, such as
    // m19456ab.db and m1945601.db, so no case meets another's sidecar.
    const std::string path = dir / ("m" + std::to_string(c.m) + c.salt.substr(0, 2) + ".db");
    // Written before the derivation, which then takes salt and costs from it. The file's order is
    // memory, time, lanes, while argon2_command takes time before memory.
    put(path + ".kdf", "v1 argon2id " + orrindb_core::to_hex(std::span(reinterpret_cast<const uint8_t*>(c.salt.data()),
                                                                         c.salt.size())) +
                           " " + std::to_string(c.m) + " " + std::to_string(c.t) + " " + std::to_string(c.p) + "\n");
    EXPECT_EQ(derive_hex(path, c.passphrase), argon2_command(c.passphrase, c.salt, c.t, c.m, c.p)) << c.passphrase;
  }
}

TEST(KeyDerivation, SidecarTextsAsTheParserReadsThem) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  KdfParams want;
  // Byte i is i times 0x11, giving 00, 11, 22 up to ff for i = 15, the bytes that the hex text
  // above spells out.
  for (size_t i = 0; i < want.salt.size(); ++i) want.salt[i] = static_cast<uint8_t>(i * 0x11);
  want.memory_kib = 19456;
  want.time_cost = 2;
  want.parallelism = 1;
  const std::string malformed = "malformed KDF sidecar: /x/m.db.kdf";
  struct Case {
    std::string text;
    std::string error;  // empty: parses to `want` (or `params` when set)
    std::optional<KdfParams> params = {};
  };
  auto with = [&](uint32_t m, uint32_t t, uint32_t p) {
    KdfParams k = want;
    k.memory_kib = m, k.time_cost = t, k.parallelism = p;
    return k;
  };
  // The rows show an order of checks. The number of words comes first: without a salt there are
  // five and the text is malformed. A salt of 7 digits is odd, and positions count from 0, so the
  // x in 001x is at 3. 4294967296 is one more than a uint32_t holds, and 99999999999x overflows
  // before its x is reached. Memory may be 8 to 1048576, time and lanes 1 to 16. The \x01 literal
  // is split because the digits after it would otherwise belong to the escape.
  const std::vector<Case> cases = {
      {"v1 argon2id " + salt + " 19456 2 1\n", ""},
      {"\t v1\t\targon2id  " + salt + "\n\n19456   2\t1", ""},
      {"v1 argon2id 00112233445566778899AABBCCDDEEFF 19456 2 1", ""},
      {"v1 argon2id " + salt + " +19456 +2 +1", ""},
      {"v1 argon2id " + salt + " 8 1 1", "", with(8, 1, 1)},
      {"v1 argon2id " + salt + " 1048576 16 16", "", with(1048576, 16, 16)},
      {"", malformed},
      {"v1 argon2id 19456 2 1", malformed},
      {"v1 argon2id " + salt + " 19456 2 1 extra", malformed},
      {"v2 argon2id " + salt + " 19456 2 1", malformed},
      {"v1 argon2i " + salt + " 19456 2 1", malformed},
      {"v1 argon2id 0011223 19456 2 1", "Odd number of digits"},
      {"v1 argon2id 001x2233445566778899aabbccddeeff 19456 2 1", "Invalid character 'x' at position 3"},
      {"v1 argon2id 00'12233445566778899aabbccddeeff 19456 2 1", "Invalid character '\\'' at position 2"},
      {"v1 argon2id 00\x01" "12233445566778899aabbccddeeff 19456 2 1", "Invalid character '\\u{1}' at position 2"},
      {"v1 argon2id 00112233445566778899aabbccddee 19456 2 1", "KDF salt has wrong length"},
      {"v1 argon2id " + salt + "00 19456 2 1", "KDF salt has wrong length"},
      {"v1 argon2id " + salt + " 19456 two 1", "invalid digit found in string"},
      {"v1 argon2id " + salt + " -1 2 1", "invalid digit found in string"},
      {"v1 argon2id " + salt + " + 2 1", "invalid digit found in string"},
      {"v1 argon2id " + salt + " 4294967296 2 1", "number too large to fit in target type"},
      {"v1 argon2id " + salt + " 99999999999x 2 1", "number too large to fit in target type"},
      {"v1 argon2id " + salt + " 7 2 1", "KDF parameters out of range"},
      {"v1 argon2id " + salt + " 1048577 2 1", "KDF parameters out of range"},
      {"v1 argon2id " + salt + " 19456 0 1", "KDF parameters out of range"},
      {"v1 argon2id " + salt + " 19456 17 1", "KDF parameters out of range"},
      {"v1 argon2id " + salt + " 19456 2 0", "KDF parameters out of range"},
      {"v1 argon2id " + salt + " 19456 2 17", "KDF parameters out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse_kdf_sidecar(c.text, "/x/m.db.kdf");
    // An empty error text marks a row that must parse; it is compared with its own params if it
    // has them, otherwise with the common ones.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.params.value_or(want)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), kCry + c.error) << c.text;
    }
  }
}

TEST(KeyDerivation, SidecarFaultsFailTheDerivationAndLeaveTheFile) {
  TempDir dir;
  const std::string path = dir / "m.db";
  const std::string salt = "00112233445566778899aabbccddeeff";
  // Passes the range check, but Argon2 needs 8 KiB per lane.
  put(path + ".kdf", "v1 argon2id " + salt + " 8 2 2\n");
  // Two lanes need 16 KiB and the sidecar grants 8. Each number is within its own range, so the
  // message is the one for Argon2's memory rule and not "KDF parameters out of range".
  auto k = OrrinDB::derive_key_for(path, "pw");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(), std::string(kCry) + "memory cost is too small");

  // A half-written sidecar is never replaced: the caller repairs it.
  put(path + ".kdf", "v1 argon2id 0011");
  k = OrrinDB::derive_key_for(path, "pw");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(), std::string(kCry) + "malformed KDF sidecar: " + path + ".kdf");
  EXPECT_EQ(slurp(path + ".kdf"), "v1 argon2id 0011");

  // A directory where the sidecar should be: the operating system's text.
  fs::create_directory(dir / "d.db.kdf");
  k = OrrinDB::derive_key_for(dir / "d.db", "pw");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(), std::string(kCry) + "Is a directory");

  // A FIFO in its place fails instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "f.db.kdf").c_str(), 0666), 0);
  k = OrrinDB::derive_key_for(dir / "f.db", "pw");
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().to_string().starts_with(std::string(kCry) + "malformed KDF sidecar: ")) << k.error().to_string();

  // A sidecar that cannot be created.
  k = OrrinDB::derive_key_for(dir / "missing/m.db", "pw");
  // The derivation does not create the missing directory; the system's error for the sidecar is
  // passed on.
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(), std::string(kCry) + "No such file or directory");

  // A huge file beside the memory is refused without reading it all.
  put(dir / "big.db.kdf", "v1 argon2id " + salt + " 19456 2 1" + std::string(100'000, ' '));
  // The line itself is valid and the parser takes trailing whitespace, as the newline rows above
  // show. The refusal therefore comes from the file's size, not from its words.
  k = OrrinDB::derive_key_for(dir / "big.db", "pw");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(), std::string(kCry) + "malformed KDF sidecar: " + dir / "big.db.kdf");
}

TEST(KeyDerivation, RacingOpenersOfANewMemoryAgreeOnOneSalt) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir / "m.db";
    constexpr int kOpeners = 4;
    // One slot for each thread, made before the threads start, so they write without a lock and
    // the vector does not move. A slot that no thread filled would keep "unset" and fail the
    // comparison of messages below.
    std::vector<orrindb_store::Result<EncryptionKey>> first(kOpeners, std::unexpected(orrindb_core::OrrinDbError::internal("unset")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i)
      threads.emplace_back([&, i] { first[i] = OrrinDB::derive_key_for(path, "shared secret"); });
    for (auto& t : threads) t.join();
    // Derived after every opener is done, when the sidecar is complete; this is the key that each
    // successful opener must have got.
    const std::string key = derive_hex(path, "shared secret");
    int won = 0;
    for (auto& r : first) {
      if (r) {
        EXPECT_EQ(hex32(*r), key);
        ++won;
      } else {
        // A loser that read the winner's sidecar half-written; its retry
        // (above) gets the winner's key.
        const std::string e = r.error().to_string();
        EXPECT_EQ(e, std::string(kCry) + "malformed KDF sidecar: " + path + ".kdf");
      }
    }
    // The opener that created the sidecar must succeed. If all of them failed, the race would have
    // left the new memory without an owner of its salt.
    EXPECT_GE(won, 1);
    // The file must be one whole line, not a mixture of what several openers wrote.
    EXPECT_TRUE(new_sidecar_line(slurp(path + ".kdf")));
  }
}

TEST(KeyDerivation, KeyHoldersZeroTheirBytesWhenTheyGo) {
  EncryptionKey key;
  // The bytes run upward from a0, all different and none zero, so neither cleared memory nor a
  // repeated filler byte can look like the key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  auto holds_key = [&](const unsigned char* bytes, size_t n) {
    // std::search gives the end when it finds nothing. It looks for the whole key in one piece, so
    // a partly cleared key counts as gone.
    return std::search(bytes, bytes + n, key.begin(), key.end()) != bytes + n;
  };
  {
    // The object is built inside a plain buffer that outlives it, so its bytes can still be looked
    // at after the destructor has run. alignas gives the buffer the alignment that placement new
    // requires.
    alignas(OrrinDbOptions) unsigned char raw[sizeof(OrrinDbOptions)];
    auto* o = new (raw) OrrinDbOptions(OrrinDbOptions::defaults());
    o->encryption_key = key;
    // Shows first that the key lies within the object itself. Without this the check after the
    // destructor would also pass if the key were stored elsewhere.
    ASSERT_TRUE(holds_key(raw, sizeof raw));
    // An object made by placement new is not destroyed by itself at the end of the block, so the
    // destructor is called by hand.
    o->~OrrinDbOptions();
    EXPECT_FALSE(holds_key(raw, sizeof raw));
  }
  {
    // Options without a key assigned over options with one.
    alignas(OrrinDbOptions) unsigned char raw[sizeof(OrrinDbOptions)];
    auto* o = new (raw) OrrinDbOptions(OrrinDbOptions::defaults());
    o->encryption_key = key;
    *o = OrrinDbOptions::defaults();
    EXPECT_FALSE(o->encryption_key);
    // An empty optional does not prove the bytes are gone, since std::optional may leave them in
    // its storage when it is reset. The buffer is searched while the object still lives, so it is
    // the assignment that must have cleared them.
    EXPECT_FALSE(holds_key(raw, sizeof raw));
    o->~OrrinDbOptions();
  }
  {
    alignas(orrindb_store::KeyCopy) unsigned char raw[sizeof(orrindb_store::KeyCopy)];
    // The same check for the holder of a single key: present after construction, gone after
    // destruction, while the caller's own key stays as it was.
    auto* c = new (raw) orrindb_store::KeyCopy(key);
    ASSERT_TRUE(holds_key(raw, sizeof raw));
    c->~KeyCopy();
    EXPECT_FALSE(holds_key(raw, sizeof raw));
  }
}

}  // namespace

/*
 * Encrypts and decrypts database pages and separate byte strings, with AES-GCM through OpenSSL or
 * with the AEGIS family. The kModes table supplies the names, sizes and disk ids that the rest
 * looks up by mode. Key text or raw bytes become an EncryptionKey, EncryptionContext::create makes
 * a keyed Cipher from it, and page and raw calls then go through Cipher::seal and Cipher::open.
 * Encryption draws a fresh random nonce and stores or returns it beside the tag, since decryption
 * needs both. Page 1 differs from the others: its first 100 bytes stay readable and are
 * authenticated instead of encrypted.
 */
#include "quarn_core/storage/encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>

#include <fmt/core.h>

#include "quarn_core/invariant.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/aegis.h"

namespace quarn_core::storage {
namespace {

// One row of kModes. The sizes are in bytes, and disk_id is the number that page 1 records for the
// mode.
struct ModeInfo {
  std::string_view name;
  std::string_view debug;
  std::string_view standard;
  // The other two accepted spellings of the name.
  std::string_view hyphen;
  std::string_view underscore;
  uint8_t key_bytes, nonce_bytes, tag_bytes, disk_id;
};

// The row index is the numeric value of CipherMode, so rows and enum must keep the same order. The
// disk ids follow an order of their own (row 7, aegis256x2, has id 4) and are stored in files:
// changing one would make existing databases fail the mode check in decrypt_page_into.
constexpr ModeInfo kModes[kCipherModeCount] = {
    {"None", "None", "None", "", "", 0, 0, 0, 0},
    {"aes128gcm", "Aes128Gcm", "AES-128-GCM", "aes-128-gcm", "aes_128_gcm", 16, 12, 16, 1},
    {"aes256gcm", "Aes256Gcm", "AES-256-GCM", "aes-256-gcm", "aes_256_gcm", 32, 12, 16, 2},
    {"aegis256", "Aegis256", "AEGIS-256", "aegis-256", "aegis_256", 32, 32, 16, 3},
    {"aegis128l", "Aegis128L", "AEGIS-128L", "aegis-128l", "aegis_128l", 16, 16, 16, 6},
    {"aegis128x2", "Aegis128X2", "AEGIS-128X2", "aegis-128x2", "aegis_128x2", 16, 16, 16, 7},
    {"aegis128x4", "Aegis128X4", "AEGIS-128X4", "aegis-128x4", "aegis_128x4", 16, 16, 16, 8},
    {"aegis256x2", "Aegis256X2", "AEGIS-256X2", "aegis-256x2", "aegis_256x2", 32, 32, 16, 4},
    {"aegis256x4", "Aegis256X4", "AEGIS-256X4", "aegis-256x4", "aegis_256x4", 32, 32, 16, 5},
};

const ModeInfo& info(CipherMode m) {
  auto i = static_cast<size_t>(m);
  // Modes are made only from the names table or the enum.
  if (i >= kCipherModeCount) invariant_broken(fmt::format("Invalid CipherMode discriminant: {}", i));
  return kModes[i];
}

bool is_aes_gcm(CipherMode m) { return m == CipherMode::Aes128Gcm || m == CipherMode::Aes256Gcm; }

// Translates to the AEGIS code's own enum by name, so the two enums need not share numbering.
aegis::Variant aegis_variant(CipherMode m) {
  switch (m) {
    case CipherMode::Aegis256: return aegis::Variant::Aegis256;
    case CipherMode::Aegis128L: return aegis::Variant::Aegis128L;
    case CipherMode::Aegis128X2: return aegis::Variant::Aegis128X2;
    case CipherMode::Aegis128X4: return aegis::Variant::Aegis128X4;
    case CipherMode::Aegis256X2: return aegis::Variant::Aegis256X2;
    case CipherMode::Aegis256X4: return aegis::Variant::Aegis256X4;
    default:  // callers ask is_aes_gcm() first; every other mode is AEGIS
      invariant_broken(fmt::format("not an AEGIS mode: {}", cipher_mode_debug(m)));
  }
}

constexpr uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr uint8_t kEnginePrefix[5] = {'Q', 'u', 'a', 'r', 'n'};
constexpr uint8_t kEngineHeaderVersion = 0;
// The database header at the start of page 1, left unencrypted on disk and passed to the cipher as
// associated data.
constexpr size_t kHeaderBytes = 100;

// Length of the Unicode white-space character (UTF-8) starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;   // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;   // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;   // U+3000
  return 0;
}

std::string_view trim_spaces(std::string_view s) {
  while (size_t n = space_at(s, 0)) s.remove_prefix(n);
  for (;;) {
    size_t n = 0;
    // A character is recognised from its first byte, so the end is probed with suffixes of 1, 2
    // and 3 bytes. The match has to cover the suffix exactly: for U+00A0 only the 2-byte suffix
    // starting at 0xC2 counts.
    for (size_t len : {1, 2, 3})
      if (s.size() >= len && space_at(s, s.size() - len) == len) n = len;
    if (!n) return s;
    s.remove_suffix(n);
  }
}

// Returns -1 for anything but a hex digit; 0 is a valid digit, so callers test for a negative
// value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as a quoted character, the byte read as a Latin-1 code point.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case 0: return "'\\0'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // U+0080..U+00FF as UTF-8.
  std::string s = "'";
  // For 0xe9 the lead byte is 0xc0 | 3 = 0xc3 and the second is 0x80 | 0x29 = 0xa9.
  s += static_cast<char>(0xc0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3f));
  s += "'";
  return s;
}

// Lets seal and open return early from any step without leaking the per-operation context.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A per-operation copy of the keyed template: the template itself is never
// mutated, so one Cipher may serve several threads.
CtxPtr gcm_op_ctx(const EVP_CIPHER_CTX* tmpl, const uint8_t* nonce, int enc) {
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CIPHER_CTX_copy(c.get(), tmpl) != 1) return nullptr;
  // Null cipher and key arguments keep those copied from the template, so only the nonce and the
  // direction are set. The nonce length is not set either: GCM's default of 12 bytes applies,
  // which is what both AES rows of kModes declare.
  if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, nullptr, nonce, enc) != 1) return nullptr;
  return c;
}

// EVP lengths are ints; feed large inputs in chunks.
bool gcm_update(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t len) {
  // 2^30 fits in an int, so the cast below cannot overflow.
  constexpr size_t kChunk = size_t{1} << 30;
  while (len) {
    size_t n = len < kChunk ? len : kChunk;
    int outl = 0;
    // A null `out` makes OpenSSL take the input as associated data, which is how seal and open
    // pass `ad`. Empty input never gets here and succeeds without a call.
    if (EVP_CipherUpdate(c, out, &outl, in, static_cast<int>(n)) != 1) return false;
    if (out) out += outl;
    in += n;
    len -= n;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Modes

Result<CipherMode> cipher_mode_from_str(std::string_view name) {
  // Only ASCII letters are folded, independent of the locale: "AES-256-GCM" becomes "aes-256-gcm"
  // and matches the hyphen spelling of row 2.
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Starting at 1 leaves out the None row, so "none" is an unknown cipher name.
  for (int i = 1; i < kCipherModeCount; i++) {
    const ModeInfo& m = kModes[i];
    if (lower == m.name || lower == m.hyphen || lower == m.underscore) return static_cast<CipherMode>(i);
  }
  return Err(TolveError::invalid_argument(fmt::format("Unknown cipher name: {}", name)));
}

std::string_view cipher_mode_name(CipherMode m) { return info(m).name; }
std::string_view cipher_mode_debug(CipherMode m) { return info(m).debug; }
std::string_view cipher_standard_name(CipherMode m) { return info(m).standard; }
size_t cipher_key_bytes(CipherMode m) { return info(m).key_bytes; }
size_t cipher_nonce_bytes(CipherMode m) { return info(m).nonce_bytes; }
size_t cipher_tag_bytes(CipherMode m) { return info(m).tag_bytes; }
// The bytes a page gives up at its end: 16 + 12 = 28 for AES-GCM, 16 + 32 = 48 for the AEGIS-256
// modes and 16 + 16 = 32 for the AEGIS-128 ones.
size_t cipher_reserved_bytes(CipherMode m) { return info(m).tag_bytes + info(m).nonce_bytes; }
uint8_t cipher_disk_id(CipherMode m) { return info(m).disk_id; }

// Searches the rows because ids are not row numbers: id 4 gives row 7. Id 0 belongs to None, which
// the loop skips, so it yields nullopt like an unknown id.
std::optional<CipherMode> cipher_mode_from_disk_id(uint8_t id) {
  for (int i = 1; i < kCipherModeCount; i++)
    if (kModes[i].disk_id == id) return static_cast<CipherMode>(i);
  return std::nullopt;
}

CipherMode AtomicCipherMode::get() const {
  uint8_t v = v_.load(std::memory_order_acquire);
  // Only set() stores it, from the enum.
  if (v >= kCipherModeCount) invariant_broken(fmt::format("Invalid CipherMode discriminant: {}", v));
  return static_cast<CipherMode>(v);
}

// Builds the bytes that replace the SQLite magic on disk: prefix, version in byte 5, cipher id in
// byte 6. The rest stay zero from the initialiser, and decrypt_page_into rejects a page where they
// are not.
std::array<uint8_t, kEngineHeaderBytes> engine_header(CipherMode m) {
  std::array<uint8_t, kEngineHeaderBytes> h{};
  std::memcpy(h.data(), kEnginePrefix, sizeof kEnginePrefix);
  h[5] = kEngineHeaderVersion;
  h[6] = cipher_disk_id(m);
  return h;
}

// ---------------------------------------------------------------------------
// Keys

Result<EncryptionKey> EncryptionKey::from_hex_string(std::string_view hex) {
  // Surrounding white space is dropped first, so the position in the error below counts from the
  // first remaining character.
  hex = trim_spaces(hex);
  // With an even length settled here, the decoding loop can read digit 2 * i + 1 without a bounds
  // check.
  if (hex.size() % 2 != 0)
    return Err(TolveError::invalid_argument("Invalid hex string: Odd number of digits"));
  for (size_t i = 0; i < hex.size(); i++) {
    auto c = static_cast<unsigned char>(hex[i]);
    if (hex_value(c) < 0)
      return Err(TolveError::invalid_argument(
          fmt::format("Invalid hex string: Invalid character {} at position {}", quoted_char(c), i)));
  }
  size_t n = hex.size() / 2;
  // 32 digits give a 16-byte key and 64 digits a 32-byte one. Whether the length suits the chosen
  // mode is checked later, in EncryptionContext::create.
  if (n != 16 && n != 32)
    return Err(TolveError::invalid_argument(
        fmt::format("Hex string must decode to exactly 16 or 32 bytes, got {}", n)));
  EncryptionKey k;
  // Each pair is high digit first: "3f" gives 3 << 4 | 15 = 0x3f.
  for (size_t i = 0; i < n; i++)
    k.bytes_[i] = static_cast<uint8_t>(hex_value(static_cast<unsigned char>(hex[2 * i])) << 4 |
                                       hex_value(static_cast<unsigned char>(hex[2 * i + 1])));
  k.len_ = n;
  return k;
}

Result<EncryptionKey> EncryptionKey::from_bytes(std::span<const uint8_t> bytes) {
  // This check also bounds the copy into the key's fixed array.
  if (bytes.size() != 16 && bytes.size() != 32)
    return Err(TolveError::invalid_argument(fmt::format("encryption key must be 16 or 32 bytes, got {}", bytes.size())));
  EncryptionKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), bytes.size());
  k.len_ = bytes.size();
  return k;
}

EncryptionKey::EncryptionKey(const EncryptionKey& o) : bytes_(o.bytes_), len_(o.len_) {}

EncryptionKey& EncryptionKey::operator=(const EncryptionKey& o) {
  bytes_ = o.bytes_;
  len_ = o.len_;
  return *this;
}

// Wipes the whole array, not just len_ bytes. OPENSSL_cleanse is used because a compiler may drop
// a plain memset on an object that is about to die.
EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string EncryptionKey::debug() const { return fmt::format("EncryptionKey(<{} bytes>)", len_); }

// ---------------------------------------------------------------------------
// Cipher errors

std::string CipherError::to_string() const { return std::string(to_tolve_error().text()); }

// Only the key-size error uses expected_; the others need just the cipher's name.
TolveError CipherError::to_tolve_error() const {
  switch (kind_) {
    case Kind::InvalidKeySize: return TolveError::cipher_wrong_key_size(cipher_, expected_);
    case Kind::InvalidTagSize: return TolveError::cipher_wrong_tag_size(cipher_);
    case Kind::DecryptionFailed: return TolveError::cipher_auth_failed(cipher_);
    case Kind::CiphertextTooShort: return TolveError::cipher_too_short(cipher_);
  }
  return TolveError::internal("unknown cipher error");
}

// ---------------------------------------------------------------------------
// Cipher

std::expected<Cipher, CipherError> Cipher::create(CipherMode mode, std::span<const uint8_t> key) {
  const ModeInfo& mi = info(mode);
  // EncryptionContext::create, its only caller, refuses None first.
  if (mode == CipherMode::None)
    invariant_broken("a cipher needs a mode other than None");
  // Has to precede the copy into key_, whose length is taken from the caller's span.
  if (key.size() != mi.key_bytes)
    return std::unexpected(CipherError(CipherError::Kind::InvalidKeySize, mi.standard, mi.key_bytes));
  Cipher c;
  c.mode_ = mode;
  // The AEGIS modes keep this raw key for the object's lifetime, because their functions take it
  // on each call. The AES modes need it only until the context below is keyed.
  std::memcpy(c.key_.data(), key.data(), key.size());
  if (is_aes_gcm(mode)) {
    // The key schedule and GHASH key are computed once, here.
    c.gcm_ = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* alg = mode == CipherMode::Aes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    // Fails only when memory is exhausted: the allocation failure that the
    // statement's or the open's barrier turns into "Out of memory".
    if (!c.gcm_ || EVP_EncryptInit_ex(c.gcm_, alg, nullptr, c.key_.data(), nullptr) != 1) throw std::bad_alloc();
    // The raw key is not needed past the schedule.
    OPENSSL_cleanse(c.key_.data(), c.key_.size());
  }
  return c;
}

Cipher::Cipher(const Cipher& o) : mode_(o.mode_), key_(o.key_) {
  if (o.gcm_) {
    gcm_ = EVP_CIPHER_CTX_new();
    // Fails only when memory is exhausted, reported as any allocation that
    // fails.
    if (!gcm_ || EVP_CIPHER_CTX_copy(gcm_, o.gcm_) != 1) {
      // The destructor does not run for an object whose constructor throws, so the new context is
      // released by hand. Freeing a null pointer does nothing, which covers a failed allocation.
      EVP_CIPHER_CTX_free(gcm_);
      throw std::bad_alloc();
    }
  }
}

Cipher& Cipher::operator=(const Cipher& o) {
  if (this != &o) {
    // Copying into a temporary first means that a failed allocation throws while this object still
    // has its old key and context.
    Cipher tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Cipher::Cipher(Cipher&& o) noexcept : mode_(o.mode_), key_(o.key_), gcm_(o.gcm_) {
  // The pointer has to be cleared before wipe(), which would otherwise free the context this
  // object has just taken over. The source keeps its mode but has a zeroed key and no context, so
  // it may only be destroyed or assigned to.
  o.gcm_ = nullptr;
  o.wipe();
}

Cipher& Cipher::operator=(Cipher&& o) noexcept {
  // Without this test a self-move would wipe the key and free the context before copying them.
  if (this != &o) {
    wipe();
    mode_ = o.mode_;
    key_ = o.key_;
    gcm_ = o.gcm_;
    o.gcm_ = nullptr;
    o.wipe();
  }
  return *this;
}

Cipher::~Cipher() { wipe(); }

// Clearing gcm_ at the end makes a second call harmless, as when the destructor runs on an object
// that was moved from.
void Cipher::wipe() {
  OPENSSL_cleanse(key_.data(), key_.size());
  if (gcm_) EVP_CIPHER_CTX_free(gcm_);  // cleanses the key schedule
  gcm_ = nullptr;
}

// `ct` needs room for pt.size() bytes, since the ciphertext is as long as the plaintext, and `tag`
// for 16. A nonce must not be used twice with one key; seal cannot detect that, and the callers
// here draw a random one for each call.
Result<void> Cipher::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> pt,
                          uint8_t* ct, uint8_t* tag) const {
  if (nonce.size() != nonce_bytes())
    return Err(TolveError::internal(fmt::format("nonce of {} bytes given to {}", nonce.size(), name())));
  if (is_aes_gcm(mode_)) {
    auto fail = [&](std::string_view why) {
      return Err(TolveError::internal(fmt::format("{} encryption failed: {}", name(), why)));
    };
    if (pt.size() > (uint64_t{1} << 36)) return fail("plaintext too long");
    CtxPtr c = gcm_op_ctx(gcm_, nonce.data(), 1);
    int outl = 0;
    // The order is fixed by GCM: associated data before plaintext, and the tag is available only
    // after the final call. That call writes no further ciphertext but completes the tag.
    if (!c || !gcm_update(c.get(), nullptr, ad.data(), ad.size()) ||
        !gcm_update(c.get(), ct, pt.data(), pt.size()) || EVP_EncryptFinal_ex(c.get(), ct + pt.size(), &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
      return fail("cipher failure");
    return {};
  }
  aegis::encrypt(aegis_variant(mode_), key_.data(), nonce.data(), ad.data(), ad.size(), pt.data(), pt.size(), ct,
                 tag);
  return {};
}

std::expected<void, CipherError> Cipher::open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                              std::span<const uint8_t> ct, const uint8_t* tag, uint8_t* out) const {
  // The page code cuts the nonce at nonce_bytes() of this very cipher.
  if (nonce.size() != nonce_bytes())
    invariant_broken(fmt::format("nonce of {} bytes given to {}", nonce.size(), name()));
  // One error stands for any failing step below, so the caller cannot tell a wrong key from
  // altered data.
  auto failed = std::unexpected(CipherError(CipherError::Kind::DecryptionFailed, name()));
  if (is_aes_gcm(mode_)) {
    CtxPtr c = gcm_op_ctx(gcm_, nonce.data(), 0);
    // The OpenSSL control call takes a non-const pointer, so the caller's const tag is copied
    // first.
    uint8_t tag_copy[16];
    std::memcpy(tag_copy, tag, 16);
    int outl = 0;
    // The tag is compared in the final call and so must be set before it. By then gcm_update has
    // already written plaintext to `out`.
    bool ok = c && gcm_update(c.get(), nullptr, ad.data(), ad.size()) &&
              gcm_update(c.get(), out, ct.data(), ct.size()) &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy) == 1 &&
              EVP_DecryptFinal_ex(c.get(), out + ct.size(), &outl) == 1;
    if (!ok) {
      // What was written did not authenticate, so it is erased before the caller can use it.
      if (!ct.empty()) OPENSSL_cleanse(out, ct.size());
      return failed;
    }
    return {};
  }
  if (!aegis::decrypt(aegis_variant(mode_), key_.data(), nonce.data(), ad.data(), ad.size(), ct.data(), ct.size(),
                      tag, out))
    return failed;
  return {};
}

// Fills the whole span or returns an error. getrandom may deliver fewer bytes than asked, so the
// loop resumes at `done`; an interruption by a signal is retried, and an empty span succeeds at
// once.
Result<void> secure_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = getrandom(out.data() + done, out.size() - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(TolveError::internal(fmt::format("secure random source failed: {}", std::strerror(errno))));
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Page encryption

Result<EncryptionContext> EncryptionContext::create(CipherMode mode, const EncryptionKey& key, size_t page_size) {
  size_t want = cipher_key_bytes(mode);
  // None is tested by itself because its key size is 0, which a key of length 0 would match.
  // Refusing it here also keeps Cipher::create from treating it as a broken invariant.
  if (mode == CipherMode::None || key.size() != want)
    return Err(TolveError::invalid_argument(fmt::format("Invalid key size for {}: expected {} bytes, got {}",
                                                        cipher_mode_debug(mode), want, key.size())));
  auto c = Cipher::create(mode, key.bytes());
  if (!c) return Err(c.error().to_tolve_error());
  return EncryptionContext(std::move(*c), page_size, mode);
}

Result<void> EncryptionContext::encrypt_page_into(std::span<const uint8_t> page, uint64_t page_no,
                                                  std::span<uint8_t> out) const {
  const size_t P = page_size_;
  if (page.size() != P) return Err(TolveError::internal(fmt::format("Page data must be exactly {} bytes", P)));
  if (out.size() != P) return Err(TolveError::internal(fmt::format("Encrypted page must be exactly {} bytes", P)));
  // With P = 4096 and AEGIS-256, R is 48 and N is 32: ciphertext fills bytes 0 to 4047, the tag
  // 4048 to 4063 and the nonce 4064 to 4095. The last R bytes of the plaintext page are not
  // stored, so the page must hold nothing there.
  const size_t R = reserved_bytes(), N = cipher_.nonce_bytes();
  std::span<uint8_t> nonce = out.subspan(P - N, N);
  // The nonce is generated straight into its place in the output, where decrypt_page_into finds it
  // again.
  QTRY_VOID(secure_random_bytes(nonce));
  if (page_no == 1) {
    QDEBUG("encrypting page 1");
    // Page images can arrive from outside (raw log frames), so a page 1
    // without the database header is refused, not treated as a broken invariant.
    if (std::memcmp(page.data(), kSqliteMagic, sizeof kSqliteMagic) != 0)
      return Err(TolveError::internal("Page 1 must start with SQLite header"));
    auto eh = engine_header(mode_);
    // The first 100 output bytes must be complete before seal runs, because it authenticates them
    // as associated data. The magic gives way to the engine header, and the remaining header
    // fields are copied in the clear.
    std::memcpy(out.data(), eh.data(), eh.size());
    std::memcpy(out.data() + kEngineHeaderBytes, page.data() + kEngineHeaderBytes, kHeaderBytes - kEngineHeaderBytes);
    return cipher_.seal(nonce, out.first(kHeaderBytes), page.subspan(kHeaderBytes, P - R - kHeaderBytes),
                        out.data() + kHeaderBytes, out.data() + (P - R));
  }
  // Other pages have no clear part: everything before the reserved tail is encrypted, without
  // associated data.
  QDEBUG("encrypting page {}", page_no);
  return cipher_.seal(nonce, {}, page.first(P - R), out.data(), out.data() + (P - R));
}

Result<std::vector<uint8_t>> EncryptionContext::encrypt_page(std::span<const uint8_t> page, uint64_t page_no) const {
  std::vector<uint8_t> out(page_size_);
  QTRY_VOID(encrypt_page_into(page, page_no, out));
  return out;
}

// Reverses encrypt_page_into. The reserved tail of the result is zeroed, as the tag and nonce mean
// nothing to a reader of the plaintext.
Result<void> EncryptionContext::decrypt_page_into(std::span<const uint8_t> page, uint64_t page_no,
                                                  std::span<uint8_t> out) const {
  const size_t P = page_size_;
  if (page.size() != P || out.size() != P)
    return Err(TolveError::internal(fmt::format("Encrypted page data must be exactly {} bytes", P)));
  const size_t R = reserved_bytes(), N = cipher_.nonce_bytes();
  std::span<const uint8_t> nonce = page.subspan(P - N, N);
  const uint8_t* tag = page.data() + (P - R);
  if (page_no == 1) {
    QDEBUG("decrypting page 1");
    // These header checks come before decryption so that a foreign file, another version or
    // another cipher gets an error naming the cause, where the tag check alone would report only a
    // failed decryption.
    if (std::memcmp(page.data(), kEnginePrefix, sizeof kEnginePrefix) != 0)
      return Err(TolveError::internal("Invalid Quarn header: prefix mismatch"));
    if (page[5] != kEngineHeaderVersion)
      return Err(TolveError::internal(fmt::format("Unsupported Quarn header version: expected {}, got {}",
                                                  kEngineHeaderVersion, page[5])));
    // An id that matches no row and a known id of a different mode are separate errors; the second
    // names both modes.
    auto file_mode = cipher_mode_from_disk_id(page[6]);
    if (!file_mode) return Err(TolveError::invalid_argument(fmt::format("Unknown cipher ID: {}", page[6])));
    if (*file_mode != mode_)
      return Err(TolveError::internal(fmt::format("Cipher mode mismatch: expected {} (ID {}), got {} (ID {})",
                                                  cipher_mode_debug(mode_), cipher_disk_id(mode_),
                                                  cipher_mode_debug(*file_mode), page[6])));
    for (size_t i = 7; i < kEngineHeaderBytes; i++)
      if (page[i] != 0) return Err(TolveError::internal("Invalid Quarn header: unused bytes must be zero"));
    // The associated data is the header as it stands on disk, with the engine prefix, since those
    // are the bytes that were sealed. Passing the restored SQLite header would fail
    // authentication.
    auto r = cipher_.open(nonce, page.first(kHeaderBytes), page.subspan(kHeaderBytes, P - R - kHeaderBytes), tag,
                          out.data() + kHeaderBytes);
    if (!r) return Err(r.error().to_tolve_error());
    // Runs only after the tag has matched: the magic comes back from the constant, and the other
    // header fields are copied from the page.
    std::memcpy(out.data(), kSqliteMagic, sizeof kSqliteMagic);
    std::memcpy(out.data() + kEngineHeaderBytes, page.data() + kEngineHeaderBytes, kHeaderBytes - kEngineHeaderBytes);
  } else {
    QDEBUG("decrypting page {}", page_no);
    auto r = cipher_.open(nonce, {}, page.first(P - R), tag, out.data());
    if (!r) return Err(r.error().to_tolve_error());
  }
  std::memset(out.data() + (P - R), 0, R);
  return {};
}

Result<std::vector<uint8_t>> EncryptionContext::decrypt_page(std::span<const uint8_t> page, uint64_t page_no) const {
  std::vector<uint8_t> out(page_size_);
  QTRY_VOID(decrypt_page_into(page, page_no, out));
  return out;
}

// Seals bytes that are not a page. The tag is appended to the ciphertext, while the nonce is
// returned separately and must be kept for decryption: 100 bytes of plaintext give 116 bytes and a
// nonce.
Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> EncryptionContext::encrypt_raw_with_ad(
    std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const {
  std::vector<uint8_t> nonce(cipher_.nonce_bytes());
  QTRY_VOID(secure_random_bytes(nonce));
  std::vector<uint8_t> out(plaintext.size() + aegis::kTagBytes);
  QTRY_VOID(cipher_.seal(nonce, ad, plaintext, out.data(), out.data() + plaintext.size()));
  return std::pair{std::move(out), std::move(nonce)};
}

Result<void> EncryptionContext::decrypt_raw_with_ad_into(std::span<const uint8_t> ct_and_tag,
                                                         std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                                         std::vector<uint8_t>& out) const {
  // Cleared before any check, so that an error leaves no data from an earlier call. The capacity
  // stays, which lets a caller reuse one vector for many messages.
  out.clear();
  if (nonce.size() != cipher_.nonce_bytes())
    return Err(TolveError::internal(fmt::format("Invalid nonce size for {}: expected {}, got {}", cipher_.name(),
                                                cipher_.nonce_bytes(), nonce.size())));
  // Guards the subtraction below, which would wrap around. Input of exactly the tag's length is
  // accepted: it is an empty plaintext whose tag is still verified.
  if (ct_and_tag.size() < aegis::kTagBytes)
    return Err(CipherError(CipherError::Kind::CiphertextTooShort, cipher_.name()).to_tolve_error());
  size_t n = ct_and_tag.size() - aegis::kTagBytes;
  out.resize(n);
  auto r = cipher_.open(nonce, ad, ct_and_tag.first(n), ct_and_tag.data() + n, out.data());
  if (!r) {
    out.clear();
    return Err(r.error().to_tolve_error());
  }
  return {};
}

Result<std::vector<uint8_t>> EncryptionContext::decrypt_raw_with_ad(std::span<const uint8_t> ct_and_tag,
                                                                    std::span<const uint8_t> nonce,
                                                                    std::span<const uint8_t> ad) const {
  std::vector<uint8_t> out;
  // Short input reserves nothing, because the unsigned difference would be huge; the call below
  // then reports it as too short.
  out.reserve(ct_and_tag.size() >= aegis::kTagBytes ? ct_and_tag.size() - aegis::kTagBytes : 0);
  QTRY_VOID(decrypt_raw_with_ad_into(ct_and_tag, nonce, ad, out));
  return out;
}

// Shows the mode and page size only, so the text can be logged without revealing the key.
std::string EncryptionContext::debug() const {
  return fmt::format("EncryptionContext {{ cipher_mode: {}, page_size: {} }}", cipher_mode_debug(mode_), page_size_);
}

}  // namespace quarn_core::storage

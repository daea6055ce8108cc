#pragma once
// Authenticated page encryption. Each stored page carries its own tag and a
// fresh random nonce in its reserved tail; page 1 keeps its database header
// readable (and authenticated) behind a 16-byte engine header naming the
// cipher.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/result.h"

struct evp_cipher_ctx_st;

namespace quarn_core::storage {

// The values are the in-memory discriminants; the on-disk id differs.
enum class CipherMode : uint8_t {
  None = 0,
  Aes128Gcm = 1,
  Aes256Gcm = 2,
  Aegis256 = 3,
  Aegis128L = 4,
  Aegis128X2 = 5,
  Aegis128X4 = 6,
  Aegis256X2 = 7,
  Aegis256X4 = 8,
};
inline constexpr int kCipherModeCount = 9;

// Parses a cipher name ("aes256gcm", "aes-256-gcm", "AES_256_GCM", ...).
Result<CipherMode> cipher_mode_from_str(std::string_view name);
// Display: "aes256gcm", ..., "None".
std::string_view cipher_mode_name(CipherMode m);
// Debug: the variant name, "Aes256Gcm".
std::string_view cipher_mode_debug(CipherMode m);
// The cipher's standard name used in cipher messages ("AES-256-GCM"); "None".
std::string_view cipher_standard_name(CipherMode m);
size_t cipher_key_bytes(CipherMode m);
size_t cipher_nonce_bytes(CipherMode m);
size_t cipher_tag_bytes(CipherMode m);
// Tag plus nonce: the bytes at the end of every stored page the cipher takes.
size_t cipher_reserved_bytes(CipherMode m);
uint8_t cipher_disk_id(CipherMode m);
// The mode of an on-disk id 1..8, or nullopt.
std::optional<CipherMode> cipher_mode_from_disk_id(uint8_t id);

// A database's cipher mode, shared by its connections.
class AtomicCipherMode {
 public:
  explicit AtomicCipherMode(CipherMode m = CipherMode::None) : v_(static_cast<uint8_t>(m)) {}
  CipherMode get() const;
  void set(CipherMode m) { v_.store(static_cast<uint8_t>(m), std::memory_order_release); }

 private:
  std::atomic<uint8_t> v_;
};

// Raw key bytes (16 or 32). Wiped on destruction; never printed.
class EncryptionKey {
 public:
  static Result<EncryptionKey> from_hex_string(std::string_view hex);
  // 16 or 32 bytes; any other length is refused (InvalidArgument).
  static Result<EncryptionKey> from_bytes(std::span<const uint8_t> bytes);

  EncryptionKey(const EncryptionKey& o);
  EncryptionKey& operator=(const EncryptionKey& o);
  ~EncryptionKey();

  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }
  size_t size() const { return len_; }
  // "EncryptionKey(<16 bytes>)": the length only.
  std::string debug() const;

 private:
  EncryptionKey() = default;
  std::array<uint8_t, 32> bytes_{};
  size_t len_ = 0;
};

// The cipher's own failure; every case surfaces as an InternalError.
class CipherError {
 public:
  enum class Kind : uint8_t { InvalidKeySize, InvalidTagSize, DecryptionFailed, CiphertextTooShort };
  CipherError(Kind k, std::string_view cipher, uint64_t expected = 0)
      : kind_(k), cipher_(cipher), expected_(expected) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;
  TolveError to_tolve_error() const;

 private:
  Kind kind_;
  std::string_view cipher_;  // a static standard name
  uint64_t expected_;
};

// A keyed AEAD cipher of one mode (never None). Copies are deep: every copy
// owns its key schedule and wipes it when destroyed.
class Cipher {
 public:
  static std::expected<Cipher, CipherError> create(CipherMode mode, std::span<const uint8_t> key);
  Cipher(const Cipher& o);
  Cipher& operator=(const Cipher& o);
  Cipher(Cipher&& o) noexcept;
  Cipher& operator=(Cipher&& o) noexcept;
  ~Cipher();

  CipherMode mode() const { return mode_; }
  size_t nonce_bytes() const { return cipher_nonce_bytes(mode_); }
  std::string_view name() const { return cipher_standard_name(mode_); }

  // Encrypts pt into ct (same length; may alias) and writes the 16-byte tag.
  Result<void> seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                    std::span<const uint8_t> pt, uint8_t* ct, uint8_t* tag) const;
  // Decrypts ct into out (same length; may alias); on a bad tag `out` is
  // zeroed and DecryptionFailed returned.
  std::expected<void, CipherError> open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                        std::span<const uint8_t> ct, const uint8_t* tag, uint8_t* out) const;

 private:
  Cipher() = default;
  void wipe();
  CipherMode mode_ = CipherMode::None;
  std::array<uint8_t, 32> key_{};
  evp_cipher_ctx_st* gcm_ = nullptr;  // keyed template, copied per operation
};

// Fills `out` from the operating system's secure random source.
Result<void> secure_random_bytes(std::span<uint8_t> out);

// The keyed page encryptor of one database: cipher, page size and mode.
// Immutable once built; copied (never shared mutably) into callbacks and the
// write-ahead log.
class EncryptionContext {
 public:
  static Result<EncryptionContext> create(CipherMode mode, const EncryptionKey& key, size_t page_size);

  CipherMode cipher_mode() const { return mode_; }
  size_t page_size() const { return page_size_; }
  // The same keyed cipher for pages of another size.
  EncryptionContext with_page_size(size_t page_size) const { return EncryptionContext(cipher_, page_size, mode_); }
  const Cipher& cipher() const { return cipher_; }
  size_t reserved_bytes() const { return cipher_reserved_bytes(mode_); }

  Result<std::vector<uint8_t>> encrypt_page(std::span<const uint8_t> page, uint64_t page_no) const;
  // As encrypt_page into `out` (P bytes, must not overlap `page`).
  Result<void> encrypt_page_into(std::span<const uint8_t> page, uint64_t page_no, std::span<uint8_t> out) const;
  Result<std::vector<uint8_t>> decrypt_page(std::span<const uint8_t> page, uint64_t page_no) const;
  // As decrypt_page into `out` (P bytes, must not overlap `page`); on failure
  // `out` holds no plaintext.
  Result<void> decrypt_page_into(std::span<const uint8_t> page, uint64_t page_no, std::span<uint8_t> out) const;

  // Raw AEAD under a fresh nonce: (ciphertext || 16-byte tag, nonce).
  Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> encrypt_raw_with_ad(
      std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const;
  Result<std::vector<uint8_t>> decrypt_raw_with_ad(std::span<const uint8_t> ct_and_tag,
                                                   std::span<const uint8_t> nonce,
                                                   std::span<const uint8_t> ad) const;
  Result<void> decrypt_raw_with_ad_into(std::span<const uint8_t> ct_and_tag, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> ad, std::vector<uint8_t>& out) const;

  // Mode and page size only; key material never appears.
  std::string debug() const;

 private:
  EncryptionContext(Cipher c, size_t p, CipherMode m) : cipher_(std::move(c)), page_size_(p), mode_(m) {}
  Cipher cipher_;
  size_t page_size_;
  CipherMode mode_;
};

// The 16 bytes that replace the SQLite magic on an encrypted page 1.
inline constexpr size_t kEngineHeaderBytes = 16;
std::array<uint8_t, kEngineHeaderBytes> engine_header(CipherMode m);

}  // namespace quarn_core::storage

#pragma once
// The content address of a grain: the SHA-256 digest of its whole blob.
// Shown to users and accepted from them as 64 hexadecimal digits.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace orrindb_core {

class OrrinDbError;

class Hash {
 public:
  static constexpr size_t kSize = 32;

  constexpr Hash() = default;
  explicit constexpr Hash(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // The SHA-256 digest of `data`.
  static Hash of(std::span<const uint8_t> data);
  // The first 32 bytes of `bytes`; fewer than 32 is a format error.
  static std::expected<Hash, OrrinDbError> try_from_bytes(std::span<const uint8_t> bytes);
  // Exactly 64 hexadecimal digits, either case.
  static std::expected<Hash, OrrinDbError> from_hex(std::string_view text);

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::span<const uint8_t, kSize> as_span() const { return bytes_; }

  // 64 lower-case hexadecimal digits, first byte first.
  std::string to_string() const;

  friend constexpr bool operator==(const Hash&, const Hash&) = default;
  friend constexpr std::strong_ordering operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

std::ostream& operator<<(std::ostream& os, const Hash& h);

// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string to_hex(std::span<const uint8_t> bytes);
void append_hex(std::string& out, std::span<const uint8_t> bytes);

}  // namespace orrindb_core

template <>
struct std::hash<orrindb_core::Hash> {
  size_t operator()(const orrindb_core::Hash& h) const noexcept {
    // The bytes are a digest already: any eight of them are well spread.
    size_t v;
    static_assert(sizeof(v) <= orrindb_core::Hash::kSize);
    __builtin_memcpy(&v, h.bytes().data(), sizeof(v));
    return v;
  }
};

#pragma once
// The content hash of a row of an incremental view: a name-based (SHA-1,
// version 5) UUID in the DNS namespace over the row's hash text. The hash
// is the identity under which operators store rows in a view's state
// table, so its text and algorithm are part of the file format.
//
// Hash text: the values in order, separated by one 0x00 byte; NULL is "N:",
// an integer "I:" and its decimal, a real "F:" and the decimal of its
// IEEE-754 bit pattern (so 1 and 1.0 differ, and so do 0.0 and -0.0), a
// text "T:" and its bytes unescaped, a blob "B:" and its lower-case hex.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "quarn_core/value.h"

namespace quarn_core::incremental {

struct Hash128 {
  std::array<uint8_t, 16> uuid{};  // RFC 4122 byte order

  static Hash128 hash_values(std::span<const Value> values);
  // Bytes 8 to 15 read as a big-endian signed integer: the rowid the
  // operators derive from a hash.
  int64_t low_i64() const;
  // 8-4-4-4-12 lower-case hex.
  std::string to_string() const;

  friend bool operator==(const Hash128&, const Hash128&) = default;
  friend auto operator<=>(const Hash128&, const Hash128&) = default;
};

// The text hash_values hashes.
std::string hash_text(std::span<const Value> values);

// The version-5 UUID of `name` in the DNS namespace.
Hash128 uuid_v5_dns(std::string_view name);

struct Hash128Hasher {
  size_t operator()(const Hash128& h) const noexcept;
};

}  // namespace quarn_core::incremental

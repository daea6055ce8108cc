#pragma once
// The fixed 9-byte head of every grain blob, ahead of the MessagePack payload:
//
//   0  version         always 1
//   1  flags           bits 7-6 sensitivity 0-3; 0x20 derived source;
//                      0x10 has an embedding reference; 0x08 has a content
//                      reference; bits 2-0 zero
//   2  type_code       registry code 1-11
//   3  namespace_hash  first two SHA-256 bytes of the namespace as held
//                      (before normalization); 0 for none or empty
//   5  created_at_sec  whole seconds, unsigned 32-bit big-endian, clamped
//
// A reader learns the type, sensitivity and age of a grain without decoding
// the payload.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orrindb-core/grain_type.h"

namespace orrindb_core {

inline constexpr size_t kHeaderSize = 9;
// A blob is at most 16 MiB, header included.
inline constexpr size_t kMaxBlobSize = 16 * 1024 * 1024;
inline constexpr size_t kMaxPayloadSize = kMaxBlobSize - kHeaderSize;
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr uint8_t kFlagDerivedSource = 0x20;
inline constexpr uint8_t kFlagEmbeddingRef = 0x10;
inline constexpr uint8_t kFlagContentRef = 0x08;

struct MgHeader {
  uint8_t version = kFormatVersion;
  uint8_t flags = 0;
  uint8_t type_code = 0;
  uint16_t namespace_hash = 0;
  uint32_t created_at_sec = 0;

  MgHeader() = default;
  // Version 1, no flags, the type's registry code, the namespace fingerprint
  // and the clamped creation second.
  MgHeader(GrainType type, std::optional<std::string_view> ns, int64_t created_at_ms);

  // Sets the sensitivity level (0-3) into bits 7-6, keeping the low six bits.
  void set_sensitivity(uint8_t level) { flags = static_cast<uint8_t>((level << 6) | (flags & 0x3f)); }
  uint8_t sensitivity() const { return flags >> 6; }

  std::array<uint8_t, kHeaderSize> encode() const;
  // The five values as stored; nothing is checked.
  static MgHeader decode(std::span<const uint8_t, kHeaderSize> bytes);

  friend bool operator==(const MgHeader&, const MgHeader&) = default;
};

// 3 for a "phi:" tag, 2 for "pii:", "sec:" or "legal:", 1 for "reg:", else 0;
// prefixes are case-sensitive and the highest level wins.
uint8_t detect_sensitivity(std::span<const std::string> tags);
// Whether the source type marks a grain as derived rather than observed.
bool is_derived_source(std::string_view source_type);
uint16_t namespace_fingerprint(std::optional<std::string_view> ns);
// Milliseconds to whole seconds: 0 below -999 ms, 2^32-1 past the last second
// that fits, else truncated toward zero.
uint32_t created_at_seconds(int64_t created_at_ms);

}  // namespace orrindb_core

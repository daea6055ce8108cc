#pragma once
// The 56-byte header of the logical log, little-endian:
//   0..4   magic "2RVQ" (the number whose big-endian bytes read "QVR2")
//   4      version: 2, or 3 once "MVEX" frames may follow
//   5      flags: written 0, read as 0 or 1
//   6..8   header length 56
//   8..16  salt: random, new whenever the header is made fresh
//   16..52 reserved, zero
//   52..56 CRC-32C of the 56 bytes with these four zero
// The salt seeds the checksum chain of the frames, so a frame copied from
// another log, or one placed behind a missing frame, fails its check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarn_core/result.h"

namespace quarn_core::mvcc::persistent_storage {

inline constexpr size_t kLogHeaderSize = 56;
inline constexpr uint32_t kLogMagic = 0x51565232;  // "QVR2"
inline constexpr uint8_t kLogVersion = 2;
// Frames may carry an extension section.
inline constexpr uint8_t kLogVersionExtensions = 3;

struct LogHeader {
  uint64_t salt = 0;
  uint32_t checksum = 0;  // as last written or read
  std::array<uint8_t, 36> reserved{};
  uint16_t header_len = kLogHeaderSize;
  uint8_t version = kLogVersion;
  uint8_t flags = 0;

  // Version 2, flags 0, zero reserved bytes and the given salt.
  static LogHeader fresh(uint64_t salt);
  // The 56 bytes on disk with their checksum; `checksum` is not consulted.
  std::array<uint8_t, kLogHeaderSize> image() const;
  // The start of the frames' checksum chain: the CRC-32C of the salt's
  // eight bytes.
  uint32_t chain_seed() const;
  friend bool operator==(const LogHeader&, const LogHeader&) = default;
};

// True when `bytes` (the start of a log file) hold no header: fewer than 56
// bytes, or 56 zero bytes. Such a log is empty.
bool log_header_absent(std::span<const uint8_t> bytes);

// Checks and decodes the first 56 bytes, in this order: header length,
// size ("Logical log header too small"), magic ("Invalid logical log
// magic"), version ("Unsupported logical log version {}"), flags ("Invalid
// logical log header flags"), header length ("Invalid logical log header
// length {}"), checksum ("Logical log header checksum mismatch"), reserved
// bytes ("Logical log header reserved bytes must be zero"). All Corrupt.
Result<LogHeader> decode_log_header(std::span<const uint8_t> bytes);

}  // namespace quarn_core::mvcc::persistent_storage

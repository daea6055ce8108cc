/*
 * Converts the log header between its fields and its 56 stored bytes. image and decode_log_header
 * must agree on each offset and on computing the checksum with its own field zero. Readers ask
 * log_header_absent first, because an all-zero header would otherwise be refused for its length of
 * 0.
 */
#include "quarn_core/mvcc/persistent_storage/log_header.h"

#include <algorithm>
#include <string>

#include "quarn_common/crc32c.h"
#include "quarn_core/coding.h"

namespace quarn_core::mvcc::persistent_storage {

LogHeader LogHeader::fresh(uint64_t salt) {
  LogHeader h;
  h.salt = salt;
  return h;
}

std::array<uint8_t, kLogHeaderSize> LogHeader::image() const {
  // Zero-filled so that bytes 52..56 are still zero when the checksum is taken over the whole
  // array; it is stored there only afterwards.
  std::array<uint8_t, kLogHeaderSize> b{};
  write_le32(b.data(), kLogMagic);
  b[4] = version;
  b[5] = flags;
  write_le16(b.data() + 6, header_len);
  write_le64(b.data() + 8, salt);
  std::copy(reserved.begin(), reserved.end(), b.begin() + 16);
  write_le32(b.data() + 52, quarn_common::crc32c(b));
  return b;
}

uint32_t LogHeader::chain_seed() const {
  // The salt is laid out little-endian first, so the seed does not depend on the machine's byte
  // order.
  uint8_t s[8];
  write_le64(s, salt);
  return quarn_common::crc32c(s);
}

bool log_header_absent(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLogHeaderSize) return true;
  return std::all_of(bytes.begin(), bytes.begin() + kLogHeaderSize, [](uint8_t b) { return b == 0; });
}

Result<LogHeader> decode_log_header(std::span<const uint8_t> bytes) {
  auto invalid_len = [](uint16_t len) {
    return Err(TolveError::corrupt("Invalid logical log header length " + std::to_string(len)));
  };
  // The length field is judged before anything else: it says how much the
  // writer meant to be read.
  if (bytes.size() >= 8 && read_le16(bytes.data() + 6) != kLogHeaderSize) return invalid_len(read_le16(bytes.data() + 6));
  // A 20-byte buffer with 56 in its length field ends here; with 40 there it was already refused
  // for the length.
  if (bytes.size() < kLogHeaderSize) return Err(TolveError::corrupt("Logical log header too small"));
  const uint8_t* p = bytes.data();
  if (read_le32(p) != kLogMagic) return Err(TolveError::corrupt("Invalid logical log magic"));
  LogHeader h;
  h.version = p[4];
  if (h.version != kLogVersion && h.version != kLogVersionExtensions)
    return Err(TolveError::corrupt("Unsupported logical log version " + std::to_string(h.version)));
  h.flags = p[5];
  if (h.flags > 1) return Err(TolveError::corrupt("Invalid logical log header flags"));
  h.header_len = read_le16(p + 6);
  if (h.header_len != kLogHeaderSize) return invalid_len(h.header_len);
  h.salt = read_le64(p + 8);
  h.checksum = read_le32(p + 52);
  // The input is read-only, so the checksum field is cleared in a copy.
  std::array<uint8_t, kLogHeaderSize> zeroed;
  std::copy(p, p + kLogHeaderSize, zeroed.begin());
  write_le32(zeroed.data() + 52, 0);
  if (quarn_common::crc32c(zeroed) != h.checksum) return Err(TolveError::corrupt("Logical log header checksum mismatch"));
  // The decoded header's `reserved` keeps its default zeros, which match the bytes once this check
  // has passed.
  if (std::any_of(p + 16, p + 52, [](uint8_t b) { return b != 0; }))
    return Err(TolveError::corrupt("Logical log header reserved bytes must be zero"));
  return h;
}

}  // namespace quarn_core::mvcc::persistent_storage

/*
 * Writes and walks the records of a frame's extension section. The writer appends one record at a
 * time; the reader needs the record count from elsewhere, since the section itself does not store
 * it, and requires the count and the byte length to agree exactly.
 */
#include "quarn_core/mvcc/persistent_storage/log_extension.h"

#include <fmt/format.h>
#include <limits>

#include "quarn_core/coding.h"

namespace quarn_core::mvcc::persistent_storage {

Result<void> append_extension_record(std::vector<uint8_t>& out, uint16_t kind, std::span<const uint8_t> data) {
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return Err(TolveError::internal("Logical log extension record exceeds u32"));
  // Kept as an index because the resize may move the buffer. Five bytes of kind 1 are stored as 01
  // 00 00 00 05 00 00 00, then the data: 13 bytes in all.
  const size_t at = out.size();
  out.resize(at + kExtensionRecordHeaderSize);
  write_le16(out.data() + at, kind);
  write_le16(out.data() + at + 2, 0);
  write_le32(out.data() + at + 4, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

Result<std::vector<uint8_t>> find_extension_payload(std::span<const uint8_t> bytes, uint32_t record_count) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  // Every record takes at least its 8-byte header, so a hostile count ends
  // at the first missing header rather than looping on.
  for (uint32_t i = 0; i < record_count; ++i) {
    if (pos > std::numeric_limits<uint64_t>::max() - kExtensionRecordHeaderSize)
      return Err(TolveError::corrupt("extension record header offset overflow"));
    // pos never passes bytes.size(), so the subtraction cannot wrap.
    if (bytes.size() - pos < kExtensionRecordHeaderSize)
      return Err(TolveError::corrupt("extension record header is truncated"));
    const uint16_t kind = read_le16(bytes.data() + pos);
    const uint16_t flags = read_le16(bytes.data() + pos + 2);
    const uint32_t len = read_le32(bytes.data() + pos + 4);
    // Checked before the kind, so a skipped kind with flags set is an error too.
    if (flags != 0)
      return Err(TolveError::corrupt(fmt::format("unsupported extension flags for type {}: {:#x}", kind, flags)));
    pos += kExtensionRecordHeaderSize;
    if (len > bytes.size() - pos) return Err(TolveError::corrupt("extension record payload is truncated"));
    if (kind == kExtensionPortablePayload) out.insert(out.end(), bytes.begin() + pos, bytes.begin() + pos + len);
    pos += len;
  }
  // With a count of 0, only an empty section passes.
  if (pos != bytes.size()) return Err(TolveError::corrupt("extension block has trailing bytes"));
  return out;
}

}  // namespace quarn_core::mvcc::persistent_storage

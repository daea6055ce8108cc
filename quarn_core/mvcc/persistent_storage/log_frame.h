#pragma once
// One committed transaction in the logical log: a frame.
//   0..4    marker "MVTX", or "MVEX" for a frame with an extension section
//           (valid only behind a version-3 log header)
//   4..12   payload_size: bytes of the operations in plaintext, u64
//   12..16  op_count, u32
//   16..24  commit_ts, u64
//   "MVEX" only:
//   24..32  extension_len: bytes of the extension section in plaintext
//   32..36  extension_count: records in it (the writer writes 1)
//   36..40  extension_flags: bit 0 set when there is a section (written 1)
//   then    the extension section and the operations, in plaintext or as
//           sealed chunks (encrypted_payload.h)
//   then    checksum u32: CRC-32C continued from the previous frame's
//           checksum (the salt's CRC before the first frame) over the frame
//           from its marker to the end of its payload as stored
//   then    end marker "MVTE"
// All little-endian. A frame carrying portable changes holds one extension
// record of kind 1 whose message starts with the frame's own end offset in
// the file; since that offset depends on the message's length, it is found
// by iteration.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {
class EncryptionContext;
}

namespace quarn_core::mvcc::persistent_storage {

inline constexpr std::array<uint8_t, 4> kMarkerTx = {'M', 'V', 'T', 'X'};
inline constexpr std::array<uint8_t, 4> kMarkerExtended = {'M', 'V', 'E', 'X'};
inline constexpr std::array<uint8_t, 4> kMarkerEnd = {'M', 'V', 'T', 'E'};
inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kExtendedFrameHeaderSize = 40;
inline constexpr size_t kFrameTrailerSize = 8;
inline constexpr size_t kMinFrameSize = kFrameHeaderSize + kFrameTrailerSize;
// A log record's buffer starts with this many reserved bytes, room for the
// log header and an "MVTX" frame header, so that the whole first write is
// laid out in place.
inline constexpr size_t kLogRecordPrefix = kLogHeaderSize + kFrameHeaderSize;

struct FrameHeader {
  bool extended = false;  // "MVEX"
  uint64_t payload_size = 0;
  uint32_t op_count = 0;
  uint64_t commit_ts = 0;
  uint64_t extension_len = 0;
  uint32_t extension_count = 0;
  uint32_t extension_flags = 0;

  size_t size() const { return extended ? kExtendedFrameHeaderSize : kFrameHeaderSize; }
  // Writes size() bytes.
  void write_to(uint8_t* out) const;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Nothing when `bytes` end inside the header; Corrupt for an unknown marker
// ("invalid frame marker"), an "MVEX" frame behind a version-2 header
// ("MVEX frame in a version 2 log") or extension fields that disagree
// ("inconsistent MVEX frame header").
Result<std::optional<FrameHeader>> decode_frame_header(std::span<const uint8_t> bytes, uint8_t log_version);

// What frames a record.
struct FrameInput {
  uint32_t op_count = 0;
  uint64_t commit_ts = 0;
  // An "MVEX" frame whose portable payload ends with these bytes (fields
  // 12 to 14 of the portable message); the writer prefixes end offset and
  // commit timestamp.
  bool extended = false;
  std::span<const uint8_t> portable_changes;
};

// Where the frame goes.
struct FramePlacement {
  uint64_t offset = 0;          // file position of the write; 0 puts the log header first
  const LogHeader* header = nullptr;  // its image at 0; its salt binds sealed chunks
  uint32_t running_crc = 0;     // chain value after the previous frame
  const storage::EncryptionContext* enc = nullptr;  // null: plaintext
};

struct FramedRecord {
  size_t write_from = 0;  // the bytes to write are buf[write_from..]: 0 at offset 0, else 56
  uint32_t checksum = 0;  // the frame's checksum, the next chain value once written
};

// Turns `buf` (kLogRecordPrefix reserved bytes, then the encoded
// operations) into the log header and the frame in place. InternalError for
// sizes that overflow and for an extension record beyond u32; errors of the
// cipher are returned unchanged.
Result<FramedRecord> frame_log_record(std::vector<uint8_t>& buf, const FrameInput& in, const FramePlacement& at);

}  // namespace quarn_core::mvcc::persistent_storage

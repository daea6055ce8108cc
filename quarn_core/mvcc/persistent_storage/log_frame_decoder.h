#pragma once
// Decoding of frames that are wholly in memory: one frame from the front of
// a buffer, and a whole log image walked from its header to the end of the
// log. The first frame that is cut short or fails a check ends the log;
// nothing after it is read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/mvcc/persistent_storage/log_frame.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/result.h"

namespace quarn_core::storage {
class EncryptionContext;
}

namespace quarn_core::mvcc::persistent_storage {

struct DecodedFrame {
  FrameHeader header;
  std::vector<ParsedOp> ops;
  std::vector<uint8_t> extension_payload;  // the kind-1 records' data
  uint32_t checksum = 0;
  size_t size = 0;  // bytes from marker through end marker
};

// The frame at the front of `bytes`, chained from `running_crc` and, in an
// encrypted log (`enc` given), bound to the header's salt. Nothing when the
// bytes end inside the frame; Corrupt for an invalid one. Sizes are checked
// against the bytes at hand before anything is allocated.
Result<std::optional<DecodedFrame>> decode_frame(std::span<const uint8_t> bytes, const LogHeader& header,
                                                 uint32_t running_crc, const storage::EncryptionContext* enc);

struct LogImage {
  enum class HeaderState : uint8_t { NoHeader, Valid, Invalid };
  HeaderState header_state = HeaderState::NoHeader;
  LogHeader header;
  std::vector<DecodedFrame> frames;
  // Just past the last good frame (56 behind a header, valid or not; 0
  // without one) and the chain value there: where the next append goes.
  uint64_t last_valid_offset = 0;
  uint32_t running_crc = 0;
  // Why the log ended before the end of the bytes: the header's or the
  // invalid frame's message, or "incomplete frame"; empty when it did not.
  std::string end_reason;
};

LogImage read_log_image(std::span<const uint8_t> file, const storage::EncryptionContext* enc);

}  // namespace quarn_core::mvcc::persistent_storage

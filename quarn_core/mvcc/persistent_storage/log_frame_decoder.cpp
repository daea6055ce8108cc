/*
 * Turns stored log bytes back into frames, in the reverse order of writing: sizes first, then
 * checksum and end marker, then decryption, and last the operations. read_log_image calls
 * decode_frame at each position and hands it the previous frame's checksum, so frames can only be
 * read in sequence from the header on. A failed frame does not fail the image: the frames before
 * it are kept and the message goes into end_reason.
 */
#include "quarn_core/mvcc/persistent_storage/log_frame_decoder.h"

#include <algorithm>
#include <limits>

#include "quarn_common/crc32c.h"
#include "quarn_core/coding.h"
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"
#include "quarn_core/mvcc/persistent_storage/log_extension.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

Result<std::optional<DecodedFrame>> decode_frame(std::span<const uint8_t> bytes, const LogHeader& header,
                                                 uint32_t running_crc, const storage::EncryptionContext* enc) {
  auto fh_opt = QTRY(decode_frame_header(bytes, header.version));
  if (!fh_opt) return std::nullopt;
  const FrameHeader fh = *fh_opt;
  // Tested before adding, because a wrapped sum would look small: extension_len 1 with
  // payload_size 2^64-1 would give 0.
  if (fh.extension_len > kMax - fh.payload_size)
    return Err(TolveError::corrupt(enc ? "encrypted plaintext size overflows usize" : "frame payload size overflow"));
  const uint64_t plain_size = fh.extension_len + fh.payload_size;
  const uint64_t stored = enc ? QTRY(encrypted_payload_blob_size(*enc, plain_size)) : plain_size;
  const uint64_t head = fh.size();
  // Damaged sizes end here, as a frame that runs past the bytes.
  if (stored > bytes.size() || head + stored + kFrameTrailerSize > bytes.size()) return std::nullopt;
  const size_t body_end = static_cast<size_t>(head + stored);
  // Header and payload as stored are covered, so the check needs no key. A plaintext frame without
  // payload has body_end 24, its checksum at 24..28 and its end marker at 28..32.
  const auto covered = bytes.first(body_end);
  const uint32_t checksum = quarn_common::crc32c_extend(running_crc, covered);
  if (read_le32(bytes.data() + body_end) != checksum) return Err(TolveError::corrupt("frame checksum mismatch"));
  if (!std::equal(kMarkerEnd.begin(), kMarkerEnd.end(), bytes.begin() + body_end + 4))
    return Err(TolveError::corrupt("frame end marker mismatch"));

  std::vector<uint8_t> opened;
  std::span<const uint8_t> plain = bytes.subspan(static_cast<size_t>(head), static_cast<size_t>(stored));
  if (enc) {
    const ChunkBinding binding{header.salt, plain_size, fh.op_count, fh.commit_ts};
    opened = QTRY(open_payload(*enc, binding, plain));
    // `opened` must outlive `plain`, which now points into it.
    plain = opened;
  }
  DecodedFrame out;
  out.header = fh;
  out.checksum = checksum;
  out.size = body_end + kFrameTrailerSize;
  const size_t ext_len = static_cast<size_t>(fh.extension_len);
  if (fh.extended) out.extension_payload = QTRY(find_extension_payload(plain.first(ext_len), fh.extension_count));
  out.ops = QTRY(parse_ops_from_plaintext(plain.subspan(ext_len), fh.payload_size, fh.op_count, fh.commit_ts));
  return out;
}

LogImage read_log_image(std::span<const uint8_t> file, const storage::EncryptionContext* enc) {
  LogImage img;
  if (log_header_absent(file)) return img;
  // Set before decoding so that the return for an invalid header carries it too.
  img.last_valid_offset = kLogHeaderSize;
  auto header = decode_log_header(file);
  if (!header) {
    img.header_state = LogImage::HeaderState::Invalid;
    img.end_reason = std::string(header.error().text());
    return img;
  }
  img.header_state = LogImage::HeaderState::Valid;
  img.header = *header;
  img.running_crc = header->chain_seed();
  size_t pos = kLogHeaderSize;
  // `pos` cannot pass the file's size, since a decoded frame lies wholly inside the bytes given,
  // so the subtraction does not wrap.
  while (file.size() - pos >= kMinFrameSize) {
    auto frame = decode_frame(file.subspan(pos), img.header, img.running_crc, enc);
    if (!frame) {
      img.end_reason = std::string(frame.error().text());
      return img;
    }
    if (!*frame) {
      img.end_reason = "incomplete frame";
      return img;
    }
    pos += (*frame)->size;
    // Offset and chain value move together, and only after a frame passed, so they describe the
    // same point at each return.
    img.last_valid_offset = pos;
    img.running_crc = (*frame)->checksum;
    img.frames.push_back(std::move(**frame));
  }
  // With 98 bytes and one 32-byte frame, the loop stops at 88 and the 10 left over are reported
  // here.
  if (pos != file.size()) img.end_reason = "incomplete frame";
  return img;
}

}  // namespace quarn_core::mvcc::persistent_storage

/*
 * Turns a buffer of serialized operations into a complete log frame in place, and decodes frame
 * headers. The buffer arrives with room reserved in front for the file header and a plain frame
 * header, so the common case moves no operations. Framing goes in a fixed order: insert the
 * extension, encrypt the payload, write the frame header, compute the checksum, then append the
 * trailer. Each step covers bytes the earlier ones produced, so the order cannot change.
 */
#include "quarn_core/mvcc/persistent_storage/log_frame.h"

#include <algorithm>
#include <limits>

#include "quarn_common/crc32c.h"
#include "quarn_core/coding.h"
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"
#include "quarn_core/mvcc/persistent_storage/log_extension.h"
#include "quarn_core/mvcc/proto_wire.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Reads four bytes of b without checking its length; the caller must have done so.
bool has_marker(std::span<const uint8_t> b, const std::array<uint8_t, 4>& m) {
  return std::equal(m.begin(), m.end(), b.begin());
}

// The stored size of x plaintext payload bytes.
Result<uint64_t> stored_size(const storage::EncryptionContext* enc, uint64_t x) {
  // Without a cipher the payload is stored as it is.
  if (!enc) return x;
  return encrypted_payload_blob_size(*enc, x);
}

// Field 1 the end offset, field 2 the commit timestamp, then the builder's
// fields; prefixed with the message length.
std::vector<uint8_t> portable_payload(uint64_t end_offset, uint64_t commit_ts, std::span<const uint8_t> changes) {
  // Built apart from the output because its length must be known before the prefix is written.
  std::vector<uint8_t> msg;
  write_proto_uint(1, end_offset, msg);
  write_proto_uint(2, commit_ts, msg);
  msg.insert(msg.end(), changes.begin(), changes.end());
  std::vector<uint8_t> out;
  // A 64-bit varint takes at most 10 bytes.
  out.reserve(msg.size() + 10);
  write_proto_varint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// The portable payload whose end offset is the end of the frame that holds
// it. Only varint lengths move the end, so the loop settles within a few
// rounds; it is bounded all the same.
Result<std::vector<uint8_t>> stable_portable_payload(const FrameInput& in, const FramePlacement& at, uint64_t ops_len) {
  // The frame at offset 0 is written together with the file header, so its end lies that much
  // further on.
  const uint64_t head = (at.offset == 0 ? kLogHeaderSize : 0) + kExtendedFrameHeaderSize;
  auto end_of_frame = [&](uint64_t p) -> Result<uint64_t> {
    if (p > kMax - kExtensionRecordHeaderSize || p + kExtensionRecordHeaderSize > kMax - ops_len)
      return Err(TolveError::internal("portable logical plaintext size overflow"));
    const uint64_t blob = QTRY(stored_size(at.enc, kExtensionRecordHeaderSize + p + ops_len));
    if (blob > kMax - head - kFrameTrailerSize) return Err(TolveError::internal("portable logical frame size overflow"));
    const uint64_t frame = head + blob + kFrameTrailerSize;
    if (frame > kMax - at.offset) return Err(TolveError::internal("portable logical frame offset overflow"));
    return at.offset + frame;
  };
  // The first guess assumes an empty payload. Say the end is 16380, a two-byte varint, and the
  // payload built from it gives 16390. That needs three bytes, so the next round gives 16391,
  // which also takes three; the round after returns the same end and the payload is final.
  uint64_t end = QTRY(end_of_frame(0));
  for (int round = 0; round < 64; ++round) {
    auto payload = portable_payload(end, in.commit_ts, in.portable_changes);
    const uint64_t next = QTRY(end_of_frame(payload.size()));
    if (next == end) return payload;
    end = next;
  }
  return Err(TolveError::internal("portable logical end offset did not settle"));
}

}  // namespace

// `out` must have room for the whole header: the plain fields end at byte 24, the extended ones at
// byte 40.
void FrameHeader::write_to(uint8_t* out) const {
  std::copy_n((extended ? kMarkerExtended : kMarkerTx).begin(), 4, out);
  write_le64(out + 4, payload_size);
  write_le32(out + 12, op_count);
  write_le64(out + 16, commit_ts);
  if (!extended) return;
  write_le64(out + 24, extension_len);
  write_le32(out + 32, extension_count);
  write_le32(out + 36, extension_flags);
}

Result<std::optional<FrameHeader>> decode_frame_header(std::span<const uint8_t> bytes, uint8_t log_version) {
  // An empty result means too few bytes for a header, which is distinct from the Corrupt errors
  // for bytes that are present but wrong.
  if (bytes.size() < kFrameHeaderSize) return std::nullopt;
  FrameHeader h;
  if (has_marker(bytes, kMarkerExtended)) {
    if (log_version == kLogVersion) return Err(TolveError::corrupt("MVEX frame in a version 2 log"));
    // Set before the size() check below, which then asks for the longer header.
    h.extended = true;
  } else if (!has_marker(bytes, kMarkerTx)) {
    return Err(TolveError::corrupt("invalid frame marker"));
  }
  if (bytes.size() < h.size()) return std::nullopt;
  const uint8_t* p = bytes.data();
  h.payload_size = read_le64(p + 4);
  h.op_count = read_le32(p + 12);
  h.commit_ts = read_le64(p + 16);
  if (h.extended) {
    h.extension_len = read_le64(p + 24);
    h.extension_count = read_le32(p + 32);
    h.extension_flags = read_le32(p + 36);
    // Only flag bit 0 is known. An empty section may not claim records, and a section with bytes
    // must have the bit set; length 0, count 0 and flags 1 is accepted.
    if (h.extension_flags > 1 || (h.extension_len == 0 && h.extension_count != 0) ||
        (h.extension_len != 0 && (h.extension_flags & 1) == 0))
      return Err(TolveError::corrupt("inconsistent MVEX frame header"));
  }
  return h;
}

Result<FramedRecord> frame_log_record(std::vector<uint8_t>& buf, const FrameInput& in, const FramePlacement& at) {
  if (buf.size() < kLogRecordPrefix || !at.header)
    return Err(TolveError::internal("log record buffer lacks its reserved prefix"));
  // Taken before anything is inserted, so payload_size counts the plaintext operations alone, even
  // in an extended or encrypted frame.
  const uint64_t ops_len = buf.size() - kLogRecordPrefix;
  FrameHeader fh;
  fh.extended = in.extended;
  fh.payload_size = ops_len;
  fh.op_count = in.op_count;
  fh.commit_ts = in.commit_ts;
  if (in.extended) {
    const auto payload = QTRY(stable_portable_payload(in, at, ops_len));
    // Starting with these blank bytes lets a single insert both widen the frame header and place
    // the extension record ahead of the operations.
    std::vector<uint8_t> section(kExtendedFrameHeaderSize - kFrameHeaderSize);  // the header's tail, filled below
    QTRY_VOID(append_extension_record(section, kExtensionPortablePayload, payload));
    buf.insert(buf.begin() + kLogRecordPrefix, section.begin(), section.end());
    fh.extension_len = kExtensionRecordHeaderSize + payload.size();
    fh.extension_count = 1;
    fh.extension_flags = 1;
  }
  // The frame header stays outside the encryption; its op_count and commit_ts are bound to the
  // chunks through the associated data instead.
  const size_t payload_start = kLogHeaderSize + fh.size();
  if (at.enc) {
    // The size here includes the extension section, unlike payload_size, and must be read before
    // the buffer is cut back to its headers.
    const ChunkBinding binding{at.header->salt, buf.size() - payload_start, fh.op_count, fh.commit_ts};
    std::vector<uint8_t> sealed;
    QTRY_VOID(seal_payload(*at.enc, binding, std::span<const uint8_t>(buf).subspan(payload_start), sealed));
    buf.resize(payload_start);
    buf.insert(buf.end(), sealed.begin(), sealed.end());
  }
  fh.write_to(buf.data() + kLogHeaderSize);
  // Continues from the running value, and covers the frame header and the payload as stored, after
  // encryption. The file header and the trailer are left out.
  const uint32_t checksum =
      quarn_common::crc32c_extend(at.running_crc, std::span<const uint8_t>(buf).subspan(kLogHeaderSize));
  const size_t trailer = buf.size();
  buf.resize(trailer + kFrameTrailerSize);
  write_le32(buf.data() + trailer, checksum);
  std::copy(kMarkerEnd.begin(), kMarkerEnd.end(), buf.begin() + static_cast<ptrdiff_t>(trailer) + 4);
  if (at.offset == 0) {
    const auto image = at.header->image();
    std::copy(image.begin(), image.end(), buf.begin());
    return FramedRecord{0, checksum};
  }
  // The record begins after the reserved file header space, which was not filled in and is no part
  // of it.
  return FramedRecord{kLogHeaderSize, checksum};
}

}  // namespace quarn_core::mvcc::persistent_storage

// Whole logical-log files, plaintext and sealed (AES-256-GCM, AEGIS-128L).
// In raw mode the bytes are the file; in framed mode they are cut into
// frames that are chained and sealed correctly around hostile payloads, so
// the decoders behind the checksum are reached too. Either way the log ends
// at its first bad frame, the prefix up to that point reads back the same,
// and no size field is believed before the bytes are there.
//   byte 0: bit 0 framed mode, bits 1..2 cipher (0 none, 1 AES-256-GCM,
//   2 AEGIS-128L), bit 3 version-3 header.
//   framed mode, per frame: op count (1), commit ts (1), flags (1: bit 0
//   "MVEX"), payload length (2, little-endian), payload bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "quarn_core/coding.h"
#include "quarn_core/mvcc/persistent_storage/log_frame.h"
#include "quarn_core/mvcc/persistent_storage/log_frame_decoder.h"
#include "quarn_core/storage/encryption.h"

using namespace quarn_core;
using namespace quarn_core::mvcc::persistent_storage;

namespace {

void frames_check(bool ok) {
  if (!ok) std::abort();
}

const storage::EncryptionContext* frames_context(unsigned which) {
  static const std::optional<storage::EncryptionContext> ctxs[3] = {
      std::nullopt,
      *storage::EncryptionContext::create(storage::CipherMode::Aes256Gcm,
                                          *storage::EncryptionKey::from_bytes(std::vector<uint8_t>(32, 0x42)), 4096),
      *storage::EncryptionContext::create(storage::CipherMode::Aegis128L,
                                          *storage::EncryptionKey::from_bytes(std::vector<uint8_t>(16, 0x24)), 4096),
  };
  return which < 3 && ctxs[which] ? &*ctxs[which] : nullptr;
}

// The file built from framed-mode input.
std::vector<uint8_t> build_frames(std::span<const uint8_t> in, const LogHeader& header,
                                  const storage::EncryptionContext* enc) {
  std::vector<uint8_t> file;
  uint32_t crc = header.chain_seed();
  size_t pos = 0;
  while (in.size() - pos >= 5) {
    const uint32_t op_count = in[pos];
    const uint64_t ts = in[pos + 1];
    const bool extended = (in[pos + 2] & 1) != 0;
    const size_t len = std::min<size_t>(read_le16(in.data() + pos + 3), in.size() - pos - 5);
    // Sized once, as GCC 12 at -O2 warns on the growing insert (-Warray-bounds).
    std::vector<uint8_t> buf(kLogRecordPrefix + len);
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos + 5), len,
                buf.begin() + static_cast<ptrdiff_t>(kLogRecordPrefix));
    pos += 5 + len;
    const std::vector<uint8_t> changes = {0x62, 1, 'x'};
    FrameInput fi{op_count, ts, extended, changes};
    FramePlacement at{file.size(), &header, crc, enc};
    auto framed = frame_log_record(buf, fi, at);
    frames_check(framed.has_value());
    file.insert(file.end(), buf.begin() + static_cast<ptrdiff_t>(framed->write_from), buf.end());
    crc = framed->checksum;
  }
  return file;
}

// The log file an input stands for: with bit 0 of the control byte, valid
// frames built around the rest (bit 3 picks the version with extensions; an
// empty framed input writes no header), otherwise the rest as it is.
std::vector<uint8_t> file_from_input(uint8_t ctl, std::span<const uint8_t> rest,
                                     const storage::EncryptionContext* enc) {
  if (!(ctl & 1)) return {rest.begin(), rest.end()};
  LogHeader header = LogHeader::fresh(0x5eed);
  header.version = (ctl & 8) ? kLogVersionExtensions : kLogVersion;
  return build_frames(rest, header, enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  const auto* enc = frames_context((ctl >> 1) & 3);
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::vector<uint8_t> file = file_from_input(ctl, rest, enc);

  const LogImage img = read_log_image(file, enc);
  frames_check(img.last_valid_offset <= file.size() || file.size() < kLogHeaderSize);
  size_t total = img.header_state == LogImage::HeaderState::NoHeader ? 0 : kLogHeaderSize;
  for (const auto& f : img.frames) {
    frames_check(f.size >= kMinFrameSize);
    frames_check(f.ops.size() == f.header.op_count);
    total += f.size;
  }
  if (img.header_state == LogImage::HeaderState::Valid) {
    frames_check(total == img.last_valid_offset);
    // The good prefix alone reads as the same frames, and ends cleanly.
    const LogImage prefix = read_log_image(std::span<const uint8_t>(file).first(img.last_valid_offset), enc);
    frames_check(prefix.frames.size() == img.frames.size() && prefix.end_reason.empty());
    frames_check(prefix.running_crc == img.running_crc);
    for (size_t i = 0; i < img.frames.size(); ++i) frames_check(prefix.frames[i].ops == img.frames[i].ops);
  }
  return 0;
}

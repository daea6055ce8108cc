/*
 * Turns the bytes of the log into frames with a small phase machine that suspends whenever a file
 * read is pending. The header read comes first: it picks the format version, seeds the checksum
 * chain and resets the positions that next_frame then works from. offset_ is the file position
 * just past the buffered bytes, buffer_offset_ is the parse cursor, and resume_offset_ is the
 * start of the unit in progress, to which the cursor returns on re-entry. Each phase extends a
 * checksum local to the frame, and only a matching trailer makes it the chain value for the next
 * frame. Encrypted payloads are read whole and then opened, while plain ones are taken in one
 * operation at a time.
 */
#include "quarn_core/mvcc/persistent_storage/streaming_reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quarn_common/crc32c.h"
#include "quarn_core/coding.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"
#include "quarn_core/mvcc/persistent_storage/log_extension.h"
#include "quarn_core/mvcc/persistent_storage/log_frame.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Reads of at least this much (or the rest of the file): one system call
// brings in many small frames.
constexpr uint64_t kReadSize = 65536;

// Separates damage from other failures: around the extension and payload phases a Corrupt error
// ends the log as an invalid frame, while another error is returned to the caller.
bool is_corrupt(const TolveError& e) { return e.kind() == TolveError::Kind::Corrupt; }

}  // namespace

// ---- sealed payloads without an extension section

Result<std::vector<ParsedOp>> open_sealed_ops(const storage::EncryptionContext& enc, uint64_t salt,
                                              std::span<const uint8_t> sealed, uint64_t payload_size,
                                              uint32_t op_count, uint64_t commit_ts) {
  const auto mode = enc.cipher_mode();
  const uint64_t tag = storage::cipher_tag_bytes(mode), nonce = storage::cipher_nonce_bytes(mode);
  const uint64_t expected = QTRY(encrypted_payload_blob_size(payload_size, kEncryptedChunkSize, tag, nonce));
  // The subspans in the loop rely on this equality, so it has to be tested before any chunk is cut
  // out.
  if (expected != sealed.size())
    return Err(TolveError::corrupt(
        fmt::format("encrypted payload size mismatch: expected {}, got {}", expected, sealed.size())));
  // Rounds up without adding to payload_size first, which could wrap. One byte more than a full
  // chunk gives two chunks; an empty payload gives none, and then only an op_count of 0 passes the
  // final check.
  const uint64_t chunks = payload_size / kEncryptedChunkSize + (payload_size % kEncryptedChunkSize != 0 ? 1 : 0);
  // The chunk index is narrowed to 32 bits below. The last index is chunks - 1, so exactly 2^32
  // chunks still fit.
  if (chunks > uint64_t{std::numeric_limits<uint32_t>::max()} + 1)
    return Err(TolveError::corrupt("encrypted payload chunk index exceeds u32"));
  const ChunkBinding binding{salt, payload_size, op_count, commit_ts};
  std::vector<ParsedOp> ops;
  // op_count comes from the frame header and the trailer has not been compared yet, so the
  // reservation is capped; the vector still grows past 1024 when the operations are really there.
  ops.reserve(std::min<uint32_t>(op_count, 1024));
  // The start of an operation that continues in the next chunk.
  std::vector<uint8_t> carry;
  std::vector<uint8_t> plain;
  size_t at = 0;
  auto carried_error = [](const TolveError& e) {
    return TolveError::corrupt("encrypted carried-op parse error: " + e.to_string());
  };
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t len = std::min(kEncryptedChunkSize, payload_size - i * kEncryptedChunkSize);
    // Each chunk is laid out as ciphertext with its tag, followed by its nonce. Only the last
    // chunk may be shorter than kEncryptedChunkSize.
    const auto ct = sealed.subspan(at, static_cast<size_t>(len + tag));
    const auto nc = sealed.subspan(at + static_cast<size_t>(len + tag), static_cast<size_t>(nonce));
    at += static_cast<size_t>(len + tag + nonce);
    // Built from the frame's binding, the chunk's index and whether it is the last one. These must
    // equal the values used when sealing, or the chunk does not open.
    const auto ad = chunk_associated_data(binding, static_cast<uint32_t>(i), i + 1 == chunks);
    if (auto opened = enc.decrypt_raw_with_ad_into(ct, nc, ad, plain); !opened)
      return Err(TolveError::corrupt(fmt::format("decrypt_chunk failed for chunk {}: {}", i, opened.error().to_string())));
    if (plain.size() != len)
      return Err(TolveError::corrupt(
          fmt::format("decrypted chunk length mismatch: expected {}, got {}", len, plain.size())));
    size_t pos = 0;
    // Bytes left from earlier chunks are the start of an unfinished operation, so the new chunk is
    // appended and the parse retried from that operation's first byte. When all operations are
    // already parsed, leftovers can only be surplus.
    if (!carry.empty()) {
      if (ops.size() == op_count)
        return Err(TolveError::corrupt(
            fmt::format("encrypted payload has trailing carried bytes after parsing all {} ops", op_count)));
      const size_t had = carry.size();
      carry.insert(carry.end(), plain.begin(), plain.end());
      auto parsed = try_parse_one_op_from_buf(carry, commit_ts);
      if (!parsed) return Err(carried_error(parsed.error()));
      if (!*parsed) continue;  // the operation goes on in the next chunk
      ops.push_back(std::move((*parsed)->op));
      // Translates the end of the operation from carry to plain. With 10 carried bytes and 25
      // consumed, the next operation starts at byte 15 of this chunk.
      pos = (*parsed)->consumed - had;
      carry.clear();
    }
    while (ops.size() < op_count && pos < plain.size()) {
      auto parsed = QTRY(try_parse_one_op_from_buf(std::span<const uint8_t>(plain).subspan(pos), commit_ts));
      if (!parsed) break;
      ops.push_back(std::move(parsed->op));
      pos += parsed->consumed;
    }
    // Keeps either an incomplete operation or, once op_count is reached, surplus bytes, which the
    // next round or the final check rejects. It runs after carry was cleared, so nothing is
    // counted twice.
    carry.assign(plain.begin() + static_cast<ptrdiff_t>(pos), plain.end());
  }
  // Both conditions must hold for success: exactly op_count operations, and no plaintext left
  // over.
  if (ops.size() == op_count) {
    if (!carry.empty())
      return Err(TolveError::corrupt(
          fmt::format("encrypted payload has {} trailing plaintext bytes after parsing all ops", carry.size())));
  } else {
    return Err(TolveError::corrupt(
        fmt::format("encrypted payload ended after {} parsed ops, expected {}", ops.size(), op_count)));
  }
  return ops;
}

// ---- the reader

Result<std::unique_ptr<StreamingLogicalLogReader>> StreamingLogicalLogReader::create(
    io::FileRef file, std::shared_ptr<const storage::EncryptionContext> enc) {
  const uint64_t size = QTRY(file->size());
  return std::unique_ptr<StreamingLogicalLogReader>(new StreamingLogicalLogReader(std::move(file), std::move(enc), size));
}

StreamingLogicalLogReader::StreamingLogicalLogReader(io::FileRef file,
                                                     std::shared_ptr<const storage::EncryptionContext> enc,
                                                     uint64_t size)
    : file_(std::move(file)), enc_(std::move(enc)), file_size_(size) {}

// Takes the lock because the completion of a read appends to the same vector. The lock is not
// recursive, so callers must not hold it already.
size_t StreamingLogicalLogReader::buffer_len() const {
  std::shared_lock lock(buffer_->mu);
  return buffer_->bytes.size();
}

// Counts the unparsed bytes, buffered or still in the file. With file_size_ 1000, offset_ 600, 300
// buffered bytes and the cursor at 250, the answer is 50 + 400 = 450. Taking in a read moves bytes
// from one term to the other and leaves the sum unchanged.
uint64_t StreamingLogicalLogReader::remaining() const {
  // Bytes of a read still in flight count once the read is taken in (they
  // may already sit in the buffer while `offset_` has not moved past them).
  const size_t len = chunk_read_ ? chunk_read_->second : buffer_len();
  const uint64_t in_buffer = len > buffer_offset_ ? len - buffer_offset_ : 0;
  const uint64_t in_file = file_size_ > offset_ ? file_size_ - offset_ : 0;
  return in_buffer + in_file;
}

// Positions the reader on the first frame with an empty buffer. It leaves running_crc_ alone,
// which the caller seeds from a valid header.
void StreamingLogicalLogReader::reset_after_header() {
  offset_ = kLogHeaderSize;
  {
    std::unique_lock lock(buffer_->mu);
    buffer_->bytes.clear();
  }
  buffer_offset_ = 0;
  resume_offset_ = 0;
  frame_.reset();
  last_valid_offset_ = kLogHeaderSize;
}

// May be called repeatedly while the read is pending: header_read_ keeps it from being issued
// twice. The file size is refreshed on each call, and that value later bounds the frame reads.
io::IOStep<HeaderReadResult> StreamingLogicalLogReader::try_read_header_nonblock() {
  file_size_ = QTRY(file_->size());
  if (file_size_ < kLogHeaderSize) return HeaderReadResult::NoHeader;
  if (!header_read_) {
    auto dest = std::make_shared<SharedBytes>();
    auto buf = std::make_shared<io::Buffer>(io::Buffer::new_temporary(kLogHeaderSize));
    // The callback owns its destination through a shared pointer and does not touch the reader, so
    // it may run after the reader is gone. A negative count is clamped to zero and then shows up
    // as a short read.
    auto c = io::Completion::new_read(buf, [dest](io::ReadOutcome r) -> std::optional<CompletionError> {
      if (!r) {
        QERROR("couldn't read logical log header err={}", r.error().to_string());
        return std::nullopt;
      }
      const size_t n = std::min<size_t>(static_cast<size_t>(std::max(r->second, 0)), kLogHeaderSize);
      std::unique_lock lock(dest->mu);
      dest->bytes.assign(r->first->data(), r->first->data() + n);
      return std::nullopt;
    });
    header_read_ = QTRY(file_->pread(0, c));
    header_dest_ = std::move(dest);
  }
  if (!(header_read_->finished() && header_read_->succeeded())) return io::IOResult<HeaderReadResult>::io(*header_read_);
  // Both the completion and its destination are dropped before the bytes are judged, so a later
  // call starts a fresh read whatever the result.
  header_read_.reset();
  std::vector<uint8_t> bytes;
  {
    std::shared_lock lock(header_dest_->mu);
    bytes = header_dest_->bytes;
  }
  header_dest_.reset();
  // The file was long enough a moment ago, so fewer bytes is an error, unlike a file below the
  // header size or a header of zeros, which both answer NoHeader.
  if (bytes.size() != kLogHeaderSize)
    return Err(TolveError::corrupt(
        fmt::format("Logical log short read: expected {}, got {}", kLogHeaderSize, bytes.size())));
  if (std::ranges::all_of(bytes, [](uint8_t b) { return b == 0; })) return HeaderReadResult::NoHeader;
  auto decoded = decode_log_header(bytes);
  if (!decoded) {
    header_.reset();
    reset_after_header();
    return HeaderReadResult::Invalid;
  }
  header_ = *decoded;
  // The first frame's checksum continues from this seed, so it has to be set before any frame is
  // parsed.
  running_crc_ = header_->chain_seed();
  reset_after_header();
  return HeaderReadResult::Valid;
}

// Loops until n bytes lie beyond the cursor, since a read may bring fewer than asked. While a read
// is pending the buffer is neither trimmed nor measured again; the next call picks up at the
// stored completion.
io::IOStep<io::Unit> StreamingLogicalLogReader::read_more_data(uint64_t n) {
  for (;;) {
    if (!chunk_read_) {
      const size_t len = buffer_len();
      const uint64_t available = len - std::min<uint64_t>(len, buffer_offset_);
      if (available >= n) return io::io_done();
      const uint64_t missing = n - available;
      // What every unit before the one in progress consumed can go.
      const size_t drop = static_cast<size_t>(std::min<uint64_t>(len, resume_offset_));
      if (drop > 0) {
        std::unique_lock lock(buffer_->mu);
        buffer_->bytes.erase(buffer_->bytes.begin(), buffer_->bytes.begin() + static_cast<ptrdiff_t>(drop));
      }
      // The cursor and the restart point move back with the erased bytes, so they still name the
      // same data. With 100 buffered bytes, resume_offset_ 80 and buffer_offset_ 90, 80 bytes go,
      // leaving 20 bytes and the positions 0 and 10.
      buffer_offset_ -= drop;
      resume_offset_ -= drop;
      if (offset_ >= file_size_)
        return Err(TolveError::corrupt(fmt::format(
            "Expected to read {} bytes more but reached end of file at offset {}", missing, offset_)));
      // Reads ahead but not past the known end: with 20 bytes missing it asks for 65536 when the
      // file has that many left, or for 500 when only 500 remain.
      const uint64_t size = std::min(std::max(missing, kReadSize), file_size_ - offset_);
      auto buf = std::make_shared<io::Buffer>(io::Buffer::new_temporary(static_cast<size_t>(size)));
      auto target = buffer_;
      auto c = io::Completion::new_read(buf, [target, size](io::ReadOutcome r) -> std::optional<CompletionError> {
        if (!r) return std::nullopt;
        const size_t got = std::min<size_t>(static_cast<size_t>(std::max(r->second, 0)), static_cast<size_t>(size));
        std::unique_lock lock(target->mu);
        target->bytes.insert(target->bytes.end(), r->first->data(), r->first->data() + got);
        return std::nullopt;
      });
      // Measured before the read is issued, because its completion may run inside pread and append
      // at once. The difference afterwards is the number of bytes that arrived.
      const size_t before = buffer_len();
      auto issued = QTRY(file_->pread(offset_, c));
      chunk_read_.emplace(std::move(issued), before);
    }
    auto& [c, before] = *chunk_read_;
    if (!(c.finished() && c.succeeded())) return io::IOResult<io::Unit>::io(c);
    const size_t got = buffer_len() - before;
    chunk_read_.reset();
    // Without this check a read that delivers nothing would repeat forever, as neither offset_ nor
    // the buffer would move.
    if (got == 0)
      return Err(TolveError::corrupt(fmt::format("Expected to read more bytes but read 0 bytes at offset {}", offset_)));
    // Advances by what arrived, not by what was asked, so that offset_ keeps matching the end of
    // the buffer after a short read.
    offset_ += got;
  }
}

// Too few bytes gives an empty optional and not an error, which callers treat as a torn tail. The
// cursor moves only once all n bytes are copied, so a pending read leaves it in place.
io::IOStep<std::optional<std::vector<uint8_t>>> StreamingLogicalLogReader::try_consume_bytes(uint64_t n) {
  if (remaining() < n) return std::optional<std::vector<uint8_t>>();
  QTRY_IO(read_more_data(n));
  std::vector<uint8_t> out;
  {
    std::shared_lock lock(buffer_->mu);
    const auto from = buffer_->bytes.begin() + static_cast<ptrdiff_t>(buffer_offset_);
    out.assign(from, from + static_cast<ptrdiff_t>(n));
  }
  buffer_offset_ += n;
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

// Skips frames without operations and makes the end permanent through ended_. An invalid frame and
// the end of the log look the same to the caller.
io::IOStep<std::optional<std::vector<ParsedOp>>> StreamingLogicalLogReader::next_frame() {
  using Out = std::optional<std::vector<ParsedOp>>;
  for (;;) {
    if (ended_) return Out();
    if (!frame_) {
      buffer_offset_ = resume_offset_;
      if (remaining() < kMinFrameSize) {
        ended_ = true;
        return Out();
      }
    }
    const Outcome o = QTRY_IO(parse_next_transaction());
    if (o != Outcome::Frame) {
      ended_ = true;
      return Out();
    }
    // A frame without operations moves the log on and yields nothing.
    if (completed_.empty()) continue;
    return Out(std::move(completed_));
  }
}

// Runs the frame in frame_ through its phases. A phase stores its results there and moves
// resume_offset_ forward only when complete, so rewinding the cursor at the top of the loop
// repeats at most one unfinished unit.
io::IOStep<StreamingLogicalLogReader::Outcome> StreamingLogicalLogReader::parse_next_transaction() {
  for (;;) {
    buffer_offset_ = resume_offset_;
    if (!frame_) {
      if (remaining() < kMinFrameSize) return Outcome::EndOfLog;
      frame_.emplace();
      // File position of the cursor: with offset_ 1000, 400 buffered bytes and the cursor at 150,
      // 250 bytes are unparsed and the frame starts at 750.
      frame_->start_offset = offset_ - (buffer_len() - buffer_offset_);
    }
    Frame& f = *frame_;
    switch (f.phase) {
      case Phase::Header: {
        auto head = QTRY_IO(try_consume_bytes(kFrameHeaderSize));
        if (!head) {
          frame_.reset();
          return Outcome::EndOfLog;
        }
        const bool extended = std::equal(kMarkerExtended.begin(), kMarkerExtended.end(), head->begin());
        // Extended frames have a longer header unless the log's version is kLogVersion. The rest
        // is appended to head, so that decoding and the checksum both cover the whole header.
        if (extended && header_->version != kLogVersion) {
          auto more = QTRY_IO(try_consume_bytes(kExtendedFrameHeaderSize - kFrameHeaderSize));
          if (!more) {
            frame_.reset();
            return Outcome::EndOfLog;
          }
          head->insert(head->end(), more->begin(), more->end());
        }
        auto fh = decode_frame_header(*head, header_->version);
        if (!fh || !*fh) return invalidate_frame();
        f.payload_size = (*fh)->payload_size;
        f.op_count = (*fh)->op_count;
        f.commit_ts = (*fh)->commit_ts;
        f.extension_len = (*fh)->extension_len;
        f.extension_count = (*fh)->extension_count;
        // Continues from the previous good frame's checksum, not from zero. A frame therefore
        // verifies only in its place in the chain, and bytes left from another sequence fail at
        // the trailer.
        f.crc = quarn_common::crc32c_extend(running_crc_, *head);
        // In an encrypted log the extension section is sealed together with the operations, so
        // parse_payload handles it and this phase is skipped.
        f.phase = !enc_ && f.extension_len > 0 ? Phase::Extension : Phase::Payload;
        resume_offset_ = buffer_offset_;
        continue;
      }
      case Phase::Extension: {
        auto ext = QTRY_IO(try_consume_bytes(f.extension_len));
        if (!ext) {
          frame_.reset();
          return Outcome::EndOfLog;
        }
        if (auto found = find_extension_payload(*ext, f.extension_count); !found) {
          if (!is_corrupt(found.error())) return Err(found.error());
          QWARN("corrupt extension block: {}", found.error().to_string());
          return invalidate_frame();
        }
        f.crc = quarn_common::crc32c_extend(f.crc, *ext);
        f.phase = Phase::Payload;
        resume_offset_ = buffer_offset_;
        continue;
      }
      case Phase::Payload: {
        // The step is unpacked by hand, not with QTRY_IO, so that a Corrupt error can become an
        // invalid frame before it would leave the function.
        auto r = parse_payload(f);
        if (!r) {
          if (!is_corrupt(r.error())) return Err(r.error());
          QWARN("corrupt payload: {}", r.error().to_string());
          return invalidate_frame();
        }
        if (r->is_io()) return io::IOResult<Outcome>(std::move(r->completions()));
        if (!r->value()) {
          frame_.reset();
          return Outcome::EndOfLog;
        }
        f.phase = Phase::Trailer;
        resume_offset_ = buffer_offset_;
        continue;
      }
      case Phase::Trailer: {
        if (remaining() < kFrameTrailerSize) {
          frame_.reset();
          return Outcome::EndOfLog;
        }
        QTRY_IO(read_more_data(kFrameTrailerSize));
        bool good = false;
        {
          std::shared_lock lock(buffer_->mu);
          const uint8_t* tail = buffer_->bytes.data() + buffer_offset_;
          // The trailer is the 4-byte checksum followed by the end marker. Its own bytes are not
          // part of the checksum.
          good = read_le32(tail) == f.crc && std::equal(kMarkerEnd.begin(), kMarkerEnd.end(), tail + 4);
        }
        buffer_offset_ += kFrameTrailerSize;
        return good ? commit_frame() : invalidate_frame();
      }
    }
  }
}

// Returns false when the log ends inside the payload. The encrypted branch starts over after a
// pending read and fills the frame only at its end; the plain branch keeps its progress in f.
io::IOStep<bool> StreamingLogicalLogReader::parse_payload(Frame& f) {
  if (enc_) {
    if (f.extension_len > kMaxU64 - f.payload_size)
      return Err(TolveError::corrupt("encrypted plaintext size overflows usize"));
    const uint64_t plain_size = f.extension_len + f.payload_size;
    const uint64_t sealed_size = QTRY(encrypted_payload_blob_size(*enc_, plain_size));
    // Sized by the bytes at hand: a damaged size runs past the file.
    if (remaining() < sealed_size) return false;
    QTRY_IO(read_more_data(sealed_size));
    std::vector<ParsedOp> ops;
    uint32_t crc = 0;
    {
      std::shared_lock lock(buffer_->mu);
      const auto sealed =
          std::span<const uint8_t>(buffer_->bytes).subspan(static_cast<size_t>(buffer_offset_), static_cast<size_t>(sealed_size));
      crc = quarn_common::crc32c_extend(f.crc, sealed);
      // With an extension section the payload is opened in one piece: the binding counts both
      // parts, the first extension_len bytes are checked as the extension, and the operations
      // follow.
      if (f.extension_len > 0) {
        const ChunkBinding binding{header_->salt, plain_size, f.op_count, f.commit_ts};
        const auto plain = QTRY(open_payload(*enc_, binding, sealed));
        const auto ext_len = static_cast<size_t>(f.extension_len);
        const auto ext = QTRY(find_extension_payload(std::span<const uint8_t>(plain).first(ext_len), f.extension_count));
        (void)ext;
        ops = QTRY(parse_ops_from_plaintext(std::span<const uint8_t>(plain).subspan(ext_len), f.payload_size,
                                            f.op_count, f.commit_ts));
      } else {
        ops = QTRY(open_sealed_ops(*enc_, header_->salt, sealed, f.payload_size, f.op_count, f.commit_ts));
      }
    }
    buffer_offset_ += sealed_size;
    f.crc = crc;
    f.ops = std::move(ops);
    f.ops_read = f.op_count;
    f.payload_bytes_read = f.payload_size;
    return true;
  }
  // Each finished operation has already raised ops_read and resume_offset_, so re-entry continues
  // with the next one.
  while (f.ops_read < f.op_count) {
    if (!QTRY_IO(parse_plain_op(f))) return false;
  }
  // The operations must fill the declared size exactly, since op_count alone decides when the loop
  // stops.
  if (f.payload_size != f.payload_bytes_read)
    return Err(TolveError::corrupt(
        fmt::format("payload_size ({}) != payload_bytes_read ({})", f.payload_size, f.payload_bytes_read)));
  return true;
}

namespace {

// A record-format varint at `pos` of `bytes`: its value and length, 0 when
// the bytes end inside it; Corrupt for a nine-byte form of a small value.
Result<std::pair<uint64_t, size_t>> peek_varint(std::span<const uint8_t> bytes, size_t pos) {
  // Eight bytes give 7 bits each and the ninth gives all 8, which makes 64. The bytes 0x81 0x00
  // yield (1 << 7) | 0 = 128 with length 2.
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (pos + i >= bytes.size()) return std::pair<uint64_t, size_t>{0, 0};
    const uint8_t byte = bytes[pos + i];
    if (i == 8) {
      v = (v << 8) | byte;
      if (v < (uint64_t{1} << 56)) return Err(TolveError::corrupt("Invalid varint"));
      return std::pair<uint64_t, size_t>{v, 9};
    }
    v = (v << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return std::pair<uint64_t, size_t>{v, i + 1};
  }
  return std::pair<uint64_t, size_t>{0, 0};
}

}  // namespace

io::IOStep<bool> StreamingLogicalLogReader::parse_plain_op(Frame& f) {
  // The operation's length is read from its fields in the buffer first, so
  // that it is taken in (and checked against the file) as one piece.
  const uint64_t rem = remaining();
  if (rem < kOpHeadSize) return false;
  // Asks for the fixed head and the longest possible varint, or for whatever is left. A varint cut
  // short afterwards therefore means that the log itself ends there.
  QTRY_IO(read_more_data(std::min<uint64_t>(rem, kOpHeadSize + 9)));
  uint64_t total = 0;
  uint8_t flags = 0;
  {
    std::shared_lock lock(buffer_->mu);
    const auto view = std::span<const uint8_t>(buffer_->bytes).subspan(static_cast<size_t>(buffer_offset_));
    const uint8_t tag = view[0];
    flags = view[1];
    const auto table_id = static_cast<int32_t>(read_le32(view.data() + 2));
    if (tag <= 3) {
      if (flags > 3 || table_id >= 0)
        return Err(TolveError::corrupt(
            fmt::format("invalid op flags={:#x} or table_id={} for tag={}", flags, table_id, tag)));
    } else if (tag == 4) {
      if (flags != 0 || table_id != 0)
        return Err(TolveError::corrupt(
            fmt::format("OP_UPDATE_HEADER has non-zero flags={:#x} or table_id={}", flags, table_id)));
    } else {
      return Err(TolveError::corrupt(fmt::format("unknown op tag {}", tag)));
    }
    const auto [len, n] = QTRY(peek_varint(view, kOpHeadSize));
    if (n == 0) return false;  // the log ends inside the length
    // Tested before the sum, since a wrapped total would look small and pass the comparison with
    // rem.
    if (len > kMaxU64 - (kOpHeadSize + n)) return Err(TolveError::corrupt("op payload length overflow"));
    total = kOpHeadSize + n + len;
  }
  if (rem < total) return false;
  if (flags & kOpFlagExtension) {
    // Reading may trim the buffer and move buffer_offset_, so the view is built again afterwards.
    // The lock is taken only after the read, whose completion needs it exclusively.
    QTRY_IO(read_more_data(std::min<uint64_t>(rem, total + 9)));
    std::shared_lock lock(buffer_->mu);
    const auto view = std::span<const uint8_t>(buffer_->bytes).subspan(static_cast<size_t>(buffer_offset_));
    const auto [len, n] = QTRY(peek_varint(view, static_cast<size_t>(total)));
    if (n == 0) return false;
    if (len > kMaxU64 - (total + n)) return Err(TolveError::corrupt("op extension length overflow"));
    total += n + len;
    if (rem < total) return false;
  }
  QTRY_IO(read_more_data(total));
  if (f.payload_bytes_read > kMaxU64 - total) return Err(TolveError::corrupt("payload_bytes_read overflow"));
  {
    std::shared_lock lock(buffer_->mu);
    const auto raw =
        std::span<const uint8_t>(buffer_->bytes).subspan(static_cast<size_t>(buffer_offset_), static_cast<size_t>(total));
    auto parsed = QTRY(try_parse_one_op_from_buf(raw, f.commit_ts));
    // The parser must consume exactly the length computed from the fields, or the cursor and the
    // parsed contents would drift apart.
    if (!parsed || parsed->consumed != raw.size()) return Err(TolveError::corrupt("op length disagrees with its fields"));
    f.crc = quarn_common::crc32c_extend(f.crc, raw);
    f.ops.push_back(std::move(parsed->op));
  }
  buffer_offset_ += total;
  f.payload_bytes_read += total;
  ++f.ops_read;
  // From here on the operation counts as done: its bytes may be dropped from the buffer and are
  // not added to the checksum again.
  resume_offset_ = buffer_offset_;
  return true;
}

// Runs with the cursor just past the trailer, so last_valid_offset_ becomes the end of this frame
// and running_crc_ the value the next frame builds on. The two must change together.
StreamingLogicalLogReader::Outcome StreamingLogicalLogReader::commit_frame() {
  Frame f = std::move(*frame_);
  frame_.reset();
  last_valid_offset_ = offset_ - (buffer_len() - buffer_offset_);
  running_crc_ = f.crc;
  resume_offset_ = buffer_offset_;
  completed_ = std::move(f.ops);
  return Outcome::Frame;
}

// Points last_valid_offset_ at the start of the rejected frame and leaves running_crc_ as it was,
// so both still describe the end of the last good frame.
StreamingLogicalLogReader::Outcome StreamingLogicalLogReader::invalidate_frame() {
  last_valid_offset_ = frame_->start_offset;
  frame_.reset();
  return Outcome::Invalid;
}

}  // namespace quarn_core::mvcc::persistent_storage

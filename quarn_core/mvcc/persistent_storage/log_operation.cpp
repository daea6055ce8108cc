/*
 * Encodes single row and header changes as log operations and decodes them again. Each encoder
 * works out the operation's exact size, lets OpSink grow the buffer once and then fills in head,
 * payload length, payload and extension in that order. Decoding goes the other way:
 * parse_ops_from_plaintext calls try_parse_one_op_from_buf repeatedly and moves on by the length
 * it reports. The single-operation parser tells a cut-off operation from a corrupt one, while the
 * frame-level parser treats both as corrupt.
 */
#include "quarn_core/mvcc/persistent_storage/log_operation.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "quarn_core/coding.h"
#include "quarn_core/mvcc/portable_logical.h"
#include "quarn_core/varint.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

// The sixteen bytes that open an SQLite 3 database file, closing NUL included.
constexpr uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                      'o', 'r', 'm', 'a', 't', ' ', '3', 0};

// Accepts -2^31 to -1, so the cast loses nothing. 0 is refused because on disk it belongs to
// header changes.
Result<int32_t> log_table_id(int64_t table_id) {
  if (table_id < std::numeric_limits<int32_t>::min())
    return Err(TolveError::internal("table_id_i64 out of i32 range: " + std::to_string(table_id)));
  if (table_id >= 0) return Err(TolveError::internal("table id must be negative: " + std::to_string(table_id)));
  return static_cast<int32_t>(table_id);
}

// The extension bit follows from emptiness, the same test extension_size and OpSink::extension
// use, so flag, size and bytes agree. A resident row with an extension gets 3.
uint8_t op_flags(bool btree_resident, std::span<const uint8_t> extension) {
  return static_cast<uint8_t>((btree_resident ? kOpFlagBtreeResident : 0) | (extension.empty() ? 0 : kOpFlagExtension));
}

// Counts the length varint as well: a 200-byte extension takes 2 + 200 = 202 bytes, an empty one
// none at all.
size_t extension_size(std::span<const uint8_t> extension) {
  return extension.empty() ? 0 : varint_len(extension.size()) + extension.size();
}

// One operation written in place: the buffer grows once, by the
// operation's exact size, rather than once per field (every commit appends
// a few of these).
class OpSink {
 public:
  // `at_` takes the old size before the resize, so writing starts behind the operations already
  // there. `size` must equal the sum of what the following calls write: too large leaves zero
  // bytes that would be read as part of the log, too small leaves no room for the last field.
  OpSink(std::vector<uint8_t>& out, size_t size) : out_(out), at_(out.size()) { out.resize(at_ + size); }
  void head(LogOpTag tag, uint8_t flags, int32_t table_id) {
    uint8_t* p = out_.data() + at_;
    p[0] = static_cast<uint8_t>(tag);
    p[1] = flags;
    write_le32(p + 2, static_cast<uint32_t>(table_id));
    at_ += kOpHeadSize;
  }
  void varint(uint64_t v) { at_ += write_varint(std::span<uint8_t>(out_.data() + at_, out_.size() - at_), v); }
  void bytes(std::span<const uint8_t> b) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (b.empty()) return;
    std::memcpy(out_.data() + at_, b.data(), b.size());
    at_ += b.size();
  }
  void extension(std::span<const uint8_t> e) {
    // Not even a zero length is written, since without the flag bit a reader would take that byte
    // for the next operation's tag.
    if (e.empty()) return;
    varint(e.size());
    bytes(e);
  }

 private:
  std::vector<uint8_t>& out_;
  // An index into the vector of the next byte to write.
  size_t at_;
};

// A record-format varint that may be cut off by the end of the buffer.
enum class VarintState : uint8_t { Ok, Incomplete, Invalid };
// `value` and `len` are meaningful only with state Ok; otherwise both are 0.
struct Varint {
  VarintState state;
  uint64_t value;
  size_t len;
};

Varint read_stream_varint(std::span<const uint8_t> bytes, size_t at) {
  // `at` may equal the buffer's size, when the operation is cut exactly before the varint; nothing
  // is available then.
  const size_t avail = at < bytes.size() ? bytes.size() - at : 0;
  const VarintRead r = decode_varint(bytes.data() + at, avail);
  if (r.len != 0) return {VarintState::Ok, r.value, r.len};
  // With nine bytes at hand a failure is a short nine-byte form, not a cut.
  return {avail >= 9 ? VarintState::Invalid : VarintState::Incomplete, 0, 0};
}

// The rowid at the front of a table operation's payload.
Result<std::pair<int64_t, size_t>> payload_rowid(std::span<const uint8_t> payload, const char* message) {
  // The payload is already complete here, so a varint that runs off its end is corrupt and not a
  // reason to wait for more bytes.
  const VarintRead r = decode_varint(payload.data(), payload.size());
  if (r.len == 0) return Err(TolveError::corrupt(message));
  return std::pair<int64_t, size_t>{static_cast<int64_t>(r.value), r.len};
}

}  // namespace

Result<void> append_upsert_table_row_op(std::vector<uint8_t>& out, int64_t table_id, bool btree_resident,
                                        int64_t rowid, std::span<const uint8_t> record,
                                        std::span<const uint8_t> extension) {
  // Checked before OpSink grows the buffer, so a refused table id leaves `out` unchanged.
  const int32_t id = QTRY(log_table_id(table_id));
  const uint64_t r = static_cast<uint64_t>(rowid);
  // The payload length covers the rowid's varint and the record, but not the extension. Rowid 5
  // with a 10-byte record gives payload 11 and an operation of 6 + 1 + 11 = 18 bytes.
  const size_t payload = varint_len(r) + record.size();
  OpSink op(out, kOpHeadSize + varint_len(payload) + payload + extension_size(extension));
  op.head(LogOpTag::UpsertTableRow, op_flags(btree_resident, extension), id);
  op.varint(payload);
  op.varint(r);
  op.bytes(record);
  op.extension(extension);
  return {};
}

Result<void> append_delete_table_row_op(std::vector<uint8_t>& out, int64_t table_id, bool btree_resident,
                                        int64_t rowid, std::span<const uint8_t> extension) {
  const int32_t id = QTRY(log_table_id(table_id));
  const uint64_t r = static_cast<uint64_t>(rowid);
  // Rowid -1 becomes 2^64-1 and takes nine bytes, so the operation is 6 + 1 + 9 = 16 bytes without
  // an extension.
  const size_t payload = varint_len(r);
  OpSink op(out, kOpHeadSize + varint_len(payload) + payload + extension_size(extension));
  op.head(LogOpTag::DeleteTableRow, op_flags(btree_resident, extension), id);
  op.varint(payload);
  op.varint(r);
  op.extension(extension);
  return {};
}

// Deletes and upserts of index rows differ only in the tag; the key record is the whole payload,
// with no rowid in front.
Result<void> append_index_row_op(std::vector<uint8_t>& out, bool is_delete, int64_t table_id, bool btree_resident,
                                 std::span<const uint8_t> key_record, std::span<const uint8_t> extension) {
  const int32_t id = QTRY(log_table_id(table_id));
  OpSink op(out, kOpHeadSize + varint_len(key_record.size()) + key_record.size() + extension_size(extension));
  op.head(is_delete ? LogOpTag::DeleteIndexRow : LogOpTag::UpsertIndexRow, op_flags(btree_resident, extension), id);
  op.varint(key_record.size());
  op.bytes(key_record);
  op.extension(extension);
  return {};
}

void append_update_header_op(std::vector<uint8_t>& out, std::span<const uint8_t, kHeaderImageSize> header) {
  // Always 6 + 1 + 100 = 107 bytes. The table id 0 is written directly, as log_table_id would
  // refuse it.
  OpSink op(out, kOpHeadSize + varint_len(kHeaderImageSize) + kHeaderImageSize);
  op.head(LogOpTag::UpdateHeader, 0, 0);
  op.varint(kHeaderImageSize);
  op.bytes(header);
}

Result<std::optional<OpParse>> try_parse_one_op_from_buf(std::span<const uint8_t> bytes, uint64_t commit_ts) {
  if (bytes.size() < kOpHeadSize) return std::nullopt;
  const uint8_t tag = bytes[0];
  const uint8_t flags = bytes[1];
  const int32_t table_id = static_cast<int32_t>(read_le32(bytes.data() + 2));
  // Past this check the tag is one of the five enumerators, so the switch below fills `out.op` in
  // each case.
  if (tag > static_cast<uint8_t>(LogOpTag::UpdateHeader))
    return Err(TolveError::corrupt("Unknown op tag: " + std::to_string(tag)));
  if (tag == static_cast<uint8_t>(LogOpTag::UpdateHeader)) {
    if (flags != 0 || table_id != 0) return Err(TolveError::corrupt("Invalid UPDATE_HEADER flags/table_id"));
  } else if (flags > 3 || table_id >= 0) {
    // Flags above 3 would have a bit set other than the two defined ones.
    return Err(TolveError::corrupt("Invalid op flags or non-negative table_id"));
  }

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Varint len = read_stream_varint(bytes, kOpHeadSize);
  if (len.state == VarintState::Incomplete) return std::nullopt;
  if (len.state == VarintState::Invalid) return Err(TolveError::corrupt("Invalid varint"));
  const uint64_t payload_start = kOpHeadSize + len.len;
  // Tested before the addition: a length of 2^64-1 behind a nine-byte varint starts at 15 and
  // would wrap to a total of 14, which could pass the size check below.
  if (len.value > kMax - payload_start) return Err(TolveError::corrupt("op payload length overflow"));
  uint64_t total = payload_start + len.value;
  // A payload longer than the bytes at hand counts as cut off, not corrupt; the caller decides
  // what that means.
  if (total > bytes.size()) return std::nullopt;
  const auto payload = bytes.subspan(payload_start, static_cast<size_t>(len.value));

  std::span<const uint8_t> extension;
  // The extension is measured for each flagged operation, though only table deletes decode it
  // below. For the others its bytes are skipped, yet they still count in `total`, so the next
  // operation is found.
  if (flags & kOpFlagExtension) {
    const Varint ext = read_stream_varint(bytes, static_cast<size_t>(total));
    if (ext.state == VarintState::Incomplete) return std::nullopt;
    if (ext.state == VarintState::Invalid) return Err(TolveError::corrupt("Invalid varint"));
    const uint64_t ext_start = total + ext.len;
    if (ext.value > kMax - ext_start) return Err(TolveError::corrupt("op extension length overflow"));
    total = ext_start + ext.value;
    if (total > bytes.size()) return std::nullopt;
    extension = bytes.subspan(static_cast<size_t>(ext_start), static_cast<size_t>(ext.value));
  }

  const bool resident = (flags & kOpFlagBtreeResident) != 0;
  ParsedOp out;
  out.commit_ts = commit_ts;
  switch (static_cast<LogOpTag>(tag)) {
    case LogOpTag::UpsertTableRow: {
      auto [rowid, n] = QTRY(payload_rowid(payload, "Bad rowid varint in UPSERT_TABLE"));
      // `n` is the length of the rowid's varint. What follows is copied into a vector, so the
      // parsed operation does not point into `bytes`.
      auto rest = payload.subspan(n);
      out.op = ParsedOp::UpsertTableRow{table_id, rowid, {rest.begin(), rest.end()}, resident};
      break;
    }
    case LogOpTag::DeleteTableRow: {
      auto [rowid, n] = QTRY(payload_rowid(payload, "Bad rowid varint in DELETE_TABLE"));
      auto rest = payload.subspan(n);
      ParsedOp::DeleteTableRow del{table_id, rowid, {rest.begin(), rest.end()}, {}, resident};
      // A record in the payload wins over the extension's identity record, which only fills in
      // when nothing follows the rowid, as in the deletes encoded above. The pk_record comes from
      // the extension in both cases.
      if (!extension.empty()) {
        auto ext = QTRY(decode_delete_portable_extension(extension));
        if (rest.empty()) del.record = std::move(ext.identity_record);
        del.pk_record = std::move(ext.pk_record);
      }
      out.op = std::move(del);
      break;
    }
    case LogOpTag::UpsertIndexRow:
      out.op = ParsedOp::UpsertIndexRow{table_id, {payload.begin(), payload.end()}, resident};
      break;
    case LogOpTag::DeleteIndexRow:
      out.op = ParsedOp::DeleteIndexRow{table_id, {payload.begin(), payload.end()}, resident};
      break;
    case LogOpTag::UpdateHeader: {
      // The size must be exact before the copy below, because the target is a fixed array of 100
      // bytes.
      if (payload.size() != kHeaderImageSize) return Err(TolveError::corrupt("UPDATE_HEADER wrong payload size"));
      if (std::memcmp(payload.data(), kSqliteMagic, sizeof kSqliteMagic) != 0)
        return Err(TolveError::corrupt("UPDATE_HEADER bad SQLite magic"));
      ParsedOp::UpdateHeader h;
      std::copy(payload.begin(), payload.end(), h.header.begin());
      out.op = h;
      break;
    }
  }
  // `total` spans head, length varints, payload and extension, so the next operation starts right
  // behind it.
  return OpParse{std::move(out), static_cast<size_t>(total)};
}

Result<std::vector<ParsedOp>> parse_ops_from_plaintext(std::span<const uint8_t> bytes, uint64_t expected_len,
                                                       uint32_t op_count, uint64_t commit_ts) {
  if (bytes.size() != expected_len)
    return Err(TolveError::corrupt("decrypted size (" + std::to_string(bytes.size()) + ") != payload_size (" +
                                   std::to_string(expected_len) + ")"));
  auto trailing = [&](size_t consumed) {
    return Err(TolveError::corrupt("trailing bytes after ops: consumed " + std::to_string(consumed) + ", total " +
                                   std::to_string(bytes.size())));
  };
  std::vector<ParsedOp> ops;
  if (op_count == 0) {
    // A count of zero is valid only with an empty payload.
    if (!bytes.empty()) return trailing(0);
    return ops;
  }
  // The count is the file's word: the reservation is capped, the list grows
  // only with operations actually decoded.
  ops.reserve(std::min<uint32_t>(op_count, 1024));
  size_t consumed = 0;
  for (uint32_t i = 0; i < op_count; ++i) {
    auto parsed = QTRY(try_parse_one_op_from_buf(bytes.subspan(consumed), commit_ts));
    // The whole payload is at hand, so an operation that wants more bytes can never be completed.
    // This also ends the loop early when the count is larger than the operations present.
    if (!parsed) return Err(TolveError::corrupt("incomplete op in decrypted payload"));
    consumed += parsed->consumed;
    ops.push_back(std::move(parsed->op));
  }
  // Catches a count that is too small: with a 107-byte and an 18-byte operation but a count of 1,
  // 107 of 125 bytes are consumed and the frame is refused.
  if (consumed != bytes.size()) return trailing(consumed);
  return ops;
}

}  // namespace quarn_core::mvcc::persistent_storage

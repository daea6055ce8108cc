#pragma once
// One row change or header change inside a frame of the logical log:
//   0      tag: 0 upsert table row, 1 delete table row, 2 upsert index row,
//          3 delete index row, 4 update header
//   1      flags: bit 0 the row's newest committed copy is in the B-tree,
//          bit 1 an operation extension follows the payload
//   2..6   table id, i32 little-endian; negative, 0 for a header change
//   6..    payload length (record-format varint), payload
//   ..     with flags bit 1: extension length (varint), extension
// Payloads: a table upsert is the rowid's varint (the i64 as u64, so a
// negative rowid takes nine bytes) and the row's record; a table delete the
// rowid's varint alone; index rows their key record; a header change the
// 100 bytes of the database header.
//
// The decoders read file contents: every length is checked against the
// bytes at hand before anything is copied.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::mvcc::persistent_storage {

enum class LogOpTag : uint8_t {
  UpsertTableRow = 0,
  DeleteTableRow = 1,
  UpsertIndexRow = 2,
  DeleteIndexRow = 3,
  UpdateHeader = 4,
};

inline constexpr uint8_t kOpFlagBtreeResident = 1;
inline constexpr uint8_t kOpFlagExtension = 2;
inline constexpr size_t kOpHeadSize = 6;
inline constexpr size_t kHeaderImageSize = 100;

// The variants of ParsedOp, one per tag (outside it so that they are
// complete where the variant needs them).
namespace parsed_op {
struct UpsertTableRow {
  int64_t table_id = 0;
  int64_t rowid = 0;
  std::vector<uint8_t> record;
  bool btree_resident = false;
  friend bool operator==(const UpsertTableRow&, const UpsertTableRow&) = default;
};
struct DeleteTableRow {
  int64_t table_id = 0;
  int64_t rowid = 0;
  // The payload after the rowid, else the extension's identity record;
  // may be empty.
  std::vector<uint8_t> record;
  std::vector<uint8_t> pk_record;  // may be empty
  bool btree_resident = false;
  friend bool operator==(const DeleteTableRow&, const DeleteTableRow&) = default;
};
struct UpsertIndexRow {
  int64_t table_id = 0;
  std::vector<uint8_t> key_record;
  bool btree_resident = false;
  friend bool operator==(const UpsertIndexRow&, const UpsertIndexRow&) = default;
};
struct DeleteIndexRow {
  int64_t table_id = 0;
  std::vector<uint8_t> key_record;
  bool btree_resident = false;
  friend bool operator==(const DeleteIndexRow&, const DeleteIndexRow&) = default;
};
struct UpdateHeader {
  std::array<uint8_t, kHeaderImageSize> header{};  // the database header's image
  friend bool operator==(const UpdateHeader&, const UpdateHeader&) = default;
};

}  // namespace parsed_op

struct ParsedOp {
  using UpsertTableRow = parsed_op::UpsertTableRow;
  using DeleteTableRow = parsed_op::DeleteTableRow;
  using UpsertIndexRow = parsed_op::UpsertIndexRow;
  using DeleteIndexRow = parsed_op::DeleteIndexRow;
  using UpdateHeader = parsed_op::UpdateHeader;

  std::variant<UpsertTableRow, DeleteTableRow, UpsertIndexRow, DeleteIndexRow, UpdateHeader> op;
  uint64_t commit_ts = 0;

  LogOpTag tag() const { return static_cast<LogOpTag>(op.index()); }
  friend bool operator==(const ParsedOp&, const ParsedOp&) = default;
};

// Encoders: each appends one operation to `out`. A non-empty `extension`
// sets flags bit 1 and follows the payload. The table id must be negative
// and fit in 32 bits (InternalError "table_id_i64 out of i32 range: {}").
Result<void> append_upsert_table_row_op(std::vector<uint8_t>& out, int64_t table_id, bool btree_resident,
                                        int64_t rowid, std::span<const uint8_t> record,
                                        std::span<const uint8_t> extension = {});
Result<void> append_delete_table_row_op(std::vector<uint8_t>& out, int64_t table_id, bool btree_resident,
                                        int64_t rowid, std::span<const uint8_t> extension = {});
Result<void> append_index_row_op(std::vector<uint8_t>& out, bool is_delete, int64_t table_id, bool btree_resident,
                                 std::span<const uint8_t> key_record, std::span<const uint8_t> extension = {});
void append_update_header_op(std::vector<uint8_t>& out, std::span<const uint8_t, kHeaderImageSize> header);

struct OpParse {
  ParsedOp op;
  size_t consumed = 0;
};

// Decodes the operation at the front of `bytes`, which may end inside it:
// nothing when more bytes are needed, the operation and its length, or
// Corrupt.
Result<std::optional<OpParse>> try_parse_one_op_from_buf(std::span<const uint8_t> bytes, uint64_t commit_ts);

// All operations of a frame's plaintext: exactly `op_count` of them filling
// exactly `expected_len` bytes.
Result<std::vector<ParsedOp>> parse_ops_from_plaintext(std::span<const uint8_t> bytes, uint64_t expected_len,
                                                       uint32_t op_count, uint64_t commit_ts);

}  // namespace quarn_core::mvcc::persistent_storage

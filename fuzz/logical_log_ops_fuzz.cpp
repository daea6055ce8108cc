// Operations of the logical log as a decoder meets them in a frame's
// payload: hostile tags, flags, lengths, varints and delete extensions. A
// decoded operation, encoded again, must decode to itself; nothing may be
// allocated on the word of a length field alone.
//   byte 0: operation count for the whole-payload decoder; then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/mvcc/portable_logical.h"

using namespace quarn_core::mvcc;
using namespace quarn_core::mvcc::persistent_storage;

namespace {

void ops_check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> reencode(const ParsedOp& p) {
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ParsedOp::UpsertTableRow>) {
          ops_check(append_upsert_table_row_op(out, o.table_id, o.btree_resident, o.rowid, o.record).has_value());
        } else if constexpr (std::is_same_v<T, ParsedOp::DeleteTableRow>) {
          const auto ext = encode_delete_portable_extension(std::span<const uint8_t>(o.record),
                                                            std::span<const uint8_t>(o.pk_record), o.rowid);
          ops_check(append_delete_table_row_op(out, o.table_id, o.btree_resident, o.rowid, ext).has_value());
        } else if constexpr (std::is_same_v<T, ParsedOp::UpsertIndexRow>) {
          ops_check(append_index_row_op(out, false, o.table_id, o.btree_resident, o.key_record).has_value());
        } else if constexpr (std::is_same_v<T, ParsedOp::DeleteIndexRow>) {
          ops_check(append_index_row_op(out, true, o.table_id, o.btree_resident, o.key_record).has_value());
        } else {
          append_update_header_op(out, o.header);
        }
      },
      p.op);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t op_count = data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);

  auto one = try_parse_one_op_from_buf(bytes, 7);
  if (one && *one) {
    ops_check((*one)->consumed <= bytes.size());
    ops_check((*one)->op.commit_ts == 7);
    const auto again = reencode((*one)->op);
    auto back = try_parse_one_op_from_buf(again, 7);
    ops_check(back && *back && (*back)->consumed == again.size() && (*back)->op == (*one)->op);
  }
  // A complete prefix never turns incomplete or fails once more bytes follow.
  if (one && *one && (*one)->consumed < bytes.size()) {
    auto prefix = try_parse_one_op_from_buf(bytes.first((*one)->consumed), 7);
    ops_check(prefix && *prefix && (*prefix)->op == (*one)->op);
  }

  auto all = parse_ops_from_plaintext(bytes, bytes.size(), op_count, 1);
  if (all) ops_check(all->size() == op_count);

  auto ext = decode_delete_portable_extension(bytes);
  if (ext) ops_check(ext->identity_record.size() + ext->pk_record.size() <= bytes.size());
  return 0;
}

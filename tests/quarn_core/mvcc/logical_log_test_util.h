#pragma once
// Logs built in memory for the format's tests and for the corpus that the
// Python reader walks: a minimal appender over the framing code, generated
// rows of every value type, and transactions made of every operation kind
// with the operations a decoder must give back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/persistent_storage/log_frame.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/mvcc/portable_logical.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/value.h"

namespace logical_log_test {

using namespace quarn_core;
using namespace quarn_core::mvcc;
using namespace quarn_core::mvcc::persistent_storage;

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline storage::EncryptionKey key_for(storage::CipherMode m) {
  std::vector<uint8_t> k(storage::cipher_key_bytes(m));
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(0x40 + i);
  return *storage::EncryptionKey::from_bytes(k);
}

inline storage::EncryptionContext context_for(storage::CipherMode m) {
  return *storage::EncryptionContext::create(m, key_for(m), 4096);
}

// A whole log file in memory, appended the way the writer appends: header
// with the first frame, the chain carried from frame to frame.
struct MemoryLog {
  LogHeader header;
  std::vector<uint8_t> file;
  uint32_t running_crc = 0;
  const storage::EncryptionContext* enc = nullptr;

  explicit MemoryLog(uint64_t salt, uint8_t version = kLogVersion, const storage::EncryptionContext* e = nullptr)
      : header(LogHeader::fresh(salt)), enc(e) {
    header.version = version;
    running_crc = header.chain_seed();
  }

  // Frames `ops` (encoded operations) and appends the frame.
  Result<FramedRecord> append(std::span<const uint8_t> ops, uint32_t op_count, uint64_t commit_ts,
                              std::optional<std::vector<uint8_t>> portable_changes = std::nullopt) {
    // Sized once and copied into: GCC 12 at -O2 takes the growing insert's
    // move of the prefix for an out-of-bounds copy (-Warray-bounds).
    std::vector<uint8_t> buf(kLogRecordPrefix + ops.size());
    std::ranges::copy(ops, buf.begin() + static_cast<ptrdiff_t>(kLogRecordPrefix));
    FrameInput in{op_count, commit_ts, portable_changes.has_value(), {}};
    if (portable_changes) in.portable_changes = *portable_changes;
    FramePlacement at{file.size(), &header, running_crc, enc};
    auto framed = QTRY(frame_log_record(buf, in, at));
    file.insert(file.end(), buf.begin() + static_cast<ptrdiff_t>(framed.write_from), buf.end());
    running_crc = framed.checksum;
    return framed;
  }
};

// One row of `columns` values, each of a type drawn at random: NULL,
// integers of every stored width, reals, texts and blobs (empty too).
inline std::vector<Value> generated_row(std::mt19937_64& rng, size_t columns) {
  std::vector<Value> row;
  for (size_t c = 0; c < columns; ++c) {
    switch (rng() % 9) {
      case 0: row.push_back(Value::null()); break;
      case 1: row.push_back(Value::integer(static_cast<int64_t>(rng() % 2))); break;
      case 2: row.push_back(Value::integer(static_cast<int64_t>(rng() % 256) - 128)); break;
      case 3: row.push_back(Value::integer(static_cast<int64_t>(rng() >> (rng() % 64)))); break;
      case 4: row.push_back(Value::integer(-static_cast<int64_t>(rng() >> 1))); break;
      case 5: row.push_back(Value::real(static_cast<double>(static_cast<int64_t>(rng())) / 7.0)); break;
      case 6: {
        std::string t(rng() % 40, 'a');
        for (auto& ch : t) ch = static_cast<char>('a' + rng() % 26);
        row.push_back(Value::text(std::move(t)));
        break;
      }
      case 7: {
        std::vector<uint8_t> b(rng() % 300);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        row.push_back(Value::blob(std::move(b)));
        break;
      }
      default: row.push_back(rng() % 2 ? Value::text("") : Value::blob(std::vector<uint8_t>{})); break;
    }
  }
  return row;
}

inline std::vector<uint8_t> record_of(const std::vector<Value>& row) { return *record::serialize(row); }

// A database header image as the pages carry it.
inline std::array<uint8_t, kHeaderImageSize> header_image(uint8_t fill) {
  std::array<uint8_t, kHeaderImageSize> h{};
  for (size_t i = 16; i < h.size(); ++i) h[i] = static_cast<uint8_t>(fill + i);
  std::memcpy(h.data(), "SQLite format 3", 16);
  return h;
}

// One transaction: its encoded operations and what decoding gives back.
struct GeneratedTx {
  std::vector<uint8_t> ops;
  std::vector<ParsedOp> expected;
  uint32_t op_count = 0;
  uint64_t commit_ts = 0;
};

// `n` operations of every kind over generated rows; deletes carry their
// rowid and primary key (and sometimes the whole row) in an extension.
inline GeneratedTx generated_tx(std::mt19937_64& rng, uint64_t commit_ts, size_t n, bool with_header) {
  GeneratedTx tx;
  tx.commit_ts = commit_ts;
  auto add = [&](ParsedOp op) {
    op.commit_ts = commit_ts;
    tx.expected.push_back(std::move(op));
    ++tx.op_count;
  };
  for (size_t i = 0; i < n; ++i) {
    const int64_t table_id = -static_cast<int64_t>(1 + rng() % 5000);
    const bool resident = rng() % 2;
    const int64_t rowid = (rng() % 4 == 0) ? -static_cast<int64_t>(rng() % 1000) : static_cast<int64_t>(rng() >> (rng() % 64));
    const auto rec = record_of(generated_row(rng, 1 + rng() % 6));
    switch (rng() % 5) {
      case 0: {
        (void)append_upsert_table_row_op(tx.ops, table_id, resident, rowid, rec);
        add({ParsedOp::UpsertTableRow{table_id, rowid, rec, resident}});
        break;
      }
      case 1: {
        (void)append_delete_table_row_op(tx.ops, table_id, resident, rowid);
        add({ParsedOp::DeleteTableRow{table_id, rowid, {}, {}, resident}});
        break;
      }
      case 2: {
        const auto pk = record_of(generated_row(rng, 1 + rng() % 2));
        const bool identity = rng() % 2;
        const auto ext = encode_delete_portable_extension(identity ? std::optional(std::span<const uint8_t>(rec))
                                                                   : std::nullopt,
                                                          std::span<const uint8_t>(pk), rowid);
        (void)append_delete_table_row_op(tx.ops, table_id, resident, rowid, ext);
        add({ParsedOp::DeleteTableRow{table_id, rowid, identity ? rec : std::vector<uint8_t>{}, pk, resident}});
        break;
      }
      default: {
        const bool del = rng() % 2;
        (void)append_index_row_op(tx.ops, del, table_id, resident, rec);
        if (del) add({ParsedOp::DeleteIndexRow{table_id, rec, resident}});
        else add({ParsedOp::UpsertIndexRow{table_id, rec, resident}});
      }
    }
  }
  if (with_header) {
    const auto h = header_image(static_cast<uint8_t>(commit_ts));
    append_update_header_op(tx.ops, h);
    add({ParsedOp::UpdateHeader{h}});
  }
  return tx;
}

// The portable part of a transaction that maps its tables to names.
inline std::vector<uint8_t> generated_portable_changes(const GeneratedTx& tx) {
  PortableLogicalBuilder b;
  b.add_metadata("origin", "corpus");
  for (const auto& op : tx.expected) {
    std::visit(
        [&](const auto& o) {
          if constexpr (requires { o.table_id; }) b.add_object_map("t" + std::to_string(-o.table_id), o.table_id);
        },
        op.op);
  }
  return b.finish();
}

}  // namespace logical_log_test

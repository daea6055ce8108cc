/*
 * Encodes schema and deletion details as protobuf messages and reads the deletion form back. The
 * builder gathers strings, object maps and metadata, with the latter two naming strings by index,
 * and finish writes them out in one pass. One name filter decides both which objects the builder
 * maps and which schema rows count as portable.
 */
#include "quarn_core/mvcc/portable_logical.h"

#include <limits>

#include "quarn_common/ascii_case.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/proto_wire.h"

namespace quarn_core::mvcc {

namespace {

// These numbers become part of the encoded bytes, so changing one changes the format.
constexpr uint32_t kFieldString = 12;
constexpr uint32_t kFieldObjectMap = 13;
constexpr uint32_t kFieldMetadata = 14;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Returns the string's position in strings_, adding it only when new: "a", "b", "a" give 0, 1, 0.
// Entries must not be reordered or removed, as messages already built hold these indexes.
uint64_t PortableLogicalBuilder::intern_string(std::string_view s) {
  std::string key(s);
  if (auto it = string_index_.find(key); it != string_index_.end()) return it->second;
  const uint64_t index = strings_.size();
  strings_.push_back(key);
  string_index_.emplace(std::move(key), index);
  return index;
}

void PortableLogicalBuilder::add_metadata(std::string_view key, std::string_view value) {
  const uint64_t k = intern_string(key);
  const uint64_t v = intern_string(value);
  std::vector<uint8_t> msg;
  write_proto_uint(1, k, msg);
  write_proto_uint(2, v, msg);
  metadata_.push_back(std::move(msg));
}

// The first mapping of a table id wins. A refused name or a repeated id returns false before
// anything is interned, leaving the builder unchanged. Ids are zigzag encoded to keep small
// negative ones short: -2 becomes 3.
bool PortableLogicalBuilder::add_object_map(std::string_view name, int64_t table_id) {
  if (!is_portable_logical_name(name) || mapped_ids_.contains(table_id)) return false;
  mapped_ids_.insert(table_id);
  const uint64_t n = intern_string(name);
  std::vector<uint8_t> msg;
  write_proto_uint(1, zigzag_encode(table_id), msg);
  write_proto_uint(2, n, msg);
  object_maps_.push_back(std::move(msg));
  return true;
}

// String indexes are not written, so a reader has to derive them from the order of the string
// fields. Nothing is consumed, and the builder can go on being used afterwards.
std::vector<uint8_t> PortableLogicalBuilder::finish() const {
  std::vector<uint8_t> out;
  for (const auto& s : strings_)
    write_proto_bytes(kFieldString, {reinterpret_cast<const uint8_t*>(s.data()), s.size()}, out);
  for (const auto& m : object_maps_) write_proto_bytes(kFieldObjectMap, m, out);
  for (const auto& m : metadata_) write_proto_bytes(kFieldMetadata, m, out);
  return out;
}

// The comparison is case-sensitive, whereas is_portable_schema_row ignores case for the row's
// type.
bool is_portable_logical_name(std::string_view name) {
  return !starts_with(name, "sqlite_") && !starts_with(name, "__quarn_internal_") &&
         !starts_with(name, "quarn_sync_") && name != "quarn_cdc" && name != "quarn_cdc_version";
}

bool is_portable_schema_row(const PortableSchemaRow& row) {
  if (!is_portable_logical_name(row.name)) return false;
  for (std::string_view t : {"table", "index", "view", "trigger"})
    if (quarn_common::eq_ignore_ascii_case(row.type, t)) return true;
  return false;
}

// Reads columns 0, 1 and 3 of a sqlite_schema row and fails with Corrupt on a wrong type, a NULL
// rootpage included. The texts are copied into the result, so it does not depend on the record's
// bytes.
Result<PortableSchemaRow> portable_schema_row_from_record(std::span<const uint8_t> record) {
  const size_t columns = record::column_count(record);
  if (columns < 5)
    return Err(TolveError::corrupt("sqlite_schema record must have at least 5 columns, got " + std::to_string(columns)));
  auto [type, name, rootpage] = QTRY(record::three_values(record, 0, 1, 3));
  auto not_text = [](std::string_view label, const ValueRef& v) {
    return Err(TolveError::corrupt(std::string(label) + " must be text in sqlite_schema record, got " + v.debug()));
  };
  if (!type.is_text()) return not_text("sqlite_schema.type", type);
  if (!name.is_text()) return not_text("sqlite_schema.name", name);
  if (!rootpage.is_integer())
    return Err(TolveError::corrupt("sqlite_schema.rootpage must be integer in sqlite_schema record, got " +
                                   rootpage.debug()));
  return PortableSchemaRow{std::string(type.as_text()), std::string(name.as_text()), rootpage.as_integer()};
}

// An empty record is left out just like an absent one, so the two cannot be told apart after
// decoding. A rowid of 0 is still written.
std::vector<uint8_t> encode_delete_portable_extension(std::optional<std::span<const uint8_t>> identity_record,
                                                      std::optional<std::span<const uint8_t>> pk_record,
                                                      std::optional<int64_t> rowid) {
  std::vector<uint8_t> out;
  if (identity_record && !identity_record->empty()) write_proto_bytes(1, *identity_record, out);
  if (pk_record && !pk_record->empty()) write_proto_bytes(2, *pk_record, out);
  if (rowid) write_proto_uint(3, zigzag_encode(*rowid), out);
  return out;
}

// Keeps fields 1 and 2 and steps over other fields by wire type, the rowid in field 3 included. A
// repeated field replaces the earlier value, and empty input gives an empty result.
Result<DeletePortableExtension> decode_delete_portable_extension(std::span<const uint8_t> bytes) {
  DeletePortableExtension ext;
  size_t pos = 0;
  // A length that reaches past the end (or wraps) never gets to allocate.
  auto delimited = [&](const char* overflow, const char* too_long) -> Result<std::span<const uint8_t>> {
    const uint64_t len = QTRY(read_proto_varint_from_buf(bytes, pos));
    // Checked first so that pos + len cannot wrap. With pos 3, len 8 and 10 bytes in all, the sum
    // 11 is then rejected as too long.
    if (len > std::numeric_limits<uint64_t>::max() - pos) return Err(TolveError::corrupt(overflow));
    if (pos + len > bytes.size()) return Err(TolveError::corrupt(too_long));
    auto s = bytes.subspan(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return s;
  };
  while (pos < bytes.size()) {
    const uint64_t key = QTRY(read_proto_varint_from_buf(bytes, pos));
    // The low three bits are the wire type and the rest is the field number: key 0x0A is field 1,
    // length-delimited.
    const uint64_t field = key >> 3;
    const uint8_t wire = static_cast<uint8_t>(key & 7);
    if (field == 1 && wire == kWireLengthDelimited) {
      auto s = QTRY(delimited("delete identity record length overflow", "delete identity record exceeds op extension"));
      ext.identity_record.assign(s.begin(), s.end());
    } else if (field == 2 && wire == kWireLengthDelimited) {
      auto s = QTRY(delimited("delete PK record length overflow", "delete PK record exceeds op extension"));
      ext.pk_record.assign(s.begin(), s.end());
    } else if (wire == kWireVarint) {
      (void)QTRY(read_proto_varint_from_buf(bytes, pos));
    } else if (wire == kWireLengthDelimited) {
      (void)QTRY(delimited("protobuf field length overflow", "protobuf length-delimited field exceeds extension"));
    } else {
      // The size of such a field is not known here, so the position of the next key cannot be
      // found and decoding has to stop.
      return Err(TolveError::corrupt("unsupported protobuf wire type in op extension: " + std::to_string(wire)));
    }
  }
  return ext;
}

}  // namespace quarn_core::mvcc

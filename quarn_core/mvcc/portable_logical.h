#pragma once
// Portable logical changes: what lets a frame of the logical log be read
// outside the database that wrote it. Table ids mean nothing elsewhere, so a
// frame may carry a small message mapping its ids to object names together
// with metadata pairs from the connection, and a deleted table row may carry
// its rowid with its primary key (or, for a schema row, its whole record).
//
// Portable payload message (after its varint length):
//   1 varint  end offset of the frame in the log file (the writer adds it)
//   2 varint  commit timestamp (the writer adds it)
//   12 bytes  interned string, repeated; the n-th is string n
//   13 bytes  object map {1: zigzag table id, 2: name string index}, repeated
//   14 bytes  metadata {1: key string index, 2: value string index}, repeated
// Delete extension message, every field optional:
//   1 bytes   identity record (the whole deleted row)
//   2 bytes   primary-key record
//   3 varint  zigzag rowid
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::mvcc {

// Collects the names and metadata of one log record. Interning keeps first
// use order, so the indices depend only on the order of the calls.
class PortableLogicalBuilder {
 public:
  uint64_t intern_string(std::string_view s);
  void add_metadata(std::string_view key, std::string_view value);
  // False, adding nothing, for a name that is not portable or an id mapped
  // before (under whatever name).
  bool add_object_map(std::string_view name, int64_t table_id);
  // Fields 12, 13 and 14 of the portable payload; empty for an empty builder.
  std::vector<uint8_t> finish() const;

  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::string, uint64_t> string_index_;
  std::vector<std::vector<uint8_t>> object_maps_;
  std::vector<std::vector<uint8_t>> metadata_;
  std::unordered_set<int64_t> mapped_ids_;
};

// Type, name and root page of a schema-table row.
struct PortableSchemaRow {
  std::string type;
  std::string name;
  int64_t rootpage = 0;
};

// The name under which a table id is mapped.
struct PortableTableRef {
  std::string name;
};

// False for the engine's and SQLite's own objects: names starting
// "sqlite_", "__quarn_internal_" or "quarn_sync_" (case-sensitive), and
// "quarn_cdc", "quarn_cdc_version".
bool is_portable_logical_name(std::string_view name);
// A portable name whose type is table, index, view or trigger (any case).
bool is_portable_schema_row(const PortableSchemaRow& row);
// Columns 0, 1 and 3 of a schema record (type, name, tbl_name, rootpage,
// sql); Corrupt when it has fewer than 5 columns or they have other types.
Result<PortableSchemaRow> portable_schema_row_from_record(std::span<const uint8_t> record);

// Empty when nothing is given: the operation then carries no extension.
std::vector<uint8_t> encode_delete_portable_extension(std::optional<std::span<const uint8_t>> identity_record,
                                                      std::optional<std::span<const uint8_t>> pk_record,
                                                      std::optional<int64_t> rowid);

struct DeletePortableExtension {
  std::vector<uint8_t> identity_record;  // empty when absent
  std::vector<uint8_t> pk_record;        // empty when absent
};
// Reads the identity and primary-key records, skipping other fields; a later
// occurrence of a field replaces an earlier one.
Result<DeletePortableExtension> decode_delete_portable_extension(std::span<const uint8_t> bytes);

}  // namespace quarn_core::mvcc

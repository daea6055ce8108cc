#pragma once
// Bundle files ("MGB1"): a memory's operation log from a cursor on, each
// operation with the blob of the grain it names, for another memory (or a
// later state of this one) to replay.
//
// Layout, all integers little-endian; no count, version, checksum or trailer:
//   "MGB1"                                  4 bytes
//   then records back to back up to the end of the file:
//     op        1 byte   1 add, 2 supersede, 3 forget
//     hlc       8 bytes  signed: the operation's clock value
//     hash     32 bytes  the grain's content hash
//     blob_len  4 bytes  unsigned; 0 when the record carries no blob
//     blob      blob_len bytes, the grain's encoding
//
// The bytes of a bundle come from outside: the reader trusts no length, and
// nothing in it says that a blob belongs to its hash (the importer checks).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/hash.h"
#include "orrindb-store/src/store_error.h"

namespace orrindb_store {

inline constexpr std::string_view kBundleMagic = "MGB1";
// op, hlc, hash and blob_len.
inline constexpr size_t kBundleRecordHead = 1 + 8 + 32 + 4;

// One operation-log row as read.
struct OpRecord {
  int64_t op_seq = 0;
  int64_t hlc = 0;
  int64_t op = 0;
  orrindb_core::Hash hash;
  friend bool operator==(const OpRecord&, const OpRecord&) = default;
};

// One record of a bundle; the blob borrows the bundle's bytes.
struct BundleRecord {
  uint8_t op = 0;
  int64_t hlc = 0;
  orrindb_core::Hash hash;
  std::span<const uint8_t> blob;  // empty: the record carries no blob
};

// Appends one record to `out`.
void append_bundle_record(std::vector<uint8_t>& out, uint8_t op, int64_t hlc, const orrindb_core::Hash& hash,
                          std::span<const uint8_t> blob);

// Walks the records of a bundle held in memory. Format errors:
// "not a MGB1 bundle" (at open), "truncated bundle record" (fewer than 45
// bytes where a record starts), "truncated bundle blob" (blob_len runs past
// the end). Records before a truncated one are handed out first.
class BundleReader {
 public:
  static Result<BundleReader> open(std::span<const uint8_t> bytes);
  // The next record; nothing at the end of the bundle.
  Result<std::optional<BundleRecord>> next();

 private:
  explicit BundleReader(std::span<const uint8_t> bytes) : bytes_(bytes), pos_(kBundleMagic.size()) {}
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

// The grains a supersede record's grain replaces, read from its content:
// its "derived_from" when that is a hash in hex, then the strings of
// "context"."merge_parents" that are hashes, each hash once, in that order.
std::vector<orrindb_core::Hash> supersede_parents(const orrindb_core::DeserializedGrain& grain);

// What an export wrote: its records, the file's size as the file system
// reports it afterwards (0 when it cannot say), and the cursor to pass as
// `since` next time (`since` itself when nothing was written).
struct BundleExport {
  uint64_t records = 0;
  uint64_t bytes = 0;
  int64_t last_op_seq = 0;
  friend bool operator==(const BundleExport&, const BundleExport&) = default;
};

// What an import did with the records it reached: each counts once.
struct BundleImport {
  uint64_t applied = 0;
  uint64_t skipped = 0;
  friend bool operator==(const BundleImport&, const BundleImport&) = default;
};

// A whole file, read or (created or truncated and) written; operating-system
// failures are storage errors carrying the system's text.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);
Result<void> write_whole_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace orrindb_store

// The change feed and the bundle export. The export builds the whole bundle
// in memory before it touches the file, so a failed read leaves whatever
// was at the path as it was.
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "orrindb-store/src/store.h"

namespace orrindb_store {

Result<std::vector<OpRecord>> OrrinDB::changes_since(int64_t since, int64_t limit) {
  auto rows = STORE_TRY(query_all("SELECT op_seq, hlc, op, hash FROM oplog WHERE op_seq > ?1 ORDER BY op_seq LIMIT ?2",
                                  std::tuple(since, limit)));
  std::vector<OpRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto cell = row.get_value(3);
    const quarn::Value::Blob* bytes = cell ? cell->as_blob() : nullptr;
    auto hash = Hash::try_from_bytes(bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>());
    if (!hash) return Err(std::move(hash).error());
    out.push_back({.op_seq = row_int(row, 0).value_or(0),
                   .hlc = row_int(row, 1).value_or(0),
                   .op = row_int(row, 2).value_or(0),
                   .hash = *hash});
  }
  return out;
}

Result<BundleExport> OrrinDB::bundle_since(int64_t since, const std::string& path) {
  const auto ops = STORE_TRY(changes_since(since, std::numeric_limits<int64_t>::max()));
  std::vector<uint8_t> out;
  out.reserve(64 * 1024);
  out.insert(out.end(), kBundleMagic.begin(), kBundleMagic.end());
  // One statement for every lookup: a bundle of a whole memory has as many
  // records as the log has rows.
  auto lookup = STORE_TRY(from_engine(runtime_.block_on(conn_.prepare("SELECT blob FROM grains WHERE hash = ?1"))));
  int64_t cursor = since;
  for (const OpRecord& r : ops) {
    if (r.op < 0 || r.op > 255)
      return orrindb_core::format_error(fmt::format("operation code {} does not fit a bundle record", r.op));
    // A grain forgotten since its operation was logged travels without its
    // blob: the importer then skips what it cannot rebuild.
    std::optional<std::vector<uint8_t>> blob;
    if (r.op != static_cast<int64_t>(OpCode::Forget)) {
      auto rows = STORE_TRY(query_prepared(lookup, std::tuple(hash_value(r.hash))));
      if (!rows.empty())
        if (auto v = rows.front().get_value(0)) blob = v_blob(*v);
    }
    const std::span<const uint8_t> bytes = blob ? std::span<const uint8_t>(*blob) : std::span<const uint8_t>();
    // A blob past the 32-bit length field cannot be written truthfully.
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
      return orrindb_core::format_error(fmt::format("grain blob too large for a bundle: {}", r.hash.to_string()));
    append_bundle_record(out, static_cast<uint8_t>(r.op), r.hlc, r.hash, bytes);
    cursor = r.op_seq;
  }
  STORE_TRY_VOID(write_whole_file(path, out));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return BundleExport{.records = ops.size(), .bytes = ec ? 0 : static_cast<uint64_t>(size), .last_op_seq = cursor};
}

}  // namespace orrindb_store

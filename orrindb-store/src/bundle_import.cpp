// The bundle import: a fast-forward replay of another memory's operations.
// What this memory holds already is skipped, so a second import of the
// same bundle applies nothing. Each grain insert, flip and forget commits on
// its own: an error stops the replay with everything before it applied.
//
// A bundle is outside input. Nothing in its format ties a blob to its
// record's hash, so every blob the import uses is hashed first, and a
// record whose blob is not the content its hash names is refused before
// anything of it is stored: otherwise a crafted bundle could store a grain
// under another grain's hash (so that the real one is skipped later as
// present) or flip grains by parents that the named grain never had.
#include <fmt/format.h>

#include "orrindb-store/src/store.h"
#include "orrindb-store/src/supersede_flip.h"

namespace orrindb_store {

namespace {

Result<void> check_blob(const BundleRecord& r) {
  if (Hash::of(r.blob) != r.hash)
    return orrindb_core::format_error(fmt::format("bundle blob does not match its hash {}", r.hash.to_string()));
  return {};
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

Result<BundleImport> OrrinDB::import_bundle_until(const std::string& path, std::optional<int64_t> until) {
  const std::vector<uint8_t> bytes = STORE_TRY(read_whole_file(path));
  BundleReader reader = STORE_TRY(BundleReader::open(bytes));
  BundleImport done;
  for (;;) {
    const std::optional<BundleRecord> rec = STORE_TRY(reader.next());
    if (!rec) return done;
    // Before the operation code: a record beyond the limit is skipped
    // whatever it holds.
    if (until && rec->hlc > *until) {
      ++done.skipped;
      continue;
    }
    bool applied = false;
    switch (rec->op) {
      case static_cast<uint8_t>(OpCode::Add):
        // Without a blob the grain was forgotten at the source before the
        // export: nothing to rebuild it from.
        if (rec->blob.empty() || STORE_TRY(has_grain(rec->hash))) break;
        STORE_TRY_VOID(check_blob(*rec));
        STORE_TRY_VOID(insert_blob(copy_of(rec->blob), rec->hash, OpCode::Add, rec->hlc));
        applied = true;
        break;
      case static_cast<uint8_t>(OpCode::Forget):
        if (auto r = forget(rec->hash); r) {
          applied = true;
        } else if (!r.error().is(OrrinDbError::Kind::GrainNotFound)) {
          return Err(std::move(r).error());
        }
        break;
      case static_cast<uint8_t>(OpCode::Supersede): {
        const bool present = STORE_TRY(has_grain(rec->hash));
        std::vector<uint8_t> blob;
        bool inserted = false;
        if (!rec->blob.empty()) {
          STORE_TRY_VOID(check_blob(*rec));
          blob = copy_of(rec->blob);
          if (!present) {
            STORE_TRY_VOID(insert_blob(blob, rec->hash, OpCode::Supersede, rec->hlc));
            inserted = true;
          }
        } else {
          if (!present) break;
          auto stored = STORE_TRY(blob_by_hash(rec->hash));
          if (!stored) break;
          blob = std::move(*stored);
        }
        // A blob that does not decode names no parents: nothing to flip.
        std::vector<Hash> parents;
        if (auto grain = orrindb_core::deserialize_blob(blob)) parents = supersede_parents(*grain);
        bool changed = false;
        // The flips and the supersession's log row commit together, so a
        // failure leaves the record unapplied and a second import completes
        // it. A grain this record inserted was logged by its insert.
        if (!parents.empty()) {
          STORE_TRY_VOID(write_transaction([&]() -> Result<void> {
            for (const Hash& parent : parents)
              if (STORE_TRY(supersede_flip_rows(*this, parent, rec->hash))) changed = true;
            if (changed && !inserted) STORE_TRY_VOID(log_op(OpCode::Supersede, rec->hash, rec->hlc));
            return {};
          }));
        }
        applied = inserted || changed;
        break;
      }
      default: return orrindb_core::format_error(fmt::format("unknown bundle op {}", rec->op));
    }
    ++(applied ? done.applied : done.skipped);
  }
}

}  // namespace orrindb_store

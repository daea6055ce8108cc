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

#include <unordered_set>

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
  // Runs of add records go in one transaction of up to kAddRun grains
  // instead of one each: a commit per grain would cost most of the time of
  // an import. A run is written before any other record is handled and
  // before an error is returned, so the order of effects stays the
  // record order and what came before a failing record stays applied.
  constexpr size_t kAddRun = 1000;
  std::vector<ImportedBlob> run;
  std::unordered_set<Hash> in_run;
  auto flush = [&]() -> Result<void> {
    if (run.empty()) return {};
    auto r = insert_blobs(run);
    // The run failed as a whole: grain by grain, so that the grains before
    // the failing one are applied as a replay one by one would leave them,
    // and the error is that grain's.
    if (!r) {
      r = {};
      for (const ImportedBlob& item : run)
        if (auto one = insert_blobs(std::span(&item, 1)); !one) {
          r = std::move(one);
          break;
        }
    }
    run.clear();
    in_run.clear();
    return r;
  };
  quarn::Statement exists =
      STORE_TRY(from_engine(runtime_.block_on(conn_.prepare("SELECT 1 FROM grains WHERE hash = ?1"))));
  auto stored = [&](const Hash& h) -> Result<bool> {
    return !STORE_TRY(query_prepared(exists, std::tuple(hash_value(h)))).empty();
  };

  auto handle = [&](const BundleRecord& rec) -> Result<bool> {
    switch (rec.op) {
      case static_cast<uint8_t>(OpCode::Add):
        // Without a blob the grain was forgotten at the source before the
        // export: nothing to rebuild it from.
        if (rec.blob.empty() || in_run.contains(rec.hash) || STORE_TRY(stored(rec.hash))) return false;
        STORE_TRY_VOID(check_blob(rec));
        run.push_back({.blob = copy_of(rec.blob), .hash = rec.hash, .op = OpCode::Add, .hlc = rec.hlc});
        in_run.insert(rec.hash);
        if (run.size() >= kAddRun) STORE_TRY_VOID(flush());
        return true;
      case static_cast<uint8_t>(OpCode::Forget): {
        STORE_TRY_VOID(flush());
        auto r = forget(rec.hash);
        if (r) return true;
        if (r.error().is(OrrinDbError::Kind::GrainNotFound)) return false;
        return Err(std::move(r).error());
      }
      case static_cast<uint8_t>(OpCode::Supersede): {
        STORE_TRY_VOID(flush());
        const bool present = STORE_TRY(stored(rec.hash));
        std::vector<uint8_t> blob;
        bool inserted = false;
        if (!rec.blob.empty()) {
          STORE_TRY_VOID(check_blob(rec));
          blob = copy_of(rec.blob);
          if (!present) {
            STORE_TRY_VOID(insert_blob(blob, rec.hash, OpCode::Supersede, rec.hlc));
            inserted = true;
          }
        } else {
          if (!present) return false;
          auto kept = STORE_TRY(blob_by_hash(rec.hash));
          if (!kept) return false;
          blob = std::move(*kept);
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
              if (STORE_TRY(supersede_flip_rows(*this, parent, rec.hash))) changed = true;
            if (changed && !inserted) STORE_TRY_VOID(log_op(OpCode::Supersede, rec.hash, rec.hlc));
            return {};
          }));
        }
        return inserted || changed;
      }
      default: return orrindb_core::format_error(fmt::format("unknown bundle op {}", rec.op));
    }
  };

  for (;;) {
    auto rec = reader.next();
    Result<bool> applied = false;
    if (!rec) {
      applied = Err(std::move(rec).error());
    } else if (!*rec) {
      STORE_TRY_VOID(flush());
      return done;
    } else if (until && (*rec)->hlc > *until) {
      // Before the operation code: a record beyond the limit is skipped
      // whatever it holds.
      applied = false;
    } else {
      applied = handle(**rec);
    }
    if (!applied) {
      // What came before the failing record is written first; its own
      // failure, being earlier, is the one to report.
      STORE_TRY_VOID(flush());
      return Err(std::move(applied).error());
    }
    ++(*applied ? done.applied : done.skipped);
  }
}

}  // namespace orrindb_store

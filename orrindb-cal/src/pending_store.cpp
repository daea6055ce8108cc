#include "orrindb-cal/src/pending_store.h"

#include <string>

#include "orrindb-store/src/store.h"

namespace orrindb_cal::pending_store {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;

namespace {

std::unexpected<OrrinDbError> not_available(std::string_view what) {
  return Err(OrrinDbError::internal(std::string(what) + " not available"));
}

}  // namespace

Result<Hash> supersede(orrindb_store::OrrinDB&, const Hash&, orrindb_core::GrainRecord&&) {
  return not_available("supersede");
}

// Forgetting is the store's one destructive write, so it reports what the
// other destructive operations report while it is missing.
Result<void> forget(orrindb_store::OrrinDB&, const Hash&) { return not_available("destructive operations"); }

Result<std::pair<Hash, bool>> add_dyn_if_novel(orrindb_store::OrrinDB&, const orrindb_core::AddableDyn&) {
  return not_available("add if novel");
}

Result<std::vector<HistoryEntry>> history(orrindb_store::OrrinDB&, std::string_view, std::string_view,
                                          std::string_view) {
  return not_available("history");
}

Result<std::vector<ForkGroup>> open_forks(orrindb_store::OrrinDB&) { return not_available("open forks"); }

// The store keeps no telemetry file yet, which is the case of a store opened
// with telemetry off: nothing to count.
Result<void> note_budget(orrindb_store::OrrinDB&, bool) { return {}; }

}  // namespace orrindb_cal::pending_store

#include "orrindb-cal/src/pending_store.h"

#include <concepts>
#include <string>

#include "orrindb-store/src/store.h"

namespace orrindb_cal::pending_store {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;

namespace {

std::unexpected<OrrinDbError> not_available(std::string_view what) {
  return Err(OrrinDbError::internal(std::string(what) + " not available"));
}

// Supersede, forget and add-if-novel are being added to the store while the
// bridge is written: each is called as soon as the store declares it in
// this shape.
template <class Store>
constexpr bool kCanSupersede = requires(Store& s, const Hash& h, orrindb_core::GrainRecord&& g) {
  { s.supersede(h, std::move(g)) } -> std::same_as<Result<Hash>>;
};
template <class Store>
constexpr bool kCanForget = requires(Store& s, const Hash& h) {
  { s.forget(h) } -> std::same_as<Result<void>>;
};

template <class Store>
Result<Hash> supersede_in(Store& store, const Hash& old_hash, orrindb_core::GrainRecord&& grain) {
  if constexpr (kCanSupersede<Store>) {
    return store.supersede(old_hash, std::move(grain));
  } else {
    return not_available("supersede");
  }
}

// Forgetting is the store's one destructive write, so while it is missing
// it reports what the other destructive operations report.
template <class Store>
Result<void> forget_in(Store& store, const Hash& hash) {
  if constexpr (kCanForget<Store>) {
    return store.forget(hash);
  } else {
    return not_available("destructive operations");
  }
}

template <class Store>
constexpr bool kCanAddIfNovel = requires(Store& s, const orrindb_core::AddableDyn& g) {
  { s.add_dyn_if_novel(g) } -> std::same_as<Result<std::pair<Hash, bool>>>;
};

template <class Store>
Result<std::pair<Hash, bool>> add_if_novel_in(Store& store, const orrindb_core::AddableDyn& grain) {
  if constexpr (kCanAddIfNovel<Store>) {
    return store.add_dyn_if_novel(grain);
  } else {
    return not_available("add if novel");
  }
}

}  // namespace

bool store_has_add_if_novel() { return kCanAddIfNovel<orrindb_store::OrrinDB>; }

bool store_has_supersede_and_forget() {
  return kCanSupersede<orrindb_store::OrrinDB> && kCanForget<orrindb_store::OrrinDB>;
}

Result<Hash> supersede(orrindb_store::OrrinDB& store, const Hash& old_hash, orrindb_core::GrainRecord&& grain) {
  return supersede_in(store, old_hash, std::move(grain));
}

Result<void> forget(orrindb_store::OrrinDB& store, const Hash& hash) { return forget_in(store, hash); }

Result<std::pair<Hash, bool>> add_dyn_if_novel(orrindb_store::OrrinDB& store, const orrindb_core::AddableDyn& grain) {
  return add_if_novel_in(store, grain);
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

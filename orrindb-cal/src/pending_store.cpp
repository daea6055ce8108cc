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

// Supersede and forget are being added to the store while the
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

// The fork listing is being added to the store too; it is called as soon
// as the store declares it. Until then a memory has no way to hold two live
// heads of one entity through this bridge's writes, so it answers with no
// forks.
template <class Store>
constexpr bool kCanListForks = requires(Store& s) { s.open_forks(); };

template <class Store>
Result<std::vector<ForkGroup>> open_forks_in(Store& store) {
  if constexpr (kCanListForks<Store>) {
    auto groups = store.open_forks();
    if (!groups) return Err(std::move(groups.error()));
    std::vector<ForkGroup> out;
    out.reserve(groups->size());
    for (auto& g : *groups)
      out.push_back(ForkGroup{.ns = std::move(g.ns),
                              .subject = std::move(g.subject),
                              .relation = std::move(g.relation),
                              .heads = std::vector<Hash>(g.heads.begin(), g.heads.end())});
    return out;
  } else {
    return std::vector<ForkGroup>{};
  }
}

}  // namespace

bool store_has_open_forks() { return kCanListForks<orrindb_store::OrrinDB>; }

bool store_has_supersede_and_forget() {
  return kCanSupersede<orrindb_store::OrrinDB> && kCanForget<orrindb_store::OrrinDB>;
}

Result<Hash> supersede(orrindb_store::OrrinDB& store, const Hash& old_hash, orrindb_core::GrainRecord&& grain) {
  return supersede_in(store, old_hash, std::move(grain));
}

Result<void> forget(orrindb_store::OrrinDB& store, const Hash& hash) { return forget_in(store, hash); }

Result<std::vector<ForkGroup>> open_forks(orrindb_store::OrrinDB& store) { return open_forks_in(store); }

// The store keeps no telemetry file yet, which is the case of a store opened
// with telemetry off: nothing to count.
Result<void> note_budget(orrindb_store::OrrinDB&, bool) { return {}; }

}  // namespace orrindb_cal::pending_store

#pragma once
// The four destinations of a grain built from JSON (build_grain_from_json):
// added, added only when novel, stored as the successor of an old grain, or
// collected for one batch write later.
//
// Each sink serves one build and is then dropped. The store sinks borrow the
// store, which the caller holds under the facade's store lock for the whole
// build; the collecting sink touches no store and needs no lock. Store
// failures come back unchanged. A failed build never reaches a sink, so it
// changes neither the store nor the batch.
#include <utility>
#include <variant>
#include <vector>

#include "orrindb-cal/src/json_build.h"
#include "orrindb-core/hash.h"

namespace orrindb_store {
class OrrinDB;
}

namespace orrindb_cal {

using orrindb_core::Hash;

// What an add-if-novel did: the stored grain's hash and true, or the hash of
// the grain already holding that value and false.
struct NovelAdd {
  Hash hash;
  bool inserted = false;
  friend bool operator==(const NovelAdd&, const NovelAdd&) = default;
};

// Adds the grain as a batch of one (one transaction).
class AddSink {
 public:
  using Output = Hash;
  explicit AddSink(orrindb_store::OrrinDB& store) : store_(store) {}
  template <class G>
  orrindb_core::Result<Hash> consume(const G& grain) && {
    return add(store_, grain);
  }

 private:
  static orrindb_core::Result<Hash> add(orrindb_store::OrrinDB& store, const orrindb_core::AddableDyn& grain);
  orrindb_store::OrrinDB& store_;
};

// Adds the grain unless its namespace, subject and relation already hold its
// object; grains without all four are always added.
class AddIfNovelSink {
 public:
  using Output = NovelAdd;
  explicit AddIfNovelSink(orrindb_store::OrrinDB& store) : store_(store) {}
  template <class G>
  orrindb_core::Result<NovelAdd> consume(const G& grain) && {
    return add_if_novel(store_, grain);
  }

 private:
  static orrindb_core::Result<NovelAdd> add_if_novel(orrindb_store::OrrinDB& store,
                                                     const orrindb_core::AddableDyn& grain);
  orrindb_store::OrrinDB& store_;
};

// Stores a copy of the grain as the successor of `old_hash`. The store sets
// the copy's derived_from to the old hash, replacing what the fields gave, so
// the new hash differs from that of the same grain added plainly.
class SupersedeSink {
 public:
  using Output = Hash;
  SupersedeSink(orrindb_store::OrrinDB& store, const Hash& old_hash) : store_(store), old_hash_(old_hash) {}
  template <class G>
  orrindb_core::Result<Hash> consume(const G& grain) && {
    G copy = grain;
    return supersede(store_, old_hash_, std::move(copy));
  }

 private:
  static orrindb_core::Result<Hash> supersede(orrindb_store::OrrinDB& store, const Hash& old_hash,
                                              orrindb_core::GrainRecord&& grain);
  orrindb_store::OrrinDB& store_;
  Hash old_hash_;
};

// Appends a copy of the grain to the caller's batch, in build order. Never
// fails and never touches a store.
class CollectSink {
 public:
  using Output = void;
  explicit CollectSink(std::vector<AnyGrain>& batch) : batch_(batch) {}
  template <class G>
  orrindb_core::Result<void> consume(const G& grain) && {
    batch_.emplace_back(std::in_place_type<G>, grain);
    return {};
  }

 private:
  std::vector<AnyGrain>& batch_;
};

// The grain behind the store's grain interface.
const orrindb_core::AddableDyn& as_addable(const AnyGrain& grain);

}  // namespace orrindb_cal

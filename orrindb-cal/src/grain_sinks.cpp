/*
 * Hands single grains to the store for adding, adding if novel or superseding, and passes its
 * errors on unchanged.
 */
#include "orrindb-cal/src/grain_sinks.h"

#include "orrindb-store/src/store.h"

namespace orrindb_cal {

using orrindb_core::AddableDyn;
using orrindb_core::Err;
using orrindb_core::Result;

Result<Hash> AddSink::add(orrindb_store::OrrinDB& store, const AddableDyn& grain) {
  const AddableDyn* one[] = {&grain};
  auto hashes = store.add_batch_inner(one);
  if (!hashes) return Err(std::move(hashes.error()));
  // Calling front() on an empty list is undefined, so an empty answer becomes an error.
  if (hashes->empty()) return Err(orrindb_core::OrrinDbError::internal("the store returned no hash for the grain"));
  return hashes->front();
}

Result<NovelAdd> AddIfNovelSink::add_if_novel(orrindb_store::OrrinDB& store, const AddableDyn& grain) {
  auto r = store.add_dyn_if_novel(grain);
  if (!r) return Err(std::move(r.error()));
  return NovelAdd{.hash = r->first, .inserted = r->second};
}

Result<Hash> SupersedeSink::supersede(orrindb_store::OrrinDB& store, const Hash& old_hash,
                                      orrindb_core::GrainRecord&& grain) {
  return store.supersede(old_hash, std::move(grain));
}

const AddableDyn& as_addable(const AnyGrain& grain) {
  // The explicit return type gives all alternatives one type and avoids a copy; the reference
  // lasts only while the variant holds that grain.
  return std::visit([](const auto& g) -> const AddableDyn& { return g; }, grain);
}

}  // namespace orrindb_cal

// Add if novel: a grain is stored only when it would change the current
// value of its (namespace, subject, relation). The test reads the grain's
// own fields, so it needs the grain encoded once; that encoding is also
// what gets stored, so the hash handed back is the stored blob's.
#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/encoded_grain.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {

Result<std::pair<Hash, bool>> OrrinDB::add_dyn_if_novel(const orrindb_core::AddableDyn& grain) {
  orrindb_core::SerializedGrain enc = STORE_TRY(grain.serialize_dyn());
  auto decoded = orrindb_core::deserialize_blob(enc.blob);
  if (!decoded) return Err(std::move(decoded).error());
  const GrainView view = extract_view(*decoded, clock_);
  if (view.subject && view.relation && view.object) {
    // A text the store never interned names no row: such a grain is novel
    // without a look at the rows.
    const auto ns = STORE_TRY(term_lookup(view.namespace_));
    const auto s = STORE_TRY(term_lookup(*view.subject));
    const auto p = STORE_TRY(term_lookup(*view.relation));
    const auto o = STORE_TRY(term_lookup(*view.object));
    if (ns && s && p && o) {
      if (auto held = STORE_TRY(head_hash_for_object(*ns, *s, *p, *o)))
        return std::pair(STORE_TRY(Hash::try_from_bytes(*held)), false);
    }
  }
  return std::pair(STORE_TRY(add(EncodedGrain(std::move(enc)))), true);
}

}  // namespace orrindb_store

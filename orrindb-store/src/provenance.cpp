// Reverse provenance: the grains that name a source grain in their
// "derived_from" field. The field lives only inside the blobs, so the lookup
// decodes every grain of the file.
#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {

Result<std::vector<orrindb_core::DeserializedGrain>> OrrinDB::grains_derived_from(const Hash& source) {
  const std::string wanted = source.to_string();
  auto rows = STORE_TRY(query_all("SELECT blob FROM grains ORDER BY seq DESC"));
  std::vector<orrindb_core::DeserializedGrain> out;
  for (const auto& row : rows) {
    auto v = row.get_value(0);
    const quarn::Value::Blob* blob = v ? v->as_blob() : nullptr;
    if (!blob) continue;
    auto grain = STORE_TRY(orrindb_core::deserialize_blob(*blob));
    if (grain.get_str("derived_from") == std::optional<std::string_view>(wanted)) out.push_back(std::move(grain));
  }
  return out;
}

}  // namespace orrindb_store

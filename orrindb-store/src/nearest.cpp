// The novelty check by embedding: the live grains nearest to a text. It
// needs an embedding backend to turn the text into a vector.
#include "orrindb-store/src/store.h"

namespace orrindb_store {

Result<std::vector<std::pair<Hash, float>>> OrrinDB::nearest_semantic(std::string_view, std::optional<std::string_view>,
                                                                      std::optional<std::string_view>, std::string_view,
                                                                      uint64_t) {
  // No backend can be installed yet (has_embedder), so the check always
  // asks for one; the vector search comes with the backends.
  return Err(OrrinDbError::validation("novelty check requires an embedder (e.g. --embed-cmd); none installed"));
}

}  // namespace orrindb_store

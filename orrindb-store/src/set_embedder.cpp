// Installing an embedding backend and reconciling it with the model the
// memory file records. The file keeps the first backend's model and
// dimension; a later backend that differs is installed all the same, with a
// warning, because its vectors and the stored ones may not compare.
#include <fmt/format.h>

#include "orrindb-store/src/store.h"

namespace orrindb_store {

void OrrinDB::set_embedder(std::unique_ptr<EmbedBackend> backend) {
  if (!backend) {
    embedder_.reset();
    return;
  }
  const std::string model(backend->model());
  const uint64_t dim = backend->dim();
  if (!declared_embedding_) {
    // Each stamp commits on its own; one that fails leaves the file
    // unstamped, so the next backend tries again.
    if (execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('embedding_model', ?1)", std::tuple(model)) &&
        execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('embedding_dim', ?1)", std::tuple(std::to_string(dim))))
      declared_embedding_ = DeclaredEmbedding{model, dim};
  } else if (declared_embedding_->dim != dim) {
    open_warnings_.push_back(
        fmt::format("embedding mismatch: file vectors are {}@{}, injected backend is {}@{} — vector recall may be "
                    "degraded",
                    declared_embedding_->model, declared_embedding_->dim, model, dim));
  } else if (declared_embedding_->model != model && declared_embedding_->model != "unspecified" &&
             model != "unspecified") {
    open_warnings_.push_back(fmt::format("embedding model differs: file declares {}, injected {} (same dim {})",
                                         declared_embedding_->model, model, dim));
  }
  embedder_ = std::move(backend);
}

}  // namespace orrindb_store

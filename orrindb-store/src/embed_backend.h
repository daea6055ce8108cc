#pragma once
// Embedding backends: what turns a text into a vector for the store. The
// store holds at most one (OrrinDB::set_embedder); while it holds one,
// every grain with a projected text is written with its vector, and vector
// recall runs. CommandEmbed (command_embed.h) runs an external program;
// the Python module implements the interface over a Python callable.
//
// Thread rule: the store calls a backend only from inside its own methods,
// which callers serialise; a backend need not be safe for concurrent use.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-store/src/store_error.h"

namespace orrindb_store {

class EmbedBackend {
 public:
  virtual ~EmbedBackend() = default;
  // The length of every vector embed returns.
  virtual uint64_t dim() const = 0;
  // A failure is handed on unchanged to whoever asked for the vector.
  virtual Result<std::vector<float>> embed(std::string_view text) = 0;
  // The model name, recorded in the memory file by the first backend.
  virtual std::string_view model() const = 0;
};

// The vector text every vector reaches SQL's vector32 as: "[1,0.5,-2]",
// each component with the fewest digits that read back to the same float,
// never with an exponent; "[]" for the empty vector.
std::string vec_to_json(std::span<const float> v);

}  // namespace orrindb_store

#pragma once
// A grain already encoded, handed to the write road as it is. Adding the
// bytes that were hashed beforehand keeps the hash a caller has already
// used (in a lookup, or in another grain's derived_from) the hash of the
// blob actually stored; encoding the record again could stamp a later
// creation time.
#include <utility>

#include "orrindb-core/grain.h"

namespace orrindb_store {

class EncodedGrain final : public orrindb_core::AddableDyn {
 public:
  explicit EncodedGrain(orrindb_core::SerializedGrain encoded) : encoded_(std::move(encoded)) {}
  const orrindb_core::Hash& hash() const { return encoded_.hash; }
  orrindb_core::Result<orrindb_core::SerializedGrain> serialize_dyn() const override { return encoded_; }

 private:
  orrindb_core::SerializedGrain encoded_;
};

}  // namespace orrindb_store
